"""The 20-file batch wired with dask.delayed, as dask's own examples write a
loop of delayed calls. The listing runs before the graph is made: a delayed
list's length is not known until it is computed, so it cannot be looped over.
The body of batch() is the wiring whose lines the bench counts (workloads.map_batch_wiring)."""

import dask

from batch_files import aggregate, clean, list_files, parse, report, summarize


def batch(folder, **compute_options):
    summaries = []
    for path in list_files(folder):
        parsed = dask.delayed(parse)(path)
        cleaned = dask.delayed(clean)(parsed)
        summaries.append(dask.delayed(summarize)(cleaned))
    total = dask.delayed(aggregate)(summaries)
    return dask.delayed(report)(total).compute(**compute_options)
