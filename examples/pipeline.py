"""Extract, clean and aggregate sales records, with two side branches: one audits
the rejected rows, one summarises data quality. Prints the result and the diagram.

    python examples/pipeline.py [--html pipeline.html]
"""

from __future__ import annotations

import argparse
from typing import Any

import nodeweave

RAW_ROWS = [
    {"region": "north", "amount": "120.50"},
    {"region": "south", "amount": "80"},
    {"region": "north", "amount": "n/a"},
    {"region": "east", "amount": "42.25"},
    {"region": "south", "amount": "-"},
    {"region": "east", "amount": "7.75"},
]

Context = dict[str, Any]


def extract(inputs: Context, params: Context) -> Context:
    return {"rows": list(RAW_ROWS)}


def clean(inputs: Context, params: Context) -> Context:
    good, bad = [], []
    for row in inputs["rows"]:
        try:
            good.append({"region": row["region"], "amount": float(row["amount"])})
        except ValueError:
            bad.append(row)
    return {"good": good, "bad": bad}


def aggregate(inputs: Context, params: Context) -> Context:
    totals: dict[str, float] = {}
    for row in inputs["records"]:
        totals[row["region"]] = totals.get(row["region"], 0.0) + row["amount"]
    return {"totals": totals}


def audit_rejects(inputs: Context, params: Context) -> Context:
    return {"count": len(inputs["rejected"]), "regions": sorted({r["region"] for r in inputs["rejected"]})}


def quality(inputs: Context, params: Context) -> Context:
    good, bad = len(inputs["good"]), len(inputs["bad"])
    return {"ratio": good / (good + bad)}


def build_pipeline() -> nodeweave.PyDag:
    graph = nodeweave.PyGraph()
    graph.add(extract, "extract", outputs={"rows": "raw_rows"})
    graph.add(clean, "clean", inputs={"raw_rows": "rows"},
              outputs=[("good", "clean_rows"), ("bad", "rejected_rows")])

    # Two branches fork from "clean" and run beside "aggregate".
    audit = nodeweave.PyGraph()
    audit.add(audit_rejects, "audit rejects", inputs={"rejected_rows": "rejected"},
              outputs={"count": "rejected_count", "regions": "rejected_regions"})
    graph.branch(audit)
    report = nodeweave.PyGraph()
    report.add(quality, "data quality", inputs={"clean_rows": "good", "rejected_rows": "bad"},
               outputs={"ratio": "clean_ratio"})
    graph.branch(report)

    graph.add(aggregate, "aggregate", inputs={"clean_rows": "records"}, outputs={"totals": "totals"})
    return graph.build()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--html", metavar="PATH", help="also write a page that draws the diagram")
    args = parser.parse_args()

    dag = build_pipeline()
    context = dag.execute(parallel=True)
    print("totals by region:", context["totals"])
    print("rejected rows:", context["rejected_count"], "from", context["rejected_regions"])
    print(f"clean ratio: {context['clean_ratio']:.2f}")
    print()
    diagram = dag.to_mermaid()
    print(diagram, end="")
    if args.html:
        import diagram_page

        diagram_page.write_page(diagram, "nodeweave: sales pipeline", args.html)


if __name__ == "__main__":
    main()
