"""The 20-file batch wired with PyGraph.map: a pipeline per file (its
functions, each called in turn), mapped over the listing. The body of batch() is the wiring whose lines the bench counts (workloads.map_batch_wiring)."""

import nodeweave

from batch_files import aggregate, clean, list_files, parse, report, summarize


def batch(folder, **run_options):
    graph = nodeweave.PyGraph()
    graph.call(list_files)
    graph.map([parse, clean, summarize], over="list_files", item="path", gather={"summarize": "summaries"})
    graph.call(aggregate)
    graph.call(report)
    return graph.build().run({"folder": folder}, outputs=["report"], **run_options)["report"]
