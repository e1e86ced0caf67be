"""The workloads. Each returns table rows (measure.row) and runs in a process of
its own, started by run.py, so that its memory figures start from a clean slate."""

import gc
import hashlib
import math
import os
import random
import shutil
import statistics
import tempfile
import time
from dataclasses import dataclass
from functools import partial

import nodeweave

import floor
import peers
from measure import Timing, cores, interleaved, resident_bytes, row, timed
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
    wide_sizes: tuple  # mapping entries of the wide-mapping node pair
    pipelines: int  # random heterogeneous pipelines, seeds 0 .. pipelines - 1
    map_sizes: tuple  # items of the one-node map
    map_pipefunc: int  # pipefunc's map beside it up to this many items
    rounds: int  # turns each contender gets in an interleaved comparison
    batch_rows: int  # rows of each CSV of the cached batch
    fingerprint_bytes: int  # the value a cached node reads
    cache_chain: int  # call nodes of the chain found in the cache


FULL = Sizes(
    chain=100_000, dask_chain=10_000, dask_budget_s=20.0,
    level=32, sleep_s=0.020, hashes=8, hash_bytes=8 << 20, wide=1_000,
    noop_sizes=(10**4, 10**5, 10**6), wide_sizes=(5_000, 40_000, 400_000), pipelines=12, rounds=7,
    map_sizes=(10**4, 10**5, 10**6), map_pipefunc=10**5,  # pipefunc's map takes 15-30 s a run at 10**6
    batch_rows=20_000, fingerprint_bytes=10**9, cache_chain=1_000,
)
QUICK = Sizes(
    chain=2_000, dask_chain=2_000, dask_budget_s=0.0,
    level=32, sleep_s=0.005, hashes=8, hash_bytes=1 << 20, wide=100,
    noop_sizes=(10**2, 10**3, 10**4), wide_sizes=(500, 5_000), pipelines=3, rounds=2,
    map_sizes=(10**2, 10**3, 10**4), map_pipefunc=10**3,
    batch_rows=500, fingerprint_bytes=64 << 20, cache_chain=100,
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
    n = sizes.chain
    name = "chain of Python nodes"
    shape = chain(INCREMENT, n)
    dag = build_dag(shape)
    expect(dag.execute(), {"v": n}, "nodeweave chain")
    expect(peers.hand_loop(shape.nodes), {"v": n}, "hand loop")

    timings = interleaved(
        {"engine": dag.execute,
         "hand": lambda: peers.hand_loop(shape.nodes),
         "graphlib": lambda sorter: peers.graphlib_loop(sorter, shape.nodes)},
        sizes.rounds, setups={"graphlib": lambda: peers.sorter_for(shape)})
    baseline = per_node_ns(timings["hand"].best, n)
    against = "hand-written loop"

    def line(variant, key, note=""):
        value = per_node_ns(timings[key].best, n)
        return row(name, variant, n, value, "ns/node", value / baseline, against, note,
                   timings[key].spread)

    rows = [
        line("nodeweave execute()", "engine", "build excluded"),
        line("hand-written loop", "hand"),
        line("graphlib TopologicalSorter loop", "graphlib",
             "prepare() and the get_ready()/done() loop timed; add() excluded"),
    ]

    # dask is tens of times slower: timed apart, in fewer runs, as its ratio
    # needs no few-percent stability.
    for variant, run in (("dask get_sync", peers.dask_sync), ("dask threaded.get", peers.dask_threaded)):
        dask_n, seconds, note = _dask_chain_time(run, sizes)
        rows.append(row(name, variant, dask_n, per_node_ns(seconds, dask_n), "ns/node",
                        per_node_ns(seconds, dask_n) / baseline, against, note))
    return rows


def step(x):
    return x + 1


def step_adapter(inputs, params):
    return {"x": inputs["x"] + 1}


def call_chain(sizes):
    """A chain of call nodes against the same chain of adapters and a plain loop."""
    n = sizes.chain
    name = "chain of call nodes"
    called = nodeweave.PyGraph()
    adapted = nodeweave.PyGraph()
    for _ in range(n):
        called.call(step, returns="x")
        adapted.add(step_adapter, None, {"x": "x"}, {"x": "x"})
    called, adapted = called.build(), adapted.build()
    steps = [step] * n

    def hand():
        ctx = {"x": 0}
        for f in steps:
            ctx["x"] = f(ctx["x"])
        return ctx

    inputs = {"x": 0}
    expect(called.run(inputs), {"x": n}, "call chain")
    expect(adapted.run(inputs), {"x": n}, "adapter chain")
    expect(hand(), {"x": n}, "hand loop")
    timings = interleaved(
        {"call": lambda: called.run(inputs), "adapter": lambda: adapted.run(inputs), "hand": hand},
        sizes.rounds)
    adapter = per_node_ns(timings["adapter"].best, n)
    loop = per_node_ns(timings["hand"].best, n)

    def line(variant, key, baseline, against, note=""):
        value = per_node_ns(timings[key].best, n)
        return row(name, variant, n, value, "ns/node", value / baseline, against, note, timings[key].spread)

    return [
        line("nodeweave run(), call nodes", "call", adapter, "run(), add + adapter",
             "graph.call(step, returns='x') with def step(x): return x + 1"),
        line("nodeweave run(), call nodes ", "call", loop, "hand-written loop"),
        line("nodeweave run(), add + adapter", "adapter", adapter, "run(), add + adapter",
             "{'x': inputs['x'] + 1}, mappings {'x': 'x'} both ways"),
        line("hand-written loop", "hand", loop, "hand-written loop",
             "for f in steps: ctx['x'] = f(ctx['x'])"),
    ]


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
        return n, interleaved({"dask": lambda: run(graph)}, 2)["dask"].best, "graph-dict building excluded"
    note = "graph-dict building excluded"
    if n < sizes.chain:
        note += (f"; N={n:,} because one run at {sizes.chain:,} would take "
                 f"~{projected:.0f} s")
    return n, min(first, interleaved({"dask": lambda: run(graph)}, 4)["dask"].best), note


# ---- Levels that wait, hash, or only start threads ------------------------------


def sleeping_level(sizes):
    """One level of nodes that sleep (releasing the lock) against the ideal."""
    count, nap_s = sizes.level, sizes.sleep_s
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
    expect(dag.run(parallel=True), {"done": True}, "sleeping level, run")
    runs = (
        ("nodeweave run(parallel=True)", lambda: dag.run(parallel=True), 1, "pooled threads, reused between runs"),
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
    timings = interleaved({variant: run for variant, run, _, _ in runs}, sizes.rounds)
    rows = []
    for variant, _, sleeps, note in runs:
        seconds = timings[variant].best
        ideal = sleeps * nap_s
        what = "one sleep" if sleeps == 1 else f"{sleeps} sleeps"
        rows.append(row(name, variant, count, seconds * 1e3, "ms", seconds / ideal,
                        f"ideal: {what} ({ideal * 1e3:g} ms)", note, timings[variant].spread))
    return rows


def hashing_level(sizes):
    """One level of sha256 nodes (the lock is released for large buffers)
    against a perfect split over every core."""
    count = sizes.hashes
    mib = sizes.hash_bytes / (1 << 20)
    name = f"level of {count} x sha256({mib:g} MiB)"
    block = os.urandom(sizes.hash_bytes)
    wanted = hashlib.sha256(block).digest()

    def digest(inputs, params):
        return {"digest": hashlib.sha256(block).digest()}

    shape = fanout(NO_OP, Node(digest, {}, {"digest": "digest"}), count)
    dag = build_dag(shape)
    expect(dag.execute(parallel=True), {"digest": wanted}, "hashing level")
    expect(dag.run(parallel=True), {"digest": wanted}, "hashing level, run")

    timings = interleaved({
        "single": lambda: hashlib.sha256(block).digest(),
        "run": lambda: dag.run(parallel=True),
        "parallel": lambda: dag.execute(parallel=True),
        "sequential": dag.execute,
        "pooled": lambda: peers.graphlib_pool(peers.sorter_for(shape), shape.nodes, count),
    }, sizes.rounds)
    single, run, parallel, sequential, pooled = (
        timings[key].best for key in ("single", "run", "parallel", "sequential", "pooled"))
    ideal_parallel = single * count / cores()
    ideal_serial = single * count
    on_all = f"ideal: {count} hashes / {cores()} cores ({ideal_parallel * 1e3:.1f} ms)"
    return [
        row(name, "one sha256 in plain Python", 1, single * 1e3, "ms",
            spread=timings["single"].spread),
        row(name, "nodeweave run(parallel=True)", count, run * 1e3, "ms",
            run / ideal_parallel, on_all, "pooled threads, reused between runs", timings["run"].spread),
        row(name, "nodeweave execute(parallel=True)", count, parallel * 1e3, "ms",
            parallel / ideal_parallel, on_all, spread=timings["parallel"].spread),
        row(name, f"graphlib + ThreadPoolExecutor({count})", count, pooled * 1e3, "ms",
            pooled / ideal_parallel, on_all, "pool created and shut down inside the timing",
            timings["pooled"].spread),
        row(name, "nodeweave execute() sequential", count, sequential * 1e3, "ms",
            sequential / ideal_serial, f"ideal: {count} hashes on one core ({ideal_serial * 1e3:.1f} ms)",
            spread=timings["sequential"].spread),
    ]


def thread_overhead(sizes):
    """A wide level of trivial Python nodes: the cost per node of execute's one
    new thread each and of run's reused pool, beside Python threads doing the
    same and beside dask."""
    n = sizes.wide
    name = f"level of {n:,} trivial nodes"
    shape = fanout(NO_OP, INCREMENT, n)
    dag = build_dag(shape)
    expect(dag.execute(parallel=True), {"v": 1}, "wide level")
    expect(dag.run(parallel=True), {"v": 1}, "wide level, run")
    expect(peers.threads_per_node(shape), {"v": 1}, "threading level")
    dask_graph = peers.dask_graph(shape)
    peers.dask_threaded(dask_graph)

    # No Python anywhere in the level: what is left is the engine's own thread
    # create + join per node, the native floor Python cannot time directly.
    empty_dag = build_dag(fanout(NO_OP, Node(None, {"v": "x"}, {"y": "v"}), n))

    run_floor = floor.load()
    runs = {
        "reference": lambda: peers.threads_per_node(shape),
        "run": lambda: dag.run(parallel=True),
        "parallel": lambda: dag.execute(parallel=True),
        "native": lambda: empty_dag.execute(parallel=True),
        "sequential": dag.execute,
        "dask": lambda: peers.dask_threaded(dask_graph),
    }
    if run_floor is not None:
        runs["floor"] = lambda: run_floor(increment, n)
    timings = interleaved(runs, sizes.rounds)
    per_node = {key: per_node_ns(timing.best, n) for key, timing in timings.items()}
    reference, parallel = per_node["reference"], per_node["parallel"]
    against = "threading.Thread per node"
    # The floor's threads get the engine's worker stack; without a compiler, the rule's minimum.
    stack_mib = (8 << 20 if run_floor is None else run_floor.stack_bytes) / (1 << 20)

    def line(variant, key, against_value, note=""):
        return row(name, variant, n, per_node[key], "ns/node", per_node[key] / against_value,
                   against, note, timings[key].spread)

    design_floor = [] if run_floor is None else [
        row(name, "design floor: C thread + PyGILState_Ensure + call + release", n,
            per_node["floor"], "ns/node", None, "",
            f"bench/floor.c: what one new thread ({stack_mib:g} MiB stack, as the engine's workers) "
            "per Python node costs at least", timings["floor"].spread),
        row(name, "nodeweave execute(parallel=True) against the floor", n, parallel,
            "ns/node", parallel / per_node["floor"], "design floor", spread=timings["parallel"].spread),
    ]
    return design_floor + [
        line("nodeweave run(parallel=True)", "run", reference,
             "pooled threads, reused between runs; the calling thread runs ready nodes too"),
        line("nodeweave execute(parallel=True)", "parallel", reference,
             f"one new native thread per node ({stack_mib:g} MiB stack), all started, then all joined"),
        line("nodeweave execute(parallel=True), no-op nodes", "native", reference,
             "function=None: no interpreter lock taken, so this is the native thread floor"),
        line("threading.Thread start+join per node", "reference", reference,
             "reference: one Python thread per node running the same node, all started, "
             "then all joined"),
        line("nodeweave execute() sequential", "sequential", reference,
             "same DAG, no threads: the node's own cost"),
        line("dask threaded.get", "dask", reference,
             f"default pool ({cores()} workers), reused between runs"),
    ]


def parallel_chain(sizes):
    """A chain run with parallel=True, against the same DAG run sequentially:
    execute's one-node levels run inline; run's scheduler has one ready node
    at a time, which the calling thread runs itself."""
    n = sizes.chain
    name = "chain, parallel=True"
    dag = build_dag(chain(INCREMENT, n))
    expect(dag.execute(parallel=True), {"v": n}, "parallel chain")
    expect(dag.run(parallel=True), {"v": n}, "parallel chain, run")
    timings = interleaved({"parallel": lambda: dag.execute(parallel=True), "sequential": dag.execute,
                           "run_parallel": lambda: dag.run(parallel=True), "run": dag.run},
                          sizes.rounds)
    per_node = {key: per_node_ns(timing.best, n) for key, timing in timings.items()}

    def line(variant, key, against_key, against, note=""):
        return row(name, variant, n, per_node[key], "ns/node", per_node[key] / per_node[against_key],
                   against, note, timings[key].spread)

    return [
        line("nodeweave execute(parallel=True)", "parallel", "sequential", "execute() sequential",
             "one-node levels run inline"),
        line("nodeweave execute() sequential", "sequential", "sequential", "execute() sequential"),
        line("nodeweave run(parallel=True)", "run_parallel", "run", "run() sequential",
             "each node starts when the one before it ends"),
        line("nodeweave run() sequential", "run", "run", "run() sequential"),
    ]


def run_chain(sizes):
    """run() against execute() on the chain: the same engine, plus what run adds
    around it (its options, and with on_node one Python call per node)."""
    n = sizes.chain
    name = "chain, run()"
    dag = build_dag(chain(INCREMENT, n))
    expect(dag.run(), {"v": n}, "run chain")
    timings = interleaved(
        {"execute": dag.execute,
         "run": dag.run,
         "run_seeded": lambda: dag.run({"v": 0}),
         "run_on_node": lambda: dag.run(on_node=_ignore_event)},
        sizes.rounds)
    against = "execute() sequential"

    def line(variant, key, note="", against_key="execute", against=against):
        value = per_node_ns(timings[key].best, n)
        ratio = value / per_node_ns(timings[against_key].best, n)
        return row(name, variant, n, value, "ns/node", ratio, against, note, timings[key].spread)

    return [
        line("nodeweave run()", "run", "errors='raise', no on_node"),
        line("nodeweave run(inputs)", "run_seeded", "one input variable"),
        line("nodeweave run(on_node=...)", "run_on_node", "a Python callback that does nothing, once per node"),
        line("nodeweave run(on_node=...) against run()", "run_on_node",
             "what watching a run costs: the callback's call, its NodeEvent and two clock readings a node",
             against_key="run", against="run()"),
        line("nodeweave execute() sequential", "execute"),
    ]


def _ignore_event(event):
    pass


# ---- Pipelines of uneven branches ----------------------------------------------

PIPELINE_BRANCHES = 8


def _pipeline(seed):
    """A root, eight branches of one to five sleeping nodes (2-40 ms each, the
    lock released), and a join: the DAG, the branches' sleeps in seconds, and
    the final context every contender must give."""
    draw = random.Random(seed)
    branches = [[draw.randint(2, 40) / 1e3 for _ in range(draw.randint(1, 5))]
                for _ in range(PIPELINE_BRANCHES)]
    graph = nodeweave.PyGraph()
    graph.add(None, label="root")
    for index, naps in enumerate(branches):
        side = nodeweave.PyGraph()
        for step, nap_s in enumerate(naps):
            # Each step reads its branch's counter and writes it back, one further.
            side.add(partial(_counting_nap, nap_s), label=f"b{index}.{step}",
                     inputs={f"b{index}": "x"}, outputs={"y": f"b{index}"})
        graph.branch(side)
    graph.join(_join, label="join", inputs={f"b{i}": f"b{i}" for i in range(PIPELINE_BRANCHES)},
               outputs={"done": "done"})
    wanted = {f"b{i}": len(naps) for i, naps in enumerate(branches)} | {"done": PIPELINE_BRANCHES}
    return graph.build(), branches, wanted


def _counting_nap(nap_s, inputs, params):
    time.sleep(nap_s)
    return {"y": inputs.get("x", 0) + 1}


def _join(inputs, params):
    return {"done": len(inputs)}


def pipelines(sizes):
    """Random pipelines of uneven branches: run(parallel=True), which starts a
    node as soon as its branch's node before it ends, against execute's levels
    in order and dask's threaded scheduler, each against the critical path."""
    import dask.threaded
    import nodeweave_dask

    count = sizes.pipelines
    name = f"{count} pipelines of {PIPELINE_BRANCHES} branches x 1-5 sleeps of 2-40 ms"
    contenders = ("run", "execute", "dask")
    ratios = {key: [] for key in contenders}
    best_ms = {key: [] for key in contenders}
    spreads = {key: [] for key in contenders}
    critical_ms, levels_ratio = [], []
    for seed in range(count):
        dag, branches, wanted = _pipeline(seed)
        graph, key = nodeweave_dask.to_dask(dag)
        runs = {
            "run": lambda: dag.run(parallel=True),
            "execute": lambda: dag.execute(parallel=True),
            # One worker per branch, as the other two may have; dask keeps the pool between calls.
            "dask": lambda: dask.threaded.get(graph, key, num_workers=PIPELINE_BRANCHES),
        }
        for contender, run in runs.items():
            expect(run(), wanted, f"pipeline {seed}, {contender}")
        timings = interleaved(runs, sizes.rounds)
        critical = max(sum(naps) for naps in branches)
        # What running the levels in order costs at best: each level waits for its longest sleep.
        depth = max(len(naps) for naps in branches)
        levels = sum(max(naps[step] for naps in branches if step < len(naps)) for step in range(depth))
        critical_ms.append(critical * 1e3)
        levels_ratio.append(levels / critical)
        for contender in contenders:
            ratios[contender].append(timings[contender].best / critical)
            best_ms[contender].append(timings[contender].best * 1e3)
            spreads[contender].append(timings[contender].spread)

    median = statistics.median
    against = f"critical path (median over {count} pipelines)"

    def line(variant, contender, note):
        spread_note = (f"; over the {count} pipelines {min(ratios[contender]):.2f}x to "
                       f"{max(ratios[contender]):.2f}x, spread up to {max(spreads[contender]) * 100:.1f}%")
        return row(name, variant, count, median(best_ms[contender]), "ms", median(ratios[contender]),
                   against, note + spread_note, median(spreads[contender]))

    return [
        row(name, "critical path: the longest branch's sleeps", count, median(critical_ms), "ms",
            note=f"seeds 0-{count - 1}; Value, Ratio and Spread are medians over the pipelines of each "
                 "one's best round, its ratio and its spread"),
        row(name, "levels in order, no overhead: each level's longest sleep", count,
            median(critical_ms[i] * levels_ratio[i] for i in range(count)), "ms", median(levels_ratio),
            against, "the floor of any level-by-level run"),
        line("nodeweave run(parallel=True)", "run", "pooled threads, reused between runs"),
        line("nodeweave execute(parallel=True)", "execute", "one new thread per node, a barrier after each level"),
        line(f"dask threaded.get, {PIPELINE_BRANCHES} workers", "dask",
             "graph from nodeweave_dask.to_dask(dag), made before timing; pool reused between runs"),
    ]


# ---- No-op nodes at growing sizes -----------------------------------------------

# One input and one output mapping each, so that every edge carries one label
# (each node reads the `b` the node before it writes); the same dicts for every
# call, so that the process's memory growth is nodeweave's.
NO_OP_INPUTS = {"b": "x"}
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
    before = resident_bytes()
    add_s, graph = timed(lambda: add_nodes(n))
    build_s, dag = timed(graph.build)
    held = resident_bytes() - before

    # A call on 10,000 nodes lasts well under a millisecond: a handful of tries
    # would still catch the allocator warming up.
    text_bytes = dag.to_mermaid().encode()
    calls = interleaved({"execute": dag.execute, "to_mermaid": dag.to_mermaid, "mermaid": dag.mermaid,
                         # What making a str of that size costs by itself, whoever writes the text.
                         # Ordinary names: both texts are as long.
                         "new str": text_bytes.decode},
                        max(sizes.rounds, 10**6 // n))
    del text_bytes

    # add and build take turns, each round on a graph of its own: the one
    # before is released first, so that every round starts from the same heap.
    adds, builds = [add_s], [build_s]
    for _ in range(sizes.rounds - 1):
        del graph, dag
        add_again, graph = timed(lambda: add_nodes(n))
        build_again, dag = timed(graph.build)
        adds.append(add_again)
        builds.append(build_again)
    spread = {"add": Timing(min(adds), statistics.median(adds)).spread,
              "build": Timing(min(builds), statistics.median(builds)).spread}

    def line(variant, seconds, key, note=""):
        # The ratio against the smallest size is filled in by run.py, which
        # sees every size's process.
        return row(name, variant, n, per_node_ns(seconds, n), "ns/node", note=note,
                   spread=spread[key] if key in spread else calls[key].spread) | {"linearity": True}

    return [
        line(add_variant, min(adds), "add", "called from Python"),
        line("build", min(builds), "build"),
        line("execute() sequential", calls["execute"].best, "execute"),
        line("to_mermaid", calls["to_mermaid"].best, "to_mermaid", "one labelled edge per node")
        | {"less": "a new str as long as the text"},
        line("mermaid()", calls["mermaid"].best, "mermaid", "one labelled edge per node, names escaped")
        | {"less": "a new str as long as the text"},
        line("a new str as long as the text", calls["new str"].best, "new str",
             "bytes.decode() of the text's bytes: the str alone, not a nodeweave cost") | {"reference": True},
        row(name, "resident memory, graph + DAG", n, held / n, "bytes/node",
            note="RSS growth after gc, builder and DAG both held") | {"linearity": True},
    ]


# ---- One node writing many variables, one reading them ---------------------------


def _wide_writer(results):
    return lambda inputs, params: results


def _count_inputs(inputs, params):
    return {"count": len(inputs)}


def wide_mapping(n, sizes):
    """Every step on two nodes with n mapping entries each, one writing n
    variables and one reading them, per entry: what a wide node costs."""
    names = [f"o{i}" for i in range(n)]
    outputs = {name: f"v{i}" for i, name in enumerate(names)}
    inputs = {f"v{i}": f"i{i}" for i in range(n)}
    writer = _wide_writer(dict.fromkeys(names, 0))

    def add():
        graph = nodeweave.PyGraph()
        graph.add(writer, "writer", outputs=outputs)
        graph.add(_count_inputs, "reader", inputs=inputs, outputs={"count": "count"})
        return graph

    dag = add().build()
    expect(dag.run()["count"], n, "wide mapping run")
    rounds = max(sizes.rounds, 3)
    calls = interleaved({
        "add": add,
        "build": lambda graph: graph.build(),
        "execute() sequential": dag.execute,
        "execute(parallel=True)": lambda: dag.execute(parallel=True),
        "run() sequential": dag.run,
        "run(parallel=True)": lambda: dag.run(parallel=True),
        "check": dag.check,
        "to_mermaid": dag.to_mermaid,
        # Python's own dict work on as many entries, whose cost per entry grows
        # with n too once the entries leave the caches.
        "a dict of the entries": lambda: {name: outputs[name] for name in names} | inputs,
    }, rounds, setups={"build": add})
    seconds = {variant: timing.best for variant, timing in calls.items()}
    notes = {"build": "of the two nodes add made, untimed",
             "a dict of the entries": "a dict comprehension and a merge: Python's own floor, not a nodeweave cost"}
    return [
        row("wide mapping", variant, n, per_node_ns(seconds[variant], 2 * n), "ns/entry",
            spread=calls[variant].spread, note=notes.get(variant, ""))
        | {"linearity": True} | ({"reference": True} if variant == "a dict of the entries" else {})
        for variant in calls
    ]


# ---- The dask adapter -------------------------------------------------------------


def dask_adapter_chain(sizes):
    """nodeweave_dask's graph of the chain against a hand-written dask graph of it,
    both on dask's synchronous scheduler: what the adapter adds per node."""
    import dask
    import nodeweave_dask

    n = sizes.dask_chain
    name = "chain on dask's sync scheduler"
    shape = chain(INCREMENT, n)
    dag = build_dag(shape)
    hand_graph = peers.dask_graph(shape)
    graph, key = nodeweave_dask.to_dask(dag)
    expect(dask.get(graph, key), {"v": n}, "adapter chain")
    expect(tuple(peers.dask_sync(hand_graph)), ({"v": n},), "hand-written dask chain")

    runs = (
        ("hand-written dask graph, get_sync", lambda: peers.dask_sync(hand_graph), "graph-dict building excluded"),
        ("nodeweave_dask graph, dask.get", lambda: dask.get(graph, key), "to_dask excluded"),
        ("nodeweave_dask to_dask + dask.get", lambda: dask.get(*nodeweave_dask.to_dask(dag)), "to_dask timed too"),
    )
    timings = interleaved({variant: run for variant, run, _ in runs}, sizes.rounds)
    baseline = per_node_ns(timings[runs[0][0]].best, n)
    rows = []
    for variant, _, note in runs:
        per_node = per_node_ns(timings[variant].best, n)
        rows.append(row(name, variant, n, per_node, "ns/node", per_node / baseline, "hand-written dask graph",
                        note, timings[variant].spread))
    return rows


def dask_cluster_level(sizes):
    """One level of sleeping nodes on a local distributed cluster (two worker
    processes, enough threads for the whole level) against run(parallel=True)."""
    import nodeweave_dask
    from distributed import Client, LocalCluster

    count, nap_s = sizes.level, sizes.sleep_s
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
        timings = interleaved({variant: run for variant, run, _ in runs}, sizes.rounds)
        for variant, _, note in runs:
            seconds = timings[variant].best
            rows.append(row(name, variant, count, seconds * 1e3, "ms", seconds / nap_s,
                            f"ideal: one sleep ({nap_s * 1e3:g} ms)", note, timings[variant].spread))
    return rows


# ---- Peak memory of a chain of large values ----------------------------------------

# Each stage turns the previous stage's bytes into new bytes of the same size,
# in one allocation: what a pipeline of dataframes does to memory.
_SHIFT = bytes((b + 1) % 256 for b in range(256))
MEMORY_VARIANTS = ("plain loop", "dask.get", "nodeweave run()", "nodeweave run(outputs=[last])")


def _first_stage(size):
    return b"\0" * size  # written, unlike bytes(size), whose pages the kernel may leave unmapped


def _next_stage(value):
    return value.translate(_SHIFT)


def peak_above_baseline(run, size):
    """run()'s result and the process's peak resident memory above what it held just before, in bytes;
    refused when an earlier peak, within `size` of that baseline, would hide the run's."""
    import resource

    baseline = resident_bytes()
    if resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 > baseline + size:
        raise RuntimeError("the process's peak before the run would hide the run's")
    result = run()
    return result, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - baseline


def memory_chain_child(variant, stages, size):
    """In a fresh process: the peak resident bytes above the baseline (after
    imports and building, before running) of one run of the chain, and a check
    of its last value."""
    import resource

    import dask

    def first_node(inputs, params):
        return {"out": _first_stage(size)}

    def next_node(inputs, params):
        return {"out": _next_stage(inputs["in"])}

    g = nodeweave.PyGraph()
    g.add(first_node, "stage 0", outputs={"out": "v0"})
    for i in range(1, stages):
        g.add(next_node, f"stage {i}", inputs={f"v{i - 1}": "in"}, outputs={"out": f"v{i}"})
    dag = g.build()
    graph = {"v0": (_first_stage, size)} | {f"v{i}": (_next_stage, f"v{i - 1}") for i in range(1, stages)}
    last = f"v{stages - 1}"

    def plain_loop():
        value = _first_stage(size)
        for _ in range(1, stages):
            value = _next_stage(value)
        return value

    run = {
        "plain loop": plain_loop,
        "dask.get": lambda: dask.get(graph, last),
        "nodeweave run()": lambda: dag.run()[last],
        "nodeweave run(outputs=[last])": lambda: dag.run(outputs=[last])[last],
    }[variant]
    result, peak = peak_above_baseline(run, size)
    expect(result[:1], bytes([(stages - 1) % 256]), f"{variant}'s last value")
    return peak


def memory_chain(sizes):
    """The peak resident memory of a 12-stage chain of 40 MB values, only the
    last one wanted: each variant in a fresh process, the variants taking turns."""
    import subprocess
    import sys

    stages, size = 12, (40_000_000 if sizes is FULL else 4_000_000)
    rounds = 5 if sizes is FULL else 2
    peaks = {variant: [] for variant in MEMORY_VARIANTS}
    for _ in range(rounds):
        for variant in MEMORY_VARIANTS:
            code = (f"import workloads; print(workloads.memory_chain_child({variant!r}, {stages}, {size}))")
            done = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True,
                                  cwd=os.path.dirname(os.path.abspath(__file__)), check=True)
            peaks[variant].append(int(done.stdout.split()[-1]))
    medians = {variant: statistics.median(values) for variant, values in peaks.items()}
    workload = f"{stages}-stage chain of {size // 1_000_000} MB bytes, peak memory"
    return [
        row(workload, variant, stages, medians[variant] / 1e6, "MB above baseline",
            ratio=medians[variant] / medians["dask.get"], against="dask.get",
            note={"plain loop": "each variant in a fresh process, in turns; median over the rounds",
                  "nodeweave run()": "the whole context: every stage's value held until the end",
                  "nodeweave run(outputs=[last])": "each value released once its one reader has run",
                  }.get(variant, ""),
            spread=(max(peaks[variant]) - min(peaks[variant])) / medians[variant])
        for variant in MEMORY_VARIANTS
    ]


# ---- Peak memory of fan-outs of large values ----------------------------------

# Every branch makes large values and hands on a small one; every small one is
# wanted. A run that finishes a branch before starting the next holds one
# branch's values at a time (two with two threads); one that follows the levels
# holds a whole level's before the next level lets any go.
FANOUT_VARIANTS = (
    "plain loop", "dask.get", "dask threaded.get, 2 workers",
    "nodeweave run()", "nodeweave run(outputs=...)", "nodeweave run(outputs=..., by_levels=True)",
    "nodeweave run(parallel=True, max_threads=1, outputs=...)",
    "nodeweave run(parallel=True, max_threads=2, outputs=...)",
    "nodeweave run(parallel=True, outputs=...)",
)
FANOUT_AGAINST = {  # which peer a variant's peak is held to
    "nodeweave run(parallel=True, max_threads=2, outputs=...)": "dask threaded.get, 2 workers",
    "nodeweave run(parallel=True, outputs=...)": "dask threaded.get, 2 workers",
}


def _summary(features):
    return (features[0], len(features))


def _aggregate(*summaries):
    return [sum(first for first, _ in summaries), sum(length for _, length in summaries)]


def _report(aggregate):
    return f"{aggregate[1]} bytes of features, first bytes summing to {aggregate[0]}"


def _fanout_shape(shape, size):
    """(stages of one branch as (name, function of the value before), branches,
    the nodes after the branches as (name, function of all summaries), what is wanted)."""
    if shape == "fanout":
        # load (size) -> feat (a new value of the size) -> sum (an int)
        stages = [("load", lambda i: _first_stage(size)), ("feat", _next_stage), ("sum", len)]
        return stages, 12, [], None
    # A user's batch: parse -> clean -> features (4x the size) -> summarize per
    # file, then an aggregate of the summaries and a report of it.
    stages = [("parse", lambda i: _first_stage(size // 4)), ("clean", _next_stage),
              ("features", lambda clean: clean * 4), ("summary", _summary)]
    return stages, 20, [("aggregate", _aggregate), ("report", _report)], "report"


def memory_fanout_child(shape, variant, size):
    """In a fresh process: the peak resident bytes above the baseline (after
    imports and building) of one run of the fan-out, its result checked."""
    import resource

    import dask
    import dask.threaded

    stages, branches, tail, last = _fanout_shape(shape, size)
    small = stages[-1][0]
    wanted = [last] if last else [f"{small}{i}" for i in range(branches)]

    def node_of(function, first, reads=()):
        if first:
            return lambda inputs, params: {"out": function(None)}
        if len(reads) > 1:
            return lambda inputs, params: {"out": function(*(inputs[r] for r in reads))}
        return lambda inputs, params: {"out": function(inputs["in"])}

    g = nodeweave.PyGraph()
    graph = {}
    for i in range(branches):
        side = nodeweave.PyGraph()
        before = None
        for index, (name, function) in enumerate(stages):
            key = f"{name}{i}"
            side.add(node_of(function, index == 0), key, inputs={before: "in"} if before else None,
                     outputs={"out": key})
            graph[key] = (function, i) if index == 0 else (function, before)
            before = key
        g.branch(side)
    summaries = [f"{small}{i}" for i in range(branches)]
    if tail:
        (aggregate_name, aggregate), (report_name, report) = tail
        g.join(node_of(aggregate, False, summaries), aggregate_name, inputs={v: v for v in summaries},
               outputs={"out": aggregate_name})
        g.add(node_of(report, False), report_name, inputs={aggregate_name: "in"}, outputs={"out": report_name})
        graph[aggregate_name] = (aggregate, *summaries)
        graph[report_name] = (report, aggregate_name)
    dag = g.build()

    def plain_loop():
        values = {}
        for i in range(branches):
            value = stages[0][1](i)
            for _, function in stages[1:]:
                value = function(value)
            values[f"{small}{i}"] = value
        if tail:
            values[tail[0][0]] = tail[0][1](*(values[v] for v in summaries))
            values[tail[1][0]] = tail[1][1](values[tail[0][0]])
        return {key: values[key] for key in wanted}

    def as_dict(values):
        return dict(zip(wanted, values))

    run = {
        "plain loop": plain_loop,
        "dask.get": lambda: as_dict(dask.get(graph, wanted)),
        "dask threaded.get, 2 workers": lambda: as_dict(dask.threaded.get(graph, wanted, num_workers=2)),
        "nodeweave run()": lambda: {key: dag.run()[key] for key in wanted},
        "nodeweave run(outputs=...)": lambda: dag.run(outputs=wanted),
        "nodeweave run(outputs=..., by_levels=True)": lambda: dag.run(outputs=wanted, by_levels=True),
        "nodeweave run(parallel=True, max_threads=1, outputs=...)":
            lambda: dag.run(parallel=True, max_threads=1, outputs=wanted),
        "nodeweave run(parallel=True, max_threads=2, outputs=...)":
            lambda: dag.run(parallel=True, max_threads=2, outputs=wanted),
        "nodeweave run(parallel=True, outputs=...)": lambda: dag.run(parallel=True, outputs=wanted),
    }[variant]
    result, peak = peak_above_baseline(run, size)
    expect(result, plain_loop() if variant != "plain loop" else result, f"{variant}'s result")
    return peak



def child_peaks(variants, rounds, child_code):
    """Each variant's peak memory in each round, printed last by
    `child_code(variant)` run in a fresh interpreter, the variants taking turns."""
    import subprocess
    import sys

    peaks = {variant: [] for variant in variants}
    for _ in range(rounds):
        for variant in variants:
            done = subprocess.run([sys.executable, "-c", child_code(variant)], stdout=subprocess.PIPE, text=True,
                                  cwd=os.path.dirname(os.path.abspath(__file__)), check=True)
            peaks[variant].append(int(done.stdout.split()[-1]))
    return peaks

def memory_fanout(shape, sizes):
    """The peak resident memory of a fan-out of large values: each variant in a
    fresh process, the variants taking turns."""

    full = sizes is FULL
    size = (30_000_000 if shape == "fanout" else 32_000_000) if full else 3_000_000
    rounds = 3 if full else 1
    peaks = child_peaks(
        FANOUT_VARIANTS, rounds,
        lambda variant: f"import workloads; print(workloads.memory_fanout_child({shape!r}, {variant!r}, {size}))")
    medians = {variant: statistics.median(values) for variant, values in peaks.items()}
    mb = size // 1_000_000
    workload = (f"fan-out of 12 branches load ({mb} MB) -> feat ({mb} MB) -> sum, every sum wanted, peak memory"
                if shape == "fanout" else
                f"batch of 20 files parse -> clean -> features ({mb} MB) -> summary, aggregate, report; "
                "only the report wanted, peak memory")
    notes = {
        "plain loop": "each variant in a fresh process, in turns; median over the rounds",
        "nodeweave run()": "the whole context: every value held until the end",
        "nodeweave run(outputs=...)": "the lean order: a branch finished before the next starts",
        "nodeweave run(outputs=..., by_levels=True)": "execution order: a whole level alive at once",
        "nodeweave run(parallel=True, outputs=...)": "no thread limit: every branch started at once",
    }
    rows = []
    for variant in FANOUT_VARIANTS:
        against = FANOUT_AGAINST.get(variant, "plain loop")
        rows.append(row(workload, variant, 12 if shape == "fanout" else 20, medians[variant] / 1e6,
                        "MB above baseline", ratio=medians[variant] / medians[against], against=against,
                        note=notes.get(variant, ""),
                        spread=(max(peaks[variant]) - min(peaks[variant])) / medians[variant]))
    return rows


# ---- PyGraph.map ---------------------------------------------------------------

def _mapped_dag(function, returns, item, over, gather):
    per_item = nodeweave.PyGraph()
    per_item.call(function, returns=returns)
    graph = nodeweave.PyGraph()
    graph.map(per_item, over=over, item=item, gather=gather, label="per item")
    return graph.build()


def map_items(n, sizes):
    """A map over n items of a one-node pipeline calling a trivial function,
    sequential run(): per item, against the function called in a comprehension
    (its own cost), a hand-written loop with a context dict per item, and
    pipefunc's map."""
    from pipefunc import PipeFunc, Pipeline

    name = "map of a one-node pipeline, trivial function"
    items = list(range(n))
    wanted = [x + 1 for x in items]
    dag = _mapped_dag(step, "y", "x", "items", {"y": "ys"})
    inputs = {"items": items}

    def own_cost():
        return [step(x) for x in items]

    def hand():
        # The same plumbing as the bench's other hand loops: a context per
        # item, the function's argument read from it and its result written
        # back, the results gathered from the contexts.
        ys = []
        for item in items:
            context = {"x": item}
            context["y"] = step(context["x"])
            ys.append(context["y"])
        return {"items": items, "ys": ys}

    runs = {"own": own_cost, "hand": hand, "map": lambda: dag.run(inputs)}
    expect(own_cost(), wanted, "comprehension")
    expect(hand(), {"items": items, "ys": wanted}, "hand loop")
    expect(dag.run(inputs), {"items": items, "ys": wanted}, "map")
    with_pipefunc = n <= sizes.map_pipefunc
    if with_pipefunc:
        pipeline = Pipeline([PipeFunc(step, output_name="y", mapspec="x[i] -> y[i]")])
        runs["pipefunc"] = lambda: pipeline.map({"x": items}, parallel=False)
        expect(list(runs["pipefunc"]()["y"].output), wanted, "pipefunc map")

    # Every contender runs on this thread alone, so its CPU time is its cost.
    # Wall time would not do under load: a turn of a second always includes
    # other processes' turns on the cores, one of milliseconds seldom, so the
    # best turns of the larger sizes would read slower per item than those of
    # the smaller for the machine's sake. The map's wall time is kept beside
    # it, to show that it is all this thread's. A run of 10,000 items lasts
    # milliseconds: more turns there, so that the best is not one lucky turn;
    # pipefunc, tens of times slower, takes its turns in the first rounds only.
    seconds = {key: [] for key in runs}
    wall = []
    for round_number in range(max(sizes.rounds, min(100, 10**6 // n))):
        for key, run in runs.items():
            if key == "pipefunc" and round_number >= sizes.rounds:
                continue
            gc.disable()
            started_wall, started = time.perf_counter_ns(), time.thread_time_ns()
            result = run()
            elapsed, elapsed_wall = time.thread_time_ns() - started, time.perf_counter_ns() - started_wall
            gc.enable()
            del result
            seconds[key].append(elapsed / 1e9)
            if key == "map":
                wall.append(elapsed_wall / 1e9)
    timings = {key: Timing(min(values), statistics.median(values)) for key, values in seconds.items()}
    wall = Timing(min(wall), statistics.median(wall))
    # What the map adds: its best less the comprehension's best, and the
    # same of the medians for the spread.
    best_above = timings["map"].best - timings["own"].best
    above = Timing(best_above, timings["map"].median - timings["own"].median)
    hand_ns = per_node_ns(timings["hand"].best, n)

    def line(variant, timing, note="", linear=True):
        value = per_node_ns(timing.best, n)
        made = row(name, variant, n, value, "ns/item", note=note, spread=timing.spread)
        if linear:
            return made | {"linearity": True}
        return made | {"ratio": value / hand_ns, "against": "hand-written loop"}

    rows = [
        line("[f(x) for x in items]", timings["own"],
             "the function's own cost: a comprehension calling it; every row but the wall time's is CPU time "
             "of the calling thread, which runs everything")
        | {"reference": True},
        line("hand-written loop", timings["hand"],
             "for item in items: ctx = {'x': item}; ctx['y'] = f(ctx['x']); ys.append(ctx['y'])"),
        line("nodeweave map, run()", timings["map"],
             "graph.map(per_item, over='items', item='x', gather={'y': 'ys'}), per_item one call node; "
             "build excluded", linear=False),
        row(name, "nodeweave map, run(), wall time", n, per_node_ns(wall.best, n), "ns/item",
            wall.best / timings["map"].best, "nodeweave map, run()", spread=wall.spread),
        line("nodeweave map, run(), less the function's own cost", above,
             "the map's best round less the comprehension's; Spread: the same of their medians, "
             "above that"),
    ]
    if with_pipefunc:
        rows.append(line("pipefunc map, parallel=False", timings["pipefunc"],
                         "PipeFunc(f, mapspec='x[i] -> y[i]'); Pipeline.map(..., parallel=False), "
                         "in-memory storage", linear=False))
    return rows


def _nap(x):
    time.sleep(_nap.seconds)
    return x


def map_sleeps(sizes):
    """64 items that each sleep 20 ms (the lock released), mapped with
    run(parallel=True, max_threads=16), against the ideal of 4 sleeps one after
    another and dask's threaded scheduler and pipefunc's map on 16 threads."""
    from concurrent.futures import ThreadPoolExecutor

    import dask.threaded
    from pipefunc import PipeFunc, Pipeline

    count, threads, nap_s = 64, 16, sizes.sleep_s
    _nap.seconds = nap_s
    name = f"map of {count} items x {nap_s * 1e3:g} ms sleeps, {threads} threads"
    items = list(range(count))
    inputs = {"items": items}
    wanted = {"items": items, "naps": items}
    dag = _mapped_dag(_nap, "nap", "x", "items", {"nap": "naps"})
    # The same work without map: a branch per item, as a batch was wired before.
    branches = nodeweave.PyGraph()
    for index in range(count):
        side = nodeweave.PyGraph()
        side.call(_nap, f"nap {index}", params={"x": index}, returns=f"nap{index}")
        branches.branch(side)
    branches = branches.build()
    tasks = {f"nap{index}": (_nap, index) for index in items}
    keys = list(tasks)
    pipeline = Pipeline([PipeFunc(_nap, output_name="y", mapspec="x[i] -> y[i]")])
    pool = ThreadPoolExecutor(threads)

    runs = (
        ("nodeweave map, run(parallel=True, max_threads=16)",
         lambda: dag.run(inputs, parallel=True, max_threads=threads), "pooled threads, reused between runs"),
        ("nodeweave branch per item, run(parallel=True, max_threads=16)",
         lambda: branches.run(parallel=True, max_threads=threads),
         f"{count} one-node branches instead of map"),
        (f"dask threaded.get, {threads} workers", lambda: dask.threaded.get(tasks, keys, num_workers=threads),
         "a task per item; graph made before timing, pool made once and reused"),
        (f"pipefunc map, ThreadPoolExecutor({threads})",
         lambda: pipeline.map({"x": items}, executor=pool), "default chunksizes; executor made once and reused"),
        (f"pipefunc map, ThreadPoolExecutor({threads}), chunksizes=1",
         lambda: pipeline.map({"x": items}, executor=pool, chunksizes=1), "a task per item"),
        (f"ThreadPoolExecutor({threads}).map", lambda: list(pool.map(_nap, items)),
         "hand-written: the pool made once and reused"),
    )
    expect(runs[0][1](), wanted, "map of sleeps")
    expect(runs[1][1](), {f"nap{index}": index for index in items}, "branches of sleeps")
    expect(list(runs[2][1]()), items, "dask sleeps")
    expect(list(runs[3][1]()["y"].output), items, "pipefunc sleeps")
    expect(list(runs[4][1]()["y"].output), items, "pipefunc sleeps, chunksizes=1")
    expect(runs[5][1](), items, "pool sleeps")
    timings = interleaved({variant: run for variant, run, _ in runs}, sizes.rounds)
    pool.shutdown()
    ideal = count / threads * nap_s
    rows = []
    for variant, _, note in runs:
        seconds = timings[variant].best
        rows.append(row(name, variant, count, seconds * 1e3, "ms", seconds / ideal,
                        f"ideal: {count // threads} sleeps ({ideal * 1e3:g} ms)", note, timings[variant].spread))
    return rows


# The 20-file batch of bench/batch_*.py: each program's peak in a fresh process.
MAP_BATCH_VARIANTS = (
    "plain loop", "4 plain loops side by side",
    "nodeweave map, run()", "nodeweave map, run(parallel=True, max_threads=4)",
    "dask.delayed, sync scheduler", "dask.delayed, threaded scheduler, 4 workers",
    "pipefunc map, parallel=False", "pipefunc map, ThreadPoolExecutor(4)",
)
MAP_BATCH_AGAINST = {  # which variant a parallel variant's peak is held to
    "nodeweave map, run(parallel=True, max_threads=4)": "4 plain loops side by side",
    "dask.delayed, threaded scheduler, 4 workers": "4 plain loops side by side",
    "pipefunc map, ThreadPoolExecutor(4)": "4 plain loops side by side",
}


def memory_map_batch_child(variant, size):
    """In a fresh process: the peak resident bytes above the baseline (after
    the imports) of one run of the batch program, its report checked."""
    import batch_files

    batch_files.FILE_BYTES = size
    if variant.startswith("nodeweave"):
        import batch_map as program
    elif variant.startswith("dask"):
        import batch_dask as program
    elif variant.startswith("pipefunc"):
        import batch_pipefunc as program
    else:
        import batch_loop as program
    run = program.batch
    if variant == "4 plain loops side by side":
        run = program.side_by_side
    options = {
        "nodeweave map, run(parallel=True, max_threads=4)": {"parallel": True, "max_threads": 4},
        "dask.delayed, sync scheduler": {"scheduler": "sync"},
        "dask.delayed, threaded scheduler, 4 workers": {"scheduler": "threads", "num_workers": 4},
        "pipefunc map, parallel=False": {"parallel": False},
    }.get(variant, {})
    if variant == "pipefunc map, ThreadPoolExecutor(4)":
        from concurrent.futures import ThreadPoolExecutor

        options = {"executor": ThreadPoolExecutor(4)}
    result, peak = peak_above_baseline(lambda: run("data", **options), size)
    expect(result, batch_files.expected_report(), f"{variant}'s report")
    return peak


def memory_map_batch(sizes):
    """The peak resident memory of the 20-file batch, each program in a fresh
    process, the variants taking turns."""

    full = sizes is FULL
    # A child starts with its parent's peak (Linux keeps it across exec), about
    # 30 MB here: smaller files would leave the run's peak hidden below it.
    size = 30_000_000 if full else 10_000_000
    rounds = 3 if full else 1
    peaks = child_peaks(
        MAP_BATCH_VARIANTS, rounds,
        lambda variant: f"import workloads; print(workloads.memory_map_batch_child({variant!r}, {size}))")
    medians = {variant: statistics.median(values) for variant, values in peaks.items()}
    workload = (f"batch of 20 files with map: parse ({size // 1_000_000} MB) -> clean "
                f"({size // 1_000_000} MB) -> summarize, aggregate, report; peak memory")
    notes = {
        "plain loop": "each variant in a fresh process, in turns; median over the rounds; "
                      "bench/batch_loop.py, bench/batch_map.py, bench/batch_dask.py, bench/batch_pipefunc.py",
        "4 plain loops side by side": "4 threads, each the plain loop over every fourth file",
        "pipefunc map, parallel=False": "in-memory storage, output_names={'report'}",
    }
    rows = []
    for variant in MAP_BATCH_VARIANTS:
        against = MAP_BATCH_AGAINST.get(variant, "plain loop")
        rows.append(row(workload, variant, 20, medians[variant] / 1e6, "MB above baseline",
                        ratio=medians[variant] / medians[against], against=against, note=notes.get(variant, ""),
                        spread=(max(peaks[variant]) - min(peaks[variant])) / medians[variant]))
    return rows


def wiring_lines(module):
    """The lines of a batch program's wiring: the body of its batch(), less
    blank lines and comments."""
    import ast
    import inspect

    source = inspect.getsource(module)
    function = next(node for node in ast.parse(source).body
                    if isinstance(node, ast.FunctionDef) and node.name == "batch")
    lines = source.splitlines()[function.body[0].lineno - 1:function.end_lineno]
    return sum(1 for text in lines if text.strip() and not text.strip().startswith("#"))


def map_batch_wiring(sizes):
    """How many lines each program of the 20-file batch takes to wire and run it."""
    import batch_dask
    import batch_loop
    import batch_map
    import batch_pipefunc

    programs = (
        ("nodeweave map", batch_map, "bench/batch_map.py"),
        ("dask.delayed", batch_dask, "bench/batch_dask.py: the listing runs outside the graph"),
        ("pipefunc", batch_pipefunc, "bench/batch_pipefunc.py"),
        ("plain loop", batch_loop, "bench/batch_loop.py, sequential"),
    )
    dask_lines = wiring_lines(batch_dask)
    return [
        row("batch of 20 files, wiring", variant, 20, wiring_lines(module), "lines",
            ratio=wiring_lines(module) / dask_lines, against="dask.delayed",
            note=f"the body of batch(), less blank lines and comments; {where}")
        for variant, module, where in programs
    ]


# ---- the cache ------------------------------------------------------------------


def _parse(text):
    # The amounts as an array: what a data batch hands on, and what a cache
    # stores and fingerprints in place.
    import numpy

    return numpy.array([float(line.partition(",")[2]) for line in text.splitlines()[1:]])


def _total(rows):
    return round(float(rows.sum()), 2)


def _summarize(total, *, name):
    return f"{name}: {total:.2f}"


def _aggregate_summaries(inputs, params):
    return {"report": "\n".join(sorted(inputs.values()))}


def _batch_files(files, rows, changed=None):
    """The batch's CSV texts; `changed` names one whose last amount differs."""
    texts = {}
    for i in range(files):
        generator = random.Random(i)
        name = f"file{i:02}.csv"
        lines = ["region,amount"] + [f"r{generator.randrange(9)},{generator.randrange(10**6) / 100}"
                                     for _ in range(rows)]
        if name == changed:
            lines[-1] = "r0,1.25"
        texts[name] = "\n".join(lines)
    return texts


def _cache_batch_dag(names):
    """The README's batch, a branch of parse, total and summarize per file, and
    an aggregate of the summaries."""
    g = nodeweave.PyGraph()
    for name in names:
        branch = nodeweave.PyGraph()
        branch.call(_parse, f"parse {name}", rename={"text": name}, returns=f"rows {name}")
        branch.call(_total, f"total {name}", rename={"rows": f"rows {name}"}, returns=f"total {name}")
        branch.call(_summarize, f"summarize {name}", rename={"total": f"total {name}"}, params={"name": name},
                    returns=f"summary {name}")
        g.branch(branch)
    g.join(_aggregate_summaries, "aggregate", inputs={f"summary {name}": name for name in names},
           outputs={"report": "report"})
    return g.build()


def _fresh_cache(folders):
    """An empty cache whose folder and index are made: making them (some
    milliseconds of the file system's syncs) happens once a folder."""
    folder = tempfile.mkdtemp(prefix="nodeweave-bench-cache-")
    folders.append(folder)
    cache = nodeweave.Cache(folder)
    nodeweave.PyGraph().build().run(cache=cache)
    return cache


def cache_batch(sizes):
    """A 20-file batch without a cache, with an empty one, and with one that
    holds the batch when one file has changed: only that file's branch and the
    aggregate run."""
    name = f"20-file batch of {sizes.batch_rows:,}-row CSVs parsed into arrays, cached"
    files = _batch_files(20, sizes.batch_rows)
    changed_name = "file07.csv"
    changed = _batch_files(20, sizes.batch_rows, changed=changed_name)
    dag = _cache_batch_dag(sorted(files))
    folders = []
    try:
        cache = _fresh_cache(folders)
        expect(dag.run(files, cache=cache)["report"], dag.run(files)["report"], "cached batch")
        events = []
        expect(dag.run(changed, cache=cache, on_node=events.append)["report"], dag.run(changed)["report"],
               "batch after a change")
        ran = sorted(event.label for event in events if not event.cached)
        expect(ran, sorted(["aggregate", f"parse {changed_name}", f"total {changed_name}",
                            f"summarize {changed_name}"]), "nodes the change reaches")

        def warmed():
            warm = _fresh_cache(folders)
            dag.run(files, cache=warm)
            return warm

        timings = interleaved({"plain": lambda: dag.run(files),
                               "cold": lambda cache: dag.run(files, cache=cache),
                               "changed": lambda cache: dag.run(changed, cache=cache)},
                              sizes.rounds, setups={"cold": lambda: _fresh_cache(folders), "changed": warmed})
    finally:
        for folder in folders:
            shutil.rmtree(folder, ignore_errors=True)
    plain, cold = timings["plain"], timings["cold"]

    def line(variant, key, against, against_timing, note=""):
        return row(name, variant, 20, timings[key].best * 1e3, "ms", timings[key].best / against_timing.best,
                   against, note, timings[key].spread)

    return [
        line("run() without a cache", "plain", "run() without a cache", plain, "61 nodes: 3 per file, an aggregate"),
        line("run(cache=...) on an empty cache", "cold", "run() without a cache", plain,
             "every node looked up, called and stored; the folder and its index made before"),
        line("run(cache=...) after one file changed", "changed", "run(cache=...) on an empty cache", cold,
             "calls that file's 3 nodes and the aggregate; the other 57 are found"),
    ]


def _length(data):
    return len(data)


def cache_fingerprint(sizes):
    """Fingerprinting a large value read by a node found in the cache: the run
    is the fingerprint, one look-up and one small entry read."""
    import numpy

    gigabytes = sizes.fingerprint_bytes / 1e9
    name = f"fingerprinting {gigabytes:g} GB read by a node found in the cache"
    graph = nodeweave.PyGraph()
    graph.call(_length, "length")
    dag = graph.build()
    folders = []
    rows = []
    try:
        cache = _fresh_cache(folders)
        # Data in pages of their own: a zeroed buffer's pages would all be one.
        for variant, value in (("bytes", bytes(range(256)) * (sizes.fingerprint_bytes // 256)),
                               ("numpy float64 array", numpy.arange(sizes.fingerprint_bytes // 8, dtype=numpy.float64))):
            dag.run({"data": value}, cache=cache)
            events = []
            dag.run({"data": value}, cache=cache, on_node=events.append)
            expect([event.cached for event in events], [True], f"{variant} found")
            timing = interleaved({variant: lambda: dag.run({"data": value}, cache=cache)}, sizes.rounds)[variant]
            rows.append(row(name, variant, 1, gigabytes / timing.best, "GB/s", None, "",
                            "XXH3-128 over the buffer in place, one core" if not rows else "", timing.spread))
            del value
    finally:
        for folder in folders:
            shutil.rmtree(folder, ignore_errors=True)
    return rows


def _file_size(path):
    return os.path.getsize(path)


def cache_file(sizes):
    """A node reading a large nodeweave.File, found in the cache: unchanged,
    its digest from the index by the file's status, beside the same node
    reading the path as a str; and with a new status on the same bytes, the
    file read and hashed whole."""
    from _nodeweave_cache._file_digests import SETTLED_NS

    gigabytes = sizes.fingerprint_bytes / 1e9
    name = f"a node reading a {gigabytes:g} GB nodeweave.File, found in the cache"
    graph = nodeweave.PyGraph()
    graph.call(_file_size, "size")
    dag = graph.build()
    folders = []
    try:
        folder = tempfile.mkdtemp(prefix="nodeweave-bench-file-")
        folders.append(folder)
        path = os.path.join(folder, "data.bin")
        block = bytes(range(256)) * 4096
        with open(path, "wb") as file:
            for _ in range(sizes.fingerprint_bytes // len(block)):
                file.write(block)
        size = os.path.getsize(path)
        # A digest is kept by the file's status only once its last change is this old.
        time.sleep(SETTLED_NS / 1e9 + 0.1)
        cache = _fresh_cache(folders)
        file = nodeweave.File(path)
        for value in (file, path):
            dag.run({"path": value}, cache=cache)
            events = []
            dag.run({"path": value}, cache=cache, on_node=events.append)
            expect([event.cached for event in events], [True], f"{type(value).__name__} found")
        # Runs of some tens of microseconds: many rounds, for a steady best.
        found = interleaved({"file": lambda: dag.run({"path": file}, cache=cache),
                             "str": lambda: dag.run({"path": path}, cache=cache)}, max(sizes.rounds, 201))

        def new_status():
            os.utime(path)  # the same bytes; a new mtime and ctime

        changed = interleaved({"changed": lambda _: dag.run({"path": file}, cache=cache)}, sizes.rounds,
                              setups={"changed": new_status})["changed"]
    finally:
        for folder in folders:
            shutil.rmtree(folder, ignore_errors=True)
    file_timing, str_timing = found["file"], found["str"]
    return [
        row(name, "unchanged: its digest found by its status", 1, file_timing.best * 1e6, "µs",
            file_timing.best / str_timing.best, "the path as a str",
            f"the File's fingerprint: {(file_timing.best - str_timing.best) * 1e6:.1f} µs more than a str's",
            file_timing.spread),
        row(name, "the path as a str", 1, str_timing.best * 1e6, "µs", 1.0, "the path as a str", "",
            str_timing.spread),
        row(name, "a new status, the same bytes: read and hashed", 1, size / 1e9 / changed.best, "GB/s", None, "",
            "read in 256 KiB chunks from the page cache, XXH3-128, one core", changed.spread),
    ]


def cache_hits(sizes):
    """A chain of call nodes with small inputs, every one found in the cache:
    what a hit costs, beside the same chain called."""
    n = sizes.cache_chain
    name = "chain of call nodes found in the cache"
    graph = nodeweave.PyGraph()
    for _ in range(n):
        graph.call(step, returns="x")
    dag = graph.build()
    folders = []
    try:
        cache = _fresh_cache(folders)
        expect(dag.run({"x": 0}, cache=cache), {"x": n}, "cached chain")
        events = []
        dag.run({"x": 0}, cache=cache, on_node=events.append)
        expect(sum(event.cached for event in events), n, "hits")
        timings = interleaved({"hits": lambda: dag.run({"x": 0}, cache=cache),
                               "plain": lambda: dag.run({"x": 0})}, sizes.rounds)
    finally:
        for folder in folders:
            shutil.rmtree(folder, ignore_errors=True)
    plain = timings["plain"].best
    return [
        row(name, "run(cache=...), every node found", n, timings["hits"].best * 1e6 / n, "µs/node",
            timings["hits"].best / plain, "run() without a cache",
            "def step(x): return x + 1; key, look-up, entry read and unpickled", timings["hits"].spread),
        row(name, "run() without a cache", n, plain * 1e6 / n, "µs/node", 1.0, "run() without a cache", "",
            timings["plain"].spread),
    ]


def plan(quick):
    """Workload name -> zero-argument callable returning its rows, in table order."""
    sizes = QUICK if quick else FULL
    entries = {
        "sequential-chain": partial(sequential_chain, sizes),
        "parallel-chain": partial(parallel_chain, sizes),
        "run-chain": partial(run_chain, sizes),
        "call-chain": partial(call_chain, sizes),
        "pipelines": partial(pipelines, sizes),
        "sleeping-level": partial(sleeping_level, sizes),
        "hashing-level": partial(hashing_level, sizes),
        "thread-overhead": partial(thread_overhead, sizes),
        "dask-adapter-chain": partial(dask_adapter_chain, sizes),
        "dask-cluster-level": partial(dask_cluster_level, sizes),
        "memory-chain": partial(memory_chain, sizes),
        "memory-fanout": partial(memory_fanout, "fanout", sizes),
        "memory-batch": partial(memory_fanout, "batch", sizes),
        "cache-batch": partial(cache_batch, sizes),
        "cache-fingerprint": partial(cache_fingerprint, sizes),
        "cache-file": partial(cache_file, sizes),
        "cache-hits": partial(cache_hits, sizes),
    }
    for kind in ("chain", "fanout"):
        for n in sizes.noop_sizes:
            entries[f"noop-{kind}-{n}"] = partial(no_op_nodes, kind, n, sizes)
    for n in sizes.wide_sizes:
        entries[f"wide-mapping-{n}"] = partial(wide_mapping, n, sizes)
    for n in sizes.map_sizes:
        entries[f"map-items-{n}"] = partial(map_items, n, sizes)
    entries["map-sleeps"] = partial(map_sleeps, sizes)
    entries["memory-map-batch"] = partial(memory_map_batch, sizes)
    entries["map-batch-wiring"] = partial(map_batch_wiring, sizes)
    return entries
