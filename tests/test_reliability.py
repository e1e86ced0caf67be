"""Reliability: reference and memory balance, concurrent stress, size and depth limits,
interpreter shutdown, Ctrl-C."""
import _thread
import contextlib
import gc
import io
import json
import os
import resource
import sys
import textwrap
import threading
import time
import weakref

import pytest

from conftest import UNDER_ADDRESS_SANITIZER, run_python
from nodeweave import PyGraph

WAIT = 10  # seconds; only reached when something is broken
NOT_A_DICT = "Error: Python function did not return a dict\n"

pytestmark = pytest.mark.usefixtures("deadlock_watchdog")


def os_thread_ids():
    return set(os.listdir("/proc/self/task"))


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize()


class Probe:
    """A plain object: counted with sys.getrefcount, watched with weak references."""


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def relay(inputs, params):
    return dict(inputs)


def wide(source, node, width=3):
    """`source` (writes v and f), then a level of `width` copies of `node` reading v and f."""
    g = PyGraph()
    g.add(source, outputs={"v": "v", "f": "f"})
    for k in range(width):
        s = PyGraph()
        s.add(node, inputs={"v": "v", "f": "f"}, outputs={"v": f"v{k}", "f": f"f{k}"})
        g.branch(s)
    return g.build()


# ---------------------------------------------------------------------------
# Reference and memory balance


class Probes:
    """Fresh objects for one check; every object a callable creates is watched."""

    def __init__(self):
        self.value = Probe()
        self.label = "".join(["label-", str(id(self))])  # a str made at run time, not interned
        self.inputs = {"v": "v", "f": "f"}
        self.outputs = [("v", "v"), ("f", "f")]
        self.refs = []

        def source(inputs, params):
            fresh = Probe()
            self.refs.append(weakref.ref(fresh))
            return {"v": self.value, "f": fresh}

        self.callable = source

    def counted(self):
        return [self.value, self.label, self.callable, self.inputs, self.outputs]


MODES = [(False, None), (True, None), (True, 1)]


def normal_runs(p):
    g = PyGraph()
    g.add(p.callable, p.label, None, p.outputs)
    for k in range(3):  # a wide level: worker threads in parallel mode
        s = PyGraph()
        s.add(relay, None, p.inputs, {"v": f"v{k}", "f": f"f{k}"})
        g.branch(s)
    dag = g.build()
    for parallel, max_threads in MODES:
        result = dag.execute(parallel, max_threads)
        assert result["v2"] is p.value and result["f0"] is result["f"]
    assert p.label in dag.to_mermaid()


def raising_callable(p):
    def node(inputs, params):
        raise ValueError("balance", inputs["v"], inputs["f"])

    dag = wide(p.callable, node)
    for parallel, max_threads in MODES:
        assert dag.execute(parallel, max_threads)["v"] is p.value


def non_dict_results(p):
    dag = wide(p.callable, lambda inputs, params: [inputs["v"], inputs["f"]])
    for parallel, max_threads in MODES:
        assert set(dag.execute(parallel, max_threads)) == {"v", "f"}


def non_callable_function(p):
    g = PyGraph()
    g.add(p.callable, outputs=p.outputs)
    g.add(p.value, p.label, p.inputs, p.outputs)  # stored; calling it fails on every run
    dag = g.build()
    for parallel, max_threads in MODES:
        assert dag.execute(parallel, max_threads)["v"] is p.value


def bad_mappings_in_add(p):
    g = PyGraph()
    g.add(p.callable, p.label, p.inputs, p.outputs)
    bad_mappings = [p.value, ("v", "x"), "vx", [["v", "x"]], [("v", "x", p.value)], {"v": p.value},
                    {p.value: "v"}, [("v", p.value)], [(p.label, "x"), p.value]]
    for bad in bad_mappings:
        for where in ("inputs", "outputs"):
            with pytest.raises((TypeError, ValueError)):
                g.add(p.callable, p.label, **{where: bad})
    with pytest.raises(TypeError, match="argument 'label'"):
        g.add(p.callable, p.value, p.inputs, p.outputs)
    with pytest.raises(UnicodeEncodeError):
        g.add(p.callable, "\ud800", p.inputs)
    with pytest.raises(TypeError, match="positional arguments"):
        g.add(p.callable, p.label, p.inputs, p.outputs, p.value)
    with pytest.raises(TypeError, match="multiple values"):
        g.add(p.callable, function=p.callable)
    with pytest.raises(TypeError, match="unexpected keyword"):
        g.add(p.callable, bogus=p.value)
    dag = g.build()
    with pytest.raises(ValueError, match="already been built or consumed"):
        g.add(p.callable, p.label, p.inputs, p.outputs)
    # None of the failed calls added a node.
    assert dag.to_mermaid().count('["') == 1
    assert dag.execute()["v"] is p.value


def failed_branch_calls(p):
    g = PyGraph()
    g.add(p.callable, outputs=p.outputs)
    h = PyGraph()
    h.add(relay, p.label, p.inputs, {"v": "w"})
    with pytest.raises(TypeError, match="argument 'subgraph'"):
        g.branch(p.value)
    with pytest.raises(RuntimeError, match="Already borrowed"):
        g.branch(g)
    with pytest.raises(TypeError, match="missing 1 required"):
        g.branch()
    with pytest.raises(TypeError, match="multiple values"):
        g.branch(h, subgraph=h)
    with pytest.raises(TypeError, match="positional arguments"):
        g.branch(h, p.value)
    assert g.branch(subgraph=h) == 1
    with pytest.raises(ValueError, match="Subgraph has already been built or consumed"):
        g.branch(h)
    with pytest.raises(ValueError, match="Graph has already been built or consumed"):
        h.branch(PyGraph())
    dropped = PyGraph()  # an unbuilt builder that holds a callable, dropped
    dropped.add(p.callable, p.label)
    del dropped
    dag = g.build()
    spare = PyGraph()
    spare.add(p.callable, p.label)
    with pytest.raises(ValueError, match="Graph has already been built or consumed"):
        g.branch(spare)
    assert spare.build().execute() == {}  # left open by the failed call
    for parallel, max_threads in MODES:
        assert dag.execute(parallel, max_threads)["w"] is p.value


def failed_build_calls(p):
    g = PyGraph()
    g.add(p.callable, p.label, None, p.outputs)
    dag = g.build()
    with pytest.raises(ValueError, match="Graph has already been built"):
        g.build()
    with pytest.raises(TypeError):
        g.build(p.value)
    with pytest.raises(TypeError, match="No constructor defined"):
        type(dag)(p.value)
    assert dag.execute()["v"] is p.value


def execute_argument_errors(p):
    dag = wide(p.callable, relay)
    calls = [
        ((p.value,), {}, TypeError),
        ((), {"parallel": p.value}, TypeError),
        ((False, p.value), {}, TypeError),
        ((True, p.label), {}, TypeError),
        ((), {"max_threads": -1}, OverflowError),
        ((), {"max_threads": Index(2**64)}, OverflowError),
        ((True, 1, p.value), {}, TypeError),
        ((), {"bogus": p.value}, TypeError),
        ((False,), {"parallel": True}, TypeError),
    ]
    for args, kwargs, exception in calls:
        with pytest.raises(exception):
            dag.execute(*args, **kwargs)
    with pytest.raises(TypeError):
        dag.to_mermaid(p.value)
    assert dag.execute(True, Index(2))["v1"] is p.value


def interrupting_callable(p):
    def node(inputs, params):
        raise KeyboardInterrupt(inputs["v"], inputs["f"])

    dags = [wide(p.callable, node, width=1), wide(p.callable, node)]
    for dag in dags:
        for parallel, max_threads in MODES:
            with pytest.raises(KeyboardInterrupt) as caught:
                dag.execute(parallel, max_threads)
            assert caught.value.args[0] is p.value


def reentrant_callable(p):
    inner = wide(p.callable, relay)

    def node(inputs, params):
        return {"seq": inner.execute(), "par": inner.execute(parallel=True), "text": inner.to_mermaid()}

    g = PyGraph()
    g.add(node, p.label, None, {"seq": "seq", "par": "par"})
    dag = g.build()
    for parallel, max_threads in MODES:
        result = dag.execute(parallel, max_threads)
        assert result["seq"]["v0"] is p.value and result["par"]["v2"] is p.value


def run_inputs_and_events(p):
    dag = wide(p.callable, relay)
    events = []
    for parallel, max_threads in MODES:
        result = dag.run({"given": p.value, p.label: p.inputs}, parallel=parallel, max_threads=max_threads,
                         on_node=events.append)
        assert result["given"] is p.value and result[p.label] is p.inputs and result["v2"] is p.value
    assert len(events) == 4 * len(MODES) and all(event.error is None for event in events)


def run_failures(p):
    def raising(inputs, params):
        raise ValueError("balance", inputs["v"], inputs["f"])

    def not_a_dict(inputs, params):
        return [inputs["v"], inputs["f"]]

    def cancel(event):
        if event.error is not None:
            raise KeyError(p.value, event)

    events = []
    for node in (raising, not_a_dict):
        dag = wide(p.callable, node)
        for parallel, max_threads in MODES:
            with pytest.raises((ValueError, TypeError, ExceptionGroup)):
                dag.run({"given": p.value}, parallel=parallel, max_threads=max_threads)
            with pytest.raises((KeyError, ExceptionGroup)):
                dag.run(parallel=parallel, max_threads=max_threads, errors="print", on_node=cancel)
            result = dag.run(parallel=parallel, max_threads=max_threads, errors="print", on_node=events.append)
            assert result["v"] is p.value
    assert sum(event.error is not None for event in events) == 2 * 3 * len(MODES)


def run_outputs(p):
    dag = wide(p.callable, relay)
    for parallel, max_threads in MODES:
        result = dag.run({"given": p.value, p.label: p.inputs}, parallel=parallel, max_threads=max_threads,
                         outputs=["v2", "f1", p.label])
        assert result["v2"] is p.value and result[p.label] is p.inputs and len(result) == 3
        with pytest.raises(ValueError):
            dag.run({"given": p.value}, parallel=parallel, outputs=["v", p.label])


def run_collect(p):
    def raising(inputs, params):
        raise ValueError("balance", inputs["v"], inputs["f"])

    g = PyGraph()
    g.add(p.callable, outputs={"v": "v", "f": "f"})
    g.add(raising, p.label, inputs={"v": "v", "f": "f"}, outputs={"v": "w"})
    g.add(relay, inputs={"w": "w", "f": "f"}, outputs={"f": "skipped"})  # skipped: reads what failed
    side = PyGraph()
    side.add(relay, inputs={"v": "v"}, outputs={"v": "kept"})
    g.branch(side)
    dag = g.build()
    events = []
    for parallel, max_threads in MODES:
        with pytest.raises(ExceptionGroup) as raised:
            dag.run({"given": p.value}, parallel=parallel, max_threads=max_threads, errors="collect",
                    on_node=events.append, outputs=["kept"])
        assert raised.value.message == "1 node failed, 1 skipped"
        del raised
    assert sum(event.skipped for event in events) == len(MODES)


def run_argument_errors(p):
    dag = wide(p.callable, relay)
    calls = [
        ((p.value,), {}, TypeError),
        (({p.value: p.label},), {}, TypeError),
        (({"given": p.value}, p.value), {"on_node": p.callable}, TypeError),
        (({"given": p.value},), {"errors": p.value}, ValueError),
        (({"given": p.value},), {"on_node": p.value}, TypeError),
        (({"given": p.value},), {"parallel": p.value}, TypeError),
        (({p.label: p.value},), {"bogus": p.value}, TypeError),
    ]
    for args, kwargs, exception in calls:
        with pytest.raises(exception):
            dag.run(*args, **kwargs)
    assert dag.run({"given": p.value})["given"] is p.value


def call_nodes(p):
    """Call nodes that succeed and fail: their arguments, defaults, params and
    results are borrowed and handed on, never kept."""

    def pair(v, f, /, extra=None, *, scale=1):
        return v, f

    def wrong_length(v):
        return (v, v, v)

    def raising(v, *, scale):
        raise ValueError("balance", v, scale)

    def needs_missing(v, missing):
        return v

    def key_not_str(inputs, params):
        return {p.value: inputs["v"], "v": inputs["v"]}

    g = PyGraph()
    g.add(p.callable, None, None, p.outputs)
    g.call(pair, p.label, returns=("a", "b"), params={"scale": p.value})
    dag = g.build()
    for parallel, max_threads in MODES:
        result = dag.execute(parallel, max_threads)
        assert result["a"] is p.value and result["b"] is result["f"]
        assert dag.run({"extra": p.label}, parallel=parallel, max_threads=max_threads)["a"] is p.value
    assert dag.nodes()[1].params == {"scale": p.value}
    for node, kwargs in ((wrong_length, {"returns": ("x", "y")}), (raising, {"params": {"scale": p.value}}),
                         (needs_missing, {}), (p.callable, {"returns": ("x", "y")})):
        g = PyGraph()
        g.add(p.callable, None, None, p.outputs)
        g.call(node, p.label, **kwargs)
        dag = g.build()
        for parallel, max_threads in MODES:
            with pytest.raises((ValueError, TypeError)):
                dag.run({"given": p.value}, parallel=parallel, max_threads=max_threads)
            assert dag.execute(parallel, max_threads)["v"] is p.value
    g = PyGraph()
    g.add(p.callable, None, None, p.outputs)
    g.add(key_not_str, None, p.inputs, p.outputs)
    with pytest.raises(TypeError):
        g.build().run()
    for kwargs in ({"rename": {p.label: "v"}}, {"params": {p.label: p.value}}, {"params": p.value},
                   {"returns": (p.label, p.value)}, {"rename": {"v": p.value}}):
        with pytest.raises(TypeError):
            PyGraph().call(pair, **kwargs)
    with pytest.raises(TypeError):
        PyGraph().call(p.value)


BALANCE_CASES = {
    "normal-runs": (normal_runs, None),
    "raising-callable": (raising_callable, "ValueError: ('balance', <"),
    "non-dict-results": (non_dict_results, NOT_A_DICT),
    "non-callable-function": (non_callable_function, "TypeError: 'Probe' object is not callable"),
    "bad-mappings-in-add": (bad_mappings_in_add, None),
    "failed-branch-calls": (failed_branch_calls, None),
    "failed-build-calls": (failed_build_calls, None),
    "execute-argument-errors": (execute_argument_errors, None),
    "interrupting-callable": (interrupting_callable, None),
    "reentrant-callable": (reentrant_callable, None),
    "run-inputs-and-events": (run_inputs_and_events, None),
    "run-failures": (run_failures, "ValueError: ('balance', <"),
    "run-argument-errors": (run_argument_errors, None),
    "run-outputs": (run_outputs, None),
    "run-collect": (run_collect, None),
    "call-nodes": (call_nodes, "reads 'missing', which is not in the context"),
}


@pytest.mark.parametrize("case", list(BALANCE_CASES))
def test_repeated_calls_leave_reference_counts_unchanged(case):
    function, report = BALANCE_CASES[case]
    p = Probes()
    with contextlib.redirect_stderr(io.StringIO()) as stderr:
        function(p)  # warm-up: first-use caches of the interpreter and the module
        gc.collect()
        before = [sys.getrefcount(obj) for obj in p.counted()]
        for _ in range(100):
            function(p)
        gc.collect()
        after = [sys.getrefcount(obj) for obj in p.counted()]
    assert after == before, "reference counts of value, label, callable, inputs, outputs"
    assert p.refs, "the case made no object to watch"
    alive = sum(ref() is not None for ref in p.refs)
    assert alive == 0, f"{alive} of {len(p.refs)} returned objects outlived their results and DAGs"
    if report is not None:
        assert stderr.getvalue().count(report) >= 100


PANIC_BALANCE = textwrap.dedent(
    """
    import gc, json, resource, sys, weakref
    from nodeweave import PyGraph

    class Probe:
        pass

    value = Probe()
    refs = []

    def source(inputs, params):
        fresh = Probe()
        refs.append(weakref.ref(fresh))
        return {"v": value, "f": fresh}

    def relay(inputs, params):
        return dict(inputs)

    def wide(node, width):
        g = PyGraph()
        g.add(source, outputs={"v": "v", "f": "f"})
        for k in range(width):
            s = PyGraph()
            s.add(node, inputs={"v": "v", "f": "f"}, outputs={"v": f"v{k}"})
            g.branch(s)
        return g.build()

    # Not even one worker's 8 MiB stack fits in 4 MiB more address space: the
    # first thread creation fails, and no worker runs short of memory.
    crowded = PyGraph()
    crowded.add(source, outputs={"v": "v", "f": "f"})
    for _ in range(200):
        s = PyGraph()
        s.add()
        crowded.branch(s)
    crowded = crowded.build()

    def spawn_failure():
        with open("/proc/self/statm") as statm:
            in_use = int(statm.read().split()[0]) * resource.getpagesize()
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (in_use + 4 * 2**20, hard))
        try:
            crowded.execute(parallel=True)
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

    def panic_type():
        try:
            spawn_failure()
        except Exception:
            raise
        except BaseException as error:
            return type(error)
        raise AssertionError("the run did not fail")

    Panic = panic_type()

    def panics(inputs, params):
        raise Panic("raised by a node", inputs["v"], inputs["f"])

    sequential = PyGraph()
    sequential.add(source, outputs={"v": "v", "f": "f"})
    sequential.add(panics, inputs={"v": "v", "f": "f"})
    sequential = sequential.build()
    parallel = wide(panics, 3)

    def nested(inputs, params):
        return {"inner": parallel.execute(parallel=True)}

    outer = PyGraph()
    outer.add(source, outputs={"v": "v"})
    outer.add(nested, outputs={"inner": "inner"})
    outer = outer.build()

    paths = {
        "spawn": (spawn_failure, 20),
        "sequential": (lambda: sequential.execute(), 100),
        "parallel": (lambda: parallel.execute(parallel=True), 100),
        "parallel-one-per-chunk": (lambda: parallel.execute(True, 1), 100),
        "nested": (lambda: outer.execute(), 100),
    }

    def counts():
        return [sys.getrefcount(value), sys.getrefcount(source), sys.getrefcount(panics)]

    report = {"name": Panic.__name__}
    for name, (run, rounds) in paths.items():
        messages = set()
        def attempt():
            try:
                run()
            except Panic as error:
                messages.add(str(error))
            else:
                messages.add("no failure")
        attempt()
        gc.collect()
        before = counts()
        for _ in range(rounds):
            attempt()
        gc.collect()
        report[name] = {
            "before": before,
            "after": counts(),
            "messages": sorted(messages),
            "alive": sum(ref() is not None for ref in refs),
            "watched": len(refs),
        }
        refs.clear()
    report["healthy"] = wide(relay, 3).execute(parallel=True)["v2"] is value
    print(json.dumps(report))
    """
)


@pytest.mark.lowers_address_space
def test_panic_paths_leave_reference_counts_unchanged():
    result = run_python(PANIC_BALANCE)
    assert result.returncode == 0, result.stderr[-3000:]
    report = json.loads(result.stdout.splitlines()[-1])
    assert report["name"] == "PanicException"
    assert report["healthy"] is True  # the module still runs DAGs after all those failures
    expected = {
        "spawn": "failed to spawn thread: ",
        "sequential": "raised by a node",
        "parallel": "a scoped thread panicked",
        "parallel-one-per-chunk": "a scoped thread panicked",
        "nested": "a scoped thread panicked",
    }
    for path, message in expected.items():
        outcome = report[path]
        assert len(outcome["messages"]) == 1 and outcome["messages"][0].startswith(message), (path, outcome)
        assert outcome["after"] == outcome["before"], (path, "reference counts of value, source, panics")
        assert outcome["watched"] > 0 and outcome["alive"] == 0, (path, "objects of discarded contexts")


@pytest.mark.measures_resident_memory
def test_resident_memory_stays_flat_over_ten_thousand_runs():
    class Obj:
        pass

    g = PyGraph()
    g.add(lambda i, p: {"o": Obj(), "n": [1, 2, 3], "s": "text" * 10}, "root", None, {"o": "o", "n": "n", "s": "s"})
    nodes = [
        lambda i, p: {"v": (i["o"], len(i["n"]), i["s"])},
        lambda i, p: {"v": Obj()},
        lambda i, p: 1 / 0,  # reported on every run
        lambda i, p: None,  # reported on every run
    ]
    for k, node in enumerate(nodes):
        s = PyGraph()
        s.add(node, f"n{k}", {"o": "o", "n": "n", "s": "s"}, {"v": f"v{k}"})
        g.branch(s)
    dag = g.build()
    modes = [(False, None), (True, None), (True, 1), (False, None), (True, 2)]
    stderr = io.StringIO()

    def runs(count):
        for k in range(count):
            result = dag.execute(*modes[k % len(modes)])
            assert result["v0"][0] is result["o"]
            stderr.seek(0)
            stderr.truncate()

    with contextlib.redirect_stderr(stderr):
        runs(1000)  # warm-up: allocator pools, thread stack cache
        gc.collect()
        start = resident_bytes()
        runs(10_000)
        gc.collect()
        growth = resident_bytes() - start
    assert growth < 4 * 2**20, f"resident memory grew by {growth / 2**20:.1f} MiB over 10,000 runs"


# ---------------------------------------------------------------------------
# Concurrent stress


class Box:
    """A fresh value per run: a premature release or a leak shows in `made`/`freed`."""

    made = []
    freed = []

    def __init__(self, value):
        self.value = value
        Box.made.append(None)  # list.append is atomic under the interpreter lock

    def __del__(self):
        Box.freed.append(None)


def test_sixteen_threads_share_one_dag():
    flips = iter(range(10**9))  # next() on it is atomic: alternates the nested mode

    def small_root(i, p):
        return {"x": Box(10)}

    small = PyGraph()
    small.add(small_root, outputs={"x": "x"})
    for name, offset in (("y", 1), ("z", 2)):
        s = PyGraph()
        s.add(lambda i, p, offset=offset: {"r": Box(i["x"].value + offset)}, inputs={"x": "x"}, outputs={"r": name})
        small.branch(s)
    small = small.build()

    def root(i, p):
        return {"a": Box(1)}

    def sleeper(i, p):
        time.sleep(0)
        return {"s": "slept"}

    def raiser(i, p):
        raise ValueError("stress boom")

    def echo(i, p):
        return {"e": i["a"]}

    def reenter(i, p):
        return {"inner": small.execute(parallel=next(flips) % 2 == 1)}

    def compute(i, p):
        return {"b": Box(i["a"].value + 1)}

    def join(i, p):
        inner = i["inner"]
        return {"t": (i["s"], i["b"].value, i["e"] is i["a"], inner["x"].value, inner["y"].value, inner["z"].value)}

    g = PyGraph()
    g.add(root, outputs={"a": "a"})
    level = [(sleeper, {"s": "s"}), (raiser, {"never": "never"}), (echo, {"e": "e"}), (reenter, {"inner": "inner"}),
             (compute, {"b": "b"})]
    for k, (node, outputs) in enumerate(level):
        s = PyGraph()
        s.add(node, inputs={"a": "a"}, outputs=outputs)
        if k == len(level) - 1:  # one level further down: runs after the whole level
            s.add(join, inputs={"a": "a", "s": "s", "b": "b", "e": "e", "inner": "inner"}, outputs={"t": "t"})
        g.branch(s)
    dag = g.build()

    def plain(result):
        return {k: (v.value if isinstance(v, Box) else v) for k, v in result.items() if k not in ("inner", "e")}

    expected = {"a": 1, "s": "slept", "b": 2, "t": ("slept", 2, True, 10, 11, 12)}
    modes = [(False, None), (True, None), (True, 0), (True, 1), (True, 2), (True, 3), (True, 64)]
    threads_count, runs_each = 16, 300
    wrong, failures, finished = [], [], []

    def worker(k):
        try:
            for r in range(runs_each):
                result = dag.execute(*modes[(k + r) % len(modes)])
                if plain(result) != expected or result["e"] is not result["a"] or set(result) != set(expected) | {"e", "inner"}:
                    wrong.append(result)
            finished.append(k)
        except BaseException as error:  # reported below; the thread must not die silently
            failures.append(repr(error))

    baseline = (threading.active_count(), os_thread_ids())
    made_before, freed_before = len(Box.made), len(Box.freed)
    stderr = io.StringIO()
    with contextlib.redirect_stderr(stderr):
        threads = [threading.Thread(target=worker, args=(k,)) for k in range(threads_count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(WAIT * 10)
    assert not any(t.is_alive() for t in threads)
    assert failures == [] and len(finished) == threads_count
    assert wrong == []
    runs = threads_count * runs_each
    assert stderr.getvalue().count("ValueError: stress boom") == runs  # one report per run, none lost
    del wrong
    gc.collect()
    assert len(Box.made) - made_before == runs * 5  # a, b, x, y, z
    assert len(Box.freed) - freed_before == runs * 5
    # Every engine thread has been joined; the kernel may take a moment to reap
    # it. A thread that was ending when the baseline was taken (the previous
    # test's watchdog) may be gone: only threads born since must not remain.
    assert threading.active_count() == baseline[0]
    for _ in range(1000):
        if os_thread_ids() <= baseline[1]:
            break
        time.sleep(0.01)
    assert os_thread_ids() - baseline[1] == set()


# ---------------------------------------------------------------------------
# Size and depth limits

LARGE_GRAPHS = textwrap.dedent(
    """
    import threading
    from nodeweave import PyGraph

    CHAIN, DEPTH = 10**6, 10**5

    class Obj:
        pass

    def chain():
        start = Obj()
        g = PyGraph()
        g.add(lambda i, p: {"v": start}, outputs={"v": "v"})
        for _ in range(CHAIN - 2):
            g.add()
        g.add(lambda i, p: {"w": i["v"]}, inputs={"v": "v"}, outputs={"w": "w"})
        dag = g.build()
        del g
        for parallel, max_threads in ((False, None), (True, None), (True, 1)):
            result = dag.execute(parallel, max_threads)
            assert result["w"] is start and result["v"] is start, result
        text = dag.to_mermaid()
        assert text.startswith('graph TD\\n    0["Node 0"]\\n'), text[:100]
        assert f'\\n    {CHAIN - 1}["Node {CHAIN - 1}"]\\n    0 --> 1\\n' in text
        assert text.rstrip("\\n").endswith(f"    {CHAIN - 2} --> {CHAIN - 1}")
        assert text.rstrip("\\n").count("\\n") + 1 == 2 * CHAIN
        del dag, text

    def nested_builders():
        # Innermost first: every builder holds the next one down as its only branch.
        inner = PyGraph()
        inner.add()
        for _ in range(DEPTH - 1):
            outer = PyGraph()
            outer.add()
            outer.branch(inner)
            inner = outer
        return inner

    def nesting():
        dag = nested_builders().build()
        for parallel, max_threads in ((False, None), (True, None), (True, 1)):
            assert dag.execute(parallel, max_threads) == {}
        text = dag.to_mermaid()
        assert text.rstrip("\\n").count("\\n") + 1 == 1 + DEPTH + 2 * (DEPTH - 1)
        del dag, text
        # A nesting that is never built is dropped as deep.
        builders = nested_builders()
        del builders

    done = []
    def main():
        chain()
        done.append("chain")
        nesting()
        done.append("nesting")

    threading.stack_size(1 << 20)
    thread = threading.Thread(target=main)
    thread.start()
    thread.join()
    print(done)
    """
)


def test_large_graphs_on_a_one_mib_stack():
    result = run_python(LARGE_GRAPHS, timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout == "['chain', 'nesting']\n", result.stderr[-3000:]


RECURSION = textwrap.dedent(
    """
    import sys, threading
    from nodeweave import PyGraph

    WHERE, DAG = sys.argv[1], sys.argv[2]
    depth = []

    def deeper(inputs, params):
        depth.append(None)
        if DAG == "same":
            return {"r": dag.execute()}
        g = PyGraph()
        g.add(deeper, outputs={"r": "r"})
        return {"r": g.build().execute()}

    g = PyGraph()
    if WHERE == "worker":
        g.add()
        for node in (deeper, None):  # a level of two: deeper runs on a worker thread
            s = PyGraph()
            s.add(node, outputs={"r": "r"})
            g.branch(s)
    else:
        g.add(deeper, outputs={"r": "r"})
    dag = g.build()

    results = []
    def main():
        results.append(dag.execute(parallel=WHERE == "worker"))
        results.append(dag.execute(parallel=WHERE == "worker"))

    if WHERE == "small-stack-thread":
        threading.stack_size(1 << 20)
        thread = threading.Thread(target=main)
        thread.start()
        thread.join()
    else:
        main()
    assert len(results) == 2 and all(isinstance(r, dict) and "r" in r for r in results), results
    print(len(depth) // 2, flush=True)
    """
)


@pytest.mark.parametrize("dag", ["new", "same"])
@pytest.mark.parametrize("where", ["calling-thread", "small-stack-thread", "worker"])
def test_recursive_execution_ends_in_recursion_error(where, dag):
    result = run_python(RECURSION, where, dag)
    assert result.returncode == 0, result.stderr[-3000:]
    assert "Fatal Python error" not in result.stderr
    assert result.stderr.count("RecursionError") >= 2  # reported by the deepest node of each run
    # It went deep before stopping: a 1 MiB thread holds over 100 nested runs,
    # and about 100 where the address sanitizer pads every frame (99 seen).
    assert int(result.stdout) > (90 if UNDER_ADDRESS_SANITIZER else 100)


# ---------------------------------------------------------------------------
# Interpreter shutdown

SHUTDOWN = textwrap.dedent(
    """
    import sys, threading, time
    from nodeweave import PyGraph

    WORK, DELAY = sys.argv[1], float(sys.argv[2])
    started = {"parallel": threading.Event(), "sequential": threading.Event()}

    def node_of(mode):
        def node(inputs, params):
            started[mode].set()
            if WORK == "sleep":
                time.sleep(0.0005)  # lets the interpreter lock go inside the callable
            return {"v": sum(range(50))}
        return node

    def long_dag(mode, width):
        g = PyGraph()
        for _ in range(2000):
            g.add(node_of(mode), outputs={"v": "v"})
            for _ in range(width):
                s = PyGraph()
                s.add(node_of(mode), outputs={"v": "w"})
                g.branch(s)
        return g.build()

    dags = {"parallel": long_dag("parallel", 3), "sequential": long_dag("sequential", 0)}

    def run(mode):
        while True:
            dags[mode].execute(parallel=mode == "parallel")

    for mode in dags:
        threading.Thread(target=run, args=(mode,), daemon=True).start()
    for event in started.values():
        assert event.wait(60)
    time.sleep(DELAY)
    print("main thread exits", flush=True)
    """
)


@pytest.mark.parametrize("work", ["compute", "sleep"])
def test_daemon_threads_mid_run_at_exit(work):
    outcomes = []
    for delay in ("0", "0.002", "0.02"):  # the moment of exit varies the state the daemons are in
        result = run_python(SHUTDOWN, work, delay)
        outcomes.append((delay, result.returncode, result.stdout, result.stderr[-600:]))
    bad = [o for o in outcomes if o[1] != 0 or o[2] != "main thread exits\n" or "Fatal Python error" in o[3]]
    assert bad == [], bad


EXIT_HANDLER = textwrap.dedent(
    """
    import atexit, sys, threading, time

    def late_exit_handler():
        # Runs after nodeweave's own handler: the interpreter is ending.
        time.sleep(0.05)  # lets the workers already past the gate finish
        before = len(daemon_progress)
        time.sleep(0.2)  # lets the lock go
        after = len(daemon_progress)
        context = dag.execute(parallel=True)  # the ending thread still runs its DAGs
        print(before < after, sorted(context), flush=True)

    atexit.register(late_exit_handler)  # registered first, so it runs last
    from nodeweave import PyGraph

    daemon_progress = []
    def node(inputs, params):
        daemon_progress.append(None)
        return {"v": 1}

    def build():
        # A no-op root, then a wide level, whose nodes run on worker threads.
        g = PyGraph()
        g.add(label="root")
        for name in "ab":
            s = PyGraph()
            s.add(node, outputs={"v": name})
            g.branch(s)
        return g.build()

    dag = build()
    busy = build()
    threading.Thread(target=lambda: [busy.execute(parallel=True) for _ in iter(int, 1)], daemon=True).start()
    while len(daemon_progress) < 100:
        time.sleep(0.001)
    """
)


def test_daemon_runs_go_on_on_their_own_thread_at_exit_and_the_ending_thread_still_runs_dags():
    # Once the gate is closed, a daemon's levels run on the daemon thread itself
    # (its workers would be turned back), until the interpreter ends the thread.
    result = run_python(EXIT_HANDLER)
    assert (result.returncode, result.stdout, result.stderr) == (0, "True ['a', 'b']\n", "")


# ---------------------------------------------------------------------------
# fork()

FORK_DURING_RUNS = textwrap.dedent(
    """
    import os, signal, sys, threading, time, warnings
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
    from nodeweave import PyGraph

    g = PyGraph()
    g.add(None, "root")
    for k in range(6):
        side = PyGraph()
        side.add(lambda i, p: {"v": k}, outputs={"v": f"v{k}"})
        side.add(lambda i, p: {"w": i["v"]}, inputs={f"v{k}": "v"}, outputs={"w": f"w{k}"})
        g.branch(side)
    dag = g.build()

    def busy():
        while True:
            dag.run(parallel=True)
            dag.execute(parallel=True)

    for _ in range(2):
        threading.Thread(target=busy, daemon=True).start()
    time.sleep(0.1)

    for fork in range(40):
        time.sleep(0.002)  # lets the busy threads' pool threads get going again
        pid = os.fork()
        if pid == 0:
            if fork % 2:  # every other child runs first, both ways
                if len(dag.run(parallel=True)) != 12 or len(dag.execute(parallel=True)) != 12:
                    os._exit(3)
            sys.exit(0)  # an ordinary exit, through the exit handlers
        deadline = time.monotonic() + 10
        while not (ended := os.waitpid(pid, os.WNOHANG))[0] and time.monotonic() < deadline:
            time.sleep(0.005)
        if not ended[0]:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            print(f"child {fork} hung")
            break
        if ended[1] != 0:
            print(f"child {fork} ended with status {ended[1]}")
            break
    else:
        print("every child exited")
    """
)


@pytest.mark.forks_amid_allocations
def test_a_child_forked_during_parallel_runs_runs_and_exits():
    # The parent's pool threads are mid-run at each fork, some of them queued for
    # the interpreter lock or holding a queue's mutex: the child has none of
    # them, and must neither wait for them at exit nor on their locks.
    result = run_python(FORK_DURING_RUNS)
    assert (result.returncode, result.stdout) == (0, "every child exited\n"), result.stderr[-3000:]


# ---------------------------------------------------------------------------
# Ctrl-C


def test_interrupt_stops_a_long_sequential_run(ctrl_c_raises):
    class Obj:
        pass

    nodes, at = 100_000, 1000
    ran, refs, interrupted_at = [0], [], []

    def work(inputs, params):
        ran[0] += 1
        total = sum(range(20))
        if ran[0] == at:
            interrupted_at.append(ran[0])
            _thread.interrupt_main()
        obj = Obj()
        refs.append(weakref.ref(obj))
        return {"o": obj, "t": total}

    g = PyGraph()
    for _ in range(nodes):
        g.add(work, outputs={"o": "o", "t": "t"})
    dag = g.build()
    result = None
    with pytest.raises(KeyboardInterrupt):
        result = dag.execute()
    assert result is None
    assert interrupted_at == [at]
    assert ran[0] - at <= 3, f"{ran[0] - at} nodes ran after the interrupt"
    gc.collect()
    # The context built so far is discarded with everything it held.
    assert len(refs) >= at - 1 and all(ref() is None for ref in refs)


def test_interrupt_from_another_thread_stops_a_long_sequential_run(ctrl_c_raises):
    nodes, at = 100_000, 1000
    ran, reached, fired, cancelled = [0], threading.Event(), [], []
    # Held by each node while it counts and by the timer while it interrupts: no
    # node can slip in between the interrupt and its count.
    lock = threading.Lock()

    def work(inputs, params):
        with lock:
            ran[0] += 1
        if ran[0] == at:
            reached.set()
        return {"t": sum(range(20))}

    def timer():
        reached.wait(WAIT * 6)
        with lock:
            if not cancelled:
                fired.append(ran[0])
                _thread.interrupt_main()

    g = PyGraph()
    for _ in range(nodes):
        g.add(work, outputs={"t": "t"})
    dag = g.build()
    thread = threading.Thread(target=timer)
    thread.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            dag.execute()
    finally:
        with lock:
            cancelled.append(True)  # no interrupt may arrive once the run is over
        reached.set()
        thread.join(WAIT)
    assert len(fired) == 1
    assert ran[0] - fired[0] <= 3, f"{ran[0] - fired[0]} nodes ran after the interrupt"


class CustomInterrupt(KeyboardInterrupt):
    pass


@pytest.mark.parametrize("kind", [KeyboardInterrupt, CustomInterrupt])
@pytest.mark.parametrize("max_threads", [None, 2])
def test_interrupt_in_a_wide_level_waits_for_its_chunk(kind, max_threads):
    raised, finished, started, later = [], [], [], []
    interrupted = threading.Event()

    def interrupting(inputs, params):
        started.append("K")
        error = kind("stop")
        raised.append(error)
        interrupted.set()
        raise error

    def other(name):
        def node(inputs, params):
            started.append(name)
            # Still running when the interrupting node has already raised.
            interrupted.wait(WAIT)
            time.sleep(0.01)
            finished.append(name)
            return {name: name}

        return node

    g = PyGraph()
    g.add()
    names = ["A", "K", "B", "C", "D"]
    for name in names:
        s = PyGraph()
        s.add(interrupting if name == "K" else other(name))
        if name == "D":
            s.add(lambda i, p: later.append("next level") or {})
        g.branch(s)
    dag = g.build()
    with pytest.raises(kind) as caught:
        dag.execute(parallel=True, max_threads=max_threads)
    assert caught.value is raised[0]
    chunk = {"A", "K", "B", "C", "D"} if max_threads is None else {"A", "K"}
    assert set(started) == chunk  # later chunks never start
    assert sorted(finished) == sorted(chunk - {"K"})  # the chunk's other workers all ended first
    assert later == []


class CustomBaseException(BaseException):
    pass


@pytest.mark.parametrize("kind", [ValueError, GeneratorExit, CustomBaseException])
@pytest.mark.parametrize("parallel", [False, True])
def test_other_exceptions_are_reported_and_the_run_goes_on(kind, parallel):
    def failing(inputs, params):
        raise kind("not an interrupt")

    g = PyGraph()
    g.add(lambda i, p: {"v": 1}, outputs={"v": "v"})
    for k, node in enumerate([failing, lambda i, p: {"w": i["v"] + 1}]):
        s = PyGraph()
        s.add(node, inputs={"v": "v"}, outputs={"w": f"w{k}"})
        if k == 1:
            s.add(lambda i, p: {"z": i["w"] * 10}, inputs={"w1": "w"}, outputs={"z": "z"})
        g.branch(s)
    dag = g.build()
    with contextlib.redirect_stderr(io.StringIO()) as stderr:
        result = dag.execute(parallel=parallel)
    assert result == {"v": 1, "w1": 2, "z": 20}
    assert f"{kind.__name__}: not an interrupt\n" in stderr.getvalue()


HUNG_NODE = textwrap.dedent(
    """
    import atexit, os, signal, sys, threading, time
    from nodeweave import PyGraph

    engine, end = sys.argv[1:]
    signal.signal(signal.SIGINT, signal.default_int_handler)
    release = threading.Event()  # "forever": until the test lets the nodes go
    hung = threading.Event()

    def hangs(inputs, params):
        # The calling thread of run(), which runs nodes itself, would get Ctrl-C
        # in its own node: only the nodes it waits for hang, and it waits for one.
        if threading.current_thread() is threading.main_thread():
            hung.wait(10)
        else:
            hung.set()
            release.wait()
        return {"late": 1}

    g = PyGraph()
    g.add(None, "root")
    for _ in range(3):
        side = PyGraph()
        side.add(hangs, outputs={"late": "late"})
        g.branch(side)
    dag = g.build()
    run = lambda: dag.run(parallel=True) if engine == "run" else dag.execute(parallel=True)

    returned = threading.Event()

    def ctrl_c_twice():
        hung.wait(10)
        time.sleep(0.2)
        os.kill(os.getpid(), signal.SIGINT)
        returned.wait(0.5)
        print("waits after the first Ctrl-C:", not returned.is_set(), flush=True)
        os.kill(os.getpid(), signal.SIGINT)
        if not returned.wait(10):
            print("still waiting after the second Ctrl-C", flush=True)
            release.set()

    threading.Thread(target=ctrl_c_twice, daemon=True).start()
    try:
        run()
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
    returned.set()

    if end == "released":
        release.set()
        print("runs again:", sorted(run()), flush=True)
    elif end == "released at exit":
        atexit.register(release.set)  # runs before the module's own exit hook
    """
)


@pytest.mark.parametrize("end", ["released", "running", "released at exit"])
@pytest.mark.parametrize("engine", ["run", "execute"])
def test_a_second_ctrl_c_gives_up_waiting_for_running_nodes(engine, end):
    # The first Ctrl-C waits for the nodes already running; the second leaves
    # them running on their threads and raises at once. The program then exits
    # as usual, whether the nodes left behind have ended, are still running, or
    # end while the interpreter ends.
    result = run_python(HUNG_NODE, engine, end, timeout=60)
    expected = "waits after the first Ctrl-C: True\nKeyboardInterrupt\n"
    if end == "released":
        expected += "runs again: ['late']\n"
    assert (result.returncode, result.stdout) == (0, expected), result.stderr[-3000:]
