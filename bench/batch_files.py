"""The work of the 20-file batch, the same plain functions for every program
that wires it (batch_map.py, batch_dask.py, batch_pipefunc.py, batch_loop.py):
list the files of a folder, then per file parse it, clean it into a new value
as large, summarize that to a small number; then aggregate the summaries and
report. The "files" are made up in memory, so that what is measured is the
runner's holding of values, not the disk."""

FILES = 20
# Bytes of one file's parsed and cleaned values; the memory workload sets it
# before it runs anything (30 MB in a full run).
FILE_BYTES = 30_000_000

_SHIFT = bytes((b + 1) % 256 for b in range(256))


def list_files(folder):
    return [f"{folder}/file{index:02}.dat" for index in range(FILES)]


def parse(path):
    # Written, unlike bytes(n), whose pages the kernel may leave unmapped.
    return bytes([int(path[-6:-4])]) * FILE_BYTES


def clean(parse):
    return parse.translate(_SHIFT)  # a new value as large, in one allocation


def summarize(clean):
    return clean[0] + len(clean)


def aggregate(summaries):
    return sum(summaries)


def report(aggregate):
    return f"{FILES} files, summaries adding up to {aggregate}"


def expected_report():
    return report(sum(index + 1 + FILE_BYTES for index in range(FILES)))
