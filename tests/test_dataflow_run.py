"""run(parallel=True): each node starts as soon as what it waits for has ended,
on a pool of reused threads, with the result of running the levels in order."""
import contextvars
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import UNDER_ADDRESS_SANITIZER, run_python
from dag_shapes import NAMES, SHAPES, build, programs, run_by_levels
from nodeweave import PyGraph

pytestmark = pytest.mark.usefixtures("deadlock_watchdog")

THREAD_LIMITS = [None, 0, 1, 2, 3]
WAIT = 60  # only guards against a hang: no test depends on timing


# ---------------------------------------------------------------------------
# The same result as the levels in order


@pytest.mark.parametrize("max_threads", THREAD_LIMITS)
@pytest.mark.parametrize("shape", SHAPES)
def test_shapes_give_what_the_levels_in_order_give(shape, max_threads):
    g, inputs = SHAPES[shape]()
    dag = g.build()
    assert dag.run(inputs, parallel=True, max_threads=max_threads) == run_by_levels(dag, inputs)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(program=programs(2), inputs=st.dictionaries(st.sampled_from(NAMES), st.integers(0, 3)),
       max_threads=st.sampled_from(THREAD_LIMITS))
def test_random_graphs_give_what_the_levels_in_order_give(program, inputs, max_threads):
    dag = build(program, iter(range(10**6))).build()
    assert dag.run(inputs, parallel=True, max_threads=max_threads) == run_by_levels(dag, inputs)


class Gates:
    """Events the callables of one test set and wait for, by name."""

    def __init__(self):
        self.events = {}
        self.lock = threading.Lock()

    def __getitem__(self, name):
        with self.lock:
            return self.events.setdefault(name, threading.Event())

    def set(self, name):
        self[name].set()

    def wait(self, name):
        assert self[name].wait(WAIT), f"{name} never happened"


def node(gates, name, result, before=(), after=()):
    """Waits for the `before` events, returns `result`, then sets `after`...
    and its own name, as it returns."""

    def function(inputs, params):
        for event in before:
            gates.wait(event)
        for event in after:
            gates.set(event)
        gates.set(name)
        return dict(result, seen=dict(inputs))

    return function


def test_a_reader_waits_for_a_writer_that_is_not_its_ancestor():
    # root -> writer (level 1) ; root -> other (level 1) -> reader (level 2).
    # The writer returns only once `other` has ended, so the reader, whose own
    # dependency is done by then, must still wait for it.
    gates = Gates()
    g = PyGraph()
    g.add(None, "root")
    side = PyGraph()
    side.add(node(gates, "writer", {"x": "written"}, before=["other"]), "writer", outputs={"x": "x"})
    g.branch(side)
    side = PyGraph()
    side.add(node(gates, "other", {}), "other")
    side.add(node(gates, "reader", {}), "reader", inputs={"x": "x"}, outputs={"seen": "reader saw"})
    g.branch(side)
    assert g.build().run(parallel=True)["reader saw"] == {"x": "written"}


def test_the_later_writer_of_a_level_wins_whichever_ends_first():
    # Two writers of x in one level; the earlier in level order ends last.
    gates = Gates()
    g = PyGraph()
    g.add(None, "root")
    for name, before in [("first", ["second"]), ("second", [])]:
        side = PyGraph()
        side.add(node(gates, name, {"x": name}, before=before), name, outputs={"x": "x"})
        g.branch(side)
    g.join(node(gates, "reader", {}), "reader", inputs={"x": "x"}, outputs={"seen": "reader saw"})
    dag = g.build()
    result = dag.run(parallel=True)
    assert result["x"] == "second" and result["reader saw"] == {"x": "second"}
    assert result == run_by_levels(dag)


# prune=False: "end" writes nothing the outputs name, and is called for what it sees.
@pytest.mark.parametrize("options", [{}, {"outputs": ["x", "seen"], "prune": False}, {"errors": "collect"}],
                         ids=repr)
def test_a_reader_falls_back_past_the_writers_that_wrote_nothing(options):
    # Level 1: "w0" .. "w3" may write x, only "w1" does; level 3: "late" may too
    # and does not. Every reader takes w1's value, as the levels in order leave it.
    def writer(value):
        return lambda inputs, params: {} if value is None else {"x": value}

    seen = []
    g = PyGraph()
    g.add(None, "root")
    for i, value in enumerate([None, "w1", None, None]):
        side = PyGraph()
        side.add(writer(value), f"w{i}", outputs={"x": "x"})
        side.add(lambda inputs, params: seen.append(inputs["x"]) or {"seen": inputs["x"]}, f"r{i}",
                 inputs={"x": "x"}, outputs={"seen": "seen"})
        side.add(writer(None), "late", outputs={"x": "x"})
        g.branch(side)
    g.join(lambda inputs, params: seen.append(inputs["x"]) or {}, "end", inputs={"x": "x"})
    dag = g.build()
    result = dag.run(parallel=True, **options)
    assert seen == ["w1"] * 5
    assert result["x"] == "w1" and result["seen"] == "w1"
    assert result == run_by_levels(dag)


def test_a_node_sees_the_context_of_its_level_start_not_a_later_write():
    # `early` (level 1) reads x while `late` (level 2, on another branch)
    # overwrites it; `late` may end before `early` starts reading.
    gates = Gates()
    g = PyGraph()
    g.add(node(gates, "root", {"x": "from root"}), "root", outputs={"x": "x"})
    side = PyGraph()
    side.add(node(gates, "quick", {}), "quick")
    side.add(node(gates, "late", {"x": "from late"}), "late", outputs={"x": "x"})
    g.branch(side)
    side = PyGraph()
    side.add(node(gates, "early", {}, before=["late"]), "early", inputs={"x": "x"}, outputs={"seen": "early saw"})
    g.branch(side)
    result = g.build().run(parallel=True)
    assert result["early saw"] == {"x": "from root"} and result["x"] == "from late"


# ---------------------------------------------------------------------------
# No barrier between levels


def test_the_long_branch_goes_on_while_the_short_branch_still_runs():
    # root -> long1 -> long2 ; root -> short. short (level 1) waits until long2
    # (level 2) has started: with a barrier after level 1 this would never end.
    gates, events = Gates(), []

    def recorded(name, before=()):
        def function(inputs, params):
            events.append(("start", name))
            for event in before:
                gates.wait(event)
            gates.set(name)
            events.append(("end", name))
            return {}

        return function

    g = PyGraph()
    g.add(recorded("root"), "root")
    side = PyGraph()
    side.add(recorded("long1"), "long1")
    side.add(recorded("long2"), "long2")
    g.branch(side)
    side = PyGraph()
    side.add(recorded("short", before=["long2"]), "short")
    g.branch(side)
    g.build().run(parallel=True)
    assert events.index(("start", "long2")) < events.index(("end", "short"))


@pytest.mark.parametrize("max_threads", [1, 2, 3])
def test_max_threads_bounds_the_nodes_running_at_once(max_threads):
    lock, running, most = threading.Lock(), [0], [0]

    def busy(inputs, params):
        with lock:
            running[0] += 1
            most[0] = max(most[0], running[0])
        time.sleep(0.005)  # lets others start, if the limit allowed it
        with lock:
            running[0] -= 1
        return {}

    g = PyGraph()
    g.add(None, "root")
    for k in range(8):
        side = PyGraph()
        side.add(busy)
        side.add(busy)
        g.branch(side)
    g.build().run(parallel=True, max_threads=max_threads)
    assert 1 <= most[0] <= max_threads


def meeting(barrier):
    def function(inputs, params):
        barrier.wait(WAIT)
        return {}

    return function


def wide(count, function):
    g = PyGraph()
    g.add(None, "root")
    for _ in range(count):
        side = PyGraph()
        side.add(function)
        g.branch(side)
    return g.build()


def test_without_max_threads_every_ready_node_runs_at_once():
    barrier, threads = threading.Barrier(8), set()

    def meet(inputs, params):
        barrier.wait(WAIT)
        threads.add(threading.get_ident())
        return {}

    wide(8, meet).run(parallel=True)
    assert len(threads) == 8


# ---------------------------------------------------------------------------
# The pool


def test_a_node_that_runs_a_dag_gets_pool_threads_for_it():
    # Four outer nodes each run an inner DAG whose four nodes must all run at
    # once: twenty threads busy together, the outer ones waiting on inner runs.
    def inner_dag():
        return wide(4, meeting(threading.Barrier(4)))

    def outer(inputs, params):
        inner_dag().run(parallel=True)
        return {"done": True}

    barrier = threading.Barrier(4)

    def outer_together(inputs, params):
        barrier.wait(WAIT)
        return outer(inputs, params)

    g = PyGraph()
    g.add(None, "root")
    for k in range(4):
        side = PyGraph()
        side.add(outer_together, outputs={"done": f"done{k}"})
        g.branch(side)
    assert g.build().run(parallel=True) == {f"done{k}": True for k in range(4)}


def test_many_threads_run_the_same_and_other_dags_at_once():
    shapes = [SHAPES[name]() for name in SHAPES]
    dags = [(g.build(), inputs) for g, inputs in shapes]
    expected = [run_by_levels(dag, inputs) for dag, inputs in dags]
    failures = []

    def runner(offset):
        try:
            for k in range(30):
                index = (offset + k) % len(dags)
                dag, inputs = dags[index]
                if dag.run(inputs, parallel=True, max_threads=k % 3 or None) != expected[index]:
                    failures.append(index)
        except BaseException as error:  # noqa: BLE001 - reported below
            failures.append(error)

    threads = [threading.Thread(target=runner, args=(offset,)) for offset in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(WAIT)
    assert failures == []


# Four nodes that must run at once: a run of it needs pool threads.
WIDE = """
    import os, threading, warnings
    from nodeweave import PyGraph

    def wide():
        barrier = threading.Barrier(4)
        g = PyGraph()
        g.add(None, "root")
        for k in range(4):
            side = PyGraph()
            side.add(lambda i, p: {"pid": barrier.wait(60) * 0 + os.getpid()}, outputs={"pid": f"pid{k}"})
            g.branch(side)
        return g.build()
"""


def test_a_forked_child_starts_with_an_empty_pool():
    result = run_python(WIDE + """
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
    wide().run(parallel=True)  # the pool now has threads, which the child will not have
    pid = os.fork()
    if pid == 0:
        try:
            values = set(wide().run(parallel=True).values())
            os.write(1, f"child: {values == {os.getpid()}}\\n".encode())
        finally:
            os._exit(0)
    _, status = os.waitpid(pid, 0)
    print("child's exit status:", os.waitstatus_to_exitcode(status))
    print("parent:", set(wide().run(parallel=True).values()) == {os.getpid()})
    """)
    assert (result.returncode, result.stdout) == (0, "child: True\nchild's exit status: 0\nparent: True\n"), \
        result.stderr[-3000:]


def test_pool_threads_are_reused_across_runs():
    # Twenty runs of four nodes that run at once: sixty new threads without a pool.
    result = run_python(WIDE.replace('"pid": barrier.wait(60) * 0 + os.getpid()',
                                     '"pid": barrier.wait(60) * 0 + threading.get_native_id()') + """
    threads = set()
    for _ in range(20):
        threads.update(wide().run(parallel=True).values())
    print(len(threads))
    """)
    assert result.returncode == 0, result.stderr[-3000:]
    assert int(result.stdout) < 20  # fewer threads than runs


def test_idle_pool_threads_end():
    result = run_python(WIDE + """
    import time

    def threads():
        return len(os.listdir("/proc/self/task"))

    before = threads()
    wide().run(parallel=True)
    during = threads()
    deadline = time.monotonic() + 60
    while threads() > before and time.monotonic() < deadline:
        time.sleep(0.05)
    print(during > before, threads() == before)
    """)
    assert (result.returncode, result.stdout) == (0, "True True\n"), result.stderr[-3000:]


EXIT_WITH_RUNS_IN_FLIGHT = WIDE + """
    import time

    progress = []

    def keep_running():
        while True:
            wide().run(parallel=True)
            progress.append(None)

    for _ in range(3):
        threading.Thread(target=keep_running, daemon=True).start()
    while len(progress) < 20:
        time.sleep(0.001)
    print("exiting")
"""


def test_exit_with_runs_in_flight_on_daemon_threads():
    result = run_python(EXIT_WITH_RUNS_IN_FLIGHT)
    assert (result.returncode, result.stdout) == (0, "exiting\n"), result.stderr[-3000:]


@pytest.mark.skipif(not UNDER_ADDRESS_SANITIZER, reason="the marks in question are the address sanitizer's")
def test_threads_the_interpreter_ends_at_exit_trip_no_sanitizer_marks():
    # The interpreter ends such threads with pthread_exit, whose unwind leaves the
    # skipped frames' marks; one exit in ten used to report them. Reports written
    # while a process exits go to its standard error here, not to the log files.
    environment = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":log_path=stderr")
    for _ in range(15):
        exits = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(EXIT_WITH_RUNS_IN_FLIGHT)],
                                  env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for _ in range(4)]
        outputs = [process.communicate(timeout=120) for process in exits]  # every one, before any assertion
        for process, (stdout, stderr) in zip(exits, outputs):
            assert "Sanitizer" not in stderr, stderr[-3000:]
            assert (process.returncode, stdout) == (0, "exiting\n"), stderr[-3000:]


def test_an_exit_handler_still_runs_in_parallel_once_the_pool_closed():
    # Registered before the import, so it runs after the module's own handler
    # closed the pool: the run goes on on the calling thread alone.
    result = run_python("""
    import atexit

    def late():
        g = PyGraph()
        g.add(None, "root")
        for k in range(4):
            side = PyGraph()
            side.add(lambda i, p, k=k: {"v": k}, outputs={"v": f"v{k}"})
            g.branch(side)
        print(sorted(g.build().run(parallel=True).items()))

    atexit.register(late)
    from nodeweave import PyGraph
    """)
    assert (result.returncode, result.stdout) == (0, "[('v0', 0), ('v1', 1), ('v2', 2), ('v3', 3)]\n"), \
        result.stderr[-3000:]


@pytest.mark.parametrize("max_threads", [None, 2])
def test_ctrl_c_stops_the_run_once_the_running_nodes_have_ended(ctrl_c_raises, max_threads):
    branches, length = 4, 10
    started, finished = [], []

    def sleeper(inputs, params):
        started.append(None)
        time.sleep(0.1)  # ended at once by the signal when it runs on the main thread
        finished.append(None)
        return {}

    g = PyGraph()
    g.add(None, "root")
    for _ in range(branches):
        side = PyGraph()
        for _ in range(length):
            side.add(sleeper)
        g.branch(side)
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            g.build().run(parallel=True, max_threads=max_threads)
    finally:
        timer.cancel()
    # Nothing starts after the interrupt; what ran ends, but for a node the
    # interrupt itself ended on the calling thread.
    assert len(started) < branches * length
    assert len(started) - len(finished) in (0, 1)


request_id = contextvars.ContextVar("request_id", default="unset")


def test_every_node_runs_in_a_copy_of_the_callers_context_variables():
    # Some of the wide level's nodes run on the calling thread, the rest on pool
    # threads: none of them sees another's change, nor does the caller after.
    seen, barrier = [], threading.Barrier(4)

    def read_then_change(name):
        def function(inputs, params):
            barrier.wait(WAIT)
            seen.append(request_id.get())
            request_id.set(f"changed by {name}")
            return {}

        return function

    g = PyGraph()
    g.add(None, "root")
    for k in range(4):
        side = PyGraph()
        side.add(read_then_change(k))
        side.add(read_then_change(f"after {k}"))
        g.branch(side)
    dag = g.build()
    token = request_id.set("req-7")
    try:
        for _ in range(3):
            barrier.reset()
            seen.clear()
            dag.run(parallel=True)
            assert seen == ["req-7"] * 8
            assert request_id.get() == "req-7"
    finally:
        request_id.reset(token)
