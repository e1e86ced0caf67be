"""A sequential run() in the lean order: a branch finished before the next starts,
with the results, failures and reports of a run in execution order (by_levels=True)."""
import contextlib
import io
import itertools
import weakref

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import test_model_fuzz as fuzz
from test_dask import described, outcome_of
from nodeweave import PyGraph

# ---------------------------------------------------------------------------
# Random DAGs: the model fuzzer's node callables, in chains and fan-outs whose
# branches share a, b, c (so that order matters) and own p, q (so that it may change).

PRIVATE = ["p", "q"]
VAR = st.sampled_from(fuzz.NAMES + PRIVATE)
NODE = st.tuples(fuzz.FUNCTIONS,
                 st.dictionaries(VAR, fuzz.NAME, max_size=3),   # inputs: variable -> callable's name
                 st.dictionaries(fuzz.NAME, VAR, max_size=3))   # outputs: callable's name -> variable
BRANCH = st.lists(NODE, min_size=1, max_size=3)
PROGRAMS = st.lists(st.one_of(NODE, st.lists(BRANCH, min_size=2, max_size=3)), min_size=1, max_size=5)


def random_dag(program, calls):
    """A node per item; a list is a fan-out of branches, joined by a no-op node."""
    tags = itertools.count()

    def add(graph, node, branch):
        (kind, names), inputs, outputs = node
        own = {var: f"{var}{branch}" for var in PRIVATE}
        tag = f"f{next(tags)}"
        function = fuzz.make_function(kind, tag, names, calls)
        graph.add(None if function is fuzz.OMIT else function, tag,
                  inputs={own.get(var, var): impl for var, impl in inputs.items()},
                  outputs={impl: own.get(var, var) for impl, var in outputs.items()})

    g = PyGraph()
    for item in program:
        if isinstance(item[0], list):
            for index, branch in enumerate(item):
                side = PyGraph()
                for node in branch:
                    add(side, node, index)
                g.branch(side)
            g.join()
        else:
            add(g, item, "")
    return g.build()


def observed(dag, calls, inputs, **how):
    """What a run gave and told: its outcome, the calls, the events, what it printed."""
    calls.clear()
    events = []
    with contextlib.redirect_stderr(io.StringIO()) as printed:
        outcome = described(outcome_of(lambda: dag.run(inputs, on_node=events.append, **how)))
    told = sorted((e.id, e.skipped, repr(e.error)) for e in events)
    return outcome, sorted(map(repr, calls)), told, sorted(printed.getvalue().splitlines())


@pytest.mark.parametrize("errors", ["raise", "collect", "print"])
@pytest.mark.parametrize("outputs", [None, ["a", "p0"]])
@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(program=PROGRAMS, inputs=st.dictionaries(VAR, st.integers(0, 3)))
def test_random_dags_give_in_the_lean_order_what_execution_order_gives(errors, outputs, program, inputs):
    calls = []
    dag = random_dag(program, calls)
    how = {"errors": errors, "outputs": outputs}
    outcome, called, told, printed = observed(dag, calls, inputs, **how)
    in_order = observed(dag, calls, inputs, by_levels=True, **how)
    assert outcome == in_order[0]
    if errors == "raise" and outcome[0] != "context":
        # The lean run may have run nodes after the failing one in execution
        # order before it failed; all those before it ran in both.
        assert set(in_order[1]) <= set(called)
        assert set(in_order[2]) <= set(told)
    else:
        assert (called, told, printed) == in_order[1:]


# ---------------------------------------------------------------------------
# A fan-out: three branches load -> feat -> sum, a node joining them.

class Big:
    """Stands for a large value: weakly referable, so that its end shows."""


def fan_out(alive_at_load, fail=()):
    """Each load notes which of the values made so far are still alive; nodes named in `fail` raise."""
    made = {}

    def node(name, make):
        def function(inputs, params):
            if name in fail:
                raise RuntimeError(name)
            if name.startswith("load"):
                alive_at_load.append(sorted(made_by for made_by, ref in made.items() if ref() is not None))
            value = make(inputs)
            if isinstance(value, Big):
                made[name] = weakref.ref(value)
            return {"out": value}
        return function

    g = PyGraph()
    for i in range(3):
        side = PyGraph()
        side.add(node(f"load{i}", lambda inputs: Big()), f"load{i}", outputs={"out": f"raw{i}"})
        side.add(node(f"feat{i}", lambda inputs: Big()), f"feat{i}", inputs={f"raw{i}": "raw"},
                 outputs={"out": f"feat{i}"})
        side.add(node(f"sum{i}", lambda inputs: 1), f"sum{i}", inputs={f"feat{i}": "feat"},
                 outputs={"out": f"sum{i}"})
        g.branch(side)
    g.join(lambda inputs, params: {"total": sum(inputs.values())}, "total",
           inputs={f"sum{i}": f"sum{i}" for i in range(3)}, outputs={"total": "total"})
    return g.build()


BRANCH_BY_BRANCH = ["load0", "feat0", "sum0", "load1", "feat1", "sum1", "load2", "feat2", "sum2", "total"]


@pytest.mark.parametrize("errors", ["raise", "collect", "print"])
def test_a_branch_s_values_are_gone_before_the_next_branch_starts(errors):
    alive_at_load = []
    dag = fan_out(alive_at_load)
    assert dag.run(errors=errors, outputs=["total"]) == {"total": 3}
    assert alive_at_load == [[], [], []]


@pytest.mark.parametrize("by_levels", [False, True])
def test_events_follow_the_order_the_nodes_ran_and_execution_order_stays(by_levels):
    dag = fan_out([])
    labels = [node.label for node in dag.nodes()]
    events = []
    dag.run(on_node=events.append, by_levels=by_levels)
    level_order = [labels[i] for level in dag.levels() for i in level]
    assert [labels[i] for i in dag.execution_order()] == level_order
    assert [e.label for e in events] == (level_order if by_levels else BRANCH_BY_BRANCH)


# Level order: load0 load1 load2 feat0 feat1 feat2 sum0 sum1 sum2 total. Once a
# node fails, the lean run still runs the nodes before it there, and raises
# the first failure in it, as a run in execution order does.
@pytest.mark.parametrize("fail, ran", [
    ({"feat0"}, ["load0", "feat0", "load1", "load2"]),
    ({"feat0", "load1"}, ["load0", "feat0", "load1"]),
    ({"sum0", "feat1"}, ["load0", "feat0", "sum0", "load1", "feat1", "load2"]),
    ({"sum0", "sum1"}, ["load0", "feat0", "sum0", "load1", "feat1", "load2", "feat2"]),
])
def test_a_failure_raised_is_the_first_in_execution_order(fail, ran):
    dag = fan_out([], fail)
    events = []
    lean = described(outcome_of(lambda: dag.run(on_node=events.append, outputs=["total"])))
    assert lean == described(outcome_of(lambda: dag.run(by_levels=True)))
    assert [e.label for e in events] == ran


# ---------------------------------------------------------------------------
# Where a branch may not be finished first: a write waits for the reads before
# it in execution order, and for the write before it.

def chains(*branches):
    """A branch per list of (label, inputs, outputs); each node returns the label
    of its node and what it read, under every name it writes."""
    def node(label):
        return lambda inputs, params: {"out": f"{label}({','.join(map(str, inputs.values()))})"}

    g = PyGraph()
    for nodes in branches:
        side = PyGraph()
        for label, inputs, outputs in nodes:
            side.add(node(label), label, inputs={v: v for v in inputs}, outputs={"out": v for v in outputs})
        g.branch(side)
    return g.build()


@pytest.mark.parametrize("branches, ran", [
    # a2 writes x, which b1 (level 1) reads before it in execution order.
    ([[("a0", [], ["ta"]), ("a1", ["ta"], ["ta"]), ("a2", ["ta"], ["x"])],
      [("b0", [], ["tb"]), ("b1", ["tb", "x"], ["seen"])]],
     ["a0", "a1", "b0", "b1", "a2"]),
    # b1 (level 1) writes x before a2 (level 2) does: a2's value is the last.
    ([[("a0", [], ["ta"]), ("a1", ["ta"], ["ta"]), ("a2", ["ta"], ["x"])],
      [("b0", [], ["tb"]), ("b1", ["tb"], ["x"])]],
     ["a0", "a1", "b0", "b1", "a2"]),
    # With neither, a branch is finished first.
    ([[("a0", [], ["ta"]), ("a1", ["ta"], ["ta"]), ("a2", ["ta"], ["x"])],
      [("b0", [], ["tb"]), ("b1", ["tb"], ["y"])]],
     ["a0", "a1", "a2", "b0", "b1"]),
])
def test_a_write_keeps_its_place_after_the_reads_and_the_write_before_it(branches, ran):
    dag = chains(*branches)
    events = []
    result = dag.run({"x": "input"}, on_node=events.append)
    assert result == dag.run({"x": "input"}, by_levels=True)
    assert [e.label for e in events] == ran
