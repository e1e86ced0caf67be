"""Totals a batch of sales files, one pipeline run per file by map, where one
file is malformed. Run with errors="collect", the good files are parsed,
totalled and summarised all the same and the report is written from them; the
group of failures hands the result back. It prints the report, the failure
and the diagram.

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


def parse(name: str, texts: dict[str, str]) -> list[Sale]:
    return [(row["region"], float(row["amount"])) for row in csv.DictReader(io.StringIO(texts[name]))]


def total(parse: list[Sale]) -> float:
    return round(sum(amount for _, amount in parse), 2)


def summarize(total: float, name: str) -> str:
    return f"{name}: {total:.2f}"


def report(summaries: list[str]) -> str:
    return "\n".join(summaries)


def build_pipeline() -> nodeweave.PyDag:
    # What happens to one file, "name"; the texts are read from the run's context.
    per_file = nodeweave.PyGraph()
    per_file.call(parse)
    per_file.call(total)
    per_file.call(summarize)

    graph = nodeweave.PyGraph()
    graph.map(per_file, over="names", item="name", gather={"summarize": "summaries"}, label="per file", key=str)
    graph.call(report)
    return graph.build()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--html", metavar="PATH", help="also write a page that draws the diagram")
    args = parser.parse_args()

    dag = build_pipeline()
    try:
        dag.run({"texts": FILES, "names": list(FILES)}, parallel=True, errors="collect", outputs=["report"])
    except nodeweave.RunErrors as group:
        failures = group
    else:
        raise SystemExit("east.csv was expected to fail")
    # The report of the good files, which the group holds beside the failures.
    print("report:", *failures.result["report"].splitlines(), sep="\n  ")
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
