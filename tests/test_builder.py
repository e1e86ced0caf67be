"""PyGraph: the constructor, add, branch and build, with every argument check, state error and mapping form."""

import collections
import textwrap

import pytest

from conftest import run_python
from nodeweave import PyDag, PyGraph


def built():
    graph = PyGraph()
    graph.build()
    return graph


def consumed():
    graph = PyGraph()
    PyGraph().branch(graph)
    return graph


class Outer:
    class Inner:
        pass


class NoQualnameMeta(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise AttributeError(name)
        return super().__getattribute__(name)


class NoQualname(metaclass=NoQualnameMeta):
    pass


SURROGATE_ERROR = "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"
BUILT_OR_CONSUMED = "Graph has already been built or consumed"
SUBGRAPH_BUILT_OR_CONSUMED = "Subgraph has already been built or consumed"
NOT_A_MAPPING = "inputs/outputs must be a dict or list of tuples"


def string_error(type_name):
    return f"'{type_name}' object cannot be converted to 'PyString'"


ERRORS = [
    # Constructor: argument extraction against an empty parameter list.
    ("new-positional", lambda: PyGraph(1), TypeError, "PyGraph.__new__() takes 0 positional arguments but 1 was given"),
    ("new-2-positional", lambda: PyGraph(1, 2), TypeError,
     "PyGraph.__new__() takes 0 positional arguments but 2 were given"),
    ("new-keyword", lambda: PyGraph(x=1), TypeError, "PyGraph.__new__() got an unexpected keyword argument 'x'"),
    ("new-non-str-keyword", lambda: PyGraph(**{1: 2}), TypeError, string_error("int")),
    # add: extraction.
    ("add-5-positional", lambda: PyGraph().add(1, 2, 3, 4, 5), TypeError,
     "PyGraph.add() takes from 0 to 4 positional arguments but 5 were given"),
    ("add-multiple-function", lambda: PyGraph().add(None, function=None), TypeError,
     "PyGraph.add() got multiple values for argument 'function'"),
    ("add-multiple-outputs", lambda: PyGraph().add(None, None, None, None, outputs=None), TypeError,
     "PyGraph.add() got multiple values for argument 'outputs'"),
    ("add-unexpected", lambda: PyGraph().add(labels="x"), TypeError,
     "PyGraph.add() got an unexpected keyword argument 'labels'"),
    # add: label conversion, with the argument prefix; the type name is the __qualname__.
    ("label-int", lambda: PyGraph().add(label=5), TypeError, "argument 'label': " + string_error("int")),
    ("label-bytes", lambda: PyGraph().add(None, b"x"), TypeError, "argument 'label': " + string_error("bytes")),
    ("label-qualname", lambda: PyGraph().add(label=Outer.Inner()), TypeError,
     "argument 'label': " + string_error("Outer.Inner")),
    ("label-no-qualname", lambda: PyGraph().add(label=NoQualname()), TypeError,
     "argument 'label': " + string_error("<failed to extract type name>")),
    ("label-surrogate", lambda: PyGraph().add(label="\ud800"), UnicodeEncodeError, SURROGATE_ERROR),
    # add: mapping parsing, no prefix.
    ("inputs-tuple", lambda: PyGraph().add(inputs=("a", "x")), ValueError, NOT_A_MAPPING),
    ("inputs-str", lambda: PyGraph().add(inputs="ax"), ValueError, NOT_A_MAPPING),
    ("inputs-set", lambda: PyGraph().add(inputs={("a", "x")}), ValueError, NOT_A_MAPPING),
    ("inputs-iterator", lambda: PyGraph().add(inputs=iter([("a", "x")])), ValueError, NOT_A_MAPPING),
    ("inputs-int", lambda: PyGraph().add(inputs=5), ValueError, NOT_A_MAPPING),
    ("outputs-int", lambda: PyGraph().add(outputs=6), ValueError, NOT_A_MAPPING),
    ("item-list", lambda: PyGraph().add(inputs=[["a", "x"]]), TypeError,
     "'list' object cannot be converted to 'PyTuple'"),
    ("item-int", lambda: PyGraph().add(outputs=[("a", "x"), 5]), TypeError,
     "'int' object cannot be converted to 'PyTuple'"),
    ("item-length-3", lambda: PyGraph().add(inputs=[("a", "x", "z")]), ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    ("item-length-0", lambda: PyGraph().add(inputs=[()]), ValueError,
     "expected tuple of length 2, but got tuple of length 0"),
    ("item-length-1", lambda: PyGraph().add(outputs=[("a",)]), ValueError,
     "expected tuple of length 2, but got tuple of length 1"),
    ("dict-value", lambda: PyGraph().add(inputs={"a": 1}), TypeError, string_error("int")),
    ("dict-key", lambda: PyGraph().add(outputs={1.5: "a"}), TypeError, string_error("float")),
    ("tuple-first", lambda: PyGraph().add(inputs=[(b"a", "x")]), TypeError, string_error("bytes")),
    ("tuple-second", lambda: PyGraph().add(inputs=[("a", None)]), TypeError, string_error("NoneType")),
    ("dict-surrogate", lambda: PyGraph().add(inputs={"\ud800": "x"}), UnicodeEncodeError, SURROGATE_ERROR),
    ("tuple-surrogate", lambda: PyGraph().add(outputs=[("a", "\ud800")]), UnicodeEncodeError, SURROGATE_ERROR),
    # branch: extraction and conversion.
    ("branch-missing", lambda: PyGraph().branch(), TypeError,
     "PyGraph.branch() missing 1 required positional argument: 'subgraph'"),
    ("branch-2-positional", lambda: PyGraph().branch(PyGraph(), PyGraph()), TypeError,
     "PyGraph.branch() takes 1 positional arguments but 2 were given"),
    ("branch-multiple", lambda: PyGraph().branch(PyGraph(), subgraph=PyGraph()), TypeError,
     "PyGraph.branch() got multiple values for argument 'subgraph'"),
    ("branch-unexpected", lambda: PyGraph().branch(graph=PyGraph()), TypeError,
     "PyGraph.branch() got an unexpected keyword argument 'graph'"),
    ("subgraph-none", lambda: PyGraph().branch(None), TypeError,
     "argument 'subgraph': 'NoneType' object cannot be converted to 'PyGraph'"),
    ("subgraph-dag", lambda: PyGraph().branch(subgraph=PyGraph().build()), TypeError,
     "argument 'subgraph': 'PyDag' object cannot be converted to 'PyGraph'"),
    ("subgraph-self", lambda: (g := PyGraph()).branch(g), RuntimeError, "Already borrowed"),
    ("subgraph-self-keyword", lambda: (g := PyGraph()).branch(subgraph=g), RuntimeError, "Already borrowed"),
    # build: a METH_NOARGS method, rejected by the interpreter itself.
    ("build-positional", lambda: PyGraph().build(1), TypeError, "PyGraph.build() takes no arguments (1 given)"),
    ("build-keyword", lambda: PyGraph().build(x=1), TypeError, "PyGraph.build() takes no keyword arguments"),
    # States.
    ("built-add", lambda: built().add(), ValueError, BUILT_OR_CONSUMED),
    ("consumed-add", lambda: consumed().add(), ValueError, BUILT_OR_CONSUMED),
    ("built-branch", lambda: built().branch(PyGraph()), ValueError, BUILT_OR_CONSUMED),
    ("consumed-branch", lambda: consumed().branch(PyGraph()), ValueError, BUILT_OR_CONSUMED),
    ("subgraph-built", lambda: PyGraph().branch(built()), ValueError, SUBGRAPH_BUILT_OR_CONSUMED),
    ("subgraph-consumed", lambda: PyGraph().branch(consumed()), ValueError, SUBGRAPH_BUILT_OR_CONSUMED),
    ("built-build", lambda: built().build(), ValueError, "Graph has already been built"),
    ("consumed-build", lambda: consumed().build(), ValueError, "Graph has already been built"),
    # Order of checks: extraction, conversion in parameter order, builder state, then mappings or subgraph state.
    ("extraction-before-label", lambda: PyGraph().add(label=5, bogus=1), TypeError,
     "PyGraph.add() got an unexpected keyword argument 'bogus'"),
    ("extraction-before-subgraph", lambda: PyGraph().branch(5, x=1), TypeError,
     "PyGraph.branch() got an unexpected keyword argument 'x'"),
    ("label-before-state", lambda: built().add(label=5), TypeError, "argument 'label': " + string_error("int")),
    ("surrogate-before-state", lambda: consumed().add(label="\ud800"), UnicodeEncodeError, SURROGATE_ERROR),
    ("label-before-mapping", lambda: PyGraph().add(label=5, inputs=5), TypeError,
     "argument 'label': " + string_error("int")),
    ("state-before-mapping", lambda: built().add(label="x", inputs=5, outputs=6), ValueError, BUILT_OR_CONSUMED),
    ("inputs-before-outputs", lambda: PyGraph().add(inputs=5, outputs=6), ValueError, NOT_A_MAPPING),
    ("bad-inputs-then-bad-outputs", lambda: PyGraph().add(inputs=5, outputs={"a": 1}), ValueError, NOT_A_MAPPING),
    ("bad-item-then-bad-outputs", lambda: PyGraph().add(inputs=[("a", 1)], outputs=6), TypeError, string_error("int")),
    ("subgraph-type-before-state", lambda: built().branch(5), TypeError,
     "argument 'subgraph': 'int' object cannot be converted to 'PyGraph'"),
    ("subgraph-borrow-before-state", lambda: (g := built()).branch(g), RuntimeError, "Already borrowed"),
    ("state-before-subgraph-state", lambda: built().branch(consumed()), ValueError, BUILT_OR_CONSUMED),
]


@pytest.mark.parametrize(("call", "exception", "message"), [pytest.param(*row[1:], id=row[0]) for row in ERRORS])
def test_errors(call, exception, message):
    with pytest.raises(BaseException) as excinfo:
        call()
    assert type(excinfo.value) is exception
    assert str(excinfo.value) == message


@pytest.mark.parametrize(
    "call",
    [lambda: PyGraph().add(label=5), lambda: PyGraph().add(label=NoQualname()), lambda: PyGraph().branch(None)],
    ids=["label", "label-no-qualname", "subgraph"],
)
def test_prefixed_error_takes_over_the_original_cause(call):
    # The conversion errors have no cause, so neither has the prefixed error.
    with pytest.raises(TypeError) as excinfo:
        call()
    assert str(excinfo.value).startswith("argument '")
    assert excinfo.value.__cause__ is None


@pytest.mark.parametrize(
    ("method", "args"),
    [("add", (5,)), ("branch", ("x", PyGraph())), ("build", (None,)), ("add", (PyGraph().build(),))],
)
def test_self_check_through_the_class(method, args):
    with pytest.raises(TypeError):
        getattr(PyGraph, method)(*args)


def test_builder_is_borrowed_before_arguments_are_extracted():
    # Reading the __qualname__ of a refused label's type runs Python code in the
    # middle of add; from there every method of the builder is refused, before
    # its own (bad) arguments are looked at.
    graph = PyGraph()
    seen = []

    class Meta(type):
        def __getattribute__(cls, name):
            if name == "__qualname__":
                for call in (lambda: graph.add(1, 2, 3, 4, 5), lambda: graph.branch(), lambda: graph.build()):
                    try:
                        call()
                    except BaseException as error:
                        seen.append((type(error), str(error)))
            return super().__getattribute__(name)

    class Label(metaclass=Meta):
        pass

    expected = r"^argument 'label': '\S+\.<locals>\.Label' object cannot be converted to 'PyString'$"
    with pytest.raises(TypeError, match=expected):
        graph.add(label=Label())
    assert seen == [(RuntimeError, "Already borrowed")] * 3
    graph.add(label="after")  # the borrow was released
    assert graph.build().to_mermaid() == 'graph TD\n    0["after"]\n'


def test_return_values():
    graph = PyGraph()
    assert graph.add() is None
    assert graph.add(function=5) is None  # callability is not checked
    with pytest.raises(AttributeError):
        graph.add().add()
    assert type(graph.build()) is PyDag


def test_branch_ids_count_from_one():
    graph = PyGraph()
    assert graph.branch(PyGraph()) == 1
    graph.add()
    graph.add()
    ids = [graph.branch(PyGraph()), graph.branch(subgraph=PyGraph())]
    assert ids == [2, 3]
    assert all(type(i) is int for i in ids)


@pytest.mark.parametrize("make", [built, consumed])
def test_built_or_consumed_builder(make):
    graph = make()
    kept = PyGraph()
    kept.add(label="kept")
    for call in (graph.add, lambda: graph.branch(kept), lambda: graph.add(label="x", inputs={"a": "b"})):
        with pytest.raises(ValueError, match=f"^{BUILT_OR_CONSUMED}$"):
            call()
    with pytest.raises(ValueError, match=f"^{SUBGRAPH_BUILT_OR_CONSUMED}$"):
        PyGraph().branch(graph)
    for _ in range(2):
        with pytest.raises(ValueError, match="^Graph has already been built$"):
            graph.build()
    # The refused subgraph is still open, with its node.
    owner = PyGraph()
    owner.add(label="owner")
    assert owner.branch(kept) == 1
    assert owner.build().to_mermaid() == (
        'graph TD\n    0["owner"]\n    1["kept"]\n    0 --> 1\n    style 1 fill:#e1f5ff\n'
    )


def test_failed_calls_change_nothing():
    graph = PyGraph()
    graph.add(label="first")
    side = PyGraph()
    side.add(label="side")
    failing = [
        lambda: graph.add(label=5),
        lambda: graph.add(label="\ud800"),
        lambda: graph.add(1, 2, 3, 4, 5),
        lambda: graph.add(inputs=5),
        lambda: graph.add(lambda i, p: {}, label="never", inputs=[("a", "x")], outputs=[("b", "y"), 5]),
        lambda: graph.add(label="never", inputs={"a": "x", "b": 1}),
        lambda: graph.branch(5),
        lambda: graph.branch(graph),
        lambda: graph.branch(consumed()),
    ]
    for call in failing:
        with pytest.raises((TypeError, ValueError, RuntimeError)):
            call()
    assert graph.branch(side) == 1  # no branch id was used up
    graph.add(label="second")  # id 1: no node id was used up
    assert graph.build().to_mermaid() == (
        "graph TD\n"
        '    0["first"]\n    1["second"]\n    2["side"]\n'
        "    0 --> 1\n    0 --> 2\n"
        "    style 2 fill:#e1f5ff\n"
    )


class Pair(tuple):
    pass


class StorageOnlyDict(dict):
    """Iterating it from Python fails: the parser must walk the dict's storage."""

    def __iter__(self):
        raise AssertionError("iterated through Python")

    def items(self):
        raise AssertionError("iterated through Python")


class StorageOnlyList(list):
    def __iter__(self):
        raise AssertionError("iterated through Python")

    def __getitem__(self, index):
        raise AssertionError("indexed through Python")


class Text(str):
    pass


NamedPair = collections.namedtuple("NamedPair", "first second")
ABSENT = object()


def run_through(inputs=ABSENT, outputs=ABSENT):
    """Runs producer -> consumer; returns (inputs the consumer saw, final context).

    The producer writes context a="A" and b="B"; the consumer returns {"o": 1, "p": 2}.
    """
    seen = []

    def consumer(received, params):
        seen.append(received)
        return {"o": 1, "p": 2}

    mappings = {name: value for name, value in (("inputs", inputs), ("outputs", outputs)) if value is not ABSENT}
    graph = PyGraph()
    graph.add(lambda i, p: {"pa": "A", "pb": "B"}, outputs={"pa": "a", "pb": "b"})
    graph.add(consumer, **mappings)
    context = graph.build().execute()
    assert len(seen) == 1
    return seen[0], context


@pytest.mark.parametrize(
    ("inputs", "received"),
    [
        pytest.param(ABSENT, {}, id="absent"),
        pytest.param(None, {}, id="none"),
        pytest.param({}, {}, id="empty-dict"),
        pytest.param([], {}, id="empty-list"),
        pytest.param({"a": "x", "b": "y"}, {"x": "A", "y": "B"}, id="dict"),
        pytest.param([("a", "x"), ("b", "y")], {"x": "A", "y": "B"}, id="list"),
        pytest.param([("a", "x"), ("a", "y")], {"y": "A"}, id="later-pair-wins"),
        pytest.param([Pair(("a", "x")), NamedPair("b", "y")], {"x": "A", "y": "B"}, id="tuple-subclasses"),
        pytest.param(StorageOnlyDict(a="x"), {"x": "A"}, id="dict-subclass"),
        pytest.param(collections.OrderedDict(a="x"), {"x": "A"}, id="ordered-dict"),
        pytest.param(StorageOnlyList([("a", "x")]), {"x": "A"}, id="list-subclass"),
        pytest.param({Text("a"): Text("x")}, {"x": "A"}, id="str-subclass"),
    ],
)
def test_input_mapping_forms(inputs, received):
    assert run_through(inputs=inputs)[0] == received


@pytest.mark.parametrize(
    ("outputs", "written"),
    [
        pytest.param(ABSENT, {}, id="absent"),
        pytest.param(None, {}, id="none"),
        pytest.param({}, {}, id="empty-dict"),
        pytest.param([], {}, id="empty-list"),
        pytest.param({"o": "x"}, {"x": 1}, id="dict"),
        pytest.param([("o", "x"), ("p", "y")], {"x": 1, "y": 2}, id="list"),
        pytest.param([("o", "x"), ("o", "y")], {"y": 1}, id="later-pair-wins"),
        pytest.param([NamedPair("p", "y")], {"y": 2}, id="tuple-subclass"),
        pytest.param(StorageOnlyDict(o="x"), {"x": 1}, id="dict-subclass"),
    ],
)
def test_output_mapping_forms(outputs, written):
    assert run_through(outputs=outputs)[1] == {"a": "A", "b": "B", **written}


DEEP_NESTING = textwrap.dedent(
    """
    from nodeweave import PyGraph

    DEPTH = 100_000
    # Innermost first: every builder holds the next one down as its only branch.
    inner = PyGraph()
    inner.add()
    for _ in range(DEPTH - 1):
        outer = PyGraph()
        outer.add()
        outer.branch(inner)
        inner = outer
    del outer
    """
)


def test_deep_nesting_dropped_unbuilt():
    result = run_python(DEEP_NESTING + "del inner\nprint('dropped')\n", warnings_as_errors=True, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout == "dropped\n"


def test_deep_nesting_built_executed_rendered():
    result = run_python(
        DEEP_NESTING
        + textwrap.dedent(
            """
            dag = inner.build()
            del inner
            assert dag.execute() == {} and dag.execute(parallel=True) == {}
            lines = dag.to_mermaid().splitlines()
            assert len(lines) == 1 + DEPTH + 2 * (DEPTH - 1), len(lines)
            assert lines[DEPTH] == f'    {DEPTH - 1}["Node {DEPTH - 1}"]'
            assert lines[DEPTH + 1] == "    0 --> 1" and lines[2 * DEPTH - 1] == f"    {DEPTH - 2} --> {DEPTH - 1}"
            del dag, lines
            print("done")
            """
        ),
        warnings_as_errors=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout == "done\n"
