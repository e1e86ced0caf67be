"""Parallel runs: one-node levels inline, wide levels on worker threads in chunks of max_threads."""
import os
import threading
import time

import pytest

from nodeweave import PyGraph

WAIT = 10  # seconds; only reached when something is broken

pytestmark = pytest.mark.usefixtures("deadlock_watchdog")


def level_dag(level, root=None, then=None):
    """`root`, then one branch per entry of `level` (add() keywords): those nodes make
    level 1, in this order. `then` follows the last of them in its branch: level 2."""
    g = PyGraph()
    g.add(**(root or {}))
    for k, node in enumerate(level):
        s = PyGraph()
        s.add(**node)
        if then and k == len(level) - 1:
            s.add(**then)
        g.branch(s)
    return g.build()


def test_one_node_levels_run_on_the_calling_thread():
    idents = []

    def node(inputs, params):
        idents.append(threading.get_ident())
        return {"v": len(idents)}

    g = PyGraph()
    for _ in range(3):
        g.add(node, outputs={"v": "v"})
    assert g.build().execute(parallel=True) == {"v": 3}
    assert idents == [threading.get_ident()] * 3


def test_one_node_level_reads_the_live_context():
    seen = []

    def last(inputs, params):
        seen.append((inputs, threading.get_ident()))
        return {}

    dag = level_dag(
        [dict(function=lambda i, p, k=k: {"v": k}, outputs={"v": f"v{k}"}) for k in range(2)],
        root=dict(function=lambda i, p: {"r": "root"}, outputs={"r": "r"}),
        then=dict(function=last, inputs={"r": "r", "v0": "a", "v1": "b"}),
    )
    dag.execute(parallel=True)
    assert seen == [({"r": "root", "a": 0, "b": 1}, threading.get_ident())]


LEVEL = 5


@pytest.mark.parametrize(
    "max_threads, chunk",
    [(None, LEVEL), (0, 1), (1, 1), (2, 2), (3, 3), (5, 5), (8, LEVEL)],
)
def test_level_runs_in_chunks(max_threads, chunk):
    chunks = [list(range(start, min(start + chunk, LEVEL))) for start in range(0, LEVEL, chunk)]
    # The nodes of one chunk must all be running at once to pass their barrier.
    barriers = {}
    for c in chunks:
        barrier = threading.Barrier(len(c), timeout=WAIT)
        barriers.update((k, barrier) for k in c)
    events, lock = [], threading.Lock()

    def node(k):
        def run(inputs, params):
            with lock:
                events.append(("start", k, threading.get_ident()))
            try:
                barriers[k].wait()
                met = True
            except threading.BrokenBarrierError:
                met = False
            with lock:
                events.append(("end", k, met))
            return {"v": k}

        return run

    dag = level_dag([dict(function=node(k), outputs={"v": "last"}) for k in range(LEVEL)])
    result = dag.execute(parallel=True, max_threads=max_threads)

    assert sorted(k for kind, k, met in events if kind == "end" and met) == list(range(LEVEL))
    # Chunks run one after the other, in level order: none overlaps the next.
    position = {(kind, k): n for n, (kind, k, _) in enumerate(events)}
    for before, after in zip(chunks, chunks[1:]):
        assert max(position["end", k] for k in before) < min(position["start", k] for k in after)
    alive = most = 0
    for kind, _, _ in events:
        alive += 1 if kind == "start" else -1
        most = max(most, alive)
    assert most == chunk
    # Each node on a new thread of its own, never the caller's.
    idents = {k: ident for kind, k, ident in events if kind == "start"}
    assert threading.get_ident() not in idents.values()
    for c in chunks:
        assert len({idents[k] for k in c}) == len(c)
    # Merged after the level, chunk after chunk: the last write comes from the last chunk.
    assert result["last"] in chunks[-1]
    if chunk == 1:
        assert result == {"last": LEVEL - 1}


@pytest.mark.parametrize("max_threads", [None, 2, 5])
def test_merge_follows_finishing_order_within_a_chunk(max_threads):
    # The first node of the level waits until the second one's worker thread has
    # ended, so the second one's outputs are merged first.
    second_thread = []
    known = threading.Event()

    def first(inputs, params):
        finished = known.wait(WAIT)
        deadline = time.monotonic() + WAIT
        while finished and os.path.exists(f"/proc/self/task/{second_thread[0]}"):
            finished = time.monotonic() < deadline
            time.sleep(0.001)
        return {"w": "first" if finished else "gave up waiting"}

    def second(inputs, params):
        second_thread.append(threading.get_native_id())
        known.set()
        return {"w": "second"}

    dag = level_dag([dict(function=f, outputs={"w": "w"}) for f in (first, second)])
    assert dag.execute(parallel=True, max_threads=max_threads) == {"w": "first"}


@pytest.mark.parametrize("max_threads", [None, 1, 2])
def test_a_level_sees_only_earlier_levels(max_threads):
    names = [f"v{k}" for k in range(4)]
    seen = {}

    def node(k):
        def run(inputs, params):
            seen[k] = inputs
            return {"out": f"from {k}"}

        return run

    reads = {"r": "r", **{n: n for n in names}}
    dag = level_dag(
        [dict(function=node(k), inputs=reads, outputs={"out": names[k]}) for k in range(4)],
        root=dict(function=lambda i, p: {"r": "root"}, outputs={"r": "r"}),
        then=dict(function=node("next"), inputs=reads),
    )
    result = dag.execute(parallel=True, max_threads=max_threads)
    assert seen == {**{k: {"r": "root"} for k in range(4)}, "next": result}
    assert result == {"r": "root", **{n: f"from {k}" for k, n in enumerate(names)}}


@pytest.mark.parametrize("max_threads", [None, 1])
def test_raising_node_in_a_wide_level_is_reported(capsys, max_threads):
    def node(k):
        def run(inputs, params):
            if k == 1:
                raise ValueError("worker node 1 failed")
            return {"out": k}

        return run

    dag = level_dag(
        [dict(function=node(k), outputs={"out": f"v{k}"}) for k in range(3)],
        then=dict(
            function=lambda i, p: {"out": sorted(i)}, inputs={f"v{k}": f"v{k}" for k in range(3)}, outputs={"out": "seen"}
        ),
    )
    assert dag.execute(parallel=True, max_threads=max_threads) == {"v0": 0, "v2": 2, "seen": ["v0", "v2"]}
    err = capsys.readouterr().err
    assert err.startswith("Traceback (most recent call last):\n")
    assert err.endswith("ValueError: worker node 1 failed\n")
    assert err.count("Traceback") == 1
