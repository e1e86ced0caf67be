"""PyDag.run(outputs=...) calls only the nodes the outputs need (PyDag.needed);
prune=False calls every node. The same on dask."""
import pytest

import nodeweave_dask
from nodeweave import PyGraph

pytestmark = pytest.mark.usefixtures("deadlock_watchdog")

RUNS = {
    "sequential": lambda dag, **kw: dag.run(**kw),
    "parallel": lambda dag, **kw: dag.run(parallel=True, **kw),
    "parallel-1-thread": lambda dag, **kw: dag.run(parallel=True, max_threads=1, **kw),
    "by-levels": lambda dag, **kw: dag.run(parallel=True, by_levels=True, **kw),
    "by-levels-2-threads": lambda dag, **kw: dag.run(parallel=True, by_levels=True, max_threads=2, **kw),
    "dask-sync": lambda dag, on_node=None, **kw: nodeweave_dask.compute(dag, scheduler="sync", **kw),
}


def shape(kind, called):
    """A DAG of `kind` whose node labelled L writes variable L (and what `also`
    adds) with the value L, reading the variables given; each call is recorded
    in `called`. Nodes added one after another in a graph depend on the one before."""

    def node(label, writes):
        def function(inputs, params):
            called.append(label)
            return {var: label for var in writes}

        return function

    def add(graph, label, reads=(), also=(), join=False):
        writes = (label, *also)
        (graph.join if join else graph.add)(node(label, writes), label, inputs={r: r for r in reads},
                                            outputs={w: w for w in writes})

    def branches(graph, *members):
        for label, reads, also in members:
            side = PyGraph()
            add(side, label, reads, also)
            graph.branch(side)

    g = PyGraph()
    if kind == "chain":  # a -> b -> c -> d
        add(g, "a")
        add(g, "b", ["a"])
        add(g, "c", ["b"])
        add(g, "d", ["c"])
    elif kind in ("fan-out", "diamond"):  # start -> leaf0..3 (-> merge)
        add(g, "start")
        branches(g, *[(f"leaf{i}", ["start"], ()) for i in range(4)])
        if kind == "diamond":
            add(g, "merge", [f"leaf{i}" for i in range(4)], join=True)
    elif kind == "two writers":  # start -> (left, right: both write x) -> use reads x
        add(g, "start")
        branches(g, ("left", ["start"], ["x"]), ("right", ["start"], ["x"]))
        add(g, "use", ["x"], join=True)
    elif kind == "joins":  # root -> outer -> (deep a, deep b) -> outer join -> root join; lone reads root
        add(g, "root")
        outer = PyGraph()
        add(outer, "outer", ["root"])
        branches(outer, ("deep a", ["outer"], ()), ("deep b", ["outer"], ()))
        add(outer, "outer join", ["deep a", "deep b"], join=True)
        g.branch(outer)
        branches(g, ("lone", ["root"], ()))
        add(g, "root join", ["outer join"], join=True)
    return g.build()


# (shape, outputs, the nodes called): the writers of each output and, in turn,
# of what they read, with the nodes they depend on.
CASES = [
    ("chain", ["b"], ["a", "b"]),
    ("chain", ["d"], ["a", "b", "c", "d"]),
    ("chain", ["given"], []),  # the inputs provide it
    ("fan-out", ["leaf2"], ["start", "leaf2"]),
    ("fan-out", ["leaf3", "leaf0", "given"], ["start", "leaf0", "leaf3"]),
    ("diamond", ["leaf1"], ["start", "leaf1"]),
    ("diamond", ["merge"], ["start", "leaf0", "leaf1", "leaf2", "leaf3", "merge"]),
    ("two writers", ["x"], ["start", "left", "right"]),
    ("two writers", ["right"], ["start", "right"]),
    ("two writers", ["use"], ["start", "left", "right", "use"]),
    ("joins", ["lone"], ["root", "lone"]),
    ("joins", ["deep b"], ["root", "outer", "deep b"]),
    ("joins", ["outer join"], ["root", "outer", "deep a", "deep b", "outer join"]),
    ("joins", ["root join", "deep a"], ["root", "outer", "deep a", "deep b", "outer join", "lone", "root join"]),
]


@pytest.mark.parametrize("mode", RUNS)
@pytest.mark.parametrize("kind, outputs, needed", CASES)
def test_a_run_with_outputs_calls_only_the_nodes_they_need(mode, kind, outputs, needed):
    called = []
    dag = shape(kind, called)
    full = dag.run({"given": 0})
    called.clear()
    events = []
    on_node = {} if mode.startswith("dask") else {"on_node": events.append}

    result = RUNS[mode](dag, inputs={"given": 0}, outputs=outputs, **on_node)

    # Of two writers in one level, a run by levels keeps the one that ended last.
    assert result == {var: result[var] if var == "x" else full[var] for var in outputs}
    assert result.get("x", "left") in ("left", "right")
    assert sorted(called) == sorted(needed)
    if on_node:
        assert sorted(event.label for event in events) == sorted(needed)
    ids = {info.label: info.id for info in dag.nodes()}
    assert sorted(dag.needed(outputs)) == sorted(ids[n] for n in needed)
    if mode == "sequential":  # in the order a sequential run calls them
        assert [dag.nodes()[i].label for i in dag.needed(outputs)] == called


@pytest.mark.parametrize("mode", RUNS)
@pytest.mark.parametrize("kind, outputs", [("chain", ["b"]), ("fan-out", ["leaf2"]), ("joins", ["lone"])])
def test_prune_false_calls_every_node_and_keeps_only_the_outputs(mode, kind, outputs):
    called = []
    dag = shape(kind, called)
    full = dag.run()
    called.clear()
    events = []
    on_node = {} if mode.startswith("dask") else {"on_node": events.append}

    result = RUNS[mode](dag, outputs=outputs, prune=False, **on_node)

    labels = [info.label for info in dag.nodes()]
    assert result == {var: full[var] for var in outputs}
    assert sorted(called) == sorted(labels)
    if on_node:
        assert sorted(event.label for event in events) == sorted(labels)


def test_needed_takes_any_iterable_of_names_but_a_str():
    dag = shape("fan-out", [])
    assert dag.needed(iter(["leaf1"])) == dag.needed({"leaf1": None}) == (0, 2)
    assert dag.needed([]) == ()
    with pytest.raises(TypeError, match="not a single str"):
        dag.needed("leaf1")
    with pytest.raises(TypeError):
        dag.needed([1])


@pytest.mark.parametrize("prune", [True, False])
def test_to_dask_makes_tasks_for_the_needed_nodes_only(prune):
    # What any scheduler, a cluster's too, can run: the graph's node tasks.
    dag = shape("joins", [])
    graph, _ = nodeweave_dask.to_dask(dag, outputs=["deep b"], prune=prune)
    node_tasks = {key[1] for key in graph if isinstance(key, tuple) and not key[0].startswith("nodeweave-")}
    assert node_tasks == set(dag.needed(["deep b"]) if prune else range(len(dag)))
