"""A diamond pipeline run on a dask distributed cluster through nodeweave_dask.

Starts a local cluster of two worker processes (or connects to a running
scheduler with --scheduler), loads orders, sums them by region and finds the
largest customers on two branches, joins both into a report, and prints the
report and the diagram. Values travel between the workers pickled.

    python examples/distributed.py [--orders 1000] [--scheduler tcp://host:8786]
                                   [--in-process] [--html distributed.html]

Needs the extra: pip install 'nodeweave[dask]'.
"""

from __future__ import annotations

import argparse
import importlib.util
import logging
import sys
from collections import Counter
from pathlib import Path
from typing import Any, Callable

# Run as a script, this file's folder comes first on sys.path, where its own
# name would stand for the distributed package, here and in the workers that
# inherit the path: take the folder out before importing it.
HERE = Path(__file__).resolve().parent
sys.path[:] = [entry for entry in sys.path if Path(entry or ".").resolve() != HERE]

import nodeweave  # noqa: E402
import nodeweave_dask  # noqa: E402
from distributed.client import Client  # noqa: E402
from distributed.deploy.local import LocalCluster  # noqa: E402

# distributed logs a connection that closes while the cluster shuts down at INFO,
# traceback included; this script's output is its result alone. On a loaded
# machine a worker's shutdown may also time out inside distributed, whose event
# loop then reports the timed-out future it dropped through asyncio's logger.
logging.getLogger("distributed").setLevel(logging.WARNING)
logging.getLogger("asyncio").setLevel(logging.CRITICAL)

Context = dict[str, Any]
REGIONS = ["north", "south", "east", "west"]


def loader(count: int) -> Callable[[Context, Context], Context]:
    def load(inputs: Context, params: Context) -> Context:
        # Made up, yet the same on every run and every worker.
        orders = [(f"customer {i % 7}", REGIONS[i % len(REGIONS)], float(i % 50 + 1)) for i in range(count)]
        return {"orders": orders}

    return load


def by_region(inputs: Context, params: Context) -> Context:
    totals: Counter[str] = Counter()
    for _, region, amount in inputs["orders"]:
        totals[region] += amount
    return {"totals": dict(sorted(totals.items()))}


def top_customers(inputs: Context, params: Context) -> Context:
    spent: Counter[str] = Counter()
    for customer, _, amount in inputs["orders"]:
        spent[customer] += amount
    return {"top": [name for name, _ in spent.most_common(3)]}


def report(inputs: Context, params: Context) -> Context:
    return {"report": {"revenue": sum(inputs["totals"].values()), "regions": len(inputs["totals"]),
                       "top customers": inputs["top"]}}


def build(orders: int) -> nodeweave.PyDag:
    graph = nodeweave.PyGraph()
    graph.add(loader(orders), "load orders", outputs={"orders": "orders"})
    for function, label, output in [(by_region, "revenue by region", "totals"),
                                    (top_customers, "top customers", "top")]:
        side = nodeweave.PyGraph()
        side.add(function, label, inputs={"orders": "orders"}, outputs={output: output})
        graph.branch(side)
    # Waits for both branches; each branch runs as soon as the orders exist.
    graph.join(report, "report", inputs={"totals": "totals", "top": "top"}, outputs={"report": "report"})
    return graph.build()


def run(dag: nodeweave.PyDag, client: Client) -> Context:
    context = nodeweave_dask.compute(dag, scheduler=client)
    # Whatever machine ran them, the results equal a run on this one.
    assert context == dag.run(parallel=True, max_threads=1)
    return context


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--orders", type=int, default=1000)
    parser.add_argument("--scheduler", metavar="ADDRESS", help="a running cluster's scheduler, tcp://host:port")
    parser.add_argument("--in-process", action="store_true", help="local workers as threads of this process")
    parser.add_argument("--html", metavar="PATH", help="also write a page that draws the diagram")
    args = parser.parse_args()

    dag = build(args.orders)
    # distributed's constructors carry no annotations, hence the ignores.
    if args.scheduler:
        with Client(args.scheduler) as client:  # type: ignore[no-untyped-call]
            context = run(dag, client)
    else:
        # Worker processes listen on the loopback only; in-process workers need no
        # network. The scheduler serves HTTP even without a dashboard: on a free
        # loopback port, not on 8787, which another cluster may hold.
        where: dict[str, Any] = {"processes": False} if args.in_process else {"host": "127.0.0.1"}
        with LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None,  # type: ignore[no-untyped-call]
                          scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                          **where) as cluster, Client(cluster) as client:  # type: ignore[no-untyped-call]
            context = run(dag, client)
    print("totals by region:", context["totals"])
    print("report:", context["report"])
    print()
    diagram = dag.to_mermaid()
    print(diagram, end="")
    if args.html:
        spec = importlib.util.spec_from_file_location("diagram_page", HERE / "diagram_page.py")
        assert spec is not None and spec.loader is not None
        diagram_page = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(diagram_page)
        diagram_page.write_page(diagram, "nodeweave: a diamond on a dask cluster", args.html)


if __name__ == "__main__":
    main()
