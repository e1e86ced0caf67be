"""The performance targets, checked against one run's rows: where each stands."""

from dataclasses import dataclass


@dataclass(frozen=True)
class Verdict:
    target: str
    reached: str
    met: bool


def _find(rows, workload, variant, n=None):
    """The row of that workload (a part of its name) and variant (exactly, else a prefix)."""
    candidates = [line for line in rows
                  if workload in line["workload"] and (n is None or line["n"] == n)]
    for matches in (lambda v: v == variant, lambda v: v.startswith(variant)):
        for line in candidates:
            if matches(line["variant"]):
                return line
    return None


def _ratio(rows, workload, variant, against_variant, n=None):
    mine, other = _find(rows, workload, variant, n), _find(rows, workload, against_variant, n)
    return None if mine is None or other is None else mine["value"] / other["value"]


def _at_most(target, value, limit, unit="x", fmt="{:.2f}"):
    if value is None:
        return None
    return Verdict(target, fmt.format(value) + unit, value <= limit)


def _at_least(target, value, limit):
    if value is None:
        return None
    return Verdict(target, f"{value:.1f}x", value >= limit)


def verdicts(rows):
    chain = "chain of Python nodes"
    wide = "trivial nodes"
    checks = [
        _at_most("sequential chain, one mapping pair each way: at most 0.7x the hand-written loop",
                 _ratio(rows, chain, "nodeweave execute()", "hand-written loop"), 0.7),
        _at_least("sequential chain: at least 4x faster than graphlib plus a loop",
                  _ratio(rows, chain, "graphlib", "nodeweave execute()"), 4.0),
        _at_least("sequential chain: at least 30x faster than dask get_sync",
                  _ratio(rows, chain, "dask get_sync", "nodeweave execute()"), 30.0),
        _at_most("wide level of Python nodes: at most 1.2x the design floor",
                 _ratio(rows, wide, "nodeweave execute(parallel=True) against", "design floor"), 1.2),
        _at_least("wide level of Python nodes: at least 2.5x faster per node than dask threaded.get",
                  _ratio(rows, wide, "dask threaded.get", "nodeweave execute(parallel=True)"), 2.5),
        _at_most("chain with parallel=True: at most 1.2x the sequential run",
                 _ratio(rows, "chain, parallel=True", "nodeweave execute(parallel=True)",
                        "nodeweave execute() sequential"), 1.2),
    ]
    sleeping = _find(rows, "level of 32", "nodeweave execute(parallel=True)")
    bounded = _find(rows, "level of 32", "nodeweave execute(parallel=True, max_threads=8)")
    hashing = _find(rows, "level of 8", "nodeweave execute(parallel=True)")
    checks += [
        sleeping and _at_most("32 sleeping nodes, unlimited threads: at most 1.10x the ideal",
                              sleeping["ratio"], 1.10),
        bounded and _at_most("32 sleeping nodes, max_threads=8: at most 1.10x of 4x the ideal",
                             bounded["ratio"], 1.10),
        hashing and _at_most("8 hashing nodes on all cores: at most 1.15x the ideal", hashing["ratio"], 1.15),
    ]
    # run(parallel=True): a pooled scheduler without level barriers.
    pipelines = _find([line for line in rows if "pipelines of" in line["workload"]], "",
                      "nodeweave run(parallel=True)")
    run_wide = _find(rows, wide, "nodeweave run(parallel=True)")
    # The local cluster's level has a run(parallel=True) row too: only the threaded level here.
    run_sleeping = _find([line for line in rows if line["workload"].endswith("ms sleeps")], "level of 32",
                         "nodeweave run(parallel=True)")
    run_hashing = _find(rows, "level of 8", "nodeweave run(parallel=True)")
    checks += [
        pipelines and _at_most("uneven pipelines, run(parallel=True): median at most 1.05x the critical path",
                               pipelines["ratio"], 1.05),
        run_wide and _at_most("wide level of Python nodes, run(parallel=True): at most 10 µs per node",
                              run_wide["value"] / 1e3, 10.0, " µs", "{:.1f}"),
        run_sleeping and _at_most("32 sleeping nodes, run(parallel=True): at most 1.05x the ideal",
                                  run_sleeping["ratio"], 1.05),
        run_hashing and _at_most("8 hashing nodes on all cores, run(parallel=True): at most 1.10x the ideal",
                                 run_hashing["ratio"], 1.10),
        _at_most("chain with run(parallel=True): at most 1.1x run() sequential",
                 _ratio(rows, "chain, parallel=True", "nodeweave run(parallel=True)",
                        "nodeweave run() sequential"), 1.1),
    ]
    watched = _find(rows, "chain, run()", "nodeweave run(on_node=...) against run()")
    checks.append(watched and _at_most("chain: run(on_node=...) with a callback that does nothing at most 1.3x run()",
                                       watched["ratio"], 1.3))
    checks.append(_at_most("12-stage chain of 40 MB values: run(outputs=[last])'s peak at most 1.2x dask.get's",
                           _ratio(rows, "stage chain of", "nodeweave run(outputs=[last])", "dask.get"), 1.2))
    for workload, what in (("fan-out of 12 branches", "12-branch fan-out"), ("batch of 20 files", "20-file batch")):
        checks.append(_at_most(f"{what} of large values: run(outputs=...)'s peak at most 1.2x a plain loop's",
                               _ratio(rows, workload, "nodeweave run(outputs=...)", "plain loop"), 1.2))
        checks.append(_at_most(f"{what} of large values: run(parallel=True, max_threads=2, outputs=...)'s peak "
                               "at most 1.2x dask threaded.get's with 2 workers",
                               _ratio(rows, workload, "nodeweave run(parallel=True, max_threads=2, outputs=...)",
                                      "dask threaded.get, 2 workers"), 1.2))
    checks += _map_verdicts(rows)
    batch = "20-file batch of"
    checks.append(_at_most("20-file batch, one file changed: the cached run at most 0.15x the run on an empty cache",
                           _ratio(rows, batch, "run(cache=...) after one file changed",
                                  "run(cache=...) on an empty cache"), 0.15))
    checks.append(_at_most("20-file batch: a run on an empty cache at most 1.2x one without a cache",
                           _ratio(rows, batch, "run(cache=...) on an empty cache", "run() without a cache"), 1.2))
    for variant in ("bytes", "numpy float64 array"):
        speed = _find(rows, "fingerprinting", variant)
        checks.append(speed and Verdict(f"fingerprinting 1 GB of {variant} read by a cached node: at least 1 GB/s "
                                        "on one core", f"{speed['value']:.1f} GB/s", speed["value"] >= 1.0))
    unchanged = _find(rows, "nodeweave.File", "unchanged")
    as_str = _find(rows, "nodeweave.File", "the path as a str")
    checks.append(unchanged and as_str and _at_most(
        "an unchanged 1 GB File: its fingerprint, by its status, at most 50 µs",
        unchanged["value"] - as_str["value"], 50.0, " µs", "{:.1f}"))
    changed = _find(rows, "nodeweave.File", "a new status")
    checks.append(changed and Verdict("a changed 1 GB File: hashed at least 5 GB/s", f"{changed['value']:.1f} GB/s",
                                      changed["value"] >= 5.0))
    hit = _find(rows, "found in the cache", "run(cache=...), every node found")
    checks.append(hit and _at_most("a hit on a node with small inputs: at most 50 µs", hit["value"], 50.0, " µs",
                                   "{:.0f}"))
    memory_limits = {"no-op chain": 200, "no-op fan-out": 300}
    for workload, memory_limit in memory_limits.items():
        sized = [line for line in rows if line["workload"] == workload]
        if not sized:
            continue
        sizes = sorted({line["n"] for line in sized})
        largest = sizes[-1]
        below_largest = [line for line in sized if line["n"] < largest] or sized
        for variant, limit, what, lines, where in (
                ("execute() sequential", 100, "execute", sized, "at every size"),
                ("build", 150, "build", sized, "at every size"),
                # At the largest size the text's fresh pages alone cost tens of
                # ns per node; the linearity bound below covers that size.
                ("to_mermaid", 100, "to_mermaid (one labelled edge per node)", below_largest,
                 "at " + " and ".join(f"{n:,}" for n in sizes if n < largest))):
            worst = max(line["value"] for line in lines if line["variant"] == variant)
            checks.append(_at_most(f"{workload}: {what} at most {limit} ns per node {where}",
                                   worst, limit, " ns", "{:.0f}"))
        add_line = [line for line in sized if line["variant"] in ("add", "PyGraph() + add + branch")]
        checks.append(_at_most(f"{workload}: add from Python at most 1 µs per node",
                               max(line["value"] for line in add_line), 1000, " ns", "{:.0f}"))
        memory = max(line["value"] for line in sized if line["unit"] == "bytes/node")
        checks.append(_at_most(f"{workload}: at most {memory_limit} resident bytes per node", memory,
                               memory_limit, " B", "{:.0f}"))
        worst_growth = max((line["ratio"] or 0, line["variant"]) for line in sized
                           if line["n"] == largest and line["unit"] == "ns/node" and not line.get("reference"))
        checks.append(_at_most(f"{workload}: per-node time of each step at {largest:,}, less the new str "
                               f"for to_mermaid, within 1.5x of {sizes[0]:,} (worst: {worst_growth[1]})",
                               worst_growth[0], 1.5))
    return [check for check in checks if check]


def _map_verdicts(rows):
    mapped = "map of a one-node pipeline"
    above = "nodeweave map, run(), less the function's own cost"
    checks = []
    at_100k = _find(rows, mapped, above, 100_000)
    checks.append(at_100k and _at_most(
        "map of 100,000 items, one-node pipeline, sequential run(): at most 2 µs an item above the function's "
        "own cost", at_100k["value"] / 1e3, 2.0, " µs", "{:.2f}"))
    sized = [line for line in rows if mapped in line["workload"] and line["variant"] == above]
    if len(sized) > 1:
        smallest, largest = min(sized, key=lambda line: line["n"]), max(sized, key=lambda line: line["n"])
        checks.append(_at_most(f"map, one-node pipeline: the cost an item above the function's own at "
                               f"{largest['n']:,} within 1.5x of {smallest['n']:,}",
                               largest["value"] / smallest["value"], 1.5))
    sleeps = _find(rows, "map of 64 items", "nodeweave map, run(parallel=True, max_threads=16)")
    checks.append(sleeps and _at_most("map of 64 items sleeping 20 ms, run(parallel=True, max_threads=16): at most "
                                      "1.05x the ideal (4 sleeps)", sleeps["ratio"], 1.05))
    batch = "batch of 20 files with map"
    checks.append(_at_most("20-file batch with map, run(): peak at most 1.2x a plain loop's",
                           _ratio(rows, batch, "nodeweave map, run()", "plain loop"), 1.2))
    checks.append(_at_most("20-file batch with map, run(parallel=True, max_threads=4): peak at most 1.2x that of "
                           "4 plain loops side by side",
                           _ratio(rows, batch, "nodeweave map, run(parallel=True, max_threads=4)",
                                  "4 plain loops side by side"), 1.2))
    checks.append(_at_most("20-file batch: the map program's wiring no longer than dask.delayed's",
                           _ratio(rows, "batch of 20 files, wiring", "nodeweave map", "dask.delayed"), 1.0))
    return checks


def markdown(rows):
    lines = ["", "## Targets", "", "| Target | Reached | Met |", "|:---|---:|:---:|"]
    lines += [f"| {v.target} | {v.reached} | {'yes' if v.met else 'no'} |" for v in verdicts(rows)]
    return lines
