"""Totals a batch of sales files, a branch of nodes per file, where one file is
malformed. Run with errors="collect", the good files are parsed, totalled and
saved all the same; then it prints what was saved, the failure report and the
diagram.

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


def save(total: float, *, name: str, store: dict[str, float]) -> None:
    store[name] = total  # a stand-in for a database table


def build_pipeline(store: dict[str, float]) -> nodeweave.PyDag:
    graph = nodeweave.PyGraph()
    for name in FILES:
        # A branch per file: the same functions, wired to this file's variables.
        branch = nodeweave.PyGraph()
        branch.call(parse, f"parse {name}", rename={"text": name}, returns=f"rows {name}")
        branch.call(total, f"total {name}", rename={"rows": f"rows {name}"}, returns=f"total {name}")
        branch.call(save, f"save {name}", rename={"total": f"total {name}"},
                    params={"name": name, "store": store}, returns=())
        graph.branch(branch)
    return graph.build()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--html", metavar="PATH", help="also write a page that draws the diagram")
    args = parser.parse_args()

    store: dict[str, float] = {}
    dag = build_pipeline(store)
    try:
        dag.run(FILES, parallel=True, errors="collect")  # the context starts with the files' texts
    except ExceptionGroup as group:
        failures = group
    else:
        raise SystemExit("east.csv was expected to fail")
    print("saved:", dict(sorted(store.items())))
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
