"""A small sales pipeline: load raw records, clean them, total them, and on a
side branch count the rejected rows. Prints the final context and the diagram."""

import nodeweave

RAW = [
    {"region": "north", "amount": "120.50"},
    {"region": "south", "amount": "80"},
    {"region": "north", "amount": "n/a"},
    {"region": "east", "amount": "42.25"},
    {"region": "south", "amount": "-"},
]


def load(inputs, params):
    return {"rows": list(RAW)}


def clean(inputs, params):
    good, bad = [], []
    for row in inputs["rows"]:
        try:
            good.append({"region": row["region"], "amount": float(row["amount"])})
        except ValueError:
            bad.append(row)
    return {"good": good, "bad": bad}


def total_by_region(inputs, params):
    totals = {}
    for row in inputs["records"]:
        totals[row["region"]] = totals.get(row["region"], 0.0) + row["amount"]
    return {"totals": totals}


def count_rejects(inputs, params):
    return {"count": len(inputs["rejected"])}


def build_pipeline():
    graph = nodeweave.PyGraph()
    graph.add(load, "load", outputs={"rows": "raw_rows"})
    graph.add(clean, "clean", inputs={"raw_rows": "rows"},
              outputs=[("good", "clean_rows"), ("bad", "rejected_rows")])

    audit = nodeweave.PyGraph()
    audit.add(count_rejects, "count rejects", inputs={"rejected_rows": "rejected"},
              outputs={"count": "rejected_count"})
    graph.branch(audit)  # forks from "clean"

    graph.add(total_by_region, "total by region", inputs={"clean_rows": "records"},
              outputs={"totals": "totals"})
    return graph.build()


def main():
    dag = build_pipeline()
    context = dag.execute(parallel=True)
    print("totals:", context["totals"])
    print("rejected rows:", context["rejected_count"])
    print()
    print(dag.to_mermaid(), end="")


if __name__ == "__main__":
    main()
