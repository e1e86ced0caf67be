"""The workloads. Each returns table rows (measure.row) and runs in a process of
its own, started by run.py, so that its memory figures start from a clean slate."""

import hashlib
import math
import os
import time
from dataclasses import dataclass
from functools import partial

import nodeweave

import floor
import peers
from measure import best_of, cores, resident_bytes, row, timed
from shapes import Node, build_dag, chain, fanout


@dataclass(frozen=True)
class Sizes:
    chain: int  # Python nodes in the sequential and parallel chains
    dask_chain: int  # dask's chain: tried first, grown to `chain` if fast enough
    dask_budget_s: float  # longest single dask run accepted at full size
    level: int  # nodes of the sleeping level
    sleep_s: float
    hashes: int  # nodes of the hashing level
    hash_bytes: int
    wide: int  # nodes of the level that measures per-thread cost
    noop_sizes: tuple
    repeats: int


FULL = Sizes(
    chain=100_000, dask_chain=10_000, dask_budget_s=20.0,
    level=32, sleep_s=0.020, hashes=8, hash_bytes=8 << 20, wide=1_000,
    noop_sizes=(10**4, 10**5, 10**6), repeats=5,
)
QUICK = Sizes(
    chain=2_000, dask_chain=2_000, dask_budget_s=0.0,
    level=32, sleep_s=0.005, hashes=8, hash_bytes=1 << 20, wide=100,
    noop_sizes=(10**2, 10**3, 10**4), repeats=2,
)


def increment(inputs, params):
    return {"y": inputs.get("x", 0) + 1}


# Reads the previous node's value and writes the next one: v -> x, y -> v.
INCREMENT = Node(increment, {"v": "x"}, {"y": "v"})
NO_OP = Node(None)


def per_node_ns(seconds, n):
    return seconds * 1e9 / n


def expect(actual, wanted, what):
    # A run that computed the wrong thing measured nothing worth printing.
    if actual != wanted:
        raise AssertionError(f"{what}: got {actual!r}, expected {wanted!r}")


# ---- Python nodes in a chain ---------------------------------------------------


def sequential_chain(sizes):
    """A chain of trivial Python nodes: nodeweave against plain Python and dask."""
    n, repeats = sizes.chain, sizes.repeats
    name = "chain of Python nodes"
    shape = chain(INCREMENT, n)
    dag = build_dag(shape)
    expect(dag.execute(), {"v": n}, "nodeweave chain")
    expect(peers.hand_loop(shape.nodes), {"v": n}, "hand loop")

    hand = best_of(lambda: peers.hand_loop(shape.nodes), repeats)
    engine = best_of(dag.execute, repeats)
    graphlib = best_of(
        lambda sorter: peers.graphlib_loop(sorter, shape.nodes), repeats,
        setup=lambda: peers.sorter_for(shape),
    )
    baseline = per_node_ns(hand, n)
    against = "hand-written loop"
    rows = [
        row(name, "nodeweave execute()", n, per_node_ns(engine, n), "ns/node",
            per_node_ns(engine, n) / baseline, against, "build excluded"),
        row(name, "hand-written loop", n, baseline, "ns/node", 1.0, against),
        row(name, "graphlib TopologicalSorter loop", n, per_node_ns(graphlib, n), "ns/node",
            per_node_ns(graphlib, n) / baseline, against,
            "prepare() and the get_ready()/done() loop timed; add() excluded"),
    ]

    for variant, run in (("dask get_sync", peers.dask_sync), ("dask threaded.get", peers.dask_threaded)):
        dask_n, seconds, note = _dask_chain_time(run, sizes)
        rows.append(row(name, variant, dask_n, per_node_ns(seconds, dask_n), "ns/node",
                        per_node_ns(seconds, dask_n) / baseline, against, note))
    return rows


def _dask_chain_time(run, sizes):
    """(n, best seconds, note): the full chain when one run of it fits the
    budget, judged from a run at the smaller size, else that smaller size."""
    n = sizes.dask_chain
    graph = peers.dask_graph(chain(INCREMENT, n))
    first, result = timed(lambda: run(graph))
    expect(tuple(result), ({"v": n},), f"{run.__name__} chain")
    projected = first * sizes.chain / n
    if n < sizes.chain and projected <= sizes.dask_budget_s:
        n = sizes.chain
        graph = peers.dask_graph(chain(INCREMENT, n))
        return n, best_of(lambda: run(graph), 2), "graph-dict building excluded"
    note = "graph-dict building excluded"
    if n < sizes.chain:
        note += (f"; N={n:,} because one run at {sizes.chain:,} would take "
                 f"~{projected:.0f} s")
    return n, min(first, best_of(lambda: run(graph), sizes.repeats - 1)), note


# ---- Levels that wait, hash, or only start threads ------------------------------


def sleeping_level(sizes):
    """One level of nodes that sleep (releasing the lock) against the ideal."""
    count, nap_s, repeats = sizes.level, sizes.sleep_s, sizes.repeats
    name = f"level of {count} x {nap_s * 1e3:g} ms sleeps"

    def nap(inputs, params):
        time.sleep(nap_s)
        return {"done": True}

    shape = fanout(NO_OP, Node(nap, {}, {"done": "done"}), count)
    dag = build_dag(shape)
    expect(dag.execute(parallel=True), {"done": True}, "sleeping level")
    dask_graph = peers.dask_graph(shape)
    peers.dask_threaded(dask_graph, count)  # the pool of `count` workers is made once and kept

    chunked = math.ceil(count / 8)
    runs = (
        ("nodeweave execute(parallel=True)", lambda: dag.execute(parallel=True), 1, ""),
        ("nodeweave execute(parallel=True, max_threads=8)",
         lambda: dag.execute(parallel=True, max_threads=8), chunked, ""),
        ("nodeweave execute() sequential", dag.execute, count, ""),
        (f"graphlib + ThreadPoolExecutor({count})",
         lambda: peers.graphlib_pool(peers.sorter_for(shape), shape.nodes, count), 1,
         "pool created and shut down inside the timing"),
        (f"dask threaded.get, {count} workers",
         lambda: peers.dask_threaded(dask_graph, count), 1, "pool made once and reused"),
    )
    rows = []
    for variant, run, sleeps, note in runs:
        # The sequential run sleeps the whole level through: fewer tries.
        seconds = best_of(run, repeats if sleeps < count else min(repeats, 3))
        ideal = sleeps * nap_s
        what = "one sleep" if sleeps == 1 else f"{sleeps} sleeps"
        rows.append(row(name, variant, count, seconds * 1e3, "ms", seconds / ideal,
                        f"ideal: {what} ({ideal * 1e3:g} ms)", note))
    return rows


def hashing_level(sizes):
    """One level of sha256 nodes (the lock is released for large buffers)
    against a perfect split over every core."""
    count, repeats = sizes.hashes, sizes.repeats
    mib = sizes.hash_bytes / (1 << 20)
    name = f"level of {count} x sha256({mib:g} MiB)"
    block = os.urandom(sizes.hash_bytes)
    wanted = hashlib.sha256(block).digest()

    def digest(inputs, params):
        return {"digest": hashlib.sha256(block).digest()}

    shape = fanout(NO_OP, Node(digest, {}, {"digest": "digest"}), count)
    dag = build_dag(shape)
    expect(dag.execute(parallel=True), {"digest": wanted}, "hashing level")

    single = best_of(lambda: hashlib.sha256(block).digest(), repeats)
    ideal_parallel = single * count / cores()
    ideal_serial = single * count
    parallel = best_of(lambda: dag.execute(parallel=True), repeats)
    sequential = best_of(dag.execute, repeats)
    pooled = best_of(lambda: peers.graphlib_pool(peers.sorter_for(shape), shape.nodes, count),
                     repeats)
    on_all = f"ideal: {count} hashes / {cores()} cores ({ideal_parallel * 1e3:.1f} ms)"
    return [
        row(name, "one sha256 in plain Python", 1, single * 1e3, "ms"),
        row(name, "nodeweave execute(parallel=True)", count, parallel * 1e3, "ms",
            parallel / ideal_parallel, on_all),
        row(name, f"graphlib + ThreadPoolExecutor({count})", count, pooled * 1e3, "ms",
            pooled / ideal_parallel, on_all, "pool created and shut down inside the timing"),
        row(name, "nodeweave execute() sequential", count, sequential * 1e3, "ms",
            sequential / ideal_serial, f"ideal: {count} hashes on one core ({ideal_serial * 1e3:.1f} ms)"),
    ]


def thread_overhead(sizes):
    """A wide level of trivial Python nodes, one new thread each: the cost per
    node, beside Python threads doing the same and beside dask."""
    n, repeats = sizes.wide, sizes.repeats
    name = f"level of {n:,} trivial nodes"
    shape = fanout(NO_OP, INCREMENT, n)
    dag = build_dag(shape)
    expect(dag.execute(parallel=True), {"v": 1}, "wide level")
    expect(peers.threads_per_node(shape), {"v": 1}, "threading level")
    dask_graph = peers.dask_graph(shape)
    peers.dask_threaded(dask_graph)

    # No Python anywhere in the level: what is left is the engine's own thread
    # create + join per node, the native floor Python cannot time directly.
    empty_dag = build_dag(fanout(NO_OP, Node(None, {"v": "x"}, {"y": "v"}), n))

    reference = per_node_ns(best_of(lambda: peers.threads_per_node(shape), repeats), n)
    parallel = per_node_ns(best_of(lambda: dag.execute(parallel=True), repeats), n)
    native_floor = per_node_ns(best_of(lambda: empty_dag.execute(parallel=True), repeats), n)
    sequential = per_node_ns(best_of(dag.execute, repeats), n)
    dask = per_node_ns(best_of(lambda: peers.dask_threaded(dask_graph), repeats), n)
    against = "threading.Thread per node"
    run_floor = floor.load()
    design_floor = [] if run_floor is None else [
        row(name, "design floor: C thread + PyGILState_Ensure + call + release", n,
            per_node_ns(best_of(lambda: run_floor(increment, n), repeats), n), "ns/node", None, "",
            "bench/floor.c: what one new thread per Python node costs at least")]
    if design_floor:
        design_floor.append(row(name, "nodeweave execute(parallel=True) against the floor", n, parallel,
                                "ns/node", parallel / design_floor[0]["value"], "design floor"))
    return design_floor + [
        row(name, "nodeweave execute(parallel=True)", n, parallel, "ns/node",
            parallel / reference, against,
            "one new native thread per node (2 MiB stack), all started, then all joined"),
        row(name, "nodeweave execute(parallel=True), no-op nodes", n, native_floor, "ns/node",
            native_floor / reference, against,
            "function=None: no interpreter lock taken, so this is the native thread floor"),
        row(name, "threading.Thread start+join per node", n, reference, "ns/node", 1.0, against,
            "reference: one Python thread per node running the same node, all started, "
            "then all joined"),
        row(name, "nodeweave execute() sequential", n, sequential, "ns/node",
            sequential / reference, against, "same DAG, no threads: the node's own cost"),
        row(name, "dask threaded.get", n, dask, "ns/node", dask / reference, against,
            f"default pool ({cores()} workers), reused between runs"),
    ]


def parallel_chain(sizes):
    """A chain run with parallel=True: every level has one node and runs inline."""
    n, repeats = sizes.chain, sizes.repeats
    name = "chain, parallel=True"
    dag = build_dag(chain(INCREMENT, n))
    expect(dag.execute(parallel=True), {"v": n}, "parallel chain")
    sequential = per_node_ns(best_of(dag.execute, repeats), n)
    parallel = per_node_ns(best_of(lambda: dag.execute(parallel=True), repeats), n)
    against = "execute() sequential"
    return [
        row(name, "nodeweave execute(parallel=True)", n, parallel, "ns/node",
            parallel / sequential, against, "one-node levels run inline"),
        row(name, "nodeweave execute() sequential", n, sequential, "ns/node", 1.0, against),
    ]


def run_chain(sizes):
    """run() against execute() on the chain: the same engine, plus what run adds
    around it (its options, and with on_node one Python call per node)."""
    n, repeats = sizes.chain, sizes.repeats
    name = "chain, run()"
    dag = build_dag(chain(INCREMENT, n))
    expect(dag.run(), {"v": n}, "run chain")
    calls = {
        "execute": dag.execute,
        "run": dag.run,
        "run_seeded": lambda: dag.run({"v": 0}),
        "run_on_node": lambda: dag.run(on_node=_ignore_event),
    }
    # Interleaved, round by round, so that a drift of the machine's speed
    # reaches every variant alike.
    best = dict.fromkeys(calls, math.inf)
    for _ in range(max(repeats, 5)):
        for key, call in calls.items():
            best[key] = min(best[key], best_of(call, 1))
    per_node = {key: per_node_ns(seconds, n) for key, seconds in best.items()}
    against = "execute() sequential"
    baseline = per_node["execute"]
    return [
        row(name, "nodeweave run()", n, per_node["run"], "ns/node", per_node["run"] / baseline, against,
            "errors='raise', no on_node"),
        row(name, "nodeweave run(inputs)", n, per_node["run_seeded"], "ns/node",
            per_node["run_seeded"] / baseline, against, "one input variable"),
        row(name, "nodeweave run(on_node=...)", n, per_node["run_on_node"], "ns/node",
            per_node["run_on_node"] / baseline, against, "a Python callback that does nothing, once per node"),
        row(name, "nodeweave execute() sequential", n, baseline, "ns/node", 1.0, against),
    ]


def _ignore_event(event):
    pass


# ---- No-op nodes at growing sizes -----------------------------------------------

# One input and one output mapping each; the same dicts for every call, so that
# the process's memory growth is nodeweave's.
NO_OP_INPUTS = {"a": "x"}
NO_OP_OUTPUTS = {"y": "b"}


def _add_chain(n):
    graph = nodeweave.PyGraph()
    add = graph.add
    for _ in range(n):
        add(None, inputs=NO_OP_INPUTS, outputs=NO_OP_OUTPUTS)
    return graph


def _add_fanout(n):
    graph = nodeweave.PyGraph()
    graph.add(None, inputs=NO_OP_INPUTS, outputs=NO_OP_OUTPUTS)
    branch, PyGraph = graph.branch, nodeweave.PyGraph
    for _ in range(n):
        side = PyGraph()
        side.add(None, inputs=NO_OP_INPUTS, outputs=NO_OP_OUTPUTS)
        branch(side)
    return graph


def no_op_nodes(kind, n, sizes):
    """add, build, execute and to_mermaid per node, and the resident memory of
    the built graph, for n no-op nodes in a chain or a fan-out."""
    add_nodes = _add_chain if kind == "chain" else _add_fanout
    name = "no-op chain" if kind == "chain" else "no-op fan-out"
    add_variant = "add" if kind == "chain" else "PyGraph() + add + branch"
    # Rebuilding a million nodes costs seconds; smaller sizes afford more tries.
    build_repeats = 2 if n >= 10**6 else sizes.repeats

    before = resident_bytes()
    add_s, graph = timed(lambda: add_nodes(n))
    build_s, dag = timed(graph.build)
    held = resident_bytes() - before

    # A call on 10,000 nodes lasts well under a millisecond: a handful of tries
    # would still catch the allocator warming up.
    call_repeats = max(sizes.repeats, 10**6 // n)
    execute_s = best_of(dag.execute, call_repeats)
    mermaid_s = best_of(dag.to_mermaid, call_repeats)
    # What making a str of that size costs by itself, whoever writes the text.
    text_bytes = dag.to_mermaid().encode()
    new_str_s = best_of(text_bytes.decode, call_repeats)
    del text_bytes
    for _ in range(build_repeats - 1):
        del graph, dag
        add_again, graph = timed(lambda: add_nodes(n))
        build_again, dag = timed(graph.build)
        add_s, build_s = min(add_s, add_again), min(build_s, build_again)

    def line(variant, value, unit, note=""):
        # The ratio against the smallest size is filled in by run.py, which
        # sees every size's process.
        return row(name, variant, n, value, unit, note=note) | {"linearity": True}

    return [
        line(add_variant, per_node_ns(add_s, n), "ns/node", "called from Python"),
        line("build", per_node_ns(build_s, n), "ns/node"),
        line("execute() sequential", per_node_ns(execute_s, n), "ns/node"),
        line("to_mermaid", per_node_ns(mermaid_s, n), "ns/node"),
        line("a new str as long as the text", per_node_ns(new_str_s, n), "ns/node",
             "bytes.decode() of the text's bytes: the str alone, not a nodeweave cost") | {"reference": True},
        line("resident memory, graph + DAG", held / n, "bytes/node",
             "RSS growth after gc, builder and DAG both held"),
    ]


# ---- The dask adapter -------------------------------------------------------------


def dask_adapter_chain(sizes):
    """nodeweave_dask's graph of the chain against a hand-written dask graph of it,
    both on dask's synchronous scheduler: what the adapter adds per node."""
    import dask
    import nodeweave_dask

    n, repeats = sizes.dask_chain, sizes.repeats
    name = "chain on dask's sync scheduler"
    shape = chain(INCREMENT, n)
    dag = build_dag(shape)
    hand_graph = peers.dask_graph(shape)
    graph, key = nodeweave_dask.to_dask(dag)
    expect(dask.get(graph, key), {"v": n}, "adapter chain")
    expect(tuple(peers.dask_sync(hand_graph)), ({"v": n},), "hand-written dask chain")

    hand = best_of(lambda: peers.dask_sync(hand_graph), repeats)
    adapter = best_of(lambda: dask.get(graph, key), repeats)
    with_build = best_of(lambda: dask.get(*nodeweave_dask.to_dask(dag)), repeats)
    baseline = per_node_ns(hand, n)
    against = "hand-written dask graph"
    return [
        row(name, "hand-written dask graph, get_sync", n, baseline, "ns/node", 1.0, against,
            "graph-dict building excluded"),
        row(name, "nodeweave_dask graph, dask.get", n, per_node_ns(adapter, n), "ns/node",
            per_node_ns(adapter, n) / baseline, against, "to_dask excluded"),
        row(name, "nodeweave_dask to_dask + dask.get", n, per_node_ns(with_build, n), "ns/node",
            per_node_ns(with_build, n) / baseline, against, "to_dask timed too"),
    ]


def dask_cluster_level(sizes):
    """One level of sleeping nodes on a local distributed cluster (two worker
    processes, enough threads for the whole level) against run(parallel=True)."""
    import nodeweave_dask
    from distributed import Client, LocalCluster

    count, nap_s, repeats = sizes.level, sizes.sleep_s, sizes.repeats
    name = f"level of {count} x {nap_s * 1e3:g} ms sleeps, local cluster"

    def nap(inputs, params):
        time.sleep(nap_s)
        return {"done": True}

    dag = build_dag(fanout(NO_OP, Node(nap, {}, {"done": "done"}), count))
    rows = []
    with LocalCluster(n_workers=2, threads_per_worker=math.ceil(count / 2), processes=True, host="127.0.0.1",
                      dashboard_address=None, scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                      ) as cluster, Client(cluster) as client:
        expect(nodeweave_dask.compute(dag, scheduler=client), {"done": True}, "cluster level")  # warms the workers
        runs = (
            ("nodeweave run(parallel=True)", lambda: dag.run(parallel=True), ""),
            ("nodeweave_dask.compute on the cluster", lambda: nodeweave_dask.compute(dag, scheduler=client),
             "cluster started before timing; to_dask timed"),
        )
        for variant, run, note in runs:
            seconds = best_of(run, repeats)
            rows.append(row(name, variant, count, seconds * 1e3, "ms", seconds / nap_s,
                            f"ideal: one sleep ({nap_s * 1e3:g} ms)", note))
    return rows


def plan(quick):
    """Workload name -> zero-argument callable returning its rows, in table order."""
    sizes = QUICK if quick else FULL
    entries = {
        "sequential-chain": partial(sequential_chain, sizes),
        "parallel-chain": partial(parallel_chain, sizes),
        "run-chain": partial(run_chain, sizes),
        "sleeping-level": partial(sleeping_level, sizes),
        "hashing-level": partial(hashing_level, sizes),
        "thread-overhead": partial(thread_overhead, sizes),
        "dask-adapter-chain": partial(dask_adapter_chain, sizes),
        "dask-cluster-level": partial(dask_cluster_level, sizes),
    }
    for kind in ("chain", "fanout"):
        for n in sizes.noop_sizes:
            entries[f"noop-{kind}-{n}"] = partial(no_op_nodes, kind, n, sizes)
    return entries
