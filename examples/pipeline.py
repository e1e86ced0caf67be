"""Totals a batch of sales files, a branch of nodes per file, where one file is
malformed. Run with errors="collect", the good files are parsed, totalled and
summarised all the same, and the group of failures hands their summaries back;
it prints them, the failure report and the diagram.

    python examples/pipeline.py [--html pipeline.html]
"""

from __future__ import annotations

import argparse
import csv
import io

import nodeweave

# Three small CSV files, in memory; east.csv has an amount that is no number.
FILES = {
    "north.csv": "region,amount\nnorth,120.50\nnorth,7.25\n",
    "south.csv": "region,amount\nsouth,80\nsouth,12.40\n",
    "east.csv": "region,amount\neast,42.25\neast,n/a\n",
}

Sale = tuple[str, float]


def parse(text: str) -> list[Sale]:
    return [(row["region"], float(row["amount"])) for row in csv.DictReader(io.StringIO(text))]


def total(rows: list[Sale]) -> float:
    return round(sum(amount for _, amount in rows), 2)


def summarize(total: float, *, name: str) -> str:
    return f"{name}: {total:.2f}"


def build_pipeline() -> nodeweave.PyDag:
    graph = nodeweave.PyGraph()
    for name in FILES:
        # A branch per file: the same functions, wired to this file's variables.
        branch = nodeweave.PyGraph()
        branch.call(parse, f"parse {name}", rename={"text": name}, returns=f"rows {name}")
        branch.call(total, f"total {name}", rename={"rows": f"rows {name}"}, returns=f"total {name}")
        branch.call(summarize, f"summarize {name}", rename={"total": f"total {name}"},
                    params={"name": name}, returns=f"summary {name}")
        graph.branch(branch)
    return graph.build()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--html", metavar="PATH", help="also write a page that draws the diagram")
    args = parser.parse_args()

    dag = build_pipeline()
    summaries = [f"summary {name}" for name in FILES]
    try:
        # The context starts with the files' texts; the run hands back only the summaries.
        dag.run(FILES, parallel=True, errors="collect", outputs=summaries)
    except nodeweave.RunErrors as group:
        failures = group
    else:
        raise SystemExit("east.csv was expected to fail")
    # What the good files made, which the group holds beside the failures.
    print("summaries:", *(failures.result[var] for var in summaries if var in failures.result), sep="\n  ")
    print(f"{failures.message}:")
    for error in failures.exceptions:
        print(f"  {type(error).__name__}: {error}", *error.__notes__, sep="\n    ")
    print(*failures.__notes__, sep="\n")
    print()
    diagram = dag.mermaid()
    print(diagram, end="")
    if args.html:
        import diagram_page

        diagram_page.write_page(diagram, "nodeweave: a batch of sales files", args.html)


if __name__ == "__main__":
    main()
