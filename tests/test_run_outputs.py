"""PyDag.run(outputs=...): only the named variables come back, and every other
value goes as soon as no node that may still run reads it; the same on dask."""
import gc
import sys
import weakref
from collections.abc import Mapping

import cloudpickle
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import nodeweave_dask
from dag_shapes import NAMES, SHAPES, build, programs, step
from nodeweave import PyGraph

pytestmark = pytest.mark.usefixtures("deadlock_watchdog")

cloudpickle.register_pickle_by_value(sys.modules[__name__])

MODES = {
    "sequential": lambda dag, **kw: dag.run(kw.pop("inputs", None), **kw),
    "parallel": lambda dag, **kw: dag.run(kw.pop("inputs", None), parallel=True, **kw),
    "parallel-1-thread": lambda dag, **kw: dag.run(kw.pop("inputs", None), parallel=True, max_threads=1, **kw),
    # One node at a time: a level's results merge in the order its nodes finished,
    # which decides the value when two nodes of a level write one variable.
    "by-levels-1-thread": lambda dag, **kw: dag.run(kw.pop("inputs", None), parallel=True, by_levels=True,
                                                    max_threads=1, **kw),
    "dask-sync": lambda dag, **kw: nodeweave_dask.compute(dag, kw.pop("inputs", None), scheduler="sync", **kw),
}
# What a run without outputs gives, to compare with: dask gives the parallel run's result.
REFERENCE = {"sequential": "sequential", "parallel": "parallel", "parallel-1-thread": "parallel",
             "by-levels-1-thread": "by-levels-1-thread", "dask-sync": "parallel"}


def selections(context, inputs):
    """Some choices of outputs: all, each one alone, none, and names that exist only
    at the start (an input) or may be left unwritten."""
    names = sorted(set(context) | set(inputs or {}))
    return [names, []] + [[name] for name in names]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("shape", SHAPES)
def test_outputs_give_those_variables_of_the_whole_result(mode, shape):
    g, inputs = SHAPES[shape]()
    dag = g.build()
    whole = MODES[REFERENCE[mode]](dag, inputs=inputs)
    for outputs in selections(whole, inputs):
        result = MODES[mode](dag, inputs=inputs, outputs=outputs)
        assert result == {name: whole[name] for name in outputs if name in whole}, outputs


@pytest.mark.parametrize("mode", MODES)
def test_a_node_kept_for_the_outputs_sees_what_its_level_wrote_before_it_as_in_the_whole_run(mode):
    # "tally" reads "a", which "seed" of its level writes: a sequential run
    # shows it seed's value, so seed must run though no output is its own.
    g = PyGraph()
    g.add(None, "start")
    for name, inputs, outputs in [("seed", {}, {"a": "a"}), ("tally", {"a": "a"}, {"b": "b"})]:
        side = PyGraph()
        side.add(step(name, list(outputs)), name, inputs=inputs, outputs=outputs)
        g.branch(side)
    dag = g.build()
    whole = MODES[REFERENCE[mode]](dag)
    assert MODES[mode](dag, outputs=["b"]) == {"b": whole["b"]}
    assert dag.needed(["b"]) == (0, 1, 2)


@settings(max_examples=100, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(program=programs(2), inputs=st.dictionaries(st.sampled_from(NAMES), st.integers(0, 3)),
       outputs=st.lists(st.sampled_from(NAMES), unique=True), parallel=st.booleans())
def test_random_graphs_give_the_outputs_of_the_whole_result(program, inputs, outputs, parallel):
    dag = build(program, iter(range(10**6))).build()
    whole = dag.run(inputs, parallel=parallel)
    known = [name for name in outputs if name in whole or name in inputs
             or any(name in info.outputs.values() for info in dag.nodes() if info.function is not None)]
    assert dag.run(inputs, parallel=parallel, outputs=known) == {name: whole[name] for name in known
                                                                   if name in whole}


class Payload:
    """A value that can be watched: each stage of the chain makes one."""


def watched_chain(stages, registry):
    """input -> stage 1 -> ... -> stage n, each reading the previous value. Each
    stage notes which values made so far are still alive when it starts
    (registry: weak references, the input's first), then makes its own."""
    def stage(inputs, params):
        gc.collect()
        alive = [ref() is not None for ref in registry]
        made = Payload()
        registry.append(weakref.ref(made))
        return {"value": made, "alive": alive}

    g = PyGraph()
    previous = "given"
    for i in range(1, stages + 1):
        g.add(stage, f"stage {i}", inputs={previous: "value"}, outputs={"value": f"v{i}", "alive": f"alive{i}"})
        previous = f"v{i}"
    return g.build()


@pytest.mark.parametrize("mode", MODES)
def test_values_no_later_node_reads_die_before_the_run_ends(mode):
    registry = []
    dag = watched_chain(5, registry)
    given_value = Payload()
    registry.append(weakref.ref(given_value))
    inputs = {"given": given_value}
    del given_value
    result = MODES[mode](dag, inputs=inputs, outputs=["v5", "alive5"])
    assert sorted(result) == ["alive5", "v5"]
    # The last stage sees the values of stages 1 to 3 dead and its own input
    # alive; the run's input lives on in the caller's mapping, left untouched.
    assert result["alive5"] == [True, False, False, False, True]
    assert "given" in inputs

    registry.clear()
    whole = MODES[mode](dag, inputs=inputs)
    assert whole["alive5"] == [True, True, True, True]  # without outputs every value is kept


def test_an_input_no_node_reads_again_is_released_after_its_last_reader():
    registry = []

    def reader(inputs, params):
        gc.collect()
        return {"alive": [ref() is not None for ref in registry]}

    g = PyGraph()
    g.add(reader, "first", inputs={"big": "big"}, outputs={"alive": "first"})
    g.add(reader, "second", inputs={"first": "first"}, outputs={"alive": "second"})
    dag = g.build()

    class MadeOnRead(Mapping):
        """Inputs whose value only the run holds: made when the run reads it."""

        def __getitem__(self, key):
            made = Payload()
            registry.append(weakref.ref(made))
            return made

        def __iter__(self):
            return iter(["big"])

        def __len__(self):
            return 1

    for parallel in (False, True):
        for outputs, alive in ((["second"], [False]), (["big", "second"], [True])):
            registry.clear()
            result = dag.run(MadeOnRead(), parallel=parallel, outputs=outputs)
            assert result["second"] == alive, (parallel, outputs)


@pytest.mark.starts_worker_processes
def test_on_a_cluster_only_the_outputs_travel_back(request):
    client = request.getfixturevalue("client")
    g, _ = SHAPES["chain"]()
    dag = g.build()
    whole = dag.run(parallel=True)
    assert nodeweave_dask.compute(dag, scheduler=client, outputs=["total", "raw"]) == {
        name: whole[name] for name in ("total", "raw")}
    # What the final task receives holds "total" alone, where the whole context holds four variables.
    for outputs, received in ((["total"], {"total"}), (None, set(whole))):
        graph, key = nodeweave_dask.to_dask(dag, outputs=outputs)
        values = [client.get(graph, dependency) for dependency in graph[key][1:]]
        assert set().union(*values) == received


OUTPUT_ERRORS = [
    (["merged", "typo"], ValueError, "argument 'outputs': no node writes 'typo' and the inputs do not provide it"),
    ("merged", TypeError, "argument 'outputs': expected an iterable of variable names, not a single str"),
    ([1], TypeError, "argument 'outputs': 'int' object cannot be converted to 'PyString'"),
]


@pytest.mark.parametrize("outputs, exception, message", OUTPUT_ERRORS)
@pytest.mark.parametrize("mode", MODES)
def test_outputs_are_checked_before_any_node_runs(mode, outputs, exception, message):
    called = []
    g = PyGraph()
    g.add(lambda inputs, params: called.append("start") or {"v": 1}, "start", outputs={"v": "merged"})
    with pytest.raises(exception) as raised:
        MODES[mode](g.build(), outputs=outputs)
    assert str(raised.value) == message
    assert called == []


def test_dask_task_keys_name_the_stage_and_stay_unique_per_graph():
    from dask.utils import key_split
    g, _ = SHAPES["chain"]()
    g.add(lambda inputs, params: {}, None, inputs={"total": "total"})
    dag = g.build()
    first, _ = nodeweave_dask.to_dask(dag)
    second, _ = nodeweave_dask.to_dask(dag)
    node_keys = [k for k, task in first.items() if isinstance(task[0], nodeweave_dask._Node)]
    assert sorted(key_split(k) for k in node_keys) == ["clean", "load", "node", "total"]
    assert sorted(k[0].rsplit("-", 1)[0] for k in node_keys) == ["clean", "load", "node-3", "total"]
    assert not first.keys() & second.keys()
