"""PyGraph.call: ordinary functions as nodes, wired by their parameters' names."""

import asyncio
import functools
import inspect
import traceback
import types

import pytest

from nodeweave import PyGraph

# Every engine path a node runs on.
MODES = {
    "execute": lambda dag, inputs: dag.execute(),
    "execute(parallel=True)": lambda dag, inputs: dag.execute(parallel=True),
    "run": lambda dag, inputs: dag.run(inputs),
    "run(parallel=True)": lambda dag, inputs: dag.run(inputs, parallel=True),
}


def positional_only(a, b, /):
    return (a, b)


def positional_or_keyword(a, b):
    return (a, b)


def keyword_only(*, a, b):
    return (a, b)


def mixed(a, /, b, *, c):
    return (a, b, c)


def source():
    return 1


def writes_b():
    return 2


def writes_c():
    return 3


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("function, expected", [
    (positional_only, (1, 2)),
    (positional_or_keyword, (1, 2)),
    (keyword_only, (1, 2)),
    (mixed, (1, 2, 3)),
])
def test_each_kind_of_parameter_reads_its_variable(function, expected, mode):
    g = PyGraph()
    g.call(source, returns="a")
    g.call(writes_b, returns="b")
    g.call(writes_c, returns="c")
    g.call(function, returns="out")
    result = MODES[mode](g.build(), None)
    assert result["out"] == expected


def defaults(a, /, b=20, *, c=30):
    return (a, b, c)


def skip_positional(a=1, b=2, /):
    return (a, b)


def split(rows):
    return rows[:1], rows[1:]


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("call, inputs, expected", [
    ({"function": defaults}, {"a": 1}, {"defaults": (1, 20, 30)}),
    ({"function": defaults}, {"a": 1, "c": 3}, {"defaults": (1, 20, 3)}),
    ({"function": defaults}, {"a": 1, "b": 2}, {"defaults": (1, 2, 30)}),
    # A positional-only parameter left to its default before one that is passed.
    ({"function": skip_positional}, {"b": 5}, {"skip_positional": (1, 5)}),
    ({"function": skip_positional}, {"a": 5}, {"skip_positional": (5, 2)}),
    ({"function": defaults, "rename": {"a": "raw", "c": "level"}}, {"raw": 1, "level": 4, "c": 9},
     {"defaults": (1, 20, 4)}),
    ({"function": defaults, "params": {"b": "bound", "c": None}}, {"a": 1, "b": 2},
     {"defaults": (1, "bound", None)}),
    ({"function": defaults, "returns": "out"}, {"a": 1}, {"out": (1, 20, 30)}),
    ({"function": split, "returns": ("head", "tail")}, {"rows": [1, 2, 3]}, {"head": [1], "tail": [2, 3]}),
    ({"function": split, "returns": ["head", "tail"]}, {"rows": "xy"}, {"head": "x", "tail": "y"}),
    ({"function": lambda rows: iter(rows), "returns": ("one",)}, {"rows": [7]}, {"one": 7}),
    ({"function": split, "returns": ()}, {"rows": [1]}, {}),
    ({"function": functools.partial(defaults, c=0), "returns": "p"}, {"a": 1}, {"p": (1, 20, 0)}),
])
def test_defaults_rename_params_and_returns(call, inputs, expected, mode):
    g = PyGraph()
    # The inputs come from a first node, so that execute, which starts empty, sees them too.
    g.add(lambda _, params: dict(inputs), "inputs", outputs={var: var for var in inputs})
    g.call(**call)
    result = MODES[mode](g.build(), None)
    assert {var: value for var, value in result.items() if var not in inputs} == expected


@pytest.mark.parametrize("call, inputs, expected", [
    ({"function": defaults}, {"a": 1}, {"a": 1, "defaults": (1, 20, 30)}),
    ({"function": defaults, "params": {"b": "bound"}}, {"a": 1, "b": 2}, {"a": 1, "b": 2, "defaults": (1, "bound", 30)}),
])
def test_run_context_holds_inputs_and_results(call, inputs, expected):
    g = PyGraph()
    g.call(**call)
    assert g.build().run(inputs) == expected


def clean(raw, *, strict=False):
    return [row for row in raw if row or not strict]


def three(rows=None):
    return (1, 2, 3)


def number(rows=None):
    return 3


def fails_midway(rows=None):
    yield 1
    raise TypeError("the second row is malformed")


@pytest.mark.parametrize("call, exception, message", [
    ({"function": clean, "label": "clean 3"}, TypeError, "node 0 'clean 3' reads 'raw', which is not in the context"),
    ({"function": clean, "rename": {"raw": "raw_3"}}, TypeError,
     "node 0 'clean' reads 'raw_3', which is not in the context"),
    ({"function": three, "returns": ("a", "b")}, ValueError, "node 0 'three' returned 3 values, expected 2"),
    ({"function": number, "returns": ("a", "b")}, TypeError,
     "node 0 'number' returned int, expected a sequence of 2 values"),
    # Raised while the result is unpacked: the function's own failure, as it raised it.
    ({"function": fails_midway, "returns": ("a", "b")}, TypeError, "the second row is malformed"),
])
def test_node_failures_name_the_node(call, exception, message, capfd):
    g = PyGraph()
    g.call(**call)
    dag = g.build()
    for parallel in (False, True):
        with pytest.raises(exception) as caught:
            dag.run({"rows": []}, parallel=parallel, check=False)  # run() would refuse a read of 'raw' first
        assert str(caught.value) == message
        assert caught.value.__notes__ == [f"in node 0 '{call.get('label', call['function'].__name__)}'"]
        assert caught.value.__cause__ is None and caught.value.__context__ is None
        if call["function"] is fails_midway:  # its traceback reaches the function's raise
            assert traceback.extract_tb(caught.value.__traceback__)[-1].name == "fails_midway"
    # execute prints the same failure and goes on.
    assert dag.execute() == {}
    assert f"{exception.__name__}: {message}" in capfd.readouterr().err


def test_a_raising_function_fails_as_an_adapter_does(capfd):
    def fails(rows):
        raise KeyError(rows)

    g = PyGraph()
    g.call(fails)
    dag = g.build()
    with pytest.raises(KeyError) as caught:
        dag.run({"rows": "r"})
    assert caught.value.args == ("r",) and caught.value.__notes__ == ["in node 0 'fails'"]
    events = []
    assert dag.run({"rows": "r"}, errors="print", on_node=events.append) == {"rows": "r"}
    assert isinstance(events[0].error, KeyError)
    assert dag.execute() == {}
    err = capfd.readouterr().err
    assert err.count("KeyError: 'r'") == 1 and "reads 'rows'" in err


async def fetch(url):
    return url


async def stream(url):
    yield url


def with_args(a, *rest):
    return a


def with_kwargs(a, **options):
    return a


@pytest.mark.parametrize("call, exception, message", [
    ({"function": 3}, TypeError, "argument 'function': 'int' object is not callable"),
    ({"function": fetch}, TypeError,
     "argument 'function': fetch is an async def function, which a node cannot run: call a plain function "
     "that runs it, e.g. def fetch_sync(...): return asyncio.run(fetch(...))"),
    ({"function": stream}, TypeError,
     "argument 'function': stream is an async def function, which a node cannot run: call a plain function "
     "that runs it, e.g. def stream_sync(...): return asyncio.run(stream(...))"),
    ({"function": functools.partial(fetch, "u")}, TypeError,
     "argument 'function': functools.partial(<function fetch at 0x0>, 'u') is an async def function, which a node "
     "cannot run: call a plain function that runs it, e.g. def fetch_sync(...): return asyncio.run(fetch(...))"),
    ({"function": inspect.markcoroutinefunction(lambda url: url), "returns": "page"}, TypeError,
     "argument 'function': <lambda> is an async def function, which a node cannot run: call a plain function "
     "that runs it with asyncio.run"),
    ({"function": with_args}, TypeError,
     "argument 'function': with_args takes *rest, which call() cannot fill: name each parameter it reads, "
     "or add the function with PyGraph.add, which passes the inputs as a dict"),
    ({"function": with_kwargs}, TypeError,
     "argument 'function': with_kwargs takes **options, which call() cannot fill: name each parameter it "
     "reads, or add the function with PyGraph.add, which passes the inputs as a dict"),
    ({"function": clean, "rename": {"rows": "x"}}, TypeError, "argument 'rename': clean() has no parameter 'rows'"),
    ({"function": clean, "params": {"rows": 1}}, TypeError, "argument 'params': clean() has no parameter 'rows'"),
    ({"function": clean, "rename": {"strict": "s"}, "params": {"strict": True}}, TypeError,
     "argument 'params': 'strict' is in both rename and params: a parameter is either read from the context "
     "or bound to a constant"),
    ({"function": clean, "rename": {1: "x"}}, TypeError, "argument 'rename': parameter names must be str, not int"),
    ({"function": clean, "rename": {"raw": 1}}, TypeError, "argument 'rename': variable names must be str, not int"),
    ({"function": clean, "params": {1: "x"}}, TypeError, "argument 'params': parameter names must be str, not int"),
    ({"function": clean, "params": [("strict", True)]}, TypeError,
     "argument 'params': 'list' object cannot be converted to 'Mapping'"),
    ({"function": clean, "rename": "raw"}, TypeError,
     "argument 'rename': 'str' object cannot be converted to 'Mapping'"),
    ({"function": clean, "returns": 3}, TypeError, "argument 'returns': must be a str or a tuple of str, not int"),
    ({"function": clean, "returns": ("a", b"b")}, TypeError, "argument 'returns': names must be str, not bytes"),
    ({"function": clean, "returns": ("a", "a")}, ValueError, "argument 'returns': 'a' is named twice"),
    ({"function": clean, "label": 3}, TypeError, "argument 'label': 'int' object cannot be converted to 'PyString'"),
    ({"function": lambda rows: rows}, TypeError,
     "argument 'returns': <lambda> has no name to write its result under: give returns"),
    ({"function": functools.partial(clean, strict=True)}, TypeError,
     "argument 'returns': functools.partial(<function clean at 0x0>, strict=True) has no name to write its "
     "result under: give returns"),
    ({"function": defaults, "rename": {"b": "a"}}, ValueError,
     "argument 'rename': parameters 'a' and 'b' of defaults both read 'a'"),
    ({}, TypeError, "PyGraph.call() missing 1 required positional argument: 'function'"),
])
def test_call_refuses_what_it_cannot_wire(call, exception, message):
    g = PyGraph()
    with pytest.raises(exception) as caught:
        g.call(**call)
    text = str(caught.value)
    if "functools.partial" in message:
        text = text.split(" at 0x")[0] + " at 0x0>" + text.split(">", 1)[1]
    assert text == message
    assert g.build().nodes() == ()  # nothing was added


def test_a_built_graph_refuses_call():
    g = PyGraph()
    g.build()
    with pytest.raises(ValueError, match="^Graph has already been built or consumed$"):
        g.call(clean)


def square(x):
    return x * x


def double(x):
    return 2 * x


def total(square, double):
    return square + double


@pytest.mark.parametrize("mode", list(MODES))
def test_call_nodes_in_a_diamond_with_join(mode):
    g = PyGraph()
    g.call(lambda: 3, "x", returns="x")
    for function in (square, double):
        side = PyGraph()
        side.call(function)
        g.branch(side)
    g.join()
    g.call(total)
    dag = g.build()
    assert MODES[mode](dag, None)["total"] == 15
    assert dag.levels() == ((0,), (3, 4), (1,), (2,))
    assert dag.check() == []


def test_nodes_show_what_a_call_node_reads_writes_and_binds():
    g = PyGraph()
    g.add(lambda inputs, params: {}, "adapter")
    g.call(clean, rename={"raw": "raw_3"}, params={"strict": True})
    g.call(split, "halves", returns=("head", "tail"))
    adapter, cleaned, halves = g.build().nodes()
    assert adapter.params == {}
    assert (cleaned.label, cleaned.function, cleaned.inputs, cleaned.outputs, cleaned.params) == (
        "clean", clean, {"raw_3": "raw"}, {"clean": "clean"}, {"strict": True})
    assert (halves.label, halves.inputs, halves.outputs, halves.params) == (
        "halves", {"rows": "rows"}, {"head": "head", "tail": "tail"}, {})
    # params is an attribute: the record unpacks as the 7-tuple it was.
    assert tuple(cleaned) == (1, "clean", clean, {"raw_3": "raw"}, {"clean": "clean"}, (0,), 1)


def test_params_are_passed_unchanged_to_every_call():
    seen = []

    def record(x=None, *, options):
        seen.append(options)
        return x

    options = {"threshold": 0.5}
    g = PyGraph()
    g.call(record, params={"options": options})
    dag = g.build()
    for run in MODES.values():
        run(dag, {"x": 1})
    assert len(seen) == 4 and all(item is options for item in seen)


def test_the_diagram_and_check_name_the_stage():
    g = PyGraph()
    g.call(clean)
    dag = g.build()
    assert "clean" in dag.to_mermaid()
    assert dag.check() == ["node 0 \"clean\" reads 'raw', which no node of an earlier level writes and no input provides"]
    assert dag.check(["raw"]) == []


def test_on_node_sees_call_nodes():
    g = PyGraph()
    g.call(square, rename={"x": "n"})
    events = []
    assert g.build().run({"n": 4}, on_node=events.append)["square"] == 16
    assert [(event.id, event.label, event.error) for event in events] == [(0, "square", None)]


def test_an_async_function_wrapped_as_the_message_says_runs():
    def fetch_sync(url):
        return asyncio.run(fetch(url))

    g = PyGraph()
    g.call(fetch_sync, rename={"url": "address"}, returns="page")
    assert g.build().run({"address": "x"}, parallel=True)["page"] == "x"


# Calling one function again the same way shares the first node's reading of
# its signature; anything that may change what the signature says is read anew.
def counted_signatures(monkeypatch):
    import inspect
    reads = []
    original = inspect.signature

    def signature(function, *args, **kwargs):
        reads.append(function)
        return original(function, *args, **kwargs)

    monkeypatch.setattr(inspect, "signature", signature)
    return reads


def step(x, k=1):
    return x + k


def test_a_chain_of_one_function_reads_its_signature_once(monkeypatch):
    reads = counted_signatures(monkeypatch)
    g = PyGraph()
    for _ in range(50):
        g.call(step, returns="x")
    g.call(step, returns="y")  # another wiring: read anew
    g.call(step, returns="y", params={"k": 5})
    assert reads == [step, step, step]
    assert g.build().run({"x": 0}) == {"x": 50, "y": 55}


@pytest.mark.parametrize("change, second", [
    pytest.param(lambda f: setattr(f, "__code__", (lambda z: z).__code__), ("f", {"z": "z"}), id="code"),
    pytest.param(lambda f: setattr(f, "__signature__", __import__("inspect").signature(lambda z: z)),
                 ("f", {"z": "z"}), id="signature"),
    pytest.param(lambda f: setattr(f, "__wrapped__", lambda z: z), ("f", {"z": "z"}), id="wrapped"),
    pytest.param(lambda f: setattr(f, "__name__", "renamed"), ("renamed", {"x": "x"}), id="name"),
])
def test_a_function_given_other_parameters_between_calls_is_read_anew(change, second):
    def f(x):
        return x

    g = PyGraph()
    g.call(f, returns="y")
    change(f)
    g.call(f, returns="y")
    assert [(node.label, dict(node.inputs)) for node in g.build().nodes()] == [("f", {"x": "x"}), second]


def needs_x(x):
    return x


def needs_k(*, k):
    return k


def scaled(*, k, scale=1):
    return k * scale


def optional_k(*, k=1):
    return k


# Which of the two nodes, before and after the change, misses its variable.
@pytest.mark.parametrize("function, change, failing, missing", [
    pytest.param(needs_x, lambda f: setattr(f, "__defaults__", (10,)), 0, "x", id="defaults"),
    pytest.param(needs_k, lambda f: setattr(f, "__kwdefaults__", {"k": 10}), 0, "k", id="kwdefaults"),
    pytest.param(scaled, lambda f: f.__kwdefaults__.update(k=10), 0, "k", id="kwdefault added in place"),
    pytest.param(optional_k, lambda f: f.__kwdefaults__.pop("k"), 1, "k", id="kwdefault removed in place"),
])
def test_a_function_given_defaults_between_calls_is_read_anew(function, change, failing, missing, capfd):
    copy = types.FunctionType(function.__code__, globals())  # a fresh copy to change
    copy.__defaults__, copy.__kwdefaults__ = function.__defaults__, dict(function.__kwdefaults__ or {}) or None
    g = PyGraph()
    g.call(copy, returns="y")
    change(copy)
    g.call(copy, returns="y")
    g.build().execute()
    failures = capfd.readouterr().err
    assert f"node {failing} '{function.__name__}' reads '{missing}', which is not in the context" in failures
    assert f"node {1 - failing}" not in failures


@pytest.mark.parametrize("mode", ["execute", "execute(parallel=True)"])
def test_a_node_that_fails_to_unpack_writes_none_of_its_results(mode, capfd):
    g = PyGraph()
    g.call(three, returns=("a", "b"))
    assert MODES[mode](g.build(), None) == {}
    assert "returned 3 values, expected 2" in capfd.readouterr().err
