"""PyGraph.map: a pipeline run once per item of a variable, what each item's
run wrote gathered into lists in item order; every engine and errors mode."""
import gc
import pathlib
import signal
import sys
import threading
import types
import weakref

import pytest

import nodeweave
from conftest import run_python
from nodeweave import PyGraph

pytestmark = pytest.mark.usefixtures("deadlock_watchdog")


class Broken(Exception):
    pass


class Record:
    """Every call of a shape's functions, from any thread."""

    def __init__(self):
        self.lock = threading.Lock()
        self.calls = []

    def add(self, name):
        with self.lock:
            self.calls.append(name)

    def count(self, name):
        return sum(call == name for call in self.calls)


def per_file(record):
    """parse then clean, for one "path"; a path starting with "bad" fails parse."""
    def parse(path):
        record.add(f"parse {path}")
        if path.startswith("bad"):
            raise Broken(path)
        return f"{path}:parsed"

    def clean(parse):
        record.add(f"clean {parse}")
        return parse.upper()

    graph = PyGraph()
    graph.call(parse)
    graph.call(clean)
    return graph


def report(record):
    def report(cleaned):
        record.add("report")
        return len(cleaned)
    return report


def build(shape, items, record):
    """The DAG of `shape` over `items` (rows of items for "nested"), its
    expected result when no item fails, and the note a failing item 1 gets."""
    g = PyGraph()
    clean = [f"{p}:PARSED".upper() for p in items] if shape != "nested" else None
    if shape == "nested":
        g.call(lambda: items, returns="rows", label="rows")
        per_row = PyGraph()
        per_row.call(lambda row: list(row), returns="cells", label="cells")
        per_row.map(per_file(record), over="cells", item="path", gather={"clean": "row"}, label="per cell")
        g.map(per_row, over="rows", item="row", gather={"row": "cleaned"}, label="per row")
        clean = [[f"{p}:PARSED".upper() for p in row] for row in items]
        note = "in node 0 'parse' of item 0 of node 1 'per cell' of item 1 of node 1 'per row'"
    elif shape == "outer-read":
        g.call(lambda: "!", returns="suffix", label="suffix")
        g.call(lambda: items, returns="files", label="files")
        pipeline = per_file(record)
        pipeline.call(lambda clean, suffix: clean + suffix, returns="marked", label="mark")
        g.map(pipeline, over="files", item="path", gather={"marked": "cleaned"}, label="per file")
        clean = [c + "!" for c in clean]
        note = "in node 0 'parse' of item 1 of node 2 'per file'"
    elif shape == "after-join":
        g.call(lambda: "x", returns="seed", label="seed")
        for side in ("left", "right"):
            branch = PyGraph()
            half = items[:1] if side == "left" else items[1:]
            branch.call(lambda seed, half=half: list(half), returns=side, label=side)
            g.branch(branch)
        g.join(lambda inputs, params: {"files": inputs["left"] + inputs["right"]}, "join",
               inputs={"left": "left", "right": "right"}, outputs={"files": "files"})
        g.map(per_file(record), over="files", item="path", gather={"clean": "cleaned"}, label="per file")
        note = "in node 0 'parse' of item 1 of node 2 'per file'"
    else:  # "items": any iterable, taken once
        g.call(lambda: iter(items), returns="files", label="files")
        g.map(per_file(record), over="files", item="path", gather={"clean": "cleaned"}, label="per file")
        note = "in node 0 'parse' of item 1 of node 1 'per file'"
    g.call(report(record), returns="count")
    return g.build(), clean, note


SHAPES = {  # shape: the items it maps, and those with a failing item 1 (the first of the second row)
    "one": ("items", ["a"], None),
    "none": ("items", [], None),
    "many": ("items", ["a", "b", "c", "d"], ["a", "bad", "c", "bad2"]),
    "nested": ("nested", [["a", "b"], ["c"]], [["a", "b"], ["bad", "d"], ["e"]]),
    "outer-read": ("outer-read", ["a", "b", "c"], ["a", "bad", "c"]),
    "after-join": ("after-join", ["a", "b", "c"], ["a", "bad", "c"]),
}
FAILING = [name for name, (_, _, bad) in SHAPES.items() if bad]

RUNS = {
    "sequential": {},
    "parallel": {"parallel": True},
    "parallel-1-thread": {"parallel": True, "max_threads": 1},
    "parallel-2-threads": {"parallel": True, "max_threads": 2},
    "by-levels": {"parallel": True, "by_levels": True},
}


def gathered(result):
    return {name: result[name] for name in ("cleaned", "count") if name in result}


# Every engine, execute's too (which starts from an empty context: the shapes need no inputs).
ANY_RUN = {**{name: (lambda dag, options=options: dag.run(**options)) for name, options in RUNS.items()},
           "execute": lambda dag: dag.execute(), "execute-parallel": lambda dag: dag.execute(True)}


@pytest.mark.parametrize("run", ANY_RUN)
@pytest.mark.parametrize("name", SHAPES)
def test_each_variable_gathers_one_value_per_item_in_item_order(name, run):
    shape, items, _ = SHAPES[name]
    record = Record()
    dag, clean, _ = build(shape, items, record)
    assert gathered(ANY_RUN[run](dag)) == {"cleaned": clean, "count": len(clean)}
    assert record.count("report") == 1


@pytest.mark.parametrize("run", RUNS)
@pytest.mark.parametrize("name", FAILING)
def test_a_failing_item_fails_the_run_with_a_note_naming_the_item_and_the_map(name, run):
    shape, _, items = SHAPES[name]
    record = Record()
    dag, _, note = build(shape, items, record)
    with pytest.raises(Broken) as raised:
        dag.run(**RUNS[run])
    assert raised.value.__notes__ == [note]
    assert record.count("report") == 0
    if not RUNS[run].get("parallel"):
        assert not any(call.startswith("parse e") or call == "parse c" for call in record.calls), \
            "a sequential run starts no item after the failing one"


def good_items(items):
    """What the collecting run keeps of `items`: all but the failing ones."""
    if isinstance(items[0], list):
        return [[p for p in row] for row in items if not any(p.startswith("bad") for p in row)]
    return [p for p in items if not p.startswith("bad")]


@pytest.mark.parametrize("run", RUNS)
@pytest.mark.parametrize("name", FAILING)
def test_collect_runs_every_item_and_the_nodes_after_the_map_on_the_good_ones(name, run):
    shape, _, items = SHAPES[name]
    record = Record()
    dag, _, note = build(shape, items, record)
    _, expected, _ = build(shape, good_items(items), Record())
    with pytest.raises(nodeweave.RunErrors) as raised:
        dag.run(errors="collect", **RUNS[run])
    group = raised.value
    failures = [str(e) for e in group.exceptions]
    assert failures == [p for p in (items if shape != "nested" else sum(items, [])) if p.startswith("bad")]
    assert group.exceptions[0].__notes__ == [note]
    # Each failed item skips its later nodes (clean, and mark): the group counts them.
    skipped = len(failures) * (2 if shape == "outer-read" else 1)
    assert group.message == f"{len(failures)} node{'s' * (len(failures) > 1)} failed, {skipped} skipped"
    assert gathered(group.result) == {"cleaned": expected, "count": len(expected)}
    assert record.count("report") == 1


@pytest.mark.parametrize("run", RUNS)
@pytest.mark.parametrize("files", [["bad"], ["bad", "bad2"]])
def test_a_map_whose_every_item_failed_fails_and_its_readers_are_skipped(files, run):
    record = Record()
    events = []
    g = PyGraph()
    g.map(per_file(record), over="files", item="path", gather={"clean": "cleaned"}, label="per file")
    g.call(report(record), returns="count")
    with pytest.raises(nodeweave.RunErrors) as raised:
        g.build().run({"files": files}, errors="collect", on_node=events.append, **RUNS[run])
    group = raised.value
    assert [str(e) for e in group.exceptions] == files
    # Each item's clean, and the report.
    assert group.message == f"{len(files)} node{'s' * (len(files) > 1)} failed, {len(files) + 1} skipped"
    assert group.result == {"files": files}
    assert record.count("report") == 0
    ended = {e.label: (e.skipped, type(e.error)) for e in events if e.item == ()}
    assert ended == {"per file": (False, Broken), "report": (True, type(None))}


@pytest.mark.parametrize("run", RUNS)
@pytest.mark.parametrize("errors, items, succeeded", [
    ("raise", ["a", "b", "c"], [0, 1, 2]),
    ("raise", [], []),
    ("collect", ["bad", "b", "bad2", "d", "e"], [1, 3, 4]),
    ("print", ["a", "bad", "c"], [0, 2]),
])
def test_succeeded_gets_the_indices_of_the_items_the_gathered_lists_hold(run, errors, items, succeeded):
    g = PyGraph()
    g.call(lambda: items, returns="files", label="files")
    g.map(per_file(Record()), over="files", item="path", gather={"clean": "cleaned", "path": "paths"},
          label="per file", succeeded="done")
    g.call(lambda done, cleaned: dict(zip(done, cleaned)), returns="by_index", label="by index")
    try:
        result = g.build().run(errors=errors, **RUNS[run])
    except nodeweave.RunErrors as group:
        assert [nodeweave.Failure.of(e).item for e in group.exceptions] == [
            (i,) for i, path in enumerate(items) if path.startswith("bad")]
        result = group.result
    assert result["done"] == succeeded
    assert result["paths"] == [items[i] for i in succeeded]
    assert result["by_index"] == {i: f"{items[i]}:PARSED".upper() for i in succeeded}


@pytest.mark.parametrize("how", ["run", "execute"])
@pytest.mark.parametrize("name", ["many", "nested"])
def test_print_reports_each_failed_item_with_its_note_and_goes_on(name, how, capfd):
    shape, _, items = SHAPES[name]
    dag, _, note = build(shape, items, Record())
    _, expected, _ = build(shape, good_items(items), Record())
    result = dag.run(errors="print") if how == "run" else dag.execute()
    assert gathered(result) == {"cleaned": expected, "count": len(expected)}
    err = capfd.readouterr().err
    assert err.count("Traceback") == sum(p.startswith("bad") for p in str(items).split("'"))
    assert note in err


def test_on_node_hears_each_inner_node_with_its_item_path():
    shape, items, _ = SHAPES["nested"]
    dag, _, _ = build(shape, items, Record())
    events = []
    dag.run(on_node=lambda e: events.append((e.label, e.item)))
    assert events == [
        ("rows", ()),
        ("cells", (0,)), ("parse", (0, 0)), ("clean", (0, 0)), ("parse", (0, 1)), ("clean", (0, 1)),
        ("per cell", (0,)),
        ("cells", (1,)), ("parse", (1, 0)), ("clean", (1, 0)), ("per cell", (1,)),
        ("per row", ()), ("report", ()),
    ]
    parallel = []
    dag.run(parallel=True, max_threads=3, on_node=lambda e: parallel.append((e.label, e.item)))
    assert sorted(parallel) == sorted(events)


def test_a_collecting_run_tells_on_node_of_the_failed_items_skipped_nodes():
    _, _, items = SHAPES["many"]
    dag, _, _ = build("items", items, Record())
    events = []
    with pytest.raises(nodeweave.RunErrors):
        dag.run(errors="collect", on_node=lambda e: events.append((e.label, e.item, e.error is not None, e.skipped)))
    assert [(label, item) for label, item, failed, skipped in events if failed] == [("parse", (1,)), ("parse", (3,))]
    assert [(label, item) for label, item, failed, skipped in events if skipped] == [("clean", (1,)), ("clean", (3,))]


class Intermediate:
    """A value an item makes and nothing gathers."""


@pytest.mark.parametrize("run, most_alive", [({}, 1), ({"parallel": True, "max_threads": 2}, 3)])
def test_what_an_item_made_and_nothing_gathers_goes_when_the_item_ends(run, most_alive):
    alive = weakref.WeakSet()
    counts = []

    def load(path):
        counts.append(len(alive))
        made = Intermediate()
        alive.add(made)
        return made

    def summarize(load, path):
        return path

    pipeline = PyGraph()
    pipeline.call(load)
    pipeline.call(summarize)
    g = PyGraph()
    g.map(pipeline, over="files", item="path", gather=["summarize"])
    result = g.build().run({"files": [f"f{i}" for i in range(12)]}, **run)
    assert result["summarize"] == [f"f{i}" for i in range(12)]
    assert max(counts) < most_alive, counts
    gc.collect()
    assert len(alive) == 0


def checked_per_file(record):
    """parse, then save and validate, which the map gathers nothing of: each
    item's work that only shows by its effects; a "bad" path fails validate."""
    def parse(path):
        record.add(f"parse {path}")
        return path.upper()

    def save(parse):
        record.add(f"save {parse}")

    def validate(parse):
        record.add(f"validate {parse}")
        if parse.startswith("BAD"):
            raise Broken(parse)

    graph = PyGraph()
    graph.call(parse)
    graph.call(save)
    graph.call(validate)
    return graph


def checked_files_dag(record, files):
    g = PyGraph()
    g.call(lambda: files, returns="files", label="files")
    g.map(checked_per_file(record), over="files", item="path", gather={"parse": "parsed"}, label="per file")
    return g.build()


EVERY_NODE_RUNS = {**ANY_RUN, "not-pruned": lambda dag: dag.run(prune=False),
                   "outputs-not-pruned": lambda dag: dag.run(outputs=["parsed"], prune=False)}


@pytest.mark.parametrize("run", EVERY_NODE_RUNS)
def test_an_item_runs_every_node_of_its_pipeline_gathered_or_not(run):
    record = Record()
    result = EVERY_NODE_RUNS[run](checked_files_dag(record, ["a", "b"]))
    assert result["parsed"] == ["A", "B"]
    assert sorted(record.calls) == sorted(f"{step} {path}" for step in ("parse", "save", "validate")
                                          for path in ("a", "A", "b", "B") if path.islower() == (step == "parse"))


@pytest.mark.parametrize("run", RUNS)
def test_a_failing_node_that_nothing_gathers_fails_its_item(run):
    with pytest.raises(Broken) as raised:
        checked_files_dag(Record(), ["a", "bad"]).run(**RUNS[run])
    assert raised.value.__notes__ == ["in node 2 'validate' of item 1 of node 1 'per file'"]


def test_a_run_given_outputs_prunes_inside_the_items_too():
    record = Record()
    assert checked_files_dag(record, ["a", "bad"]).run(outputs=["parsed"]) == {"parsed": ["A", "BAD"]}
    assert record.calls == ["parse a", "parse bad"]


ONE_VALUE = ", not a collection of items: pass a list of them, or [files] to map over this one value"
MAPPING = "(a mapping): pass list(files) to map over its keys, or list(files.items()) over its pairs"


@pytest.mark.parametrize("over, message", [
    (3, "node 0 'per file' maps over 'files', which is int, not an iterable"),
    (None, "node 0 'per file' maps over 'files', which is NoneType, not an iterable"),
    ("data/a.csv", "node 0 'per file' maps over 'files', which is a str" + ONE_VALUE),
    (b"a.csv", "node 0 'per file' maps over 'files', which is a bytes" + ONE_VALUE),
    (bytearray(b"a"), "node 0 'per file' maps over 'files', which is a bytearray" + ONE_VALUE),
    ({"a.csv": 1}, "node 0 'per file' maps over 'files', which is a dict " + MAPPING),
    (types.MappingProxyType({}), "node 0 'per file' maps over 'files', which is a mappingproxy " + MAPPING),
])
@pytest.mark.parametrize("errors", ["raise", "collect"])
def test_a_value_that_cannot_be_iterated_fails_the_map_node(over, message, errors):
    g = PyGraph()
    g.map(per_file(Record()), over="files", item="path", gather=["clean"], label="per file")
    with pytest.raises((TypeError, ExceptionGroup)) as raised:
        g.build().run({"files": over}, errors=errors)
    error = raised.value.exceptions[0] if errors == "collect" else raised.value
    assert isinstance(error, TypeError) and str(error) == message


def test_an_iterator_that_raises_fails_the_map_node_with_its_own_error():
    def files():
        yield "a"
        raise Broken("listing failed")

    g = PyGraph()
    g.map(per_file(Record()), over="files", item="path", gather=["clean"], label="per file")
    with pytest.raises(Broken, match="listing failed") as raised:
        g.build().run({"files": files()})
    assert raised.value.__notes__ == ["in node 0 'per file'"]


@pytest.mark.parametrize("key, text", [
    (str.upper, "item 1 ('BAD')"),
    (lambda p: 1 / 0, "item 1 ('<key failed: ZeroDivisionError: division by zero>')"),
])
def test_key_names_the_failed_item_in_its_note(key, text):
    g = PyGraph()
    g.map(per_file(Record()), over="files", item="path", gather=["clean"], label="per file", key=key)
    with pytest.raises(Broken) as raised:
        g.build().run({"files": ["a", "bad"]})
    assert raised.value.__notes__ == [f"in node 0 'parse' of {text} of node 0 'per file'"]


def raise_interrupt(*_):
    raise KeyboardInterrupt


def raise_exit(*_):
    raise SystemExit(3)


class LengthInterrupted(list):
    def __len__(self):
        raise KeyboardInterrupt


# A watched run calls the key as each item starts, to tell its nodes by it; any other only for a failed item.
@pytest.mark.parametrize("on_node", [None, lambda event: None], ids=["unwatched", "watched"])
@pytest.mark.parametrize("errors", ["raise", "collect", "print"])
@pytest.mark.parametrize("files, key, raised", [
    (["a", "bad"], raise_interrupt, KeyboardInterrupt),
    (["a", "bad"], raise_exit, SystemExit),
    (LengthInterrupted(["a", "bad"]), None, KeyboardInterrupt),
])
def test_ctrl_c_or_exit_in_a_key_or_the_items_length_ends_the_run(files, key, raised, errors, on_node, capfd):
    record = Record()
    g = PyGraph()
    g.map(per_file(record), over="files", item="path", gather={"clean": "cleaned"}, label="per file", key=key)
    g.call(report(record), returns="count")
    dag = g.build()
    outcome = []

    def run():  # on a thread of its own, where a SystemExit is raised rather than ending the process
        try:
            outcome.append(dag.run({"files": files}, errors=errors, on_node=on_node))
        except BaseException as error:
            outcome.append(error)

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    assert type(outcome[0]) is raised
    assert record.count("report") == 0
    assert "key failed" not in capfd.readouterr().err


def test_a_pipeline_dag_is_shared_and_a_pipeline_graph_taken_over():
    pipeline = per_file(Record()).build()
    g = PyGraph()
    for n in range(2):
        g.map(pipeline, over="files", item="path", gather={"clean": f"clean{n}"})
    result = g.build().run({"files": ["a"]})
    assert result["clean0"] == result["clean1"] == ["A:PARSED"]
    assert pipeline.run({"path": "b"})["clean"] == "B:PARSED"

    graph = per_file(Record())
    PyGraph().map(graph, over="files", item="path", gather=["clean"])
    with pytest.raises(ValueError, match="Graph has already been built"):
        graph.build()


@pytest.mark.parametrize("sequence", [list, tuple])
def test_a_list_of_functions_is_a_pipeline_of_calls(sequence):
    def parse(path):
        return path.upper()

    def size(parse, factor=1):
        return len(parse) * factor

    g = PyGraph()
    g.map(sequence([parse, size]), over="files", item="path", gather={"size": "sizes"})
    assert g.build().run({"files": ["ab", "c"], "factor": 10})["sizes"] == [20, 10]


def test_the_map_node_shows_what_it_reads_and_writes():
    record = Record()
    dag, _, _ = build("outer-read", ["a"], record)
    info = dag.nodes()[2]
    assert (info.label, info.inputs, info.outputs) == (
        "per file", {"files": "files", "suffix": "suffix"}, {"cleaned": "cleaned"})


def test_check_sees_into_the_pipeline():
    pipeline = PyGraph()
    pipeline.call(lambda path, sep: path + sep, returns="joined", label="join")
    pipeline.call(lambda joined: joined, returns="path", label="rewrite")
    g = PyGraph()
    g.map(pipeline, over="files", item="path", gather={"joined": "all", "missing": "nothing"}, label="per file")
    assert g.build().check(inputs=["files"]) == [
        "node 0 \"join\" in the pipeline of node 0 \"per file\" reads 'sep', which no node of an earlier level "
        "writes and no input provides",
        "node 0 \"per file\" gathers 'missing', which no node of its pipeline writes: each item would give None",
        "node 0 \"per file\" gives each item as 'path', which node 1 \"rewrite\" of its pipeline also writes: "
        "later nodes see that value, not the item",
    ]


def gathering(name):
    """A map over 'files' whose pipeline reads the item 'path' and the outer
    'scale', gathering `name` into 'gathered'; the outer 'day' is never read."""
    pipeline = PyGraph()
    pipeline.call(lambda path, scale: len(path) * scale, returns="size", label="size")
    g = PyGraph()
    g.call(lambda: ["a", "bb"], returns="files", label="files")
    g.call(lambda: 10, returns="scale", label="scale")
    g.call(lambda: "monday", returns="day", label="day")
    g.map(pipeline, over="files", item="path", gather={name: "gathered", "size": "sizes"}, label="per file")
    return g


# (the pipeline variable gathered, what the run gathers, check's findings):
# an item's run starts from the item and the outer variables its pipeline reads.
GATHERED = {
    "the item": ("path", ["a", "bb"], []),
    "an outer variable it reads": ("scale", [10, 10], []),
    "an outer variable it does not read": ("day", [None, None], [
        "node 3 \"per file\" gathers 'day', which no node of its pipeline writes: each item would give None"]),
}


@pytest.mark.parametrize("case", GATHERED)
def test_check_finds_a_gathered_variable_gives_none_only_where_the_run_does(case):
    name, values, findings = GATHERED[case]
    dag = gathering(name).build()
    assert dag.run(check=False)["gathered"] == values
    assert dag.check() == findings
    try:
        gathering(name).build(check=True)
        refused = []
    except nodeweave.WiringError as error:
        refused = error.findings
    assert refused == findings


@pytest.mark.parametrize("arguments, error, message", [
    ({"pipeline": 3}, TypeError, "pipeline must be a PyGraph, a PyDag or a list of functions, not int"),
    ({"pipeline": [len, 3]}, TypeError, "pipeline: item 1 is int, not a callable"),
    ({"pipeline": [lambda *rows: rows]}, TypeError, r"\*rows"),
    ({"over": 3}, TypeError, "over"),
    ({"item": None}, TypeError, "item"),
    ({"gather": "clean"}, TypeError, "not a str: put the one name in a list"),
    ({"gather": {"clean": "x", "parse": "x"}}, ValueError, "two pipeline variables are gathered into 'x'"),
    ({"gather": 3}, TypeError, "gather"),
    ({"label": 3}, TypeError, "label"),
    ({"key": "upper"}, TypeError, "key must be a callable or None, not str"),
    ({"succeeded": 3}, TypeError, "argument 'succeeded': 'int' object cannot be converted"),
    ({"succeeded": "clean"}, ValueError, "succeeded: 'clean' is a gathered variable too; give each its own"),
])
def test_bad_arguments_fail_at_map_and_leave_the_pipeline_as_it_was(arguments, error, message):
    pipeline = per_file(Record())
    call = {"pipeline": pipeline, "over": "files", "item": "path", "gather": ["clean"], **arguments}
    g = PyGraph()
    with pytest.raises(error, match=message):
        g.map(call.pop("pipeline"), **call)
    assert pipeline.build().run({"path": "a"})["clean"] == "A:PARSED"


def test_a_graph_cannot_map_itself():
    g = PyGraph()
    with pytest.raises(ValueError, match="cannot map itself"):
        g.map(g, over="files", item="path", gather=["x"])


@pytest.mark.parametrize("errors", ["raise", "collect", "print"])
@pytest.mark.parametrize("run", RUNS)
def test_ctrl_c_in_an_item_ends_the_run(run, errors):
    def parse(path):
        if path == "stop":
            signal.raise_signal(signal.SIGINT)
        return path

    pipeline = PyGraph()
    pipeline.call(parse)
    g = PyGraph()
    g.map(pipeline, over="files", item="path", gather=["parse"])
    with pytest.raises(KeyboardInterrupt):
        g.build().run({"files": ["a", "stop", "b"]}, errors=errors, **RUNS[run])


@pytest.mark.parametrize("max_threads", [1, 3])
def test_max_threads_bounds_the_items_and_the_other_nodes_together(max_threads):
    running = []
    most = []
    lock = threading.Lock()

    def busy(seconds=0.02):
        with lock:
            running.append(1)
            most.append(len(running))
        threading.Event().wait(seconds)
        with lock:
            running.pop()

    def work(path):
        busy()
        return path

    pipeline = PyGraph()
    pipeline.call(work)
    g = PyGraph()
    g.call(lambda: list(range(8)), returns="files")
    for n in range(3):
        side = PyGraph()
        side.call(lambda files, n=n: busy(0.05) or n, returns=f"side{n}")
        g.branch(side)
    g.map(pipeline, over="files", item="path", gather=["work"])
    result = g.build().run(parallel=True, max_threads=max_threads)
    assert result["work"] == list(range(8))
    assert max(most) <= max_threads


@pytest.mark.parametrize("max_threads", [None, 2])
def test_ctrl_c_during_a_parallel_map_on_a_pool_thread_starts_no_more_items(max_threads):
    started = Record()

    def work(path):
        started.add(path)
        if path == 3:
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)  # Ctrl-C, which ends hold
        threading.Event().wait(0.5)  # the main thread has waves of items to react in, even on a loaded machine
        return path

    def hold(files):
        threading.Event().wait(30)  # Ctrl-C ends the wait, and the run
        return 0

    pipeline = PyGraph()
    pipeline.call(work)
    side = PyGraph()
    side.map(pipeline, over="files", item="path", gather=["work"])
    g = PyGraph()
    g.call(lambda: list(range(200)), returns="files")
    g.branch(side)
    g.call(hold)  # the calling thread goes on with it: the map runs on a pool thread
    with pytest.raises(KeyboardInterrupt):
        g.build().run(parallel=True, max_threads=max_threads)
    # 64 items at once unbounded, 2 with max_threads=2: a wave or a few, not all 200.
    assert len(started.calls) < (150 if max_threads is None else 20), "the items went on after Ctrl-C"


@pytest.mark.parametrize("errors", ["raise", "collect", "print"])
@pytest.mark.parametrize("run", RUNS)
def test_a_map_keeps_no_reference_to_what_it_read_gathered_or_failed_with(run, errors, capfd):
    item, shared, made = object(), object(), object()
    failure = Broken("bad")

    def step(path, shared):
        if path is None:
            raise failure
        return made

    pipeline = PyGraph()
    pipeline.call(step)
    g = PyGraph()
    g.map(pipeline, over="files", item="path", gather=["step"], key=repr)
    dag = g.build()
    inputs = {"files": [item, None, item], "shared": shared}
    baseline = [sys.getrefcount(o) for o in (item, shared, made, failure)]
    for _ in range(3):
        try:
            dag.run(inputs, errors=errors, **RUNS[run])
        except (Broken, nodeweave.RunErrors):
            pass
    failure.__traceback__ = None
    gc.collect()
    assert [sys.getrefcount(o) for o in (item, shared, made, failure)] == baseline


def nested_maps(depth, on_level=lambda: None):
    """A map of `depth` maps nested one in the next, each level's item a list
    of one; `on_level` is called as each level starts."""
    pipeline = PyGraph()
    pipeline.call(lambda v: v + 1, returns="v")
    # Each collection while it grows would walk the whole nesting so far.
    gc.disable()
    try:
        for _ in range(depth):
            outer = PyGraph()
            outer.call(lambda v: (on_level(), [v])[1], returns="vs")
            outer.map(pipeline, over="vs", item="v", gather={"v": "w"})
            outer.call(lambda w: w[0], returns="v")
            pipeline = outer
    finally:
        gc.enable()
    g = PyGraph()
    g.map(pipeline, over="xs", item="v", gather={"v": "out"})
    return g


# The map's own check, or from CPython 3.14 on, which measures the real C
# stack, the interpreter's in a node of a deep item: a RecursionError either way.
TOO_DEEP = r"maps nested too deep|Stack overflow \(used \d+ kB\)"


@pytest.mark.parametrize("run", [{}, {"parallel": True}])
def test_maps_nested_deeper_than_the_stack_allows_fail_with_a_recursion_error(run):
    # The run's own stack is what is tried: its check of the wiring, which
    # takes seconds on maps nested thousands deep, is skipped.
    with pytest.raises(RecursionError, match=TOO_DEEP):
        nested_maps(5000).build().run({"xs": [1]}, check=False, **run)


@pytest.mark.parametrize("run", [{}, {"parallel": True}])
def test_the_garbage_collector_walks_maps_nested_thousands_deep_from_the_deepest_level(run):
    # The collector may walk the DAG from any node, with the stack nearly full.
    # The runs skip the check of their wiring, which would itself meet the
    # stack's end first where frames are larger (a sanitizer's build).
    levels = []
    dag = nested_maps(5000, on_level=lambda: levels.append(None)).build()
    with pytest.raises(RecursionError, match=TOO_DEEP):
        dag.run({"xs": [1]}, check=False, **run)
    deepest = len(levels)
    walked = []

    def walk_at_the_deepest_levels():
        levels.append(None)
        if len(levels) > deepest - 3:
            walked.append(len(gc.get_referents(dag)))

    dag = nested_maps(5000, on_level=walk_at_the_deepest_levels).build()
    levels.clear()
    with pytest.raises(RecursionError, match=TOO_DEEP):
        dag.run({"xs": [1]}, check=False, **run)
    # Each level's three functions and their closures' cells, from the deepest level.
    assert walked and all(count > 3 * 5000 for count in walked)


def test_check_of_maps_nested_deeper_than_the_stack_allows_raises_a_recursion_error():
    with pytest.raises(RecursionError, match="while checking a DAG .* maps nested too deep"):
        nested_maps(30_000).build().check()


def test_maps_nested_a_hundred_thousand_deep_are_let_go_of():
    result = run_python("""
        import gc
        from test_map import nested_maps
        dag = nested_maps(100_000).build()
        del dag
        gc.collect()
        print("let go")
    """, cwd=pathlib.Path(__file__).parent)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "let go\n"


@pytest.mark.parametrize("errors", ["raise", "collect", "print"])
@pytest.mark.parametrize("run", RUNS)
def test_on_node_raising_for_an_item_node_ends_the_run_in_every_errors_mode(run, errors):
    def stop(event):
        if event.item == (1,) and event.label == "clean":
            raise Broken("stop here")

    dag, _, _ = build("items", ["a", "b", "c"], Record())
    with pytest.raises(Broken, match="stop here") as raised:
        dag.run(errors=errors, on_node=stop, **RUNS[run])
    assert raised.value.__notes__ == ["in on_node, after node 1 'clean' of item 1 of node 1 'per file'"]
