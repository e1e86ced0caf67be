"""The 20-file batch as a plain loop, the floor of the other programs' peak
memory, and side_by_side(), four such loops on threads of their own, each over
every fourth file: the floor of a run that has four files in hand at a time.
The body of batch() is the wiring whose lines the bench counts
(workloads.map_batch_wiring)."""

import threading

from batch_files import aggregate, clean, list_files, parse, report, summarize


def batch(folder):
    summaries = []
    for path in list_files(folder):
        summaries.append(summarize(clean(parse(path))))
    return report(aggregate(summaries))


def side_by_side(folder, loops=4):
    paths = list_files(folder)
    summaries = [None] * len(paths)

    def loop(first):
        for index in range(first, len(paths), loops):
            summaries[index] = summarize(clean(parse(paths[index])))

    threads = [threading.Thread(target=loop, args=(first,)) for first in range(loops)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return report(aggregate(summaries))
