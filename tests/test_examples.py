"""What users meet first: the example scripts, their diagram pages, the type stubs, the README and the docs pages."""
import ast
import contextlib
import html
import inspect
import io
import os
import re
import runpy
import shlex
import subprocess
import sys
import sysconfig
import types
import warnings
from html.parser import HTMLParser
from pathlib import Path

import pytest

import nodeweave
from conftest import assert_no_sanitizer_report

ROOT = Path(__file__).resolve().parent.parent
# The pages whose examples run and whose claims are checked: the README, then
# the docs pages it links to, in its order.
PAGES = ["README.md", "docs/graphs.md", "docs/running.md", "docs/diagrams.md", "docs/caching.md", "docs/dask.md",
         "docs/mistakes.md", "docs/installation.md", "docs/development.md"]
TEXT = {page: (ROOT / page).read_text(encoding="utf-8") for page in PAGES}
README = TEXT["README.md"]


def page_blocks(language, pages=PAGES):
    """(page, block) for each fenced block of the language, page by page."""
    return [(page, block) for page in pages
            for block in re.findall(rf"^```{language}\n(.*?)^```$", TEXT[page], re.S | re.M)]


def fenced_blocks(language, pages=PAGES):
    return [block for _, block in page_blocks(language, pages)]


def fan_out_diagram(first, last, workers, var, joined):
    """A fork node with one-node branches reading `var`, joined by a final node reading what each wrote."""
    lines = ["graph TD", f'    0["{first}"]', f'    1["{last}"]']
    lines += [f'    {2 + i}["{label}"]' for i, label in enumerate(workers)]
    lines += ["    0 --> 1"]
    lines += [f"    {2 + i} -->|{label}| 1" for i, label in enumerate(joined)]
    lines += [f"    0 -->|{var} → {var}| {2 + i}" for i in range(len(workers))]
    lines += [f"    style {2 + i} fill:#e1f5ff" for i in range(len(workers))]
    return "\n".join(lines) + "\n"


PIPELINE_DIAGRAM = """\
graph TD
    subgraph 0 ["per file: each name in names"]
        direction TD
        0.0["parse"]
        0.1["total"]
        0.2["summarize"]
    end
    1["report"]
    0.0 -->|parse → parse| 0.1
    0.1 -->|total → total| 0.2
    0 -->|summaries → summaries| 1
"""

# What examples/pipeline.py and the README's batch print about the malformed file.
BATCH_REPORT = [
    "1 node failed, 2 skipped:",
    "  ValueError: could not convert string to float: 'n/a'",
    "    in node 0 'parse' of item 2 ('east.csv') of node 0 'per file'",
    "skipped, as they read what a failed or skipped node may write: node 1 'total' of item 2 ('east.csv') of "
    "node 0 'per file', node 2 'summarize' of item 2 ('east.csv') of node 0 'per file'",
]

DISTRIBUTED_DIAGRAM = """\
graph TD
    0["load orders"]
    1["report"]
    2["revenue by region"]
    3["top customers"]
    0 --> 1
    2 -->|totals → totals| 1
    3 -->|top → top| 1
    0 -->|orders → orders| 2
    0 -->|orders → orders| 3
    style 2 fill:#e1f5ff
    style 3 fill:#e1f5ff
"""

EXAMPLES = {
    "pipeline": ([], PIPELINE_DIAGRAM),
    "io_fanout": (
        ["--pages", "6", "--latency", "0.02"],
        fan_out_diagram("configure", "merge", [f"GET page {i}" for i in range(6)], "base_url",
                        [f"items_{i} → items_{i}" for i in range(6)]),
    ),
    "cpu_fanout": (
        ["--blocks", "4", "--mib", "1"],
        fan_out_diagram("generate data", "report", [f"sha256 + zlib block {i}" for i in range(4)], "data",
                        [f"block_{i} → block_{i:03}" for i in range(4)]),
    ),
    # Workers as threads of the example's process: a real cluster, without
    # processes that would inherit a sanitizer build's preload.
    "distributed": (["--orders", "100", "--in-process"], DISTRIBUTED_DIAGRAM),
}


def canonical(diagram):
    """The diagram with the labels of each arrow sorted: their order within an arrow is unspecified."""

    def sort_labels(m):
        return f"-->|{'<br/>'.join(sorted(m[1].split('<br/>')))}|"

    return re.sub(r"-->\|(.*)\|", sort_labels, diagram)


def run_example(name, *options, cwd):
    result = subprocess.run(
        [sys.executable, str(ROOT / "examples" / f"{name}.py"), *EXAMPLES[name][0], *options],
        capture_output=True, text=True, timeout=300, cwd=cwd,
    )
    assert_no_sanitizer_report(result.stderr)
    assert result.returncode == 0, result.stderr
    # Failing callables only print their traceback: the run must have been silent.
    assert result.stderr == "", result.stderr
    return result.stdout


def split_output(stdout):
    """(what comes before the diagram, the diagram); the diagram ends the output."""
    head, sep, diagram = stdout.partition("graph TD\n")
    assert sep, stdout
    return head, sep + diagram


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Runs each example once and keeps what it printed."""
    cwd = tmp_path_factory.mktemp("examples")
    return {name: split_output(run_example(name, cwd=cwd)) for name in EXAMPLES}


@pytest.mark.parametrize("name", EXAMPLES)
def test_example_prints_its_diagram(runs, name):
    assert canonical(runs[name][1]) == canonical(EXAMPLES[name][1])


def test_pipeline_result(runs):
    assert runs["pipeline"][0].splitlines() == [
        "report:",
        "  north.csv: 127.75",
        "  south.csv: 92.40",
        *BATCH_REPORT,
        "",
    ]
    # The README shows the report as its batch prints it.
    assert fenced_blocks("text", ["README.md"]) == ["\n".join(BATCH_REPORT) + "\n"]


def test_io_fanout_merges_every_page_in_every_mode(runs):
    lines = runs["io_fanout"][0].splitlines()
    modes = ["sequential", "parallel", "parallel, max_threads=8", "parallel, max_threads=4"]
    assert [re.fullmatch(r"(.*?) +\d+\.\d ms  \( *\d+\.\d x one request\)", line)[1] for line in lines[:4]] == modes
    assert lines[4:] == ["", "merged: {'total_items': 150, 'pages': 6}", ""]


def test_cpu_fanout_reports_every_block(runs):
    lines = runs["cpu_fanout"][0].splitlines()
    assert [line.split()[0] for line in lines[:2]] == ["sequential", "parallel"]
    assert re.fullmatch(rf"speed-up \d+\.\d\dx on {os.cpu_count()} cores", lines[2])
    assert lines[3] == "" and lines[5] == "" and lines[4].startswith("report: ")
    report = ast.literal_eval(lines[4].removeprefix("report: "))
    assert report["blocks"] == 4
    assert 1.5 <= report["ratio"] <= 2.5  # random letters from an alphabet of 16 pack about 2:1


def test_distributed_report(runs):
    assert runs["distributed"][0].splitlines() == [
        "totals by region: {'east': 625.0, 'north': 625.0, 'south': 650.0, 'west': 650.0}",
        "report: {'revenue': 2550.0, 'regions': 4, 'top customers': ['customer 0', 'customer 6', 'customer 5']}",
        "",
    ]


class PageReader(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.scripts = []  # (attributes, text)
        self.links = []
        self.mermaid = None
        self._in = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "script":
            self.scripts.append((a, ""))
            self._in = "script"
        elif tag == "pre" and a.get("class") == "mermaid":
            self.mermaid = ""
            self._in = "pre"
        elif any(key in a for key in ("src", "href")):
            self.links.append((tag, a))

    def handle_endtag(self, tag):
        self._in = None

    def handle_data(self, data):
        if self._in == "script":
            attrs, text = self.scripts[-1]
            self.scripts[-1] = (attrs, text + data)
        elif self._in == "pre":
            self.mermaid += data


@pytest.mark.parametrize("name", EXAMPLES)
def test_html_page_embeds_diagram_and_mermaid_js(tmp_path, name):
    page = tmp_path / "page.html"
    _, diagram = split_output(run_example(name, "--html", str(page), cwd=tmp_path))
    diagram, sep, tail = diagram.partition("diagram page written to ")
    assert sep and tail == f"{page}\n"
    reader = PageReader()
    reader.feed(page.read_text(encoding="utf-8"))
    assert html.unescape(reader.mermaid).strip("\n") == diagram.strip("\n")
    assert reader.links == [], "the page must not load anything"
    assert all("src" not in attrs for attrs, _ in reader.scripts)
    library = runpy.run_path(str(ROOT / "examples" / "diagram_page.py"))["mermaid_js_path"]()
    inlined = library.read_text(encoding="utf-8").replace("</script", "<\\/script")
    assert [text for _, text in reader.scripts if len(text) > 1000] == [inlined]
    assert "mermaid.initialize(" in reader.scripts[-1][1]


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    return tmp_path_factory.mktemp("mypy_cache")


def mypy(args, cwd, cache):
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cache), *args],
        capture_output=True, text=True, timeout=300, cwd=cwd,
    )
    assert_no_sanitizer_report(result.stderr)
    return result


def test_examples_and_the_companions_pass_mypy_strict(mypy_cache):
    result = mypy(["examples", "src/nodeweave_dask", "src/_nodeweave_timeline", "src/_nodeweave_wiring",
                   "src/_nodeweave_errors", "src/_nodeweave_cache"], ROOT,
                  mypy_cache)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.startswith("Success")


def test_mypy_checks_calls_against_the_installed_stubs(tmp_path, mypy_cache):
    (tmp_path / "snippet.py").write_text(
        "import nodeweave\n"
        "nodeweave.PyGraph().branch(5)\n"
        "reveal_type(nodeweave.PyGraph().build().execute())\n"
        "nodeweave.PyGraph().build().run(errors='ignore')\n"
        "def show(event: nodeweave.NodeEvent) -> None:\n"
        "    reveal_type(event.error)\n"
        "reveal_type(nodeweave.PyGraph().build().run({'day': 1}, parallel=True, on_node=show))\n"
        "dag = nodeweave.PyGraph().build()\n"
        "dag.check('day')\n"
        "dag.check(['day']); dag.check({'day'}); dag.check({'day': 1}.keys()); dag.check(n for n in ['day'])\n"
        "reveal_type(dag.mermaid(direction='LR'))\n"
        "dag.mermaid(direction='up')\n"
    )
    result = mypy(["snippet.py"], tmp_path, mypy_cache)
    assert result.returncode == 1, result.stdout + result.stderr
    assert 'snippet.py:2: error: Argument 1 to "branch" of "PyGraph" has incompatible type "int"' in result.stdout
    assert 'snippet.py:3: note: Revealed type is "dict[str, Any]"' in result.stdout
    assert ('snippet.py:4: error: Argument "errors" to "run" of "PyDag" has incompatible type "Literal[\'ignore\']"'
            in result.stdout)
    assert 'snippet.py:6: note: Revealed type is "BaseException | None"' in result.stdout
    assert 'snippet.py:7: note: Revealed type is "dict[str, Any]"' in result.stdout
    # A str is an iterable of str, yet no list of names: refused, as at run time.
    assert 'snippet.py:9: error: Argument 1 to "check" of "PyDag" has incompatible type "str"' in result.stdout
    assert 'snippet.py:11: note: Revealed type is "str"' in result.stdout
    assert ('snippet.py:12: error: Argument "direction" to "mermaid" of "PyDag" has incompatible type "Literal[\'up\']"'
            in result.stdout)
    assert "Found 4 errors in 1 file" in result.stdout


def test_mypy_rejects_what_call_cannot_take(tmp_path, mypy_cache):
    (tmp_path / "snippet.py").write_text(
        "import nodeweave\n"
        "def clean(raw: list[int], *, strict: bool = False) -> list[int]:\n"
        "    return raw\n"
        "graph = nodeweave.PyGraph()\n"
        "graph.call(clean, 'clean 3', returns=('kept', 'dropped'), rename={'raw': 'raw_3'}, params={'strict': True})\n"
        "graph.call(5)\n"
        "graph.call(clean, returns=3)\n"
        "graph.call(clean, params=[('strict', True)])\n"
        "reveal_type(graph.build().nodes()[0].params)\n"
    )
    result = mypy(["snippet.py"], tmp_path, mypy_cache)
    assert result.returncode == 1, result.stdout + result.stderr
    assert 'snippet.py:6: error: Argument 1 to "call" of "PyGraph" has incompatible type "int"' in result.stdout
    assert 'snippet.py:7: error: Argument "returns" to "call" of "PyGraph" has incompatible type "int"' in result.stdout
    assert ('snippet.py:8: error: Argument "params" to "call" of "PyGraph" has incompatible type '
            '"list[tuple[str, bool]]"' in result.stdout)
    assert 'snippet.py:9: note: Revealed type is "dict[str, Any]"' in result.stdout
    assert "Found 3 errors in 1 file" in result.stdout


def installed_stub():
    candidates = [Path(sysconfig.get_paths()[key]) for key in ("purelib", "platlib")]
    candidates.append(Path(nodeweave.__file__).parent)
    for directory in candidates:
        if (directory / "nodeweave-stubs" / "__init__.pyi").is_file():
            return directory / "nodeweave-stubs" / "__init__.pyi"
    pytest.fail(f"nodeweave-stubs/__init__.pyi is not installed in any of {candidates}")


def stub_classes():
    """The stubs' classes, without the private ones the type checker alone sees."""
    tree = ast.parse(installed_stub().read_text(encoding="utf-8"))
    return {
        node.name: {f.name: f for f in node.body if isinstance(f, ast.FunctionDef)}
        for node in tree.body
        if isinstance(node, ast.ClassDef) and not node.name.startswith("_")
    }


def test_installed_stubs_are_the_current_ones():
    assert installed_stub().read_text(encoding="utf-8") == (
        ROOT / "src" / "python_bindings" / "nodeweave.pyi"
    ).read_text(encoding="utf-8"), "the environment holds stale stubs: rebuild with scripts/setup"


def test_stubtest_reports_only_the_allowlisted_defaults(tmp_path):
    # Unused allowlist entries are errors too, so the list cannot outlive its reasons.
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "nodeweave", "--allowlist",
         str(ROOT / "tests" / "stubtest-allowlist.txt")],
        capture_output=True, text=True, timeout=300, cwd=tmp_path,
    )
    assert_no_sanitizer_report(result.stderr)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.startswith("Success: no issues found in 1 module")


def test_stubs_carry_the_runtime_docstrings():
    tree = ast.parse(installed_stub().read_text(encoding="utf-8"))
    assert ast.get_docstring(tree) == nodeweave.__doc__
    for name, methods in stub_classes().items():
        cls = getattr(nodeweave, name)
        (node,) = [node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == name]
        assert ast.get_docstring(node) == inspect.getdoc(cls)
        for method, definition in methods.items():
            if method != "__new__":
                assert ast.get_docstring(definition) == inspect.getdoc(getattr(cls, method)), (name, method)


# Declared by the stubs' base class for such records (typeshed's structseq).
STRUCTSEQ_COUNTS = {"n_fields", "n_sequence_fields", "n_unnamed_fields"}

# Record types the module exports beside the classes of __all__.
RECORDS = ["NodeInfo", "NodeEvent"]


def test_stubs_declare_exactly_the_runtime_classes_and_methods():
    classes = stub_classes()
    runtime_classes = [name for name, value in vars(nodeweave).items() if isinstance(value, type)]
    assert sorted(classes) == sorted(runtime_classes)
    assert set(nodeweave.__all__) <= set(classes)
    for name, methods in classes.items():
        cls = getattr(nodeweave, name)
        # A named tuple's fields are declared as fields, not methods: the next test compares them.
        runtime = {m for m in vars(cls) if not m.startswith("_")} - STRUCTSEQ_COUNTS - set(getattr(cls, "_fields", ()))
        assert {m for m in methods if not m.startswith("_")} == runtime, name


# Named tuples the module exports: their stubs declare each field, in order.
NAMED_TUPLES = ["Failure"]


@pytest.mark.parametrize("name", NAMED_TUPLES)
def test_stubs_declare_exactly_the_fields_of_each_named_tuple(name):
    record = getattr(nodeweave, name)
    assert record.__module__ == "nodeweave"
    (node,) = [node for node in ast.parse(installed_stub().read_text(encoding="utf-8")).body
               if isinstance(node, ast.ClassDef) and node.name == name]
    assert [ast.unparse(base) for base in node.bases] == ["NamedTuple"]
    assert [f.target.id for f in node.body if isinstance(f, ast.AnnAssign)] == list(record._fields)


@pytest.mark.parametrize("name", RECORDS)
def test_stubs_declare_exactly_the_fields_of_each_record(name):
    record = getattr(nodeweave, name)
    assert record.__module__ == "nodeweave"
    fields = stub_classes()[name]
    # The tuple's fields, then those a record has only as attributes.
    beyond = [m for m, v in vars(record).items()
              if isinstance(v, types.MemberDescriptorType) and m not in record.__match_args__]
    assert list(fields) == list(record.__match_args__) + beyond
    assert all(ast.unparse(f.decorator_list[0]) == "property" for f in fields.values())


RETURNS = {
    ("PyGraph", "add"): "None",
    ("PyGraph", "branch"): "int",
    ("PyGraph", "build"): "PyDag",
    ("PyGraph", "join"): "None",
    ("PyDag", "execute"): "dict[str, Any]",
    ("PyDag", "run"): "dict[str, Any]",
    ("PyDag", "to_mermaid"): "str",
    ("PyDag", "mermaid"): "str",
    ("PyDag", "nodes"): "tuple[NodeInfo, ...]",
    ("PyDag", "levels"): "tuple[tuple[int, ...], ...]",
    ("PyDag", "execution_order"): "tuple[int, ...]",
    ("PyDag", "check"): "list[str]",
    ("PyDag", "_repr_mimebundle_"): "dict[str, str]",
}


# Keywords of ours that a method of the fixed surface takes beyond the signature
# line its docstring keeps as it was.
BEYOND_SIGNATURE_LINE = {("PyGraph", "build"): {"check"}}


@pytest.mark.parametrize("cls, method", RETURNS)
def test_stub_signature_matches_the_runtime(cls, method):
    stub = stub_classes()[cls][method]
    args = stub.args
    assert not args.posonlyargs and not args.vararg and not args.kwarg
    first_default = len(args.args) - len(args.defaults)
    defaults = [None] * first_default + args.defaults
    declared = [(a.arg, d, "POSITIONAL_OR_KEYWORD") for a, d in zip(args.args, defaults)]
    beyond = BEYOND_SIGNATURE_LINE.get((cls, method), set())
    declared += [(a.arg, d, "KEYWORD_ONLY") for a, d in zip(args.kwonlyargs, args.kw_defaults) if a.arg not in beyond]

    parameters = list(inspect.signature(getattr(getattr(nodeweave, cls), method)).parameters.values())
    actual = [(p.name, p.default, p.kind.name) for p in parameters]
    assert [name for name, _, _ in declared] == [name for name, _, _ in actual]
    for (name, stub_default, stub_kind), (_, default, kind) in zip(declared[1:], actual[1:]):
        assert kind == stub_kind, name
        assert (stub_default is None) == (default is inspect.Parameter.empty), name
        if stub_default is not None and default is not ...:  # execute's docstring shows its defaults as ...
            assert ast.literal_eval(stub_default) == default, name
    assert ast.unparse(stub.returns) == RETURNS[cls, method]


# What a block of the pages prints, told by a word of its code: patterns searched for
# in its stdout (None: not checked) and in its stderr. Other blocks print
# nothing on stderr.
README_PRINTS = {
    # The README's batch: its failure report, the good files saved.
    "east.csv": (r"\A" + re.escape("\n".join(BATCH_REPORT)) + r"\n\Z", r"\A\Z"),
    "raise ValueError": (None, r"ValueError: bad row"),
    "tqdm": (None, r"100%\|.*\| 21/21 "),  # the progress bar, drawn on stderr, reached its end
    # Cancelled from on_node, which the exception's note names.
    "DeadlineExceeded": (r"\Aout of time after step .*in on_node, after node ", r"\A\Z"),
    # A timeline of a map, which checks its trace and prints nothing.
    "parse [0]": (r"\A\Z", r"\A\Z"),
    # A timeline's gantt chart, a bar per node.
    "Timeline": (r"\A---\ndisplayMode: compact\n---\ngantt\n(.*\n)*    nap 3 :", r"\A\Z"),
}


PYTHON_BLOCKS = {f"{page} block {n + 1}": block
                 for page in PAGES for n, block in enumerate(fenced_blocks("python", [page]))}


@pytest.mark.parametrize("name", PYTHON_BLOCKS)
def test_readme_python_block_runs(name):
    code = PYTHON_BLOCKS[name]
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        exec(compile(code, f"{name} (python)", "exec"), {"__name__": "readme"})
    if "graph TD" in code or ("to_mermaid()" in code and "Timeline" not in code):
        assert out.getvalue().startswith("graph TD\n")
    stdout, stderr = next((printed for word, printed in README_PRINTS.items() if word in code), (None, r"\A\Z"))
    if stdout is not None:
        assert re.search(stdout, out.getvalue()), out.getvalue()
    assert re.search(stderr, err.getvalue()), err.getvalue()


def common_mistakes():
    section = TEXT["docs/mistakes.md"].partition("# Common mistakes\n")[2].partition("\n## ")[0]
    assert section, "the docs have no Common mistakes page"
    return section


def consumed_builder():
    graph = nodeweave.PyGraph()
    graph.build()
    return graph


def consumed_branch():
    graph, side = nodeweave.PyGraph(), nodeweave.PyGraph()
    graph.branch(side)
    return graph, side


def self_branch():
    graph = nodeweave.PyGraph()
    return graph.branch(graph)


async def fetch(url):
    return url


def load(path, **options):
    return path


def unjoined_graph():
    """A reader added with add where it should have been joined to the branch it reads."""
    graph = nodeweave.PyGraph()
    graph.add(lambda inputs, params: {"n": 2}, "load", outputs={"n": "n"})
    side = nodeweave.PyGraph()
    side.add(lambda inputs, params: {"sq": inputs["n"] ** 2}, "square", inputs={"n": "n"}, outputs={"sq": "sq"})
    graph.branch(side)
    graph.add(lambda inputs, params: {}, "report", inputs={"sq": "sq"})
    return graph


def load_text() -> str:
    return "3,1,2"


def total(rows: int) -> int:
    return rows


def mistyped_graph():
    """A producer annotated -> str whose result feeds a parameter annotated int."""
    graph = nodeweave.PyGraph()
    graph.call(load_text, "load", returns="rows")
    graph.call(total)
    return graph


def size(parsed):  # the node before it writes "parse"
    return len(parsed)


def summarize(parse):
    return f"{parse} rows"


def per_file_graph(reader, gather):
    """A map over "paths" whose pipeline parses each "path", then runs `reader`."""
    per_file = nodeweave.PyGraph()
    per_file.call(lambda path: path.count(","), "parse", returns="parse")
    per_file.call(reader)
    graph = nodeweave.PyGraph()
    graph.map(per_file, over="paths", item="path", gather=gather, label="per file")
    return graph


def count_with_an_int_key():
    graph = nodeweave.PyGraph()
    for _ in range(3):
        graph.add()
    graph.add(lambda inputs, params: {1: 2}, "count")
    return graph.build().run()


RAISED = {
    "names instead of pairs": (lambda: nodeweave.PyGraph().add(inputs=["raw"]),
                               TypeError, "'str' object cannot be converted to 'PyTuple'"),
    "non-str label": (lambda: nodeweave.PyGraph().add(None, 3),
                      TypeError, "argument 'label': 'int' object cannot be converted to 'PyString'"),
    "own branch": (self_branch, RuntimeError, "Already borrowed"),
    "built builder": (lambda: consumed_builder().add(), ValueError, "Graph has already been built or consumed"),
    "branched builder": (lambda: consumed_branch()[1].add(), ValueError, "Graph has already been built or consumed"),
    "branched again": (lambda: nodeweave.PyGraph().branch(consumed_branch()[1]),
                       ValueError, "Subgraph has already been built or consumed"),
    "chained add": (lambda: nodeweave.PyGraph().add().add(),
                    AttributeError, "'NoneType' object has no attribute 'add'"),
    "negative max_threads": (lambda: nodeweave.PyGraph().build().execute(parallel=True, max_threads=-1),
                             OverflowError, "can't convert negative int to unsigned"),
    "forgotten join at build": (lambda: unjoined_graph().build(check=True), nodeweave.WiringError,
                                "node 1 \"report\" reads 'sq', which only node 2 \"square\" of a branch not joined "
                                "before it writes: join that branch (PyGraph.join) to read its result"),
    "mistyped call at run": (lambda: mistyped_graph().build().run(), nodeweave.WiringError,
                             "node 1 \"total\" reads 'rows' as int, but node 0 \"load\" returns str"),
    "misspelt parameter": (lambda: per_file_graph(size, {"size": "sizes"}).build().run({"paths": ["a,b"]}),
                           nodeweave.WiringError,
                           "node 1 \"size\" in the pipeline of node 0 \"per file\" reads 'parsed', which no node "
                           "of an earlier level writes and no input provides"),
    "misspelt parameter unchecked": (
        lambda: per_file_graph(size, {"size": "sizes"}).build().run({"paths": ["a,b"]}, check=False), TypeError,
        "node 1 'size' reads 'parsed', which is not in the context"),
    "gathered what nothing writes": (
        lambda: per_file_graph(summarize, {"summary": "summaries"}).build().run({"paths": ["a,b"]}),
        nodeweave.WiringError,
        "node 0 \"per file\" gathers 'summary', which no node of its pipeline writes: each item would give None"),
    "int key": (count_with_an_int_key, TypeError, "node 3 'count' returned a dict with a key that is not a str: 1"),
    "async call": (lambda: nodeweave.PyGraph().call(fetch), TypeError,
                   "argument 'function': fetch is an async def function, which a node cannot run: call a plain "
                   "function that runs it, e.g. def fetch_sync(...): return asyncio.run(fetch(...))"),
    "call with **kwargs": (lambda: nodeweave.PyGraph().call(load), TypeError,
                           "argument 'function': load takes **options, which call() cannot fill: name each "
                           "parameter it reads, or add the function with PyGraph.add, which passes the inputs as a "
                           "dict"),
}


@pytest.mark.parametrize("case", RAISED)
def test_readme_common_mistakes_give_the_exceptions_they_show(case):
    call, exception, message = RAISED[case]
    with pytest.raises(exception) as raised:
        call()
    assert str(raised.value) == message
    assert f"`{exception.__name__}: {message}`" in common_mistakes()


def f(inputs):
    return {}


def forgets_return(inputs, params):
    pass


async def coroutine_f(inputs, params):
    return {}


@pytest.mark.parametrize(
    "function, printed",
    [
        (f, "TypeError: f() takes 1 positional argument but 2 were given"),
        (forgets_return, "Error: Python function did not return a dict"),
        (coroutine_f, "Error: Python function did not return a dict"),
    ],
    ids=["one parameter", "returns None", "async def"],
)
def test_readme_common_mistakes_print_what_they_show(function, printed):
    graph = nodeweave.PyGraph()
    graph.add(function, outputs={"x": "x"})
    err = io.StringIO()
    with contextlib.redirect_stderr(err), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert graph.build().execute() == {}
    assert printed in err.getvalue()
    assert f"`{printed}`" in common_mistakes()
    if inspect.iscoroutinefunction(function):
        assert [str(w.message) for w in caught] == ["coroutine 'coroutine_f' was never awaited"]
        assert "`RuntimeWarning: coroutine 'f' was never awaited`" in common_mistakes()


def test_readme_common_mistakes_quote_what_check_finds():
    reversed_mapping = nodeweave.PyGraph()
    reversed_mapping.add(lambda inputs, params: {"total": 6}, "sum", outputs={"result": "total"})
    reversed_mapping.add(lambda inputs, params: {}, "print", inputs={"result": "result"})
    for graph in (reversed_mapping, unjoined_graph(), mistyped_graph()):
        (finding,) = graph.build().check()
        assert f"`{finding}`" in common_mistakes()


def test_readme_diagram_is_the_pipeline_diagram(runs):
    block = fenced_blocks("mermaid")[0]
    assert canonical(block) == canonical(runs["pipeline"][1])


def test_readme_shapes_diagram_is_what_its_diamond_prints():
    (code,) = [block for block in fenced_blocks("python") if ".join(" in block and "to_mermaid()" in block]
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(code, "docs/graphs.md diamond", "exec"), {"__name__": "readme"})
    assert fenced_blocks("mermaid")[1:] == [out.getvalue().removesuffix("\n")]  # print adds one


def test_readme_starts_with_the_two_commands_that_ci_uses():
    first_sh = fenced_blocks("sh", ["README.md"])[0]
    commands = [line.split("#")[0].strip() for line in first_sh.splitlines() if line.split("#")[0].strip()]
    assert commands[:2] == ["scripts/run-example", "scripts/run-tests"]
    for script in ["scripts/run-example", "scripts/run-tests", ".ci/run"]:
        assert os.access(ROOT / script, os.X_OK), f"{script} is not executable"
    ci = [shlex.split(line, comments=True) for line in (ROOT / ".ci" / "run").read_text().splitlines()]
    assert any(words and words[0] == "cd" for words in ci)  # from the repository root
    assert ["exec", "scripts/run-tests"] in ci or ["scripts/run-tests"] in ci


def anchor(heading):
    """The anchor a Markdown renderer gives a heading: lower case, punctuation dropped, spaces as hyphens."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def test_every_docs_page_is_read_here_and_linked_from_the_readme():
    assert sorted(PAGES[1:]) == sorted(f"docs/{path.name}" for path in (ROOT / "docs").glob("*.md"))
    linked = re.findall(r"\]\((docs/[^)#]+\.md)[)#]", README)
    assert sorted(set(linked)) == sorted(PAGES[1:])


@pytest.mark.parametrize("page", PAGES)
def test_links_between_the_pages_reach_a_file_and_heading(page):
    for target in re.findall(r"\]\(([^)\s]+)\)", TEXT[page]) + re.findall(r'src="([^"]+)"', TEXT[page]):
        if "://" in target:
            continue
        path, _, fragment = target.partition("#")
        file = (ROOT / page).parent / path if path else ROOT / page
        assert file.resolve().exists(), f"{page} links to a missing {target}"
        if fragment:
            headings = re.findall(r"^#+ (.*)$", file.read_text(encoding="utf-8"), re.M)
            assert fragment in {anchor(h) for h in headings}, f"{page} links to a missing heading: {target}"
