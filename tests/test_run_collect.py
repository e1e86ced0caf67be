"""PyDag.run(errors="collect"): every node runs but those that read what a
failed or skipped node may write; the failures come back as one group, a
RunErrors that holds what the run made. The same on dask."""
import gc
import pickle
import sys
import threading
import weakref

import cloudpickle
import pytest

import nodeweave
import nodeweave_dask
from nodeweave import PyGraph

pytestmark = pytest.mark.usefixtures("deadlock_watchdog")

cloudpickle.register_pickle_by_value(sys.modules[__name__])

RUNS = {
    "sequential": lambda dag, **kw: dag.run(errors="collect", **kw),
    "parallel": lambda dag, **kw: dag.run(errors="collect", parallel=True, **kw),
    "parallel-1-thread": lambda dag, **kw: dag.run(errors="collect", parallel=True, max_threads=1, **kw),
    "by-levels": lambda dag, **kw: dag.run(errors="collect", parallel=True, by_levels=True, **kw),
    "dask-sync": lambda dag, **kw: nodeweave_dask.compute(dag, errors="collect", scheduler="sync"),
}


class Broken(Exception):
    pass


def shape(kind, failing, called):
    """A DAG of `kind` whose nodes labelled in `failing` raise Broken(label);
    every call is recorded in `called`. Node ids follow the order of `add`."""

    def node(label):
        def function(inputs, params):
            called.append(label)
            if label in failing:
                raise Broken(label)
            return {"out": label}

        return function

    def add(graph, label, reads=(), join=False):
        (graph.join if join else graph.add)(node(label), label, inputs={r: r for r in reads},
                                            outputs={"out": label})

    g = PyGraph()
    if kind == "chain":  # a -> b -> c -> d, and e beside them
        add(g, "a")
        add(g, "b", ["a"])
        add(g, "c", ["b"])
        add(g, "d", ["c"])
        add(g, "e")
    elif kind in ("fan-out", "diamond"):  # start -> leaf0..3 (-> merge)
        add(g, "start")
        for i in range(4):
            side = PyGraph()
            add(side, f"leaf{i}", ["start"])
            g.branch(side)
        if kind == "diamond":
            add(g, "merge", [f"leaf{i}" for i in range(4)], join=True)
    elif kind == "nested":  # root -> outer -> (deep a, deep b) -> outer join -> root join; lone reads root only
        add(g, "root")
        outer = PyGraph()
        add(outer, "outer", ["root"])
        for name in ("deep a", "deep b"):
            inner = PyGraph()
            add(inner, name, ["outer"])
            outer.branch(inner)
        add(outer, "outer join", ["deep a", "deep b"], join=True)
        g.branch(outer)
        lone = PyGraph()
        add(lone, "lone", ["root"])
        g.branch(lone)
        add(g, "root join", ["outer join"], join=True)
    return g.build()


# (shape, failing, skipped): the nodes that read, directly or not, what a failing node writes.
CASES = [
    ("chain", ["b"], ["c", "d"]),
    ("chain", ["a", "e"], ["b", "c", "d"]),
    ("chain", ["d"], []),
    ("fan-out", ["start"], ["leaf0", "leaf1", "leaf2", "leaf3"]),
    ("fan-out", ["leaf1", "leaf3"], []),
    ("diamond", ["leaf2"], ["merge"]),
    ("diamond", ["leaf0", "leaf3"], ["merge"]),
    ("nested", ["deep a"], ["outer join", "root join"]),
    ("nested", ["outer", "lone"], ["deep a", "deep b", "outer join", "root join"]),
]


def named(dag, labels):
    ids = {info.label: info.id for info in dag.nodes()}
    return [f"node {ids[label]} '{label}'" for label in sorted(labels, key=ids.get)]


@pytest.mark.parametrize("mode", RUNS)
@pytest.mark.parametrize("kind, failing, skipped", CASES)
def test_collect_skips_the_readers_of_failures_and_raises_them_all(mode, kind, failing, skipped):
    called = []
    dag = shape(kind, failing, called)
    events = []
    on_node = {} if mode.startswith("dask") else {"on_node": events.append}
    with pytest.raises(ExceptionGroup) as raised:
        RUNS[mode](dag, **on_node)
    group = raised.value

    labels = [info.label for info in dag.nodes()]
    assert sorted(called) == sorted(set(labels) - set(skipped))
    message = f"{len(failing)} node{'s' if len(failing) > 1 else ''} failed"
    assert group.message == message + (f", {len(skipped)} skipped" if skipped else "")
    assert [str(e) for e in group.exceptions] == [label for label in labels if label in failing]
    assert all(type(e) is Broken for e in group.exceptions)
    assert [e.__notes__ for e in group.exceptions] == [[f"in {name}"] for name in named(dag, failing)]
    skipped_note = ["skipped, as they read what a failed or skipped node may write: "
                    + ", ".join(named(dag, skipped))] if skipped else []
    assert getattr(group, "__notes__", []) == skipped_note
    if events:
        # Every node heard of once, a skipped one too, with what became of it.
        assert sorted(e.id for e in events) == list(range(len(labels)))
        assert {e.label for e in events if e.skipped} == set(skipped)
        assert {e.label: str(e.error) for e in events if e.error is not None} == {f: f for f in failing}
        assert all(e.seconds == 0.0 and e.error is None for e in events if e.skipped)
        assert all(e.started >= 0.0 and e.thread >= 0 for e in events if e.skipped)
        assert events[0][:2] == (events[0].id, events[0].label) and len(events[0]) == 4


@pytest.mark.starts_worker_processes
@pytest.mark.parametrize("kind, failing, skipped", [CASES[0], CASES[-1]])
def test_collect_on_a_cluster_raises_the_group_run_raises(request, kind, failing, skipped):
    client = request.getfixturevalue("client")
    dag = shape(kind, failing, [])
    with pytest.raises(ExceptionGroup) as from_run:
        dag.run(errors="collect")
    with pytest.raises(ExceptionGroup) as from_dask:
        nodeweave_dask.compute(dag, errors="collect", scheduler=client)
    for group in (from_run.value, from_dask.value):
        assert group.message == from_run.value.message
        assert group.__notes__ == from_run.value.__notes__
        assert [(str(e), e.__notes__) for e in group.exceptions] == [
            (str(e), e.__notes__) for e in from_run.value.exceptions]


@pytest.mark.parametrize("mode", RUNS)
def test_collect_without_failures_gives_the_result_as_usual(mode):
    dag = shape("diamond", [], [])
    assert RUNS[mode](dag) == dag.run(parallel=True)


@pytest.mark.parametrize("mode", RUNS)
def test_the_note_names_the_first_ten_skipped_nodes_and_counts_the_rest(mode):
    g = PyGraph()
    g.add(lambda inputs, params: 1 / 0, "start", outputs={"v": "v"})
    for i in range(13):
        side = PyGraph()
        side.add(lambda inputs, params: {}, f"leaf{i}", inputs={"v": "v"})
        g.branch(side)
    with pytest.raises(ExceptionGroup) as raised:
        RUNS[mode](g.build())
    assert raised.value.message == "1 node failed, 13 skipped"
    assert raised.value.__notes__ == ["skipped, as they read what a failed or skipped node may write: "
                                      + ", ".join(f"node {i + 1} 'leaf{i}'" for i in range(10)) + " and 3 more"]
    assert type(raised.value.exceptions[0]) is ZeroDivisionError


class Stop(Exception):
    pass


@pytest.mark.parametrize("mode", ["sequential", "parallel", "parallel-1-thread"])
@pytest.mark.parametrize("when", ["finished", "skipped"])
@pytest.mark.parametrize("raised", [Stop("from on_node"), KeyboardInterrupt(), SystemExit(3)])
def test_what_on_node_raises_ends_the_run_as_in_the_other_modes(mode, when, raised):
    called = []
    dag = shape("chain", ["a"], called)

    def on_node(event):
        if (event.skipped if when == "skipped" else event.error is None):
            raise raised

    with pytest.raises(type(raised)) as caught:
        RUNS[mode](dag, on_node=on_node)
    assert caught.value is raised  # as it was raised, not in a group


def test_collect_runs_independent_nodes_beside_a_failure_on_other_threads():
    # The failing node and its neighbours run at once: each waits for the others.
    barrier = threading.Barrier(3)

    def node(label, fails):
        def function(inputs, params):
            barrier.wait(timeout=60)
            if fails:
                raise Broken(label)
            return {"out": label}
        return function

    g = PyGraph()
    for label, fails in (("x", False), ("y", True), ("z", False)):
        side = PyGraph()
        side.add(node(label, fails), label, outputs={"out": label})
        g.branch(side)
    g.join(lambda inputs, params: {"out": sorted(inputs)}, "after", inputs={"x": "x", "z": "z"},
           outputs={"out": "after"})
    dag = g.build()
    with pytest.raises(ExceptionGroup) as raised:
        dag.run(errors="collect", parallel=True)
    assert raised.value.message == "1 node failed"
    assert raised.value.exceptions[0].__notes__ == [f"in {name}" for name in named(dag, ["y"])]


# ---- what the run made: RunErrors.result ---------------------------------------

RESULT_RUNS = {
    **{mode: RUNS[mode] for mode in ("sequential", "parallel", "parallel-1-thread", "by-levels")},
    "parallel-2-threads": lambda dag, **kw: dag.run(errors="collect", parallel=True, max_threads=2, **kw),
    "by-levels-2-threads": lambda dag, **kw: dag.run(errors="collect", parallel=True, by_levels=True,
                                                     max_threads=2, **kw),
    "dask-sync": lambda dag, **kw: nodeweave_dask.compute(dag, errors="collect", scheduler="sync", **kw),
}
RESULT_MODES = [*RESULT_RUNS, pytest.param("dask-cluster", marks=pytest.mark.starts_worker_processes)]


def run_in(request, mode):
    if mode == "dask-cluster":
        client = request.getfixturevalue("client")
        return lambda dag, **kw: nodeweave_dask.compute(dag, errors="collect", scheduler=client, **kw)
    return RESULT_RUNS[mode]


@pytest.mark.parametrize("mode", RESULT_MODES)
@pytest.mark.parametrize("with_outputs", [False, True])
@pytest.mark.parametrize("kind, failing, skipped", CASES)
def test_the_group_holds_the_context_as_the_run_ended(request, mode, with_outputs, kind, failing, skipped):
    dag = shape(kind, failing, [])
    labels = [info.label for info in dag.nodes()]
    made = {label: label for label in labels if label not in failing and label not in skipped}
    # The failing nodes among the outputs: a pruned run still calls them.
    outputs = [*failing, labels[-1], labels[0]] if with_outputs else None
    with pytest.raises(nodeweave.RunErrors) as raised:
        run_in(request, mode)(dag, outputs=outputs)
    group = raised.value

    assert isinstance(group, ExceptionGroup) and type(group).__name__ == "RunErrors"
    assert [str(e) for e in group.exceptions] == [label for label in labels if label in failing]
    assert group.result == ({var: made[var] for var in outputs if var in made} if with_outputs else made)


class Halt(BaseException):
    pass


def two_failures(first=ValueError("first"), second=KeyError("second")):
    """start -> (bad one, bad two, good): bad one and bad two raise `first` and `second`."""
    def raising(error):
        def function(inputs, params):
            raise error
        return function

    g = PyGraph()
    g.add(lambda inputs, params: {"v": 1}, "start", outputs={"v": "v"})
    for label, function in (("bad one", raising(first)), ("bad two", raising(second)),
                            ("good", lambda inputs, params: {"w": inputs["v"] + 1})):
        side = PyGraph()
        side.add(function, label, inputs={"v": "v"}, outputs={"w": label})
        g.branch(side)
    return g.build()


def test_groups_made_of_run_errors_keep_their_type_and_result():
    with pytest.raises(nodeweave.RunErrors) as raised:
        two_failures().run(errors="collect")
    group = raised.value
    assert group.result == {"v": 1, "good": 2}

    parts = []
    try:
        raise group
    except* ValueError as values:
        parts.append(values)
    except* KeyError as keys:
        parts.append(keys)
    match, rest = group.split(ValueError)
    parts += [match, rest, group.subgroup(KeyError), group.derive(group.exceptions[:1])]
    for part in parts:
        assert isinstance(part, nodeweave.RunErrors) and isinstance(part, ExceptionGroup)
        assert part.result is group.result
    assert [type(e) for part in parts for e in part.exceptions] == [ValueError, KeyError, ValueError, KeyError,
                                                                     KeyError, ValueError]

    copy = pickle.loads(pickle.dumps(group))
    assert isinstance(copy, nodeweave.RunErrors) and isinstance(copy, ExceptionGroup)
    assert (copy.message, copy.result, [str(e) for e in copy.exceptions]) == (
        group.message, group.result, [str(e) for e in group.exceptions])


def test_a_group_of_base_exceptions_is_run_errors_but_no_exception_group():
    with pytest.raises(nodeweave.RunErrors) as raised:
        two_failures(second=Halt("second")).run(errors="collect")
    group = raised.value
    assert not isinstance(group, ExceptionGroup) and isinstance(group, BaseExceptionGroup)
    assert group.result == {"v": 1, "good": 2}
    match, rest = group.split(Halt)
    assert isinstance(match, nodeweave.RunErrors) and not isinstance(match, ExceptionGroup)
    assert isinstance(rest, ExceptionGroup) and rest.result is group.result
    copy = pickle.loads(pickle.dumps(group))
    assert type(copy) is nodeweave.RunErrors and copy.result == group.result


class Blob:
    pass


@pytest.mark.parametrize("mode", ["sequential", "parallel", "parallel-2-threads", "by-levels"])
@pytest.mark.parametrize("outputs", [None, ["summary", "bad"]])
def test_the_group_holds_nothing_of_the_run_beyond_its_result(mode, outputs):
    made = {}

    def make(inputs, params):
        made.update(kept=Blob(), scratch=Blob())
        return dict(made)

    def summarize(inputs, params):
        made["summary"] = Blob()
        return {"summary": made["summary"]}

    def fail(inputs, params):
        raise Broken("bad")

    g = PyGraph()
    g.add(make, "make", outputs={"kept": "kept", "scratch": "scratch"})
    for label, function, reads, writes in (("fail", fail, {}, {"bad": "bad"}),
                                           ("summarize", summarize, {"kept": "kept"}, {"summary": "summary"}),
                                           ("use scratch", lambda inputs, params: {}, {"scratch": "scratch"}, {}),
                                           ("after fail", lambda inputs, params: {}, {"bad": "bad"}, {})):
        side = PyGraph()
        side.add(function, label, inputs=reads, outputs=writes)
        g.branch(side)
    dag = g.build()

    group = None
    try:
        RESULT_RUNS[mode](dag, outputs=outputs)
    except nodeweave.RunErrors as caught:
        group = caught
    refs = {var: weakref.ref(value) for var, value in made.items()}
    made.clear()
    assert set(group.result) == ({"summary"} if outputs else {"kept", "scratch", "summary"})
    assert {var for var, ref in refs.items() if ref() is not None} == set(group.result)
    del group
    gc.collect()
    assert [var for var, ref in refs.items() if ref() is not None] == []
