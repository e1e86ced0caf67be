"""The lives of the graph and DAG objects and of the module: garbage cycles,
sub-interpreters, and runs while the interpreter exits."""

import gc
import threading
import weakref

import pytest

from conftest import run_python
from nodeweave import PyGraph

# The two parallel schedulers: levels in turn on fresh workers, and nodes on
# pooled threads as soon as the nodes they wait for have ended.
PARALLEL_RUNS = {
    "execute": lambda dag: dag.execute(parallel=True),
    "run": lambda dag: dag.run(parallel=True),
}


class Payload:
    pass


# ---------------------------------------------------------------------------
# Garbage cycles


def dag_that_refers_to_itself(payload):
    def describe(inputs, params):
        return {"diagram": dag.to_mermaid(), "payload": payload}

    g = PyGraph()
    g.add(describe, outputs={"diagram": "diagram"})
    dag = g.build()
    return dag


def graph_that_refers_to_itself(payload):
    g = PyGraph()
    g.add(lambda i, p: {"graph": g, "payload": payload})
    side = PyGraph()
    side.add(lambda i, p: {"graph": g})
    g.branch(side)  # the callable of a branch holds the graph too
    return g


def test_a_dag_or_graph_its_own_callables_refer_to_is_collected():
    payloads = [Payload() for _ in range(100)]
    alive = [weakref.ref(p) for p in payloads]
    objects = [dag_that_refers_to_itself(p) for p in payloads[:50]]
    objects += [graph_that_refers_to_itself(p) for p in payloads[50:]]
    assert "graph TD" in objects[0].execute()["diagram"]
    del payloads, objects
    gc.collect()
    assert [ref for ref in alive if ref() is not None] == []


SHARED_CALLABLE = """
    import gc
    import sys
    import nodeweave_dask
    from nodeweave import PyGraph

    def main(share):
        def increment(x):
            return len([x]) + x  # a builtin: a cleared function has no globals to find it in

        pipeline = PyGraph()
        pipeline.call(increment, returns="y")
        first = pipeline.build()
        if share == "map":
            g = PyGraph()
            g.map(first, over="xs", item="x", gather={"y": "ys"})
            second = g.build()
        else:  # the steps of a dask graph's tasks
            second = nodeweave_dask.to_dask(first, {"x": 1})
        cycle = [first, second]
        cycle.append(cycle)
        del first, second, cycle
        gc.collect()
        print(increment(1))

    main(share=sys.argv[1])
"""


@pytest.mark.parametrize("share", ["map", "dask"])
def test_a_collection_clears_nothing_that_two_dags_share_and_something_else_holds(share):
    # Both DAGs garbage, the function alive in a local: were it counted once for
    # each DAG, the collector would take it for garbage too and clear it.
    result = run_python(SHARED_CALLABLE, share)
    assert (result.returncode, result.stdout) == (0, "2\n"), result.stderr


@pytest.mark.parametrize("method", PARALLEL_RUNS)
def test_collections_during_parallel_runs_free_nothing_a_run_uses(method):
    # Collections forced from callables (on workers) and from another thread,
    # while runs hand values between threads and cyclic DAGs become garbage.
    # The root writes a list that holds itself, which only a collection frees,
    # and the nodes of the next level read it.
    stop = threading.Event()

    def collector():
        while not stop.is_set():
            gc.collect()

    def node(name):
        def step(inputs, params):
            if name == "a":
                gc.collect()
            value = inputs.get("x", [0])
            dag_that_refers_to_itself(Payload())  # garbage at once
            if name == "root":
                loop = [Payload()]
                loop.append(loop)
                return {"x": [value[0] + 1, Payload()], "loop": loop}
            loop = inputs["loop"]
            assert loop[1] is loop
            return {"x": [value[0] + 1, loop[0]]}
        return step

    g = PyGraph()
    g.add(node("root"), inputs={"x": "x"}, outputs={"x": "x", "loop": "loop"})
    for name in "abc":
        s = PyGraph()
        s.add(node(name), inputs={"x": "x", "loop": "loop"}, outputs={"x": name})
        g.branch(s)
    dag = g.build()
    thread = threading.Thread(target=collector)
    thread.start()
    try:
        for _ in range(200):
            result = PARALLEL_RUNS[method](dag)
            loop = result["loop"]
            assert loop[1] is loop
            assert [result[name] for name in "abc"] == [[2, loop[0]]] * 3
    finally:
        stop.set()
        thread.join()


# ---------------------------------------------------------------------------
# Sub-interpreters


SUB_INTERPRETERS = """
    import sys

    ATTEMPT = '''
    import os
    try:
        import nodeweave
    except ImportError as error:
        os.write(1, f"refused: {error}\\\\n".encode())
    else:
        os.write(1, b"imported\\\\n")
    '''

    def in_a_sub_interpreter(source):
        if sys.argv[1] == "legacy":  # shares the main interpreter's lock
            import _testcapi
            _testcapi.run_in_subinterp(source)
            return
        try:  # a lock of its own
            import _interpreters
            interpreter = _interpreters.create("isolated")
        except ImportError:  # 3.12
            import _xxsubinterpreters as _interpreters
            interpreter = _interpreters.create(isolated=True)
        _interpreters.run_string(interpreter, source)
        _interpreters.destroy(interpreter)

    in_a_sub_interpreter(ATTEMPT)  # before the main interpreter's import
    import nodeweave
    g = nodeweave.PyGraph()
    g.add(lambda i, p: {"v": 1}, outputs={"v": "v"})
    print("main:", g.build().execute(parallel=True), flush=True)
    in_a_sub_interpreter(ATTEMPT)  # after it
"""


@pytest.mark.parametrize(
    "interpreter, refusal",
    [
        ("legacy", "nodeweave does not support sub-interpreters"),
        # The module does not declare support for a lock of the interpreter's
        # own, so the interpreter refuses it before the module initialises.
        ("isolated", "module nodeweave does not support loading in subinterpreters"),
    ],
)
def test_sub_interpreters_are_refused_and_the_main_one_still_imports(interpreter, refusal):
    result = run_python(SUB_INTERPRETERS, interpreter)
    assert result.returncode == 0, result.stderr[-3000:]
    refused = f"refused: {refusal}\n"
    assert result.stdout == refused + "main: {'v': 1}\n" + refused


# ---------------------------------------------------------------------------
# Interpreter exit

# A root, then a level of two nodes: a parallel run of it needs worker threads.
# The scripts run it with the method their first argument names.
BUILD_LEVEL_OF_TWO = """
    def build():
        g = PyGraph()
        g.add(label="root")
        for name in "ab":
            s = PyGraph()
            s.add(lambda i, p: {"v": 1}, outputs={"v": name})
            g.branch(s)
        return g.build()

    def in_parallel(dag, method=sys.argv[1]):
        return getattr(dag, method)(parallel=True)
"""

EXIT_ORDERS = """
    import atexit, os, queue, sys, threading

    def early_exit_handler():
        # Registered before the import, so it runs after the module's own
        # handler has closed the shutdown gate: it asks a daemon thread for a
        # parallel run, and the ending thread runs one itself.
        requests.put(None)
        print("daemon:", sorted(replies.get(timeout=60)), flush=True)
        print("ending thread:", sorted(in_parallel(build())), flush=True)

    atexit.register(early_exit_handler)
    from nodeweave import PyGraph
""" + BUILD_LEVEL_OF_TWO + """
    requests, replies = queue.Queue(), queue.Queue()
    def serve():
        dag = build()
        while True:
            requests.get()
            replies.put(in_parallel(dag))
    threading.Thread(target=serve, daemon=True).start()
"""


FINALIZER = """
    import os, sys
    from nodeweave import PyGraph
""" + BUILD_LEVEL_OF_TWO + """
    class RunsWhenFinalized:
        def __del__(self, build=build, in_parallel=in_parallel, os=os):  # the module's globals may be gone
            try:
                result = sorted(in_parallel(build()))
            except RuntimeError as error:
                result = str(error)
            os.write(1, f"finalizing: {result}\\n".encode())

    keep = RunsWhenFinalized()  # freed with the module's globals, while the interpreter finalizes
"""


@pytest.mark.parametrize(
    "script, expected",
    [
        (EXIT_ORDERS, "daemon: ['a', 'b']\nending thread: ['a', 'b']\n"),
        (FINALIZER, "finalizing: ['a', 'b']\n"),
    ],
    ids=["exit-handler-before-import", "finalizer"],
)
@pytest.mark.parametrize("method", PARALLEL_RUNS)
def test_parallel_runs_in_any_exit_order_finish(script, expected, method):
    result = run_python(script, method, timeout=90)
    assert (result.returncode, result.stdout) == (0, expected), result.stderr[-3000:]
    assert "PanicException" not in result.stderr
