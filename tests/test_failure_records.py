"""nodeweave.Failure: the record of each failure a run raises, which node failed
in which items of which maps, read from the exception (Failure.of) or from a
collecting run's group (RunErrors.failures). The same on dask."""
import pickle
import threading

import pytest

import nodeweave
import nodeweave_dask
from nodeweave import PyGraph

pytestmark = pytest.mark.usefixtures("deadlock_watchdog")


class Broken(Exception):
    pass


def parse(path):
    if path.startswith("bad"):
        raise Broken(path)
    return path.upper()


def listing(value):
    return lambda: value


def plain_node():
    g = PyGraph()
    g.call(listing("bad.csv"), "list", returns="path")
    g.call(parse)
    return g.build(), [(1, "parse", (), (), (), "bad.csv")]


def map_items():
    g = PyGraph()
    g.call(listing(["a", "bad-b", "c", "bad-d"]), "list", returns="paths")
    g.map([parse], over="paths", item="path", gather={"parse": "parsed"}, label="per file")
    return g.build(), [(0, "parse", (1,), (None,), ((1, "per file"),), "bad-b"),
                       (0, "parse", (3,), (None,), ((1, "per file"),), "bad-d")]


def nested_map_items_with_keys():
    per_row = PyGraph()
    per_row.map([parse], over="row", item="path", gather={"parse": "parsed"}, label="per cell", key=str.upper)
    g = PyGraph()
    g.call(listing([["a"], ["b", "bad-c"], ["bad-d"]]), "list", returns="rows")
    g.map(per_row, over="rows", item="row", gather={"parsed": "table"}, label="per row", key=len)
    maps = ((1, "per row"), (0, "per cell"))
    # Each key as the map's key gave it: the row's length an int, not its text.
    return g.build(), [(0, "parse", (1, 1), (2, "BAD-C"), maps, "bad-c"),
                       (0, "parse", (2, 0), (1, "BAD-D"), maps, "bad-d")]


def map_items_whose_key_fails():
    g = PyGraph()
    g.call(listing(["bad-a"]), "list", returns="paths")
    g.map([parse], over="paths", item="path", gather={"parse": "parsed"}, label="per file", key=lambda path: 1 / 0)
    return g.build(), [(0, "parse", (0,), (None,), ((1, "per file"),), "bad-a")]


def several():
    """A map's failed items, two of them one exception object, and a node after it."""
    shared = Broken("shared")

    def check(path):
        if path == "again":
            raise shared
        return parse(path)

    def report(checked):
        raise Broken("report")

    g = PyGraph()
    g.call(listing(["a", "bad-b", "again", "again"]), "list", returns="paths")
    g.map([check], over="paths", item="path", gather={"check": "checked"}, label="per file", key=str)
    g.call(report)
    maps = ((1, "per file"),)
    return g.build(), [(0, "check", (1,), ("bad-b",), maps, "bad-b"),
                       (0, "check", (2,), ("again",), maps, "shared"),
                       (0, "check", (3,), ("again",), maps, "shared"),
                       (2, "report", (), (), (), "report")]


SHAPES = {
    "a plain node": plain_node,
    "map items": map_items,
    "nested map items with keys": nested_map_items_with_keys,
    "map items whose key fails": map_items_whose_key_fails,
    "several": several,
}

RUNS = {
    "sequential": lambda dag, errors: dag.run(errors=errors),
    "parallel": lambda dag, errors: dag.run(errors=errors, parallel=True, max_threads=2),
    "dask-sync": lambda dag, errors: nodeweave_dask.compute(dag, errors=errors, scheduler="sync"),
}
WHERE = [*RUNS, pytest.param("dask-cluster", marks=pytest.mark.starts_worker_processes)]


def run_in(request, where):
    if where == "dask-cluster":
        client = request.getfixturevalue("client")
        return lambda dag, errors: nodeweave_dask.compute(dag, errors=errors, scheduler=client)
    return RUNS[where]


def described(record):
    assert isinstance(record, nodeweave.Failure)
    return record.id, record.label, record.item, record.key, record.maps, str(record.error)


@pytest.mark.parametrize("where", WHERE)
@pytest.mark.parametrize("shape", SHAPES)
def test_a_raised_failure_gives_its_record(request, shape, where):
    dag, expected = SHAPES[shape]()
    with pytest.raises(Broken) as raised:
        run_in(request, where)(dag, "raise")
    record = nodeweave.Failure.of(raised.value)
    assert described(record) == expected[0]
    assert record.error is raised.value


@pytest.mark.parametrize("where", WHERE)
@pytest.mark.parametrize("shape", SHAPES)
def test_a_collected_run_gives_a_record_per_failure_in_the_order_of_its_exceptions(request, shape, where):
    dag, expected = SHAPES[shape]()
    with pytest.raises(nodeweave.RunErrors) as raised:
        run_in(request, where)(dag, "collect")
    group = raised.value
    assert [described(record) for record in group.failures] == expected
    assert len(group.failures) == len(group.exceptions)
    assert all(record.error is error for record, error in zip(group.failures, group.exceptions))


def test_the_groups_made_of_run_errors_keep_each_exceptions_record():
    dag, expected = several()
    with pytest.raises(nodeweave.RunErrors) as raised:
        dag.run(errors="collect")
    group = raised.value
    shared, rest = group.split(lambda error: str(error) == "shared")
    try:
        raise group
    except* Broken as caught:
        everything = caught
    copy = pickle.loads(pickle.dumps(group))
    # The exception raised twice keeps both records, each in its place.
    for part, records in [(shared, expected[1:3]), (rest, [expected[0], expected[3]]),
                          (everything, expected), (copy, expected)]:
        assert [described(record) for record in part.failures] == records
        assert all(record.error is error for record, error in zip(part.failures, part.exceptions))


def test_a_key_that_cannot_be_pickled_travels_as_its_text():
    per_file = PyGraph()
    per_file.call(lambda path: 1 / 0, "parse", returns="parse")
    g = PyGraph()
    g.map(per_file, over="paths", item="path", gather=(), label="per file",
          key=lambda path: threading.Lock())  # what a key should not give: it has no pickle
    with pytest.raises(ZeroDivisionError) as raised:
        g.build().run({"paths": ["a"]})
    (key,) = nodeweave.Failure.of(raised.value).key
    copy = pickle.loads(pickle.dumps(raised.value))
    assert nodeweave.Failure.of(copy).key == (str(key),)
    assert copy.__notes__ == raised.value.__notes__


def raised_by_on_node():
    def stop(event):
        raise Broken("stop")

    g = PyGraph()
    g.call(listing("a"), "list", returns="path")
    with pytest.raises(Broken) as raised:
        g.build().run(on_node=stop)
    assert raised.value.__notes__ == ["in on_node, after node 0 'list'"]
    return raised.value


@pytest.mark.parametrize("error", [lambda: Broken("never run"), raised_by_on_node])
def test_an_exception_no_node_failed_with_has_no_record(error):
    assert nodeweave.Failure.of(error()) is None
