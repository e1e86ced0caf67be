"""What a callable may rely on when a parallel run puts it on a worker thread:
the stack, the context variables and Ctrl-C of the calling thread."""

import contextvars
import decimal
import os
import signal
import threading
import time

import pytest

from conftest import run_python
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

# The scripts' own level of two: a no-op root, then `node` and a no-op in one
# level, so that a parallel run puts `node` on a worker thread.
SCRIPT_LEVEL_OF_TWO = """
    from nodeweave import PyGraph

    def level_of_two(node):
        g = PyGraph()
        g.add()
        for callable_ in (node, None):
            s = PyGraph()
            s.add(callable_, outputs={"r": "r"})
            g.branch(s)
        return g.build()
"""

DEEP_CALLABLE = SCRIPT_LEVEL_OF_TWO + """
    import sys

    KIND, MODE = sys.argv[1], sys.argv[2]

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

    print(level_of_two(deep).execute(parallel=MODE == "parallel"), flush=True)
"""


@pytest.mark.parametrize("mode", ["sequential", "parallel"])
@pytest.mark.parametrize("kind", ["sorted-key", "deep-repr"])
def test_recursion_in_a_callable_ends_in_recursion_error_on_workers_too(kind, mode):
    result = run_python(DEEP_CALLABLE, kind, mode)
    assert result.returncode == 0, result.stderr[-3000:]
    assert "RecursionError" in result.stderr
    assert result.stdout == "{}\n"


NESTED_PARALLEL = SCRIPT_LEVEL_OF_TWO + """
    depth = [0]

    def deeper(inputs, params):
        depth[0] += 1
        return {"r": dag.execute(parallel=True)}  # each nested run moves on to fresh workers

    dag = level_of_two(deeper)
    dag.execute(parallel=True)
    print(depth[0], flush=True)
"""


def test_nested_parallel_runs_end_in_recursion_error():
    result = run_python(NESTED_PARALLEL, timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    assert "RecursionError: maximum recursion depth exceeded while executing a DAG" in result.stderr
    assert "PanicException" not in result.stderr
    assert int(result.stdout) > 100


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
