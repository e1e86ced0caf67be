"""nodeweave_dask: a built DAG run on dask's schedulers and on a local distributed cluster."""
import asyncio
import contextlib
import io
import os
import sys
import threading

import cloudpickle
import dask
import dask.multiprocessing
import dask.threaded
import pytest
from dask.utils import key_split
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import dag_shapes
import nodeweave
import test_model_fuzz as fuzz
from conftest import run_python
import nodeweave_dask
from dag_shapes import NAMES, SHAPES, build, programs, step
from test_model_fuzz import digest
from nodeweave import PyGraph

pytestmark = pytest.mark.usefixtures("deadlock_watchdog")

# The cluster's workers cannot import this test module: ship its functions by value.
cloudpickle.register_pickle_by_value(sys.modules[__name__])
cloudpickle.register_pickle_by_value(dag_shapes)


def reference(dag, inputs=None, errors="raise"):
    return dag.run(inputs, parallel=True, max_threads=1, errors=errors)


# ---------------------------------------------------------------------------
# Shapes


@pytest.mark.parametrize("shape", SHAPES)
def test_sync_graph_gives_what_a_parallel_run_gives(shape):
    g, inputs = SHAPES[shape]()
    dag = g.build()
    graph, key = nodeweave_dask.to_dask(dag, inputs)
    assert dask.get(graph, key) == reference(dag, inputs)


@pytest.mark.starts_worker_processes
@pytest.mark.parametrize("shape", SHAPES)
def test_cluster_gives_what_a_parallel_run_gives(client, shape):
    g, inputs = SHAPES[shape]()
    dag = g.build()
    assert nodeweave_dask.compute(dag, inputs, scheduler=client) == reference(dag, inputs)


SCHEDULERS = {
    "compute threads": lambda dag: nodeweave_dask.compute(dag, scheduler="threads"),
    "compute processes": lambda dag: nodeweave_dask.compute(dag, scheduler="processes"),
    "dask.threaded.get": lambda dag: dask.threaded.get(*nodeweave_dask.to_dask(dag)),
    "dask.multiprocessing.get": lambda dag: dask.multiprocessing.get(*nodeweave_dask.to_dask(dag)),
}


@pytest.mark.parametrize("scheduler", [
    pytest.param(name, marks=[pytest.mark.starts_worker_processes] if "process" in name else [])
    for name in SCHEDULERS])
def test_every_scheduler_gives_what_a_parallel_run_gives(scheduler):
    dag = SHAPES["diamond"]()[0].build()
    assert SCHEDULERS[scheduler](dag) == reference(dag)


def node_tasks(graph):
    return {k[1]: task for k, task in graph.items() if isinstance(task[0], nodeweave_dask._Node)}


def test_graph_has_one_task_per_callable_waiting_only_for_the_writers_it_reads():
    g, _ = SHAPES["diamond"]()
    g.add(None, "no-op")
    dag = g.build()
    graph, key = nodeweave_dask.to_dask(dag)
    nodes = node_tasks(graph)
    assert sorted(nodes) == [0, 1, 3, 4, 5, 6]  # the no-op node 2 has no task
    depends_on = {node: {k[1] for k in task[1:]} for node, task in nodes.items()}
    assert depends_on == {0: set(), 1: {3, 4, 5, 6}, 3: {0}, 4: {0}, 5: {0}, 6: {0}}


def test_only_what_a_node_reads_travels_to_it():
    # "make" writes "big" and "small"; "use" reads only "small", and "again"
    # replaces "big", so the final context needs none of "make"'s "big" either.
    g = PyGraph()
    g.add(step("make", ["big", "small"]), "make", outputs={"big": "big", "small": "small"})
    g.add(step("use", ["out"]), "use", inputs={"small": "small"}, outputs={"out": "out"})
    g.add(step("again", ["big"]), "again", inputs={"big": "big"}, outputs={"big": "big"})
    dag = g.build()
    graph, key = nodeweave_dask.to_dask(dag)
    big = step("make", ["big"])({}, {})["big"]
    for consumer in (node_tasks(graph)[1], graph[key]):
        yields = [dask.get(graph, dependency) for dependency in consumer[1:]]
        assert yields and not [what for what in yields if big in what.values()], yields
    assert dask.get(graph, key) == reference(dag)


def test_each_graph_has_keys_of_its_own():
    dag = SHAPES["with_inputs"]()[0].build()
    first, second = nodeweave_dask.to_dask(dag), nodeweave_dask.to_dask(dag)
    assert not first[0].keys() & second[0].keys()


# ---------------------------------------------------------------------------
# Random graphs against the engine


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(program=programs(2), inputs=st.dictionaries(st.sampled_from(NAMES), st.integers(0, 3)))
def test_random_graphs_give_what_a_parallel_run_gives(program, inputs):
    dag = build(program, iter(range(10**6))).build()
    graph, key = nodeweave_dask.to_dask(dag, inputs)
    assert dask.get(graph, key) == reference(dag, inputs)
    # No node receives a variable it does not read.
    results = dict(zip(graph, dask.get(graph, list(graph))))
    infos = dag.nodes()
    for node, task in node_tasks(graph).items():
        for dependency in task[1:]:
            assert results[dependency].keys() <= infos[node].inputs.keys()


# ---------------------------------------------------------------------------
# Failures


def failing_dag(behaviour, label="clean"):
    def function(inputs, params):
        if isinstance(behaviour, BaseException):
            raise type(behaviour)(*behaviour.args)  # a fresh one each call: a run adds its note to it
        return behaviour

    g = PyGraph()
    g.add(step("start", ["v"]), "start", outputs={"v": "v"})
    g.add(function, label, inputs={"v": "v"}, outputs={"v": "w"})
    g.add(step("after", ["v"]), "after", inputs={"v": "v", "w": "w"}, outputs={"v": "after"})
    return g.build()


FAILURES = [
    (ValueError("bad row"), "clean", ValueError, "bad row", "in node 1 'clean'"),
    ([1, 2], "clean", TypeError, "node 1 'clean' returned list, expected dict", "in node 1 'clean'"),
    (None, None, TypeError, "node 1 returned NoneType, expected dict", "in node 1"),
]


@pytest.mark.parametrize("behaviour, label, exception, message, note", FAILURES)
@pytest.mark.parametrize("where", ["sync", pytest.param("cluster", marks=pytest.mark.starts_worker_processes)])
def test_raise_raises_the_failure_with_the_note_run_gives(request, where, behaviour, label, exception, message, note):
    scheduler = request.getfixturevalue("client") if where == "cluster" else "sync"
    dag = failing_dag(behaviour, label)
    with pytest.raises(exception) as from_run:
        reference(dag)
    with pytest.raises(exception) as from_dask:
        nodeweave_dask.compute(dag, scheduler=scheduler)
    assert str(from_dask.value) == str(from_run.value) == message
    assert from_dask.value.__notes__ == from_run.value.__notes__ == [note]


def test_one_exception_raised_again_is_noted_once_as_run_notes_it():
    failure = ValueError("bad row")

    def clean(inputs, params):
        raise failure

    g = PyGraph()
    g.add(clean, "clean")
    dag = g.build()
    for _ in range(2):
        with pytest.raises(ValueError):
            nodeweave_dask.compute(dag, scheduler="sync")
        with pytest.raises(ValueError):
            dag.run()
    assert failure.__notes__ == ["in node 0 'clean'"]


@pytest.mark.parametrize("behaviour, label, exception, message, note", FAILURES)
def test_print_reports_as_run_does_and_goes_on(behaviour, label, exception, message, note):
    dag = failing_dag(behaviour, label)
    with contextlib.redirect_stderr(io.StringIO()) as from_run:
        expected = reference(dag, errors="print")
    with contextlib.redirect_stderr(io.StringIO()) as from_dask:
        assert nodeweave_dask.compute(dag, scheduler="sync", errors="print") == expected
    assert from_dask.getvalue().splitlines()[-1] == from_run.getvalue().splitlines()[-1]


@pytest.mark.starts_worker_processes
@pytest.mark.parametrize("behaviour, label, exception, message, note", FAILURES)
def test_print_reports_on_the_workers_stderr_and_goes_on(client, workers_stderr,
                                                         behaviour, label, exception, message, note):
    dag = failing_dag(behaviour, label)
    with contextlib.redirect_stderr(io.StringIO()) as from_run:
        expected = reference(dag, errors="print")
    written_before = workers_stderr.stat().st_size
    assert nodeweave_dask.compute(dag, scheduler=client, errors="print") == expected
    # The node has written its report by the time its task ends, before the result comes back.
    reports = workers_stderr.read_bytes()[written_before:].decode(errors="replace")
    assert from_run.getvalue().splitlines()[-1] in reports.splitlines()


@pytest.mark.starts_worker_processes
def test_a_callable_that_cannot_be_pickled_fails_at_once(client):
    lock = threading.Lock()
    g = PyGraph()
    g.add(lambda inputs, params: {"held": lock.locked()}, "locked", outputs={"held": "held"})
    with pytest.raises(TypeError, match="Could not serialize"):
        nodeweave_dask.compute(g.build(), scheduler=client)


ARGUMENT_ERRORS = [
    ({1: "one"}, {}, TypeError, "argument 'inputs': keys must be str, not int"),
    ([("a", 1)], {}, TypeError, "argument 'inputs': 'list' object cannot be converted to 'Mapping'"),
    (None, {"errors": "ignore"}, ValueError, "argument 'errors': must be 'raise', 'print' or 'collect', not 'ignore'"),
    (None, {"cache": "folder"}, TypeError, "argument 'cache': expected a nodeweave.Cache or None, not str"),
    (None, {"check": 1}, TypeError, "argument 'check': 'int' object cannot be converted to 'PyBool'"),
]


@pytest.mark.parametrize("inputs, kwargs, exception, message", ARGUMENT_ERRORS)
def test_argument_errors_read_as_run_gives_them(inputs, kwargs, exception, message):
    dag = SHAPES["chain"]()[0].build()
    with pytest.raises(exception) as from_run:
        dag.run(inputs, **kwargs)
    with pytest.raises(exception) as from_dask:
        nodeweave_dask.to_dask(dag, inputs, **kwargs)
    assert str(from_dask.value) == str(from_run.value) == message


# ---------------------------------------------------------------------------
# Imports


IMPORTS = {
    "nodeweave alone leaves dask out": (
        "import sys, nodeweave; assert not [m for m in sys.modules if m.split('.')[0] in ('dask', 'distributed')]",
        ""),
    "without dask the adapter names the extra": (
        "import sys; sys.modules['dask'] = None\n"
        "try:\n    import nodeweave_dask\nexcept ImportError as error:\n    print(error)",
        "nodeweave_dask needs dask: install it with pip install 'nodeweave[dask]'\n"),
}


@pytest.mark.parametrize("case", IMPORTS)
def test_imports(case):
    program, stdout = IMPORTS[case]
    result = run_python(program, timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (0, stdout, "")


# ---------------------------------------------------------------------------
# Nodes made by PyGraph.call


def call_load(path, /, scale=1):
    return [scale * len(path), 0]


def call_clean(raw, *, strict=False, offset):
    return [value + offset for value in raw if value or not strict]


def call_split(rows):
    return rows[:1], rows[1:]


def call_total(head, tail, /, start=0):
    return start + sum(head) + sum(tail)


def call_dag():
    """Each kind of parameter, defaults, params, rename and a returned pair, in a diamond."""
    g = PyGraph()
    g.call(call_load, "load", returns="raw", params={"path": "a.csv"})
    g.call(call_clean, params={"offset": 10, "strict": True})
    g.call(call_split, rename={"rows": "call_clean"}, returns=("head", "tail"))
    for start in (1, 2):
        side = PyGraph()
        side.call(call_total, f"total {start}", returns=f"total_{start}", params={"start": start})
        g.branch(side)
    g.join()
    g.call(lambda total_1, total_2: (total_1, total_2), "both", returns="both")
    return g.build()


# A bound param wins over a variable of its name: "strict" stays True.
@pytest.mark.parametrize("inputs, both", [(None, (16, 17)), ({"scale": 2}, (21, 22)),
                                          ({"scale": 0, "strict": False}, (1, 2))])
@pytest.mark.parametrize("where", ["sync", pytest.param("cluster", marks=pytest.mark.starts_worker_processes)])
def test_call_nodes_carry_their_params_to_dask(request, where, inputs, both):
    scheduler = request.getfixturevalue("client") if where == "cluster" else "sync"
    dag = call_dag()
    expected = reference(dag, inputs)
    assert expected["both"] == both
    assert nodeweave_dask.compute(dag, inputs, scheduler=scheduler) == expected


def noted_square(x, *, log):
    # A line per call: the cluster's workers are other processes.
    with open(log, "a") as file:
        file.write("called\n")
    return x * x


def noted_dag(log):
    g = PyGraph()
    for name in ("a", "b"):
        side = PyGraph()
        side.call(noted_square, f"square {name}", rename={"x": name}, returns=f"square_{name}",
                  params={"log": str(log)})
        g.branch(side)
    g.join()
    g.call(lambda square_a, square_b: square_a + square_b, "sum", returns="sum")
    return g.build()


@pytest.mark.parametrize("where", ["sync", pytest.param("cluster", marks=pytest.mark.starts_worker_processes)])
def test_tasks_look_up_and_store_through_the_cache_as_run_does(request, where, tmp_path):
    scheduler = request.getfixturevalue("client") if where == "cluster" else "sync"
    log = tmp_path / "calls"
    dag = noted_dag(log)
    cache = nodeweave.Cache(tmp_path / "cache")
    inputs = {"a": 2, "b": 3}
    expected = reference(dag, inputs)
    log.unlink()
    assert nodeweave_dask.compute(dag, inputs, scheduler=scheduler, cache=cache) == expected
    assert log.read_text() == "called\n" * 2 and len(cache) == 3
    assert nodeweave_dask.compute(dag, inputs, scheduler=scheduler, cache=cache) == expected
    # One key for a node wherever it runs: run() finds what the tasks stored.
    assert dag.run(inputs, cache=cache) == expected
    assert log.read_text() == "called\n" * 2
    changed = {"a": 2, "b": 4}
    assert nodeweave_dask.compute(dag, changed, scheduler=scheduler, cache=cache) == reference(dag, changed)
    assert log.read_text() == "called\n" * 5  # b's square on dask, and both in the uncached reference


def noted_map_dag(log):
    per_item = PyGraph()
    per_item.call(noted_square, "square", rename={"x": "item"}, returns="square", params={"log": str(log)})
    g = PyGraph()
    g.map(per_item, over="items", item="item", gather={"square": "squares"}, label="per item")
    return g.build()


@pytest.mark.parametrize("where", ["sync", pytest.param("cluster", marks=pytest.mark.starts_worker_processes)])
def test_map_items_look_up_and_store_through_the_cache_as_run_does(request, where, tmp_path):
    # Run by the map node's task on sync, each a task of its own on a cluster.
    scheduler = request.getfixturevalue("client") if where == "cluster" else "sync"
    log = tmp_path / "calls"
    dag = noted_map_dag(log)
    cache = nodeweave.Cache(tmp_path / "cache")
    inputs = {"items": [1, 2, 3]}
    expected = {"items": [1, 2, 3], "squares": [1, 4, 9]}
    assert nodeweave_dask.compute(dag, inputs, scheduler=scheduler, cache=cache) == expected
    assert log.read_text() == "called\n" * 3 and len(cache) == 3
    assert nodeweave_dask.compute(dag, inputs, scheduler=scheduler, cache=cache) == expected
    # One key for an item's node wherever it runs: run() finds what the tasks stored.
    assert dag.run(inputs, cache=cache) == expected
    assert log.read_text() == "called\n" * 3
    changed = {"items": [1, 5, 3]}
    assert nodeweave_dask.compute(dag, changed, scheduler=scheduler, cache=cache) == {**changed, "squares": [1, 25, 9]}
    assert log.read_text() == "called\n" * 4 and len(cache) == 4


def noted(square, *, log):
    with open(log, "a") as file:
        file.write(f"{square}\n")


@pytest.mark.parametrize("outputs, prune, noted_squares", [
    (None, True, "1\n4\n9\n"),
    (["squares"], False, "1\n4\n9\n"),
    (["squares"], True, ""),
])
@pytest.mark.parametrize("where", ["sync", pytest.param("cluster", marks=pytest.mark.starts_worker_processes)])
def test_map_items_run_the_nodes_nothing_gathers_as_run_does(request, where, tmp_path, outputs, prune, noted_squares):
    scheduler = request.getfixturevalue("client") if where == "cluster" else "sync"
    log = tmp_path / "noted"
    log.touch()
    per_item = PyGraph()
    per_item.call(lambda item: item * item, "square", returns="square")
    per_item.call(noted, "note", params={"log": str(log)})
    g = PyGraph()
    g.map(per_item, over="items", item="item", gather={"square": "squares"}, label="per item")
    dag = g.build()
    inputs = {"items": [1, 2, 3]}
    result = nodeweave_dask.compute(dag, inputs, scheduler=scheduler, outputs=outputs, prune=prune)
    assert result["squares"] == [1, 4, 9]
    assert "".join(sorted(log.read_text().splitlines(keepends=True))) == noted_squares
    log.write_text("")
    dag.run(inputs, outputs=outputs, prune=prune)
    assert "".join(sorted(log.read_text().splitlines(keepends=True))) == noted_squares


def test_a_pickled_step_keeps_its_call_nodes_caching_and_its_cache(tmp_path):
    log = tmp_path / "calls"
    g = PyGraph()
    g.call(noted_square, "versioned", rename={"x": "a"}, returns="square_a", params={"log": str(log)},
           cache_version="2")
    g.call(noted_square, "uncached", rename={"x": "b"}, returns="square_b", params={"log": str(log)}, cache=False)
    dag = g.build()
    cache = nodeweave.Cache(tmp_path / "cache")
    dag.run({"a": 2, "b": 3}, cache=cache)
    assert log.read_text() == "called\n" * 2 and len(cache) == 1
    versioned, uncached = (cloudpickle.loads(cloudpickle.dumps(dag._node_step(node, "raise", cache)))
                           for node in (0, 1))
    # Found under the version run() stored it with; the other is called, as run() calls it.
    assert versioned({"a": 2}) == {"square_a": 4}
    assert uncached({"b": 3}) == {"square_b": 9}
    assert log.read_text() == "called\n" * 3 and len(cache) == 1


CALL_FAILURES = [
    ({"function": call_clean, "params": {"offset": 1}}, TypeError,
     "node 0 'call_clean' reads 'raw', which is not in the context"),
    ({"function": call_split, "returns": ("a", "b", "c")}, ValueError,
     "node 0 'call_split' returned 2 values, expected 3"),
    ({"function": call_total, "returns": ("a", "b")}, TypeError,
     "node 0 'call_total' returned int, expected a sequence of 2 values"),
]


@pytest.mark.parametrize("call, exception, message", CALL_FAILURES)
@pytest.mark.parametrize("where", ["sync", pytest.param("cluster", marks=pytest.mark.starts_worker_processes)])
def test_call_node_failures_read_as_run_gives_them(request, where, call, exception, message):
    scheduler = request.getfixturevalue("client") if where == "cluster" else "sync"
    g = PyGraph()
    g.call(**call)
    dag = g.build()
    inputs = {"rows": [1, 2], "head": [1], "tail": [2]}
    # The failures as the nodes raise them: both would refuse call_clean's read of 'raw' first.
    with pytest.raises(exception) as from_run:
        dag.run(inputs, parallel=True, max_threads=1, check=False)
    with pytest.raises(exception) as from_dask:
        nodeweave_dask.compute(dag, inputs, scheduler=scheduler, check=False)
    assert str(from_dask.value) == str(from_run.value) == message
    assert from_dask.value.__notes__ == from_run.value.__notes__ == [message.split(" re")[0].replace("node", "in node")]


def test_a_run_on_dask_is_refused_as_run_refuses_it():
    called = []

    def parse(path):
        called.append(path)
        return path.upper()

    def size(parsed):  # should read parse
        return len(parsed)

    g = PyGraph()
    g.map([parse, size], over="paths", item="path", gather={"size": "sizes"}, label="per file")
    dag = g.build()
    inputs = {"paths": ["a", "bb"]}
    with pytest.raises(nodeweave.WiringError) as from_run:
        dag.run(inputs)
    for run_on_dask in (lambda: nodeweave_dask.to_dask(dag, inputs),
                        lambda: nodeweave_dask.compute(dag, inputs, scheduler="sync", outputs=["sizes"])):
        with pytest.raises(nodeweave.WiringError) as from_dask:
            run_on_dask()
        assert from_dask.value.findings == from_run.value.findings == [
            "node 1 \"size\" in the pipeline of node 0 \"per file\" reads 'parsed', which no node of an earlier "
            "level writes and no input provides"]
    assert called == []
    with pytest.raises(TypeError, match="^node 1 'size' reads 'parsed', which is not in the context"):
        nodeweave_dask.compute(dag, inputs, scheduler="sync", check=False)
    assert called == ["a"]


# ---------------------------------------------------------------------------
# Each node runs in the module's own step: what it reads, what it gives back,
# how it fails, noted and grouped, are run()'s


def described(outcome):
    """What a run gave, comparable across runs: its context, or its exception's
    type, message, notes and, for a group, its members in order."""
    if not isinstance(outcome, BaseException):
        return ("context", outcome)
    members = tuple(described(member) for member in getattr(outcome, "exceptions", ()))
    return (type(outcome), str(outcome), tuple(getattr(outcome, "__notes__", ())), members)


def outcome_of(run):
    try:
        return run()
    except BaseException as error:  # noqa: B036 - a node's every failure is an outcome to compare
        return error


def run_and_dask(dag, inputs=None, errors="raise"):
    with contextlib.redirect_stderr(io.StringIO()):
        expected = described(outcome_of(lambda: reference(dag, inputs, errors)))
        actual = described(outcome_of(lambda: nodeweave_dask.compute(dag, inputs, scheduler="sync", errors=errors)))
    return actual, expected


class Reordered(tuple):
    """A tuple whose iteration gives other items than its storage holds."""

    def __iter__(self):
        return iter(("iterated", "items", "more"))


class ReadThrough(dict):
    """A dict whose item look-up gives other values than it stores."""

    def __getitem__(self, key):
        return f"looked-up {key}"


def raising(*failures):
    """A callable per failure, each raising a new one of its kind."""
    def make(failure):
        def function(inputs, params):
            raise copy_of(failure)
        return function
    return [make(failure) for failure in failures]


def copy_of(failure):
    if isinstance(failure, BaseExceptionGroup):
        return type(failure)(failure.message, [copy_of(member) for member in failure.exceptions])
    return type(failure)(*failure.args)


def nodes_dag(*functions, reads=()):
    """One node per function, side by side, each writing "v{i}"; then one that reads `reads`."""
    g = PyGraph()
    g.add(step("start", ["v"]), "start", outputs={"v": "v"})
    for i, function in enumerate(functions):
        side = PyGraph()
        side.add(function, f"n{i}", inputs={"v": "v"}, outputs={"v": f"v{i}", "w": f"w{i}"})
        g.branch(side)
    g.join(step("end", ["v"]), "end", inputs={var: var for var in reads}, outputs={"v": "end"})
    return g.build()


def returns_dag(result, returns):
    g = PyGraph()
    g.call(lambda: result, "give", returns=returns)
    return g.build()


STEP_CASES = {
    "BaseExceptions are collected and grouped as run groups them": (
        lambda: nodes_dag(*raising(asyncio.CancelledError("stop"), ValueError("bad"), GeneratorExit(),
                                   BaseExceptionGroup("inner", [KeyError("k")])), reads=["v0"]), "collect"),
    "a GeneratorExit is raised with its note": (lambda: nodes_dag(*raising(GeneratorExit("done"))), "raise"),
    "a CancelledError is raised with its note": (lambda: nodes_dag(*raising(asyncio.CancelledError())), "raise"),
    "a key that is not a str fails the node": (
        lambda: nodes_dag(lambda inputs, params: {"v": 1, 5: "five"}), "raise"),
    "a tuple subclass is unpacked by iterating it": (lambda: returns_dag(Reordered((1, 2)), ("a", "b")), "raise"),
    "a dict subclass gives the values it stores": (
        lambda: nodes_dag(lambda inputs, params: ReadThrough(v="stored", w="kept")), "raise"),
}


@pytest.mark.parametrize("case", STEP_CASES)
def test_a_node_steps_on_dask_as_in_run(case):
    make_dag, errors = STEP_CASES[case]
    actual, expected = run_and_dask(make_dag(), errors=errors)
    assert expected[0] != "context" or expected[1], expected  # the case shows something
    assert actual == expected


# ---------------------------------------------------------------------------
# Random DAGs: compute(scheduler="sync"), and the same graph pickled as it goes
# to another process, against run()


class Stop(BaseException):
    pass


# Made anew for each raise (a run adds its note to the one raised), and made by
# the callable itself, which a pickled graph carries: an exception group does
# not survive pickling.
EXCEPTIONS = [lambda: ValueError("bad"), lambda: KeyError("k"), lambda: asyncio.CancelledError("cancelled"),
              lambda: GeneratorExit("closed"), lambda: Stop("stop"),
              lambda: BaseExceptionGroup("inner", [ValueError("x"), Stop("y")]),
              lambda: ExceptionGroup("plain", [TypeError("t")])]


def add_function(kind, names, failure):
    """What PyGraph.add is given for a node of `kind`, returning `names`."""
    def function(inputs, params):
        values = {name: digest("add", name, inputs, params) for name in names}
        if kind == "raises":
            raise EXCEPTIONS[failure]()
        if kind == "not-a-dict":
            return list(values.items())
        if kind == "key-not-str":
            return {**values, 7: "seven"}
        if kind == "dict-subclass":
            return ReadThrough(values)
        return values
    return {"omitted": None, "not-callable": 5}.get(kind, function)


def call_function(kind, parameters, width, failure):
    """What PyGraph.call is given: a function of `parameters` returning `width` values as `kind` says."""
    def function(*args):
        seen = digest("call", kind, dict(zip(parameters, map(repr, args))), {})
        items = tuple(f"{seen}-{i}" for i in range(max(width, 1)))
        if kind == "raises":
            raise EXCEPTIONS[failure]()
        if kind == "wrong-width":
            return items + ("extra",)
        if kind == "tuple-subclass":
            return Reordered(items)
        if kind == "not-iterable":
            return 5
        return items if width else items[0]
    arguments = ", ".join(parameters)
    namespace = {"function": function}
    exec(f"def {kind.replace('-', '_')}({arguments}):\n    return function({arguments})", namespace)
    return namespace[kind.replace("-", "_")]


ADD_NODES = st.tuples(st.just("add"),
                      st.sampled_from(["pure", "pure", "pure", "raises", "not-a-dict", "key-not-str",
                                       "dict-subclass", "omitted", "not-callable"]),
                      st.lists(st.sampled_from(fuzz.NAMES), unique=True, min_size=1, max_size=3),
                      fuzz.LABELS, fuzz.PAIRS.map(dict), fuzz.PAIRS.map(dict), st.integers(0, len(EXCEPTIONS) - 1))  # the failure it raises, if it does
CALL_NODES = st.tuples(st.just("call"),
                       st.sampled_from(["pure", "pure", "pure", "raises", "wrong-width", "tuple-subclass",
                                        "not-iterable"]),
                       st.lists(st.sampled_from(fuzz.NAMES), unique=True, max_size=3),  # the parameters
                       st.integers(0, 2),  # how many values it returns: 0 for one kept whole
                       st.sampled_from(fuzz.NAMES),  # a parameter bound to a constant, if it has it
                       st.sampled_from(fuzz.NAMES),  # a parameter renamed to read another variable
                       st.integers(0, len(EXCEPTIONS) - 1))  # the failure it raises, if it does
NODE = st.one_of(ADD_NODES, CALL_NODES)
PROGRAMS = st.lists(st.one_of(NODE, st.lists(NODE, min_size=1, max_size=3)), min_size=1, max_size=6)


def add_node(graph, node):
    if node[0] == "add":
        _, kind, names, label, inputs, outputs, failure = node
        arguments = {"label": label, "inputs": inputs, "outputs": outputs}
        graph.add(add_function(kind, names, failure), **{k: v for k, v in arguments.items() if v is not fuzz.OMIT})
        return
    _, kind, parameters, width, bound, renamed, failure = node
    params = {bound: "constant"} if bound in parameters else None
    rename = {renamed: fuzz.NAMES[(fuzz.NAMES.index(renamed) + 1) % len(fuzz.NAMES)]}
    if renamed not in parameters or params and renamed in params or rename[renamed] in parameters:
        rename = None
    returns = tuple(f"{kind}_{i}" for i in range(width)) if width else "c"
    graph.call(call_function(kind, parameters, width, failure), returns=returns, rename=rename, params=params)


def random_dag(program):
    """Nodes in a chain; a list among them is a set of branches, one node each, joined by the next node."""
    g = PyGraph()
    for item in program:
        if isinstance(item, list):
            for node in item:
                side = PyGraph()
                add_node(side, node)
                g.branch(side)
            g.join()
        else:
            add_node(g, item)
    return g.build()


def pickled_compute(dag, inputs, errors):
    graph, key = nodeweave_dask.to_dask(dag, inputs, errors=errors)
    return dask.get(cloudpickle.loads(cloudpickle.dumps(graph)), key)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(program=PROGRAMS, inputs=st.dictionaries(st.sampled_from(fuzz.NAMES), st.integers(0, 3)),
       errors=st.sampled_from(["raise", "collect", "print"]))
def test_random_dags_give_on_dask_what_run_gives(program, inputs, errors):
    dag = random_dag(program)
    with contextlib.redirect_stderr(io.StringIO()):
        expected = described(outcome_of(lambda: reference(dag, inputs, errors)))
        for dask_run in (lambda: nodeweave_dask.compute(dag, inputs, scheduler="sync", errors=errors),
                         lambda: pickled_compute(dag, inputs, errors)):
            actual = described(outcome_of(dask_run))
            if errors == "raise" and actual != expected:
                # Of several failing nodes, run and dask may reach another first: the one dask
                # raises must still be one that run fails with, as run collects them.
                collected = outcome_of(lambda: reference(dag, inputs, "collect"))
                members = described(collected)[3] if isinstance(collected, BaseExceptionGroup) else ()
                assert actual in members, (actual, expected)
            else:
                assert actual == expected


# ---------------------------------------------------------------------------
# Map nodes: on a cluster each item is a task of its own; on every scheduler the
# results, failures, notes and reports are run()'s


def parse(path):
    if path.startswith("BAD"):
        raise ValueError(f"cannot parse {path}")
    return path.upper()


def clean(parse, suffix="!"):
    return parse + suffix


def report(summaries):
    return " ".join(summaries)


def listing(value):
    return lambda: value


def map_files(graph, over="paths", gather="summaries", label="per file", key=str, **options):
    """A map of parse and clean over `over`, gathering what clean gives."""
    per_file = PyGraph()
    per_file.call(parse)
    per_file.call(clean)
    graph.map(per_file, over=over, item="path", gather={"clean": gather}, label=label, key=key, **options)


def mapping(paths, *, label="per file", key=str, inputs=None, **options):
    g = PyGraph()
    g.call(listing(paths), "list", returns="paths")
    map_files(g, label=label, key=key, **options)
    g.call(report)
    return g.build(), inputs


def nested_maps():
    per_folder = PyGraph()
    map_files(per_folder, over="folder", gather="cleaned")
    per_folder.call(len, "count", rename={"obj": "cleaned"}, returns="count")
    g = PyGraph()
    g.call(listing([["a", "BAD-b"], [], ["BAD-c", "d"]]), "list", returns="folders")
    g.map(per_folder, over="folders", item="folder", gather={"count": "counts", "cleaned": "summaries"},
          label="per folder")
    g.call(lambda summaries, counts: (summaries, counts), "report", returns="report")
    return g.build(), None


def map_reading_an_outer_variable():
    g = PyGraph()
    g.call(listing(["a", "BAD-b", "c"]), "list", returns="paths")
    g.call(listing("?"), "suffix", returns="suffix")
    map_files(g)
    g.call(report)
    return g.build(), {"unread": 1}


def map_after_a_join():
    g = PyGraph()
    g.call(listing("start"), "start", returns="start")
    for side_name, paths in [("left", ["a", "BAD-b"]), ("right", ["BAD-c", "d"])]:
        side = PyGraph()
        side.call(listing(paths), side_name, returns=side_name)
        g.branch(side)
    g.join(lambda inputs, params: {"paths": inputs["left"] + inputs["right"]}, "join",
           inputs={"left": "left", "right": "right"}, outputs={"paths": "paths"})
    map_files(g, label=None, key=None)
    g.call(report)
    return g.build(), None


MAP_SHAPES = {
    "one item": lambda: mapping(["BAD-a"]),
    "no items": lambda: mapping([]),
    "many items": lambda: mapping(["a", "BAD-b", "c", "BAD-d", "e"]),
    "many items and the indices of those that succeeded": lambda: mapping(["a", "BAD-b", "c", "BAD-d", "e"],
                                                                          succeeded="done"),
    "nested": nested_maps,
    "reading an outer variable": map_reading_an_outer_variable,
    "after a join": map_after_a_join,
    "over what is not iterable": lambda: mapping(5),
}


def printed_notes(stderr):
    """The notes of the failures a run printed, in any order."""
    return sorted(line for line in stderr.splitlines() if line.startswith("in node"))


@pytest.mark.parametrize("errors", ["raise", "collect", "print"])
@pytest.mark.parametrize("where", ["sync", "threads", pytest.param("cluster", marks=pytest.mark.starts_worker_processes)])
@pytest.mark.parametrize("shape", MAP_SHAPES)
def test_map_nodes_give_on_dask_what_run_gives(request, shape, where, errors):
    dag, inputs = MAP_SHAPES[shape]()
    with contextlib.redirect_stderr(io.StringIO()) as from_run:
        expected = outcome_of(lambda: reference(dag, inputs, errors))
    scheduler = request.getfixturevalue("client") if where == "cluster" else where
    workers_stderr = request.getfixturevalue("workers_stderr")
    written_before = workers_stderr.stat().st_size if where == "cluster" else 0
    with contextlib.redirect_stderr(io.StringIO()) as from_dask:
        actual = outcome_of(lambda: nodeweave_dask.compute(dag, inputs, scheduler=scheduler, errors=errors))
    assert described(actual) == described(expected)
    assert getattr(actual, "result", None) == getattr(expected, "result", None)  # a collecting run's context
    # A map node reports its items' failures where its task ran: on a cluster, a worker.
    reports = (workers_stderr.read_bytes()[written_before:].decode(errors="replace") if where == "cluster"
               else from_dask.getvalue())
    assert printed_notes(reports) == printed_notes(from_run.getvalue())


@pytest.mark.starts_worker_processes
@pytest.mark.parametrize("shape, item_tasks", [
    ("many items", {"per file-item": [0, 1, 2, 3, 4]}),
    ("nested", {"per folder-item": [0, 1, 2]}),  # each folder's files run inside its task
    ("no items", {}),
])
def test_on_a_cluster_each_item_is_a_task_keyed_by_its_index(client, shape, item_tasks):
    distributed = pytest.importorskip("distributed")
    dag, inputs = MAP_SHAPES[shape]()
    with distributed.get_task_stream(client) as stream:
        outcome_of(lambda: nodeweave_dask.compute(dag, inputs, scheduler=client, errors="collect"))
    indices = {}
    for record in stream.data:
        if key_split(record["key"]).endswith("-item"):
            indices.setdefault(key_split(record["key"]), []).append(record["key"][1])
    assert {stage: sorted(found) for stage, found in indices.items()} == item_tasks
