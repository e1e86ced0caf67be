"""What a callable may rely on when a parallel run puts it on a worker thread:
the stack, the context variables and Ctrl-C of the calling thread."""

import contextvars
import ctypes
import decimal
import os
import re
import signal
import threading
import time

import pytest

from conftest import C_RECURSION_MESSAGE, run_python
from nodeweave import PyGraph


def level_of_two(node, other=None):
    """A no-op root, then `node` and `other` in one level: they run on workers."""
    g = PyGraph()
    g.add()
    for callable_ in (node, other):
        s = PyGraph()
        s.add(callable_, outputs={"r": "r"} if callable_ is node else {})
        g.branch(s)
    return g.build()


# ---------------------------------------------------------------------------
# Stack

# The scripts' own level of two: a no-op root, then a partner and `node` in one
# level, run with the method and mode the scripts' first two arguments name. In
# parallel the two meet before `node` goes on, so `node` runs on a worker
# thread in either method (run would otherwise run both on the calling thread).
SCRIPT_LEVEL_OF_TWO = """
    import sys, threading
    from nodeweave import PyGraph

    METHOD, PARALLEL = sys.argv[1], sys.argv[2] == "parallel"
    on_the_main_thread = []

    def level_of_two(node):
        meet = threading.Barrier(2 if PARALLEL else 1)

        def partner(inputs, params):
            meet.wait()
            return {}

        def met(inputs, params):
            meet.wait()
            on_the_main_thread.append(threading.current_thread() is threading.main_thread())
            return node(inputs, params)

        g = PyGraph()
        g.add()
        for callable_ in (partner, met):
            s = PyGraph()
            s.add(callable_, outputs={"r": "r"})
            g.branch(s)
        return g.build()

    def outcome(dag):
        try:
            return f"returned {sorted(getattr(dag, METHOD)(parallel=PARALLEL))}"
        except RecursionError as error:
            return f"raised {error} {sorted(set(error.__notes__))}"
"""

DEEP_CALLABLE = SCRIPT_LEVEL_OF_TWO + """
    KIND = sys.argv[3]

    def key(value):  # each call sorts again: the recursion runs through C
        return sorted([value, value], key=key)

    def deep(inputs, params):
        if KIND == "sorted-key":
            key(0)
        else:
            nested = []
            for _ in range(100_000):
                nested = [nested]
            repr(nested)
        return {"r": 1}

    print(outcome(level_of_two(deep)), on_the_main_thread, flush=True)
"""


# What the interpreter's RecursionError says for each kind of recursion: a
# Python function's calls are counted, recursion in C code depends on the version.
RECURSION_MESSAGES = {
    "sorted-key": "maximum recursion depth exceeded",
    "deep-repr": C_RECURSION_MESSAGE,
}

# For each method, what the outermost call ends with (a pattern of the scripts'
# outcome, given the interpreter's message) and whether the failing callable's
# RecursionError was reported on sys.stderr: execute reports it and goes on, run
# raises it with a note naming the node.
RECURSION_ENDS = {
    "execute": (r"returned \[\]", True),
    "run": (r"raised {message}.* \['in node 2'\]", False),
}


@pytest.mark.parametrize("mode", ["sequential", "parallel"])
@pytest.mark.parametrize("method", RECURSION_ENDS)
@pytest.mark.parametrize("kind", RECURSION_MESSAGES)
def test_recursion_in_a_callable_ends_in_recursion_error_on_workers_too(kind, method, mode):
    result = run_python(DEEP_CALLABLE, method, mode, kind)
    assert result.returncode == 0, result.stderr[-3000:]
    assert "Fatal Python error" not in result.stderr
    expected, reported = RECURSION_ENDS[method]
    outcome = expected.format(message=RECURSION_MESSAGES[kind])
    assert ("RecursionError" in result.stderr) is reported, result.stderr[-3000:]
    assert re.fullmatch(rf"{outcome} \[{mode == 'sequential'}\]\n", result.stdout), result.stdout


NESTED_PARALLEL = SCRIPT_LEVEL_OF_TWO + """
    def deeper(inputs, params):
        return {"r": getattr(dag, METHOD)(parallel=True)}  # each nested run moves on to fresh workers

    dag = level_of_two(deeper)
    print(outcome(dag), flush=True)
    print(len(on_the_main_thread), any(on_the_main_thread), flush=True)
"""


# As RECURSION_ENDS, for the deepest run's failure: run raises it through every
# run it nests in, each adding the same note.
NESTED_ENDS = {
    "execute": (r"returned \['r'\]", True),
    "run": (r"raised maximum recursion depth exceeded while executing a DAG.* \['in node 2'\]", False),
}


@pytest.mark.parametrize("method", NESTED_ENDS)
def test_nested_parallel_runs_end_in_recursion_error(method):
    result = run_python(NESTED_PARALLEL, method, "parallel", timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    assert "PanicException" not in result.stderr
    outcome, reported = NESTED_ENDS[method]
    reports = "RecursionError: maximum recursion depth exceeded while executing a DAG" in result.stderr
    assert reports is reported, result.stderr[-3000:]
    # It went deep before stopping, on workers all the way down.
    went = re.fullmatch(rf"{outcome}\n(\d+) False\n", result.stdout)
    assert went and int(went[1]) > 100, result.stdout


@pytest.mark.parametrize("parallel", [False, True])
def test_a_run_works_on_a_thread_with_a_small_stack(parallel):
    def node(inputs, params):
        return {"r": sum(range(10))}

    g = PyGraph()
    g.add(node, outputs={"r": "r"})
    dag = level_of_two(node) if parallel else g.build()
    results = []
    previous = threading.stack_size(128 * 1024)
    try:
        thread = threading.Thread(target=lambda: results.append(dag.execute(parallel=parallel)))
        thread.start()
    finally:
        threading.stack_size(previous)
    thread.join()
    assert results == [{"r": 45}]


# ---------------------------------------------------------------------------
# Context variables

request_id = contextvars.ContextVar("request_id", default="unset")


def test_worker_nodes_see_the_callers_context_variables():
    seen = {}

    def node(name):
        def read(inputs, params):
            seen[name] = (request_id.get(), decimal.getcontext().prec)
            # Both stay within this call (the decimal context is replaced, not
            # changed in place: a context copy shares the objects it refers to).
            request_id.set(f"changed by {name}")
            decimal.setcontext(decimal.Context(prec=3))
            return {}
        return read

    dag = level_of_two(node("a"), node("b"))
    token = request_id.set("req-7")
    with decimal.localcontext() as local:
        local.prec = 5
        try:
            dag.execute(parallel=True)
            assert seen == {"a": ("req-7", 5), "b": ("req-7", 5)}
            assert (request_id.get(), decimal.getcontext().prec) == ("req-7", 5)
        finally:
            request_id.reset(token)


def test_each_level_sees_what_the_calling_thread_set_before_it():
    # A one-node level runs on the calling thread; the next level's workers
    # start from the context as that node left it.
    seen = []

    def set_on_caller(inputs, params):
        request_id.set("set by the root")
        return {}

    g = PyGraph()
    g.add(set_on_caller)
    for _ in range(2):
        s = PyGraph()
        s.add(lambda i, p: seen.append(request_id.get()) or {})
        g.branch(s)
    g.build().execute(parallel=True)
    assert seen == ["set by the root"] * 2


# ---------------------------------------------------------------------------
# Thread states


@pytest.mark.parametrize("method", ["execute", "run"])
def test_a_worker_threads_state_is_the_one_the_gilstate_api_finds(method):
    # C code that a node calls may ask for the lock with PyGILState_Ensure: it
    # must find the worker's own thread state, not make a second one.
    this_threads_state = ctypes.pythonapi.PyGILState_GetThisThreadState
    this_threads_state.restype = ctypes.c_void_p
    current_state = ctypes.pythonapi.PyThreadState_Get
    current_state.restype = ctypes.c_void_p
    together = threading.Barrier(2, timeout=30)  # the two at once: one is on a worker
    seen = []

    def node(inputs, params):
        together.wait()
        seen.append((threading.get_ident(), this_threads_state() == current_state()))
        return {}

    getattr(level_of_two(node, node), method)(parallel=True)
    assert [found for _, found in seen] == [True, True]
    assert {ident for ident, _ in seen} - {threading.get_ident()}


# ---------------------------------------------------------------------------
# Ctrl-C


def test_ctrl_c_stops_a_parallel_run_within_the_running_chunk(ctrl_c_raises):
    levels, width, seconds = 10, 2, 0.5
    started, finished = [], []

    def sleeper(inputs, params):
        started.append(None)
        time.sleep(seconds)
        finished.append(None)
        return {}

    g = PyGraph()
    for _ in range(levels):
        g.add()
        for _ in range(width):
            s = PyGraph()
            s.add(sleeper)
            g.branch(s)
    dag = g.build()

    timer = threading.Timer(0.7, os.kill, (os.getpid(), signal.SIGINT))
    begin = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            dag.execute(parallel=True)
    finally:
        timer.cancel()
    elapsed = time.monotonic() - begin
    # No level starts after the interrupt, and the running chunk finishes first.
    assert len(started) < levels * width / 2
    assert len(finished) == len(started)
    assert elapsed < levels * seconds / 2
