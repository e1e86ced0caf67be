"""Runs nodeweave's benchmarks, one process per workload, and prints one table.

    python bench/run.py                  # full run, also written to bench/RESULTS.md
    python bench/run.py --quick          # small sizes, a few seconds, writes nothing
    python bench/run.py --only sequential-chain,noop-chain-10000
    python bench/run.py --list           # the workload names
    python bench/run.py --passes 1       # one pass instead of two (a full run's default)
    python bench/run.py --passes 1 --save-rows a.json   # keep the pass's rows, then later:
    python bench/run.py --from-rows a.json b.json       # the report of those passes, as one run's

scripts/run-bench builds the environment this expects (nodeweave, dask and pipefunc
installed) and passes its arguments here.
"""

import argparse
import datetime
import importlib.metadata
import json
import os
import platform
import subprocess
import sys
import time
from pathlib import Path

import targets

HERE = Path(__file__).resolve().parent
RESULTS = HERE / "RESULTS.md"
ROWS_MARKER = "BENCH-ROWS "
COLUMNS = ("Workload", "Variant", "N", "Value", "Unit", "Spread", "Ratio", "Again", "Against")
RIGHT_ALIGNED = {2, 3, 5, 6, 7}  # N, Value, Spread, Ratio, Again


def main(argv=None):
    args = parse_arguments(argv)
    if args.workload:
        return run_child(args.workload, args.quick)

    import workloads

    names = list(workloads.plan(args.quick))
    if args.list:
        print("\n".join(names))
        return 0
    if args.only:
        wanted = args.only.split(",")
        unknown = [name for name in wanted if name not in names]
        if unknown:
            sys.exit(f"run.py: unknown workload(s) {', '.join(unknown)}; see --list")
        names = [name for name in names if name in wanted]

    context = describe_machine(args)
    started = time.monotonic()
    if args.from_rows:
        # Passes run apart, e.g. taking turns with another build's: the report
        # is the same as if one run had made them.
        saved = [json.loads(Path(path).read_text()) for path in args.from_rows]
        context = saved[0]["context"]
        context["command"] += f" (passes from {len(saved)} runs)"
        return report(args, context, [run["rows"] for run in saved], [])
    passes = args.passes or (1 if args.quick or args.only else 2)
    # Every pass runs every workload afresh, so a ratio's second reading comes
    # from other processes minutes later: how far the two differ is how far a
    # ratio can be trusted.
    rows_by_pass, failed = [], []
    for number in range(passes):
        if passes > 1:
            print(f"pass {number + 1} of {passes}", file=sys.stderr)
        rows = []
        for name in names:
            workload_rows = run_in_child(name, args.quick)
            if workload_rows is None:
                failed.append(name)
            else:
                rows.extend(workload_rows)
        add_linearity_ratios(rows)
        rows_by_pass.append(rows)
    context["total"] = f"{time.monotonic() - started:.0f} s"
    if args.save_rows:
        Path(args.save_rows).write_text(json.dumps({"context": context, "rows": rows_by_pass[0]}))
    return report(args, context, rows_by_pass, failed)


def report(args, context, rows_by_pass, failed):
    """Prints the table of the first pass, beside the ratios of the next, and writes it."""
    rows = rows_by_pass[0]
    add_second_readings(rows, rows_by_pass[1:])

    cells, notes = table_cells(rows)
    print()
    print(f"{context['date']}  {context['python']}  {context['machine']}  "
          f"load {context['load']}")
    print(plain_table(cells, notes))
    moved = stability(rows)
    if moved:
        print(f"\nratios moved between passes by {moved[0] * 100:.1f}% (median), "
              f"{moved[1] * 100:.1f}% (worst: {moved[2]['workload']}, {moved[2]['variant']})")
    output = args.output or (None if args.quick or (args.only and not args.from_rows) else RESULTS)
    if output and not args.no_write:
        Path(output).write_text(markdown_report(context, cells, notes, rows))
        print(f"\nwritten to {output}", file=sys.stderr)
    if failed:
        print(f"run.py: failed: {', '.join(failed)}", file=sys.stderr)
        return 1
    return 0


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes for a smoke check")
    parser.add_argument("--only", metavar="NAMES", help="comma-separated workload names")
    parser.add_argument("--list", action="store_true", help="print the workload names")
    parser.add_argument("--output", metavar="PATH",
                        help="where to write the Markdown (default: bench/RESULTS.md for a full run)")
    parser.add_argument("--no-write", action="store_true", help="print only")
    parser.add_argument("--passes", type=int, metavar="N",
                        help="times to run every workload (default: 2 for a full run, else 1)")
    parser.add_argument("--save-rows", metavar="PATH", help="also write the first pass's rows, as JSON")
    parser.add_argument("--from-rows", nargs="+", metavar="PATH",
                        help="no run: the report of passes saved by --save-rows")
    parser.add_argument("--machine-kind", default="python-native",
                        help="the kind of machine, for the report's header")
    parser.add_argument("--workload", help=argparse.SUPPRESS)  # a child process's one workload
    return parser.parse_args(argv)


# ---- One process per workload ------------------------------------------------


def run_child(name, quick):
    import workloads

    rows = workloads.plan(quick)[name]()
    sys.stdout.write(ROWS_MARKER + json.dumps(rows) + "\n")
    return 0


def run_in_child(name, quick):
    """The workload's rows, from a fresh interpreter; None if it failed."""
    command = [sys.executable, str(Path(__file__).resolve()), "--workload", name]
    if quick:
        command.append("--quick")
    print(f"{name} ...", end=" ", flush=True, file=sys.stderr)
    started = time.monotonic()
    # stderr passes through: node callables and peers report their troubles there.
    done = subprocess.run(command, stdout=subprocess.PIPE, text=True, cwd=HERE)
    print(f"{time.monotonic() - started:.1f} s", file=sys.stderr)
    lines = [line for line in done.stdout.splitlines() if line.startswith(ROWS_MARKER)]
    if done.returncode != 0 or not lines:
        print(f"run.py: workload {name} failed (exit code {done.returncode})", file=sys.stderr)
        return None
    return json.loads(lines[-1][len(ROWS_MARKER):])


def add_linearity_ratios(rows):
    """Per-node figures of the sized workloads against their smallest size.

    A row that names a floor (`less`: the variant of a reference row of the
    same size) is compared with that floor taken off at the larger size: what
    the step itself adds there, beside what it cost in all at the smallest.
    """
    smallest, by_key = {}, {}
    for line in rows:
        if line.get("linearity"):
            key = (line["workload"], line["variant"])
            by_key[key + (line["n"],)] = line
            if key not in smallest or line["n"] < smallest[key]["n"]:
                smallest[key] = line
    for line in rows:
        if not line.get("linearity"):
            continue
        base = smallest[(line["workload"], line["variant"])]
        value, against = line["value"], f"same at N={base['n']:,} (linearity)"
        floor = by_key.get((line["workload"], line.get("less"), line["n"]))
        if floor is not None:
            against = f"same at N={base['n']:,}, less the new str at this N (linearity)"
            if line is not base:
                value -= floor["value"]
        line["ratio"] = value / base["value"] if base["value"] else None
        line["against"] = against


def add_second_readings(rows, later_passes):
    """Each ratio of the first pass gets the same ratio from the next pass beside it."""
    if not later_passes:
        return
    again = {(line["workload"], line["variant"], line["n"]): line["ratio"] for line in later_passes[0]}
    for line in rows:
        line["again"] = again.get((line["workload"], line["variant"], line["n"]))


def stability(rows):
    """(median, worst, its row) of how far a ratio moved between two passes, or None."""
    moves = sorted(
        ((abs(line["again"] / line["ratio"] - 1), line) for line in rows
         if line.get("again") and line["ratio"] and line["ratio"] != 1.0),
        key=lambda move: move[0])
    if not moves:
        return None
    return moves[len(moves) // 2][0], moves[-1][0], moves[-1][1]


# ---- The table ---------------------------------------------------------------


def table_cells(rows):
    """Text cells per row, and the footnotes the Variant cells point at."""
    notes, cells, previous = [], [], None
    for line in rows:
        variant = line["variant"]
        if line["note"]:
            if line["note"] not in notes:
                notes.append(line["note"])
            variant += f" [{notes.index(line['note']) + 1}]"
        workload = line["workload"] if line["workload"] != previous else ""
        previous = line["workload"]
        cells.append((
            workload,
            variant,
            f"{line['n']:,}",
            format_value(line["value"], line["unit"]),
            line["unit"],
            format_spread(line.get("spread")),
            format_ratio(line["ratio"]),
            format_ratio(line.get("again")),
            line["against"],
        ))
    return cells, notes


def format_value(value, unit):
    if unit == "ms":
        return f"{value:,.2f}" if value < 10 else f"{value:,.1f}"
    return f"{value:,.0f}"


def format_spread(spread):
    return "" if spread is None else f"{spread * 100:.1f}%"


def format_ratio(ratio):
    if ratio is None:
        return ""
    if ratio >= 100:
        return f"{ratio:,.0f}x"
    return f"{ratio:.2f}x" if ratio >= 0.1 else f"{ratio:.3f}x"


def plain_table(cells, notes):
    right_aligned = RIGHT_ALIGNED
    widths = [max(len(c[i]) for c in [COLUMNS, *cells]) for i in range(len(COLUMNS))]

    def line(values):
        return "  ".join(
            value.rjust(width) if i in right_aligned else value.ljust(width)
            for i, (value, width) in enumerate(zip(values, widths))
        ).rstrip()

    out = [line(COLUMNS), "  ".join("-" * w for w in widths)]
    out += [line(c) for c in cells]
    out += [""] + [f"[{i}] {note}" for i, note in enumerate(notes, 1)]
    return "\n".join(out)


def _escape(text):
    return text.replace("|", "\\|")


# What a reader needs to read the figures right; kept beside the code that
# writes the report so that every run repeats it.
MEASURED_NOTES = [
    "## Reading the figures",
    "",
    "- Per-node instruction counts (callgrind) are flat from 10,000 to 1,000,000 nodes for add, build,",
    "  execute and to_mermaid; what grows at a million nodes is memory traffic: the nodes (96 bytes",
    "  each) and the build's and the renderer's buffers no longer fit in the caches and are touched for the",
    "  first time. to_mermaid's text (50-75 MB) and the str made from it are fresh memory on every call:",
    "  above 32 MB the allocator maps new pages instead of reusing freed ones, and each first touch of a",
    "  page costs the kernel a fault and a clearing. Decoding 73 bytes per node into a new str alone",
    "  takes about 3 ns per node at 10,000 nodes and 35 ns at 1,000,000 on this machine.",
    "- execute(parallel=True) costs one new thread per node by design; a reused pool (dask, and",
    "  run(parallel=True)) pays no thread creation, so it is cheaper per node than that floor.",
    "- run(parallel=True), which starts each node on a reused pool thread once what it waits for has",
    "  ended, against execute(parallel=True)'s levels in order, in the same interleaved runs. Uneven",
    "  pipelines (12 seeds; 8 branches of 1-5 sleeps of 2-40 ms, a no-op root, a trivial join): median",
    "  1.01x the critical path in both passes, 1.01x for every pipeline, spread 0.3% at the median;",
    "  dask threaded.get (8 workers, on the graph nodeweave_dask.to_dask makes) 1.03x (1.03-1.04x per",
    "  pipeline); execute 1.39x (1.13-1.56x), above the 1.36x its levels allow at best, a floor set",
    "  by the seeds (the issue's figure for execute was 1.52x). Level of 32 sleeps: 1.04-1.05x, spread",
    "  under 1%; 8 hashes on 2 cores: 1.00-1.02x the ideal. Wide level of 1,000 trivial nodes: 1-4 us",
    "  per node, the noisiest row (a few pool threads wake for nodes the calling thread gets through",
    "  first), against about 50 us for execute and dask's two-worker pool. The 100,000-node chain:",
    "  1.07-1.08x run() sequential. Under a load of 3.5-4 on 2 cores (an earlier full run, with the",
    "  scheduler before its last changes) the chain read 0.97-1.29x and the hashes up to 1.8x, and",
    "  the pipelines and sleeps held: how much a figure moves with the machine's load is in Spread.",
    "  What made the chain cheap: its step from one node to the next takes no lock and no atomic",
    "  (a count of one is the node's alone), and a run writes each node's place once, when the node",
    "  ends, rather than setting every place up first (a 200,000-node no-op chain: 80 -> 38 ns a",
    "  node, against 36 for run()).",
    "- Sequential Python nodes take and release the interpreter lock around every call, so that other",
    "  Python threads can run between two nodes; the hand-written loop never lets it go.",
    "- A node record is 96 bytes (208 before): the label behind one pointer, one dependency in place,",
    "  the variant fields out of line, and each mapping's packed bytes in 16 bytes, a pair of short names",
    "  in place. Resident bytes per node at 1,000,000, same interleaved run, old build against new:",
    "  chain 308 -> 164, fan-out 524 -> 156.",
    "- The str floor moves with the allocator's history, not with nodeweave: glibc raises its mmap threshold",
    "  when a large mapped block is freed, and a process that never freed one maps every large text afresh.",
    "  With the threshold fixed (GLIBC_TUNABLES=glibc.malloc.mmap_threshold=33554432) the same decode",
    "  of the chain's text costs 13 instead of 29 ns per node at 10,000 and 24 instead of 56 at 100,000.",
    "- The design floor's threads get the engine's worker stack (8 MiB). The same floor with 2 MiB stacks",
    "  measured 43.0 against 44.5 us per thread (best of 9, taking turns): the 1,000 threads of a level are",
    "  all alive at once, so glibc's stack cache (40 MiB: 5 stacks of 8 MiB, 20 of 2 MiB) serves only a",
    "  handful of them whichever the size.",
    "- The cluster row's time over run(parallel=True), about 35-40 ms a run, is dask's scheduling, not",
    "  the adapter's. Measured apart, taking turns in one process (15 rounds, load 5-8 on 2 cores):",
    "  to_dask takes 0.2 ms and cloudpickling its 33-task graph (4.5 kB) 0.4 ms, while the same level",
    "  without its sleeps takes 32-33 ms on the cluster and one trivial task 8 ms. The workers' task",
    "  stream (medians of 15 runs) puts 20-28 ms between the call and the first sleep's start, 5-9 ms",
    "  between the first and the last start, 13 ms between the last sleep's end and the final context",
    "  task's start (4 ms of it moving the other worker's results there) and 12 ms from its end to the",
    "  result in the caller's hands.",
    "- nodeweave_dask's sync chain needs no selection task (each node reads all the one before it",
    "  writes), so its graph has the same tasks and dependencies as before readers got only what they",
    "  read; to_dask costs 1.5-2 us more a node (3.3 -> 4.8 and 4.2 -> 6.3 us, old against new taking",
    "  turns). Where a reader or the final context takes only some of what a node may write, it takes",
    "  each variable through a selection task of its own, which costs about what a node's task",
    "  does on the sync scheduler: a 10,000-node chain whose nodes also write a variable nobody reads,",
    "  39 -> 120 us a node, three tasks a node instead of one.",
    "- No-op nodes: a no-op chain's execute had grown from 12-14 to 33-35 ns a node when value maps",
    "  got their first entry in place (d2e1cf5): a defaulted default constructor made every empty map",
    "  zero-fill that 72-byte slot (rep stosq), twice a node step. Written out, old build against new",
    "  taking turns in one process (bench/two_builds.py no-op-chain-execute, best): 33.7 -> 16.8 ns at",
    "  10,000 nodes (300 rounds), 35.1 -> 17.2 at 100,000 (31 rounds); what is left of the difference",
    "  is moving entries one by one where a vector swapped a pointer.",
    "- PyGraph.map (the map rows): each item is a run of its own through the engine, which starts it",
    "  from the outer values it reads and the item, keeps only what the map gathers and lets the rest go",
    "  when the item ends. A one-node pipeline calling a trivial function costs 470-530 ns an item above",
    "  the function's own cost (a comprehension calling it) at 10^4 and 10^5 items and 570-670 ns at",
    "  10^6, 3.7-4.5x a hand-written loop with a context dict per item, and about 30x less than",
    "  pipefunc's map (14-16 us an element here). These rows are CPU time of the calling thread, which",
    "  runs everything in a sequential run: under a load of 5-8 on 2 cores a turn of a second never has",
    "  a core to itself and one of milliseconds often does, so the best wall time of 10^6 items read up",
    "  to 2.4x that of 10^4 for the machine's sake (the wall-time row shows how far each size's best",
    "  turn lay from its CPU time). Instructions an item (callgrind) do not grow: 5,148 at 20,000 items,",
    "  5,152 at 200,000. 64 sleeping items on 16 threads: 1.01-1.02x the ideal, as a branch per item and",
    "  a hand-written ThreadPoolExecutor; dask's threaded scheduler and pipefunc 1.04-1.05x. The 20-file",
    "  batch: the sequential map holds one file's two 30 MB values at a time, as the loop does (60 MB);",
    "  with max_threads=4 four files' (240 MB), as four loops side by side, though its process peak",
    "  reads 240-300 MB from one process to the next: the peak of live Python memory (tracemalloc) is",
    "  241 MB in every run against the loops' 240, and with glibc's mmap threshold fixed",
    "  (MALLOC_MMAP_THRESHOLD_=1048576) both read 210-240 MB, so the rest is freed 30 MB blocks that the",
    "  allocator's per-thread arenas keep, not values held. dask.delayed holds 87 MB on its sync",
    "  scheduler; pipefunc keeps every file's two values in its in-memory store (1.2 GB).",
    "- The cache (run(cache=...)): the 20-file batch parses each CSV of 20,000 rows into an array of",
    "  its amounts, totals and summarizes it, and aggregates the summaries (61 nodes). On an empty",
    "  cache every node is looked up, called, and its results pickled and written under a temporary",
    "  name and renamed, and the index files the run's entries in one commit at its end (a commit",
    "  an entry cost 1.20-1.26x in a full run before); the folder and its index are made before:",
    "  making a new folder's index syncs the disk, some milliseconds, once a folder. After one file changed, that",
    "  file's three nodes and the aggregate are called and the other 57 are found: each hit is its key,",
    "  one index look-up, and its entry read and checked. The same batch with each file's rows as a",
    "  list of 20,000 Python tuples instead of an array, measured once while the store still made its",
    "  folders one by one: 2.51x on an empty cache and 0.44x after the change, since pickling and",
    "  unpickling 20,000 tuples costs about as much as parsing them; values that are arrays are",
    "  stored, loaded and fingerprinted in place.",
    "- The cache does not slow a run without one: the node step of every engine tests one more pointer",
    "  (the run's cache) beside the observer it tested already. bench/two_builds.py, the build before",
    "  the cache against the build with it, taking turns in one process (100,000 nodes, 41 rounds, load",
    "  about 6 on 2 cores, medians as the bests scattered with the load): no-op-chain-run 102.5 ->",
    "  102.7 ns a node, no-op-chain-execute 83.7 -> 84.1, call-chain-run 176.0 -> 168.5 sequential and",
    "  624.1 -> 622.2 parallel.",
    "",
    "## What stands in the way",
    "",
    "- Fan-out build: met (at most 57 ns per node at every size in the table). branch() now moves a",
    "  small branch's nodes into the graph's own list at once, in the order build numbers them, so",
    "  build moves no node and makes no node array; old build against new taking turns in one process",
    "  (bench/two_builds.py build-fanout, 9 rounds, best): 54 -> 15 ns at 10,000, 167 -> 40 at",
    "  100,000, 200 -> 54 at 1,000,000; make-and-build-fanout (add and branch included) 651 -> 567 at",
    "  100,000 and 763 -> 575 at 1,000,000, so the saving did not move into branch(). The chain's",
    "  build is unchanged (38 -> 37 ns).",
    "- Linearity of build (10^6 within 1.5x of 10^4: not met, 3.5x for the chain and 3.8x for the",
    "  fan-out): instructions per node do not grow (callgrind at 10,000: 241 per node for the fan-out's",
    "  build, 610 before; 185 of them ordering and levelling), and the build's page faults at",
    "  1,000,000 fell from 27,440 to 6,646 (about 5 ns a node). What grows is memory traffic: the",
    "  build walks the 96 MB node array and about 68 MB of index arrays at 1,000,000, against about",
    "  2 MB at 10,000 that stay in the caches. Next: 32-bit entries for the index arrays and counting",
    "  in-degrees in the loop that copies the dependencies.",
    "- Chain with one mapping pair each way (0.7x the hand-written loop not met: 0.76-0.77x). Old build",
    "  (84b6f68) against new taking turns in one process (bench/two_builds.py, mapping-chain, 100,000",
    "  nodes, 9 rounds, twice): 469 -> 438 and 471 -> 430 ns per node, 0.82-0.83x -> 0.76-0.77x the",
    "  hand-written loop. What it took: each Python node makes its mapping's names into interned str",
    "  once, at add, so a call neither makes nor hashes a str for its argument keys (and the callable's",
    "  literals are the very same objects); only the results the node keeps are read; a value map keeps",
    "  its first entry in place, so the node step's one-entry maps do not allocate. Each call makes a",
    "  fresh empty params dict again: keeping one per node for its next call saved about 25 ns a node",
    "  (415 against 438) but held a dict per node once run. Resident bytes per node of a 1,000,000-node",
    "  chain of Python nodes, built and run once, old against new, each in a fresh process, twice:",
    "  212 -> 276 (436 while the dict was kept, 356 while each name also kept a copy of its text and",
    "  every list of names its own allocation); a node still holds its mapping's names, made at add.",
    "  perf self time, 30 runs of 100,000 nodes, taken while the dict was still kept (so dict making",
    "  is a little larger now): the eval loop and the callable's frame 12%;",
    "  the lock hand-over (__tls_get_addr, take_gil, drop_gil, thread-state swap, mutex) 12%; dict making",
    "  and freeing of the argument dict and the callable's result dict (insert_to_emptydict,",
    "  dict_dealloc, free_keys_object, PyDict_New) 13%; the node step, its maps and the merge",
    "  (execute_node, assign, merge_outputs, key compares and moves) 20%; deferred reference counts",
    "  (give_back_reference, PendingRefCounts::apply) 6%. What is left is the node step itself: the",
    "  argument dict built straight from the context with the interned keys (no intermediate map),",
    "  the results moved into the context without the outputs map, and fewer reference counts",
    "  deferred, which changes the callable interface every node function implements.",
    "- to_mermaid (one labelled edge per node, at most 100 ns at 10,000 and 100,000): the chain's 77 ns",
    "  at 10,000 meets it; the chain at 100,000 (113) and the fan-out (129 and 168) do not. The new str",
    "  made from the text is 29 and 55 ns of the chain's figures and 66 and 88 of the fan-out's: every",
    "  labelled edge holds a right arrow (U+2192), so the str takes two bytes a character and is",
    "  decoded from UTF-8 in a pass of its own over the 5-75 MB text. Rendering alone takes 48-80 ns a",
    "  node. What would meet the bound: rendering straight into the str's own buffer (its length and",
    "  widest character counted in a first pass), which drops the decode and the intermediate text;",
    "  that asks the renderer for a second kind of output. Unchanged in this pass.",
    "- Sleeping level with execute(parallel=True) (at most 1.10x the ideal): 1.12-1.13x in this run,",
    "  1.08-1.14x in the two full runs before it. The calling thread starts the level's 32 threads one",
    "  after another, each with an ordinary Python thread's 8 MiB stack, at 50-80 us apiece on this",
    "  loaded machine, so the last node starts 2-2.5 ms after the first: the design's own floor, which",
    "  the bound leaves no room for at this load. run(parallel=True) on reused threads: 1.04-1.05x.",
    "- The 20-file batch's wiring (the map program no longer than dask.delayed's): met, 6 lines against",
    "  7 (bench/batch_map.py, bench/batch_dask.py, bench/batch_pipefunc.py), with the pipeline given as",
    "  the list of its functions; as a PyGraph of its own, 10. pipefunc takes 9 lines, one wrapped",
    "  function a line in a list.",
    "- Stability: the machine's load average was about 2 on 2 cores, shared with other work, through",
    "  both passes; the spread column shows which rows that reached.",
]


def markdown_report(context, cells, notes, rows):
    escape = _escape
    out = [
        "# nodeweave benchmarks",
        "",
        f"- Date: {context['date']}",
        f"- Python: {context['python']}",
        f"- Machine: {context['machine']}",
        f"- CPU: {context['cpu']}",
        f"- Load average at start: {context['load']}",
        f"- Versions: {context['versions']}",
        f"- Command: `{context['command']}` ({context['total']} in all)",
        "",
        "Each workload ran in a process of its own. Within it, the variants it compares took "
        "turns (A B A B ...) for at least 7 rounds, with the cyclic collector off while timing; "
        "Value is each variant's best round and Spread how far its median round lay above "
        "that best. Ratio is Value divided by the figure named in Against (for an ideal, "
        "1.00x is perfect); Again is the same ratio from a second pass over every workload, "
        "in fresh processes, after the first pass had finished.",
        "",
        "| " + " | ".join(COLUMNS) + " |",
        "|" + "|".join(":---" if i not in RIGHT_ALIGNED else "---:" for i in range(len(COLUMNS))) + "|",
    ]
    out += ["| " + " | ".join(escape(c) for c in cells_row) + " |" for cells_row in cells]
    out += [""] + [f"{i}. {escape(note)}" for i, note in enumerate(notes, 1)]
    out += targets.markdown(rows)
    moved = stability(rows)
    if moved:
        median, worst, line = moved
        out += ["", "## Stability", "",
                f"Between the two passes a ratio moved by {median * 100:.1f}% at the median and by "
                f"{worst * 100:.1f}% at worst ({escape(line['workload'])}, {escape(line['variant'])}, "
                f"N={line['n']:,})."]
    out += ["", *MEASURED_NOTES]
    return "\n".join(out) + "\n"


def describe_machine(args):
    cpus = os.cpu_count() or 1
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for text in cpuinfo:
                if text.startswith("model name"):
                    model = f"{text.split(':', 1)[1].strip()} ({platform.machine()})"
                    break
    except OSError:
        pass
    versions = []
    for package in ("nodeweave", "dask", "pipefunc"):
        try:
            versions.append(f"{package} {importlib.metadata.version(package)}")
        except importlib.metadata.PackageNotFoundError:
            versions.append(f"{package} not installed")
    command = "python bench/run.py" + "".join(
        f" {a}" for a in sys.argv[1:])
    return {
        "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        "python": f"{platform.python_implementation()} {platform.python_version()}",
        "machine": f"{args.machine_kind}, {cpus} cores",
        "cpu": model,
        "load": " ".join(f"{x:.2f}" for x in os.getloadavg()),
        "versions": ", ".join(versions),
        "command": command,
    }


if __name__ == "__main__":
    sys.exit(main())
