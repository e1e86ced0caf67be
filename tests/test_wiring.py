"""Wiring findings: check() compares call nodes' annotations, and build(check=...) refuses a miswired DAG."""

import collections.abc
import pickle
import typing
from typing import Annotated, Any, Optional

import pytest

import nodeweave
from nodeweave import PyGraph

MISSING = object()  # no annotation at all
T = typing.TypeVar("T")


class Parent:
    pass


class Child(Parent):
    pass


def load_then_total(returned, expected):
    """load() -> returned feeds total(rows: expected) through 'rows'."""
    def load():
        return None

    def total(rows):
        return rows

    if returned is not MISSING:
        load.__annotations__["return"] = returned
    if expected is not MISSING:
        total.__annotations__["rows"] = expected
    graph = PyGraph()
    graph.call(load, returns="rows")
    graph.call(total)
    return graph


def mismatch(expected, returned):
    return f"node 1 \"total\" reads 'rows' as {expected}, but node 0 \"load\" returns {returned}"


# (returned, expected, the finding or None)
ANNOTATIONS = {
    "same class": (int, int, None),
    "other class": (str, int, mismatch("int", "str")),
    "subclass returned": (Child, Parent, None),
    "bool is an int": (bool, int, None),
    "superclass returned": (Parent, Child, mismatch("Child", "Parent")),
    "object returned": (object, int, mismatch("int", "object")),
    "int is a float": (int, float, None),
    "generic into its origin": (list[int], list, None),
    "origin into a generic": (list, list[int], None),
    "generics by their origin only": (list[str], list[int], None),
    "typing alias into an abc": (typing.List[int], collections.abc.Sequence[int], None),
    "other generic": (dict[str, int], list[int], mismatch("list[int]", "dict[str, int]")),
    # Named as the interpreter writes it: "int | None" from CPython 3.14 on.
    "Optional into its type": (Optional[int], int, mismatch("int", repr(Optional[int]).removeprefix("typing."))),
    "its type into Optional": (int, Optional[int], None),
    "None into Optional": (None, Optional[int], None),
    "None into its type": (None, int, mismatch("int", "None")),
    "union member": (str, int | str, None),
    "outside the union": (bytes, int | str, mismatch("int | str", "bytes")),
    "union into a wider union": (int | None, int | str | None, None),
    "union into one member": (int | str, int, mismatch("int", "int | str")),
    "Annotated by its type": (Annotated[str, "csv"], int, mismatch("int", "Annotated[str, 'csv']")),
    "Any returned": (Any, int, None),
    "Any expected": (str, Any, None),
    "union holding Any": (str | Any, int, None),
    "type variable": (T, int, None),
    "missing return": (MISSING, int, None),
    "missing parameter": (str, MISSING, None),
    "strings resolved in the globals": ("str", "Parent", mismatch("Parent", "str")),
    "string that does not resolve": ("Nowhere", int, None),
}


@pytest.mark.parametrize("case", ANNOTATIONS)
def test_check_compares_what_a_call_node_reads_with_what_its_source_returns(case):
    returned, expected, finding = ANNOTATIONS[case]
    assert load_then_total(returned, expected).build().check() == ([finding] if finding else [])


def pair() -> tuple[str, int]:
    return "a", 1


def repeat() -> tuple[str, ...]:
    return "a", "b"


def untyped_tuple() -> tuple:
    return "a", 1


def three() -> tuple[str, int, int]:
    return "a", 1, 2


def as_text() -> str:
    return "1"


def as_number() -> int:
    return 1


def take(a: int, b: int) -> None:
    pass


def take_x(x: int) -> None:
    pass


def maybe_writes_x(inputs, params):
    return {}


def unpacked(producer):
    graph = PyGraph()
    graph.call(producer, returns=("a", "b"))
    graph.call(take)
    return graph


def rewritten(middle):
    """as_text writes x, `middle` may write it again a level later, take_x reads it."""
    graph = PyGraph()
    graph.call(as_text, returns="x")
    if middle == "call":
        graph.call(as_number, returns="x")
    else:
        graph.add(maybe_writes_x, "maybe", outputs={"x": "x"})
    graph.call(take_x)
    return graph


SOURCES = {
    # An unpacked return compares each variable with its item of a tuple[...].
    "unpacked items": (unpacked(pair), [
        "node 1 \"take\" reads 'a' as int, but node 0 \"pair\" returns str for it"]),
    "unpacked tuple[X, ...]": (unpacked(repeat), [
        "node 1 \"take\" reads 'a' as int, but node 0 \"repeat\" returns str for it",
        "node 1 \"take\" reads 'b' as int, but node 0 \"repeat\" returns str for it"]),
    "unpacked tuple without items": (unpacked(untyped_tuple), []),
    "unpacked tuple of another length": (unpacked(three), []),
    # A call node always writes what it returns: the older writer is never read.
    "newest call node only": (rewritten("call"), []),
    # A node added with add may leave x alone: the read may still take the older value.
    "past a node that may not write": (rewritten("add"), [
        "node 2 \"take_x\" reads 'x' as int, but node 0 \"as_text\" returns str"]),
}


@pytest.mark.parametrize("case", SOURCES)
def test_check_compares_each_read_with_the_call_nodes_it_may_take_from(case):
    graph, findings = SOURCES[case]
    assert graph.build().check() == findings


def parse(path: str) -> int:
    return len(path)


def report(parse: str) -> str:
    return parse


def in_maps(depth):
    """parse, annotated to return an int, feeding report's str, in maps nested `depth` deep."""
    pipeline = PyGraph()
    pipeline.call(parse)
    pipeline.call(report)
    for level in range(depth):
        outer = PyGraph()
        outer.call(lambda: ["a"], returns="paths", label="paths")
        outer.map(pipeline, over="paths", item="path", gather=["report"], label=f"map {level}")
        pipeline = outer
    return pipeline


@pytest.mark.parametrize("depth", [1, 2])
def test_check_compares_annotations_inside_map_pipelines_at_any_depth(depth):
    where = "".join(f"in the pipeline of node 1 \"map {level}\": " for level in reversed(range(depth)))
    findings = [where + "node 1 \"report\" reads 'parse' as str, but node 0 \"parse\" returns int"]
    assert in_maps(depth).build().check() == findings
    with pytest.raises(nodeweave.WiringError) as raised:
        in_maps(depth).build(check=True)
    assert raised.value.findings == findings


def gathered_into_total(total):
    """A map node gathering into 'sizes', which a str was returned into before it, and `total` reading 'sizes'."""
    graph = PyGraph()
    graph.call(as_text, returns="sizes")
    graph.call(lambda: ["a", "bb"], returns="words", label="words")
    graph.map([len], over="words", item="obj", gather={"len": "sizes"}, label="per word")
    graph.call(total)
    return graph


def total_of_list(sizes: list[int]) -> int:
    return sum(sizes)


def total_of_int(sizes: int) -> int:
    return sizes


# A map node writes a list for each variable it gathers whenever it ends: a
# read compares with that list's type, and never looks past it to older writers.
GATHERED = {
    "list into a list": (total_of_list, []),
    "list into an int": (total_of_int, [
        "node 3 \"total_of_int\" reads 'sizes' as int, but node 2 \"per word\" gathers it as a list"]),
}


@pytest.mark.parametrize("case", GATHERED)
def test_check_compares_a_read_of_what_a_map_gathers_with_a_list(case):
    total, findings = GATHERED[case]
    assert gathered_into_total(total).build().check() == findings


def test_a_variable_the_caller_provides_has_no_annotation_to_compare():
    graph = PyGraph()
    graph.call(take_x)
    assert graph.build().check(inputs=["x"]) == []


def work(inputs, params):
    return {}


def unwritten_read():
    graph = PyGraph()
    graph.call(as_text, returns="raw")
    graph.call(take_x)  # should read raw
    return graph


def forgotten_join():
    graph = PyGraph()
    graph.add(work, "load", outputs={"n": "n"})
    side = PyGraph()
    side.add(work, "square", inputs={"n": "n"}, outputs={"sq": "sq"})
    graph.branch(side)
    graph.add(work, "report", inputs={"sq": "sq"})
    return graph


def two_writers():
    graph = PyGraph()
    graph.add(work, "load")
    for name in ("left", "right"):
        side = PyGraph()
        side.add(work, name, outputs={"total": "total"})
        graph.branch(side)
    return graph


def read_beside_its_writer():
    graph = PyGraph()
    graph.add(work, "load")
    for name, mapping in (("write", {"outputs": {"x": "x"}}), ("read", {"inputs": {"x": "x"}})):
        side = PyGraph()
        side.add(work, name, **mapping)
        graph.branch(side)
    return graph


# Each kind of wiring finding: build(check=True) raises with check()'s findings.
MISWIRED = {
    "reads what nothing writes": unwritten_read,
    "forgotten join": forgotten_join,
    "two writers in a level": two_writers,
    "read beside its writer": read_beside_its_writer,
    "annotations disagree": lambda: load_then_total(str, int),
}


@pytest.mark.parametrize("case", MISWIRED)
def test_build_with_check_raises_the_wiring_findings(case):
    findings = MISWIRED[case]().build().check()
    assert findings
    with pytest.raises(nodeweave.WiringError) as raised:
        MISWIRED[case]().build(check=True)
    assert isinstance(raised.value, ValueError)
    assert raised.value.findings == findings
    assert str(raised.value) == "\n".join(findings)
    copy = pickle.loads(pickle.dumps(raised.value))
    assert (type(copy), copy.findings, str(copy)) == (nodeweave.WiringError, findings, str(raised.value))


def drawn_wrong():
    graph = PyGraph()
    graph.add(work, 'say "hi"')
    return graph


def reads_an_input():
    graph = PyGraph()
    graph.call(take_x)
    return graph


# (graph, build's check): what build(check=...) lets through.
ACCEPTED = {
    "diagram warnings only": (drawn_wrong, True),
    "inputs named": (reads_an_input, ["x"]),
    "inputs from a generator": (reads_an_input, (name for name in ["x"])),
    "not asked": (unwritten_read, False),
    "None": (unwritten_read, None),
}


@pytest.mark.parametrize("case", ACCEPTED)
def test_build_with_check_passes_what_has_no_wiring_finding(case):
    make, check = ACCEPTED[case]
    dag = make().build(check=check)
    assert type(dag) is nodeweave.PyDag and len(dag) == len(make().build())


def test_build_without_check_stays_as_it_was():
    assert len(drawn_wrong().build().check()) == 1
    assert len(unwritten_read().build()) == 2


def test_build_with_check_names_an_input_it_is_not_given():
    with pytest.raises(nodeweave.WiringError, match="^node 0 \"take_x\" reads 'x', which no node"):
        reads_an_input().build(check=True)


@pytest.mark.parametrize(
    "check, message",
    [
        ("x", "argument 'check': expected an iterable of variable names, not a single str"),
        (1, "argument 'check': 'int' object is not iterable"),
    ],
)
def test_build_check_takes_a_bool_or_names(check, message):
    graph = reads_an_input()
    with pytest.raises(TypeError) as raised:
        graph.build(check=check)
    assert str(raised.value) == message
    assert len(graph.build()) == 1  # refused before the builder was consumed
