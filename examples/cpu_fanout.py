"""A CPU-bound fan-out: checksum and compress 8 blocks of 8 MiB, then report.

hashlib and zlib release the interpreter lock while they work on large buffers,
so the blocks of one level use every core when run in parallel. Prints the
timings of a sequential and a parallel run, the report and the diagram.

    python examples/cpu_fanout.py [--blocks 8] [--mib 8] [--html cpu.html]
"""

from __future__ import annotations

import argparse
import hashlib
import os
import random
import time
import zlib
from typing import Any, Callable

import nodeweave

Context = dict[str, Any]


def make_data(size: int) -> Callable[[Context, Context], Context]:
    def generate(inputs: Context, params: Context) -> Context:
        # Random bytes over a 16-letter alphabet: about 2:1 compressible, real work.
        alphabet = bytes(ord("a") + i % 16 for i in range(256))
        return {"data": random.Random(7).randbytes(size).translate(alphabet)}

    return generate


def process_block(index: int) -> Callable[[Context, Context], Context]:
    def process(inputs: Context, params: Context) -> Context:
        data = inputs["data"]
        checksum = hashlib.sha256(index.to_bytes(4, "little"))  # salted per block
        checksum.update(data)
        compressed = zlib.compress(data, 1)
        return {"result": (checksum.hexdigest()[:16], len(data), len(compressed))}

    return process


def report(inputs: Context, params: Context) -> Context:
    results = [inputs[key] for key in sorted(inputs)]
    raw = sum(size for _, size, _ in results)
    packed = sum(packed for _, _, packed in results)
    return {"summary": {"blocks": len(results), "ratio": round(raw / packed, 1)}}


def build(blocks: int, size: int) -> nodeweave.PyDag:
    graph = nodeweave.PyGraph()
    graph.add(make_data(size), "generate data", outputs={"data": "data"})
    for index in range(blocks):
        worker = nodeweave.PyGraph()
        worker.add(process_block(index), f"sha256 + zlib block {index}", inputs={"data": "data"},
                   outputs={"result": f"block_{index}"})
        graph.branch(worker)
    graph.join(report, "report", inputs={f"block_{i}": f"block_{i:03}" for i in range(blocks)},
               outputs={"summary": "summary"})  # after every block
    return graph.build()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--blocks", type=int, default=8)
    parser.add_argument("--mib", type=int, default=8)
    parser.add_argument("--html", metavar="PATH", help="also write a page that draws the diagram")
    args = parser.parse_args()

    dag = build(args.blocks, args.mib * 1024 * 1024)
    timings = {}
    for name, parallel in [("sequential", False), ("parallel", True)]:
        start = time.perf_counter()
        context = dag.execute(parallel=parallel)
        timings[name] = time.perf_counter() - start
        print(f"{name:10} {timings[name] * 1000:7.1f} ms")
    print(f"speed-up {timings['sequential'] / timings['parallel']:.2f}x on {os.cpu_count()} cores")
    print()
    print("report:", context["summary"])
    print()
    diagram = dag.to_mermaid()
    print(diagram, end="")
    if args.html:
        import diagram_page

        diagram_page.write_page(diagram, "nodeweave: CPU-bound fan-out", args.html)


if __name__ == "__main__":
    main()
