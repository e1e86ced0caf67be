"""An I/O-bound fan-out: fetch 24 pages from a slow service, then merge them.

Each simulated request waits 50 ms with the interpreter lock released (as real
socket reads do), so the requests of one level overlap when run in parallel.
Prints the timings of a sequential run, an unbounded parallel run and runs
bounded by max_threads, then the merged result and the diagram.

    python examples/io_fanout.py [--pages 24] [--latency 0.05] [--html io.html]
"""

from __future__ import annotations

import argparse
import time
from typing import Any, Callable

import nodeweave

Context = dict[str, Any]


def fetcher(page: int, latency: float) -> Callable[[Context, Context], Context]:
    def fetch(inputs: Context, params: Context) -> Context:
        time.sleep(latency)  # stands for a blocking network read
        return {"body": f"{inputs['base_url']}/items?page={page}", "items": page * 10}

    return fetch


def configure(inputs: Context, params: Context) -> Context:
    return {"base_url": "https://api.example.test"}


def merge(inputs: Context, params: Context) -> Context:
    counts = [value for key, value in inputs.items() if key.startswith("items_")]
    return {"total_items": sum(counts), "pages": len(counts)}


def build(pages: int, latency: float) -> nodeweave.PyDag:
    graph = nodeweave.PyGraph()
    graph.add(configure, "configure", outputs={"base_url": "base_url"})
    for page in range(pages):
        request = nodeweave.PyGraph()
        request.add(fetcher(page, latency), f"GET page {page}", inputs={"base_url": "base_url"},
                    outputs={"items": f"items_{page}", "body": f"body_{page}"})
        graph.branch(request)
    # The merge joins every request: it runs once all of them have finished.
    graph.join(merge, "merge", inputs={f"items_{page}": f"items_{page}" for page in range(pages)},
               outputs={"total_items": "total_items", "pages": "pages"})
    return graph.build()


def timed(dag: nodeweave.PyDag, **options: Any) -> tuple[float, Context]:
    start = time.perf_counter()
    context = dag.execute(**options)
    return time.perf_counter() - start, context


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pages", type=int, default=24)
    parser.add_argument("--latency", type=float, default=0.05)
    parser.add_argument("--html", metavar="PATH", help="also write a page that draws the diagram")
    args = parser.parse_args()

    dag = build(args.pages, args.latency)
    ideal = args.latency
    runs: list[tuple[str, dict[str, Any]]] = [
        ("sequential", {}),
        ("parallel", {"parallel": True}),
        ("parallel, max_threads=8", {"parallel": True, "max_threads": 8}),
        ("parallel, max_threads=4", {"parallel": True, "max_threads": 4}),
    ]
    for name, options in runs:
        seconds, context = timed(dag, **options)
        print(f"{name:26} {seconds * 1000:7.1f} ms  ({seconds / ideal:4.1f} x one request)")
    print()
    print("merged:", {"total_items": context["total_items"], "pages": context["pages"]})
    print()
    diagram = dag.to_mermaid()
    print(diagram, end="")
    if args.html:
        import diagram_page

        diagram_page.write_page(diagram, "nodeweave: I/O-bound fan-out", args.html)


if __name__ == "__main__":
    main()
