"""run() refuses, before any node runs, wiring that fails every run given its inputs."""

import inspect

import pytest

import nodeweave
from nodeweave import PyGraph

calls = []  # the calls of the functions below, in order


def load() -> str:
    calls.append("load")
    return "3,1,2"


def rows() -> str:
    calls.append("rows")
    return "3,1,2"


def total(rows: list[int]) -> int:
    calls.append("total")
    return sum(rows)


def count(load):
    calls.append("count")
    return len(load)


def parse(path: str) -> str:
    calls.append(f"parse {path}")
    return path.upper()


def size(parse: str) -> int:
    calls.append(f"size {parse}")
    return len(parse)


def report(sizes: list[int]) -> str:
    calls.append("report")
    return ", ".join(map(str, sizes))


def scaled(load, factor=2):
    calls.append("scaled")
    return load * factor


def per_file(reader=size, *, rename=None):
    """parse then a reader of what parse wrote, for one 'path'."""
    pipeline = PyGraph()
    pipeline.call(parse)
    pipeline.call(reader, rename=rename)
    return pipeline


def batch(pipeline=None, *, gather=None, then=report):
    graph = PyGraph()
    graph.map(pipeline if pipeline is not None else per_file(), over="paths", item="path",
              gather=gather or {"size": "sizes"}, label="per file")
    graph.call(then)
    return graph


def chain(*functions):
    graph = PyGraph()
    for function in functions:
        graph.call(function)
    return graph


def branches(*sides, then=None):
    """A no-op fork with one call-node branch per (function, returns), and `then` added after it."""
    graph = PyGraph()
    graph.add(label="fork")
    for function, returns in sides:
        side = PyGraph()
        side.call(function, returns=returns)
        graph.branch(side)
    if then is not None:
        then(graph)
    return graph


def declares_but_leaves(graph):
    """An add node that declares it writes 'load' and returns nothing, then a call node that reads it."""
    graph.add(lambda inputs, params: {}, "maybe load", outputs={"load": "load"})
    graph.call(count)


def reads_what_nothing_writes(graph):
    graph.add(lambda inputs, params: {"seen": sorted(inputs)}, "look", inputs={"missing": "m"},
              outputs={"seen": "seen"})


def int_total(sizes: int) -> int:
    return sizes


def text_size(parse: int) -> int:
    return parse


def rewrites_the_item():
    pipeline = PyGraph()
    pipeline.call(parse, returns="path")
    return batch(pipeline, gather={"path": "sizes"}, then=count_sizes)


def count_sizes(sizes):
    calls.append("count sizes")
    return len(sizes)


def labelled(label):
    graph = chain(load)
    graph.call(count, label)
    return graph


PATHS = {"paths": ["a.csv", "bb.csv"]}
UNREAD = "which no node of an earlier level writes and no input provides"

# (the graph, the run's inputs, whether run() refuses it, check()'s finding or None): a refused run
# raises the finding, any other runs as run(check=False) does.
CASES = {
    # Wiring that fails every run given these inputs.
    "a parameter nothing provides": (
        lambda: chain(load, count, total), {}, True, f"node 2 \"total\" reads 'rows', {UNREAD}"),
    "a parameter the inputs do not provide": (
        lambda: chain(count), {"loaded": "1,2"}, True, f"node 0 \"count\" reads 'load', {UNREAD}"),
    "a parameter typo in a map's pipeline": (
        lambda: batch(per_file(rename={"parse": "parsed"})), PATHS, True,
        f"node 1 \"size\" in the pipeline of node 0 \"per file\" reads 'parsed', {UNREAD}"),
    "a map over what nothing provides": (
        lambda: batch(), {"path": ["a.csv"]}, True, f"node 0 \"per file\" reads 'paths', {UNREAD}"),
    "a gathered name the pipeline never writes": (
        lambda: batch(gather={"sizes": "sizes"}), PATHS, True,
        "node 0 \"per file\" gathers 'sizes', which no node of its pipeline writes: each item would give None"),
    "annotations that disagree": (
        lambda: chain(rows, total), {}, True,
        "node 1 \"total\" reads 'rows' as list[int], but node 0 \"rows\" returns str"),
    "annotations that disagree in a map's pipeline": (
        lambda: batch(per_file(text_size), gather={"text_size": "sizes"}), PATHS, True,
        "in the pipeline of node 0 \"per file\": node 1 \"text_size\" reads 'parse' as int, but node 0 \"parse\" "
        "returns str"),
    "a gathered list read as an int": (
        lambda: batch(then=int_total), PATHS, True,
        "node 1 \"int_total\" reads 'sizes' as int, but node 0 \"per file\" gathers it as a list"),
    # What may be meant: run() runs it, whatever check() says.
    "a parameter the inputs provide": (lambda: chain(count), {"load": "1,2"}, False, None),
    "a parameter with a default": (lambda: chain(load, scaled), {}, False, None),
    "two writers in one level": (
        lambda: branches((load, "rows"), (load, "rows")), {}, False,
        "nodes 1 \"load\" and 2 \"load\" of level 1 both write 'rows': which value is kept depends on the order "
        "they finish in"),
    "a read beside its writer in one level": (
        lambda: branches((load, "load"), (count, "n")), {}, False,
        "node 2 \"count\" reads 'load', which node 1 \"load\" of the same level writes: sequential and parallel "
        "runs disagree on it"),
    "a read of a branch not joined": (
        lambda: branches((load, "load"), then=lambda graph: graph.call(count)), {}, False,
        "node 1 \"count\" reads 'load', which only node 2 \"load\" of a branch not joined before it writes: join "
        "that branch (PyGraph.join) to read its result"),
    "a read an add node may provide": (lambda: branches(then=declares_but_leaves), {}, False, None),
    "an add node's read that nothing provides": (
        lambda: branches(then=reads_what_nothing_writes), {}, False, f"node 1 \"look\" reads 'missing', {UNREAD}"),
    "a pipeline that writes its item": (
        rewrites_the_item, PATHS, False,
        "node 0 \"per file\" gives each item as 'path', which node 0 \"parse\" of its pipeline also writes: later "
        "nodes see that value, not the item"),
    "a label that breaks the diagram": (
        lambda: labelled('say "hi"'), {}, False,
        "node 1 \"say \\\"hi\\\"\" has a label that breaks the Mermaid diagram: it contains '\"'; it is safe in "
        "mermaid()"),
}


def outcome(run):
    """What a run gives: its result, or its exception's type and text."""
    calls.clear()
    try:
        return run()
    except Exception as error:
        return type(error), str(error)


@pytest.mark.parametrize("parallel", [False, True])
@pytest.mark.parametrize("case", CASES)
def test_run_refuses_wiring_that_fails_every_run_and_runs_what_may_be_meant(case, parallel):
    make, inputs, refused, finding = CASES[case]
    dag = make().build()
    if not refused:
        assert dag.check(inputs) == ([finding] if finding else [])
        assert outcome(lambda: dag.run(inputs, parallel=parallel)) == outcome(
            lambda: dag.run(inputs, parallel=parallel, check=False))
        return
    assert finding in dag.check(inputs)
    calls.clear()
    with pytest.raises(nodeweave.WiringError) as raised:
        dag.run(inputs, parallel=parallel)
    assert raised.value.findings == [finding]
    assert str(raised.value) == finding
    assert calls == []  # refused before any node ran
    with pytest.raises(nodeweave.WiringError) as built:
        make().build(check=list(inputs))
    assert finding in built.value.findings  # build(check=...) names it alike


def test_a_refused_run_calls_nothing_and_tells_on_node_of_nothing():
    events = []
    dag = chain(load, count, total).build()
    calls.clear()
    for errors in ("raise", "collect", "print"):
        with pytest.raises(nodeweave.WiringError):
            dag.run(errors=errors, on_node=events.append)
    assert calls == [] and events == []


def test_check_false_runs_the_miswired_dag_and_fails_where_it_fails():
    dag = batch(per_file(rename={"parse": "parsed"})).build()
    calls.clear()
    with pytest.raises(TypeError) as failed:
        dag.run(PATHS, check=False)
    assert str(failed.value) == "node 1 'size' reads 'parsed', which is not in the context"
    assert calls == ["parse a.csv"]


def test_a_run_pruned_to_its_outputs_is_refused_only_for_the_nodes_it_calls():
    graph = PyGraph()
    graph.add(label="fork")
    for function, rename in ((load, None), (count, {"load": "loaded"})):  # count's branch reads a typo
        side = PyGraph()
        side.call(function, rename=rename)
        graph.branch(side)
    dag = graph.build()
    calls.clear()
    assert dag.run(outputs=["load"]) == {"load": "3,1,2"}
    assert calls == ["load"]
    for options in ({"outputs": ["load"], "prune": False}, {"outputs": ["count"]}, {}):
        with pytest.raises(nodeweave.WiringError, match="^node 2 \"count\" reads 'loaded', which no node"):
            dag.run(**options)


class SignatureCounter:
    """A callable whose signature is read through __signature__, counting the reads: check()
    reads each call node's annotations once each time it compares them."""

    def __init__(self, function):
        self.function = function
        self.signature_reads = 0
        self.__name__ = function.__name__

    @property
    def __signature__(self):
        self.signature_reads += 1
        return inspect.signature(self.function)

    def __call__(self, *args, **kwargs):
        return self.function(*args, **kwargs)


def test_the_wiring_is_judged_once_per_set_of_input_names():
    reader = SignatureCounter(count)
    graph = PyGraph()
    graph.call(load)
    graph.call(reader, "count")
    dag = graph.build()
    judged = reader.signature_reads
    dag.run()
    assert reader.signature_reads == judged + 1
    for inputs in ({}, {}, {"other": 1}, {"other": 2}, {"other": 1, "again": 2}, {"again": 1, "other": 2}):
        dag.run(inputs, parallel=bool(inputs))
    assert reader.signature_reads == judged + 3  # {}, {"other"}, {"again", "other"}
    dag.run(check=False)
    dag.check()
    assert reader.signature_reads == judged + 4  # check() always looks afresh


def test_execute_is_not_refused(capfd):
    dag = chain(load, count, total).build()
    calls.clear()
    assert dag.execute() == {"load": "3,1,2", "count": 5}
    assert calls == ["load", "count"]
    assert "TypeError: node 2 'total' reads 'rows', which is not in the context" in capfd.readouterr().err


@pytest.mark.parametrize("check", [1, None, "yes"])
def test_check_takes_a_bool(check):
    dag = chain(load).build()
    with pytest.raises(TypeError) as raised:
        dag.run(check=check)
    assert str(raised.value) == f"argument 'check': '{type(check).__name__}' object cannot be converted to 'PyBool'"
