"""nodeweave.File in cached runs: an edit to a file re-runs the nodes that read
it and no others, wherever the File comes from; an unchanged file is not read
again, a file changed too lately to trust its status is; a file that cannot be
read runs its reader uncached; and a File is a path like any other, which a
run without a cache never reads."""

import os
import pickle
import sys
import time
import types

import pytest

import nodeweave
from _nodeweave_cache._file_digests import SETTLED_NS
from conftest import run_python
from nodeweave import PyGraph

NAMES = ["north.csv", "south.csv", "east.csv"]


def write_sales(folder, amounts):
    """One CSV of amounts for each name, in `folder`."""
    for name, amount in zip(NAMES, amounts, strict=True):
        (folder / name).write_text(f"region,amount\n{name[:-4]},{amount}\n")
    return [folder / name for name in NAMES]


def settle(*paths):
    """Waits until the files' last change is old enough for a cache to keep
    their digests by their status."""
    last = max(max(os.stat(path).st_mtime_ns, os.stat(path).st_ctime_ns) for path in paths)
    time.sleep(max(0.0, (last + SETTLED_NS - time.time_ns()) / 1e9 + 0.05))


def parse(path):
    with open(path) as file:
        return [float(line.split(",")[1]) for line in file.read().splitlines()[1:]]


def total(parse):
    return sum(parse)


def per_file_batch():
    """The batch of the README: parse and total each file, gather the totals."""
    per_file = PyGraph()
    per_file.call(parse)
    per_file.call(total)
    graph = PyGraph()
    graph.map(per_file, over="files", item="path", gather={"total": "totals"})
    return graph.build()


def called(dag, cache, inputs):
    """(label, item) of the nodes a run called, not found in the cache, and its result."""
    events = []
    result = dag.run(inputs, cache=cache, on_node=events.append)
    return {(event.label, event.item) for event in events if not event.cached}, result


def grow(path):
    with open(path, "a") as file:
        file.write("more,1000\n")


def rewrite_keeping_size_and_mtime(path):
    # What cp -p or an unpacked archive leaves: other bytes, the old mtime.
    before = os.stat(path)
    text = path.read_text()
    path.write_text(text.replace("5", "6"))
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    after = os.stat(path)
    assert (after.st_size, after.st_mtime_ns) == (before.st_size, before.st_mtime_ns)


@pytest.mark.parametrize("edit", [grow, rewrite_keeping_size_and_mtime])
def test_an_edit_to_one_file_reruns_only_the_nodes_of_its_item(tmp_path, edit):
    # A path read as a str was a stale hit: the key saw the name, not the file.
    files = write_sales(tmp_path, [100.5, 20.5, 3.5])
    settle(*files)  # their digests kept by status: the edit must show in the status
    dag = per_file_batch()
    cache = nodeweave.Cache(tmp_path / "cache")
    inputs = {"files": [nodeweave.File(path) for path in files]}
    assert called(dag, cache, inputs)[1]["totals"] == [100.5, 20.5, 3.5]
    edit(files[1])
    ran, result = called(dag, cache, inputs)
    assert ran == {("parse", (1,)), ("total", (1,)), (None, ())}  # the map node runs its items always
    assert result["totals"] == dag.run(inputs)["totals"] != [100.5, 20.5, 3.5]


GLOBAL_READER = '''
import nodeweave

RATES = nodeweave.File({path!r})

def convert(amount):
    with open(RATES) as file:
        return amount * float(file.read().split(",")[-1])
'''


# Each a DAG that reads the File of `path` one way, its inputs, and the nodes
# a run calls after an edit to the file.


def file_as_input(path):
    graph = PyGraph()
    graph.call(parse)
    graph.call(lambda: "untouched", "unrelated", returns="other")
    return graph.build(), {"path": nodeweave.File(path)}, {("parse", ())}


def file_as_item(path):
    return per_file_batch(), {"files": [nodeweave.File(path)]}, {("parse", (0,)), ("total", (0,)), (None, ())}


def file_as_result(path):
    graph = PyGraph()
    graph.call(lambda folder, name: nodeweave.File(os.path.join(folder, name)), "locate", returns="path")
    graph.call(parse)
    return graph.build(), {"folder": str(path.parent), "name": path.name}, {("parse", ())}


def files_in_a_long_list(path):
    # More items than the key walks one by one: the list goes through its pickler.
    graph = PyGraph()
    graph.call(lambda files: [parse(file) for file in files], "parse all", returns="parsed")
    return graph.build(), {"files": [nodeweave.File(path)] * 40}, {("parse all", ())}


def file_a_function_names(path):
    module = types.ModuleType("file_reader")
    exec(GLOBAL_READER.format(path=str(path)), module.__dict__)
    graph = PyGraph()
    graph.call(module.convert)
    return graph.build(), {"amount": 2.0}, {("convert", ())}


@pytest.mark.parametrize("wire", [file_as_input, file_as_item, file_as_result, files_in_a_long_list,
                                  file_a_function_names])
def test_a_file_keys_the_nodes_that_read_it_wherever_it_comes_from(tmp_path, wire):
    path = tmp_path / "data.csv"
    path.write_text("region,amount\nnorth,1.5\n")
    dag, inputs, reached = wire(path)
    cache = nodeweave.Cache(tmp_path / "cache")
    called(dag, cache, inputs)
    assert called(dag, cache, inputs)[0] <= {(None, ())}
    path.write_text("region,amount\nnorth,2.5\n")  # the same size
    ran, result = called(dag, cache, inputs)
    assert ran == reached
    assert result == dag.run(inputs)


READ_AGAIN = """
import sys
import nodeweave
sys.path.insert(0, {tests!r})
from test_cache_files import per_file_batch

opened = []
sys.addaudithook(lambda event, args: event == "open" and str(args[0]).endswith(".csv") and opened.append(args[0]))
files = [nodeweave.File(path) for path in sys.argv[2:]]
events = []
result = per_file_batch().run({{"files": files}}, cache=nodeweave.Cache(sys.argv[1]), on_node=events.append)
print(sorted(event.label for event in events if event.label and not event.cached))
print(sorted(opened))
print(result["totals"])
""".format(tests=os.path.dirname(__file__))


def test_a_new_process_reads_again_only_the_files_changed_too_lately_to_trust(tmp_path):
    # A file's status is kept with its digest only once its last change is
    # older than a file system's step of time: a change within the same step
    # would leave the status as it was.
    files = write_sales(tmp_path, [1.5, 2.5, 3.5])
    settle(*files[:2])
    files[2].write_text("region,amount\neast,4.5\n")  # changed just before the run
    cache = tmp_path / "cache"
    assert called(per_file_batch(), nodeweave.Cache(cache), {"files": [nodeweave.File(f) for f in files]})[1][
        "totals"] == [1.5, 2.5, 4.5]
    result = run_python(READ_AGAIN, cache, *files, warnings_as_errors=True)
    assert result.stderr == ""
    assert result.stdout.splitlines() == ["[]", f"[{str(files[2])!r}]", "[1.5, 2.5, 4.5]"]


def probe(path):
    return os.path.isfile(path)


@pytest.mark.parametrize(("make", "why"), [
    (lambda path: None, "No such file or directory"),
    (os.mkdir, "Is a directory"),
    (os.mkfifo, "not a regular file"),  # never opened: a read would take what the node reads, or wait for ever
], ids=["missing", "a folder", "a FIFO"])
def test_a_file_that_cannot_be_read_runs_its_reader_uncached_with_a_warning(tmp_path, make, why):
    path = tmp_path / "data.csv"
    make(path)
    graph = PyGraph()
    graph.call(probe)
    dag = graph.build()
    cache = nodeweave.Cache(tmp_path / "cache")
    for _ in range(2):
        with pytest.warns(nodeweave.CacheWarning) as caught:
            ran, result = called(dag, cache, {"path": nodeweave.File(path)})
        assert [str(warning.message) for warning in caught] == [
            f"nodeweave.Cache: node 0 'probe' reads 'path', the file {str(path)!r}, which cannot be read ({why}): "
            f"it ran uncached"]
        assert (ran, result["probe"]) == ({("probe", ())}, False)
    assert len(cache) == 0


OPENS = """
import sys
import nodeweave

path, readers, *cache = sys.argv[1:]
opened = []
sys.addaudithook(lambda event, args: event == "open" and args[0] == path and opened.append(args[0]))
graph = nodeweave.PyGraph()
for reader in range(int(readers)):  # none of them opens it
    graph.call(lambda path: len(str(path)), f"reader {reader}", returns=f"length {reader}")
graph.build().run({"path": nodeweave.File(path)}, cache=nodeweave.Cache(*cache) if cache else None)
print(len(opened))
"""


def opens(path, readers, *cache):
    """How often a run of `readers` nodes reading the File of `path` opens the file."""
    result = run_python(OPENS, str(path), str(readers), *map(str, cache), warnings_as_errors=True)
    assert result.stderr == ""
    return int(result.stdout)


def test_a_run_without_a_cache_never_reads_a_file(tmp_path):
    path = tmp_path / "data.csv"
    path.write_text("region,amount\n")
    assert opens(path, 1) == 0
    assert opens(path, 1, tmp_path / "cache") == 1


@pytest.mark.parametrize(("settled", "reads"), [(True, 1), (False, 3)], ids=["settled", "changed lately"])
def test_a_file_that_nodes_read_is_read_once_a_run_unless_changed_lately(tmp_path, settled, reads):
    # Changed lately, it is read again after each node the run calls, which
    # may have written it within the file system's step of time.
    path = tmp_path / "data.csv"
    path.write_text("region,amount\n")
    if settled:
        settle(path)
    assert opens(path, 3, tmp_path / "cache") == reads


def test_a_file_is_a_path(tmp_path):
    path = tmp_path / "data.csv"
    path.write_text("a,b\n")
    file = nodeweave.File(path)
    assert isinstance(file, os.PathLike)
    assert os.fspath(file) == str(file) == file.path == str(path)
    assert repr(file) == f"nodeweave.File({str(path)!r})"
    with open(file) as opened:
        assert opened.read() == "a,b\n"
    assert file == nodeweave.File(str(path)) != nodeweave.File("data.csv")
    assert file != str(path) and len({file, nodeweave.File(str(path))}) == 1
    with pytest.raises(AttributeError, match="nodeweave.File is immutable"):
        file._path = "elsewhere"
    assert pickle.loads(pickle.dumps(file)) == file
    # As a dask worker gets it: in another process.
    (tmp_path / "file.pickle").write_bytes(pickle.dumps(file))
    result = run_python("import pathlib, pickle, sys; file = pickle.loads(pathlib.Path(sys.argv[1]).read_bytes()); "
                        "print(repr(file), pathlib.Path(file).read_text(), end='')", str(tmp_path / "file.pickle"))
    assert (result.stdout, result.stderr) == (f"{file!r} a,b\n", "")


@pytest.mark.parametrize(("path", "error", "message"), [
    (5, TypeError, "argument 'path': expected a str or os.PathLike, not int"),
    (b"data.csv", TypeError, "argument 'path': expected a str or os.PathLike, not bytes"),
    (types.SimpleNamespace(__fspath__=None), TypeError,
     "argument 'path': expected a str or os.PathLike, not SimpleNamespace"),
    ("", ValueError, "argument 'path': must not be empty"),
], ids=["int", "bytes", "not a path", "empty"])
def test_a_file_checks_its_path(path, error, message):
    with pytest.raises(error) as caught:
        nodeweave.File(path)
    assert str(caught.value) == message
