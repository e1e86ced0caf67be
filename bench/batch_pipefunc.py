"""The 20-file batch wired with pipefunc: each function wrapped with the name it
writes, the per-file ones with a mapspec over the listing's index. The body of
batch() is the wiring whose lines the bench counts (workloads.map_batch_wiring)."""

from pipefunc import PipeFunc, Pipeline

from batch_files import aggregate, clean, list_files, parse, report, summarize


def batch(folder, **map_options):
    pipeline = Pipeline([
        PipeFunc(list_files, output_name="path"),
        PipeFunc(parse, output_name="parse", mapspec="path[i] -> parse[i]"),
        PipeFunc(clean, output_name="clean", mapspec="parse[i] -> clean[i]"),
        PipeFunc(summarize, output_name="summaries", mapspec="clean[i] -> summaries[i]"),
        PipeFunc(aggregate, output_name="aggregate"),
        PipeFunc(report, output_name="report"),
    ])
    return pipeline.map({"folder": folder}, output_names={"report"}, **map_options)["report"].output
