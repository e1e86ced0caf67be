"""Looking into a PyDag: nodes(), levels(), execution_order(), len, repr, check() and the notebook display."""

import threading

import pytest

import nodeweave
from nodeweave import PyDag, PyGraph


def work(inputs, params):
    return {}


def diamond(side_function=None):
    graph = PyGraph()
    graph.add(work, "fork", outputs={"rows": "rows"})
    for side in ("left", "right"):
        branch = PyGraph()
        branch.add(side_function, side, inputs={"rows": "rows"}, outputs={"total": side})
        graph.branch(branch)
    graph.join(work, inputs={"left": "a", "right": "b"}, outputs={"sum": "sum"})
    return graph.build()


def test_nodes_are_read_only_records_of_what_was_added():
    dag = diamond()
    nodes = dag.nodes()
    assert type(nodes) is tuple and all(type(node) is nodeweave.NodeInfo for node in nodes)
    assert nodeweave.NodeInfo.__module__ == "nodeweave" and nodeweave.NodeInfo.__name__ == "NodeInfo"
    fork, merge, left, right = nodes
    assert tuple(fork) == (0, "fork", work, {}, {"rows": "rows"}, (), 0)
    assert fork.function is work
    assert (merge.id, merge.label, merge.function, merge.dependencies, merge.level) == (1, None, work, (0, 2, 3), 2)
    assert (merge.inputs, merge.outputs) == ({"left": "a", "right": "b"}, {"sum": "sum"})
    assert (left.label, left.function, left.inputs, left.outputs) == ("left", None, {"rows": "rows"}, {"total": "left"})
    assert (right.dependencies, right.level) == ((0,), 1)
    with pytest.raises(AttributeError):
        fork.label = "renamed"  # type: ignore[misc]
    fork.inputs["x"] = "y"  # a fresh dict each time: the DAG is untouched
    assert dag.nodes()[0].inputs == {}


def test_levels_and_execution_order():
    dag = diamond()
    assert dag.levels() == ((0,), (2, 3), (1,))
    assert dag.execution_order() == (0, 2, 3, 1)


def chain(length):
    graph = PyGraph()
    for _ in range(length):
        graph.add()
    return graph.build()


def wide(branches):
    graph = PyGraph()
    graph.add()
    for _ in range(branches):
        branch = PyGraph()
        branch.add()
        graph.branch(branch)
    return graph.build()


@pytest.mark.parametrize(
    "make, length, text",
    [
        (lambda: chain(0), 0, "<PyDag: 0 nodes in 0 levels>"),
        (lambda: chain(1), 1, "<PyDag: 1 node in 1 level>"),
        (diamond, 4, "<PyDag: 4 nodes in 3 levels>"),
        (lambda: wide(4), 5, "<PyDag: 5 nodes in 2 levels>"),
    ],
)
def test_len_repr_and_empty_structure(make, length, text):
    dag = make()
    assert len(dag) == length == len(dag.nodes()) == len(dag.execution_order())
    assert repr(dag) == text
    assert sum(len(level) for level in dag.levels()) == length


def test_notebook_display_is_the_diagram_and_the_repr():
    dag = diamond()
    assert dag._repr_mimebundle_() == {"text/vnd.mermaid": dag.to_mermaid(), "text/plain": repr(dag)}
    assert dag._repr_mimebundle_(include=["text/plain"], exclude=None)["text/vnd.mermaid"] == dag.to_mermaid()


def test_notebook_display_draws_the_names_that_to_mermaid_breaks_on():
    graph = PyGraph()
    graph.add(label='say "hi"')
    dag = graph.build()
    assert dag._repr_mimebundle_()["text/vnd.mermaid"] == dag.mermaid() != dag.to_mermaid()


def test_notebook_display_of_a_dag_too_big_to_draw_is_text():
    dag = wide(501)  # one arrow beyond what the renderer draws
    assert dag._repr_mimebundle_() == {"text/plain": "<PyDag: 502 nodes in 2 levels>"}


def test_inspection_works_from_inside_a_running_node():
    seen = []
    holder = []

    def look(inputs, params):
        seen.append((len(holder[0].nodes()), holder[0].levels(), holder[0].check()))
        return {}

    graph = PyGraph()
    graph.add(look, "look")
    holder.append(graph.build())
    worker = threading.Thread(target=holder[0].execute, kwargs={"parallel": True})
    worker.start()
    worker.join()
    assert seen == [(1, ((0,),), [])]


def graph_of(*nodes):
    """A chain of (label, inputs, outputs) nodes; a list of such tuples is a group of branches from the node before."""
    graph = PyGraph()
    for node in nodes:
        if isinstance(node, list):
            for label, inputs, outputs in node:
                branch = PyGraph()
                branch.add(work, label, inputs, outputs)
                graph.branch(branch)
        else:
            graph.add(work, *node)
    return graph.build()


SOURCE = ("source", {}, {"v": "x"})


def rewrite(join):
    """A branch rewrites x, then a node reads x: as a join it runs after the branch, as an add beside it."""
    graph = PyGraph()
    graph.add(work, *SOURCE)
    branch = PyGraph()
    branch.add(work, "rewrite", {"x": "v"}, {"v": "x"})
    graph.branch(branch)
    (graph.join if join else graph.add)(work, "after", {"x": "v"})
    return graph.build()


def declared_but_not_run(reader_beside):
    """A node without a callable declares outputs it never writes, beside or before a node that reads them."""
    graph = PyGraph()
    graph.add(work, "root")
    if reader_beside:
        for node in ((None, "declares", {}, {"v": "x"}), (work, "reads", {"x": "v"}, {})):
            branch = PyGraph()
            branch.add(*node)
            graph.branch(branch)
    else:
        graph.add(None, "declares", outputs={"v": "x"})
        graph.add(work, "reads", {"x": "v"})
    return graph.build()

BROKEN = [
    ("typo", graph_of(SOURCE, ("use", {"xx": "v"}, {})), (),
     ["node 1 \"use\" reads 'xx', which no node of an earlier level writes and no input provides"]),
    ("wrong-direction", graph_of(SOURCE, ("use", {"v": "x"}, {})), (),
     ["node 1 \"use\" reads 'v', which no node of an earlier level writes and no input provides"]),
    ("read-before-write", graph_of(("early", {"x": "v"}, {}), SOURCE), (),
     ["node 0 \"early\" reads 'x', which no node of an earlier level writes and no input provides"]),
    ("unlabelled", graph_of(SOURCE, (None, {"y": "v"}, {})), ("x",),
     ["node 1 reads 'y', which no node of an earlier level writes and no input provides"]),
    ("two-writers", graph_of(SOURCE, [("a", {}, {"r": "out"}), ("b", {}, {"r": "out"})]), (),
     ["nodes 1 \"a\" and 2 \"b\" of level 1 both write 'out': which value is kept depends on the order they "
      "finish in"]),
    ("three-writers", graph_of(SOURCE, [("a", {}, {"r": "x"}), ("b", {}, {"r": "x"}), ("c", {}, {"r": "x"})]), (),
     ["nodes 1 \"a\", 2 \"b\" and 3 \"c\" of level 1 all write 'x': which value is kept depends on the order they "
      "finish in"]),
    ("same-level-read", graph_of(SOURCE, [("a", {}, {"r": "y"}), ("b", {"y": "r"}, {})]), (),
     ["node 2 \"b\" reads 'y', which node 1 \"a\" of the same level writes: sequential and parallel runs disagree "
      "on it"]),
    ("rewrite-beside-a-reader", rewrite(join=False), (),
     ["node 1 \"after\" reads 'x', which node 2 \"rewrite\" of the same level writes: sequential and parallel "
      "runs disagree on it"]),
    ("no-op-writer", declared_but_not_run(reader_beside=False), (),
     ["node 2 \"reads\" reads 'x', which no node of an earlier level writes and no input provides"]),
    ("quote-in-label", graph_of(("say \"hi\"", {}, {})), (),
     ["node 0 \"say \\\"hi\\\"\" has a label that breaks the Mermaid diagram: it contains '\"'; it is safe in mermaid()"]),
    ("empty-label", graph_of(("", {}, {})), (),
     ["node 0 \"\" has a label that breaks the Mermaid diagram: it is empty; it is safe in mermaid()"]),
    ("backtick-label", graph_of(("`code`", {}, {})), (),
     ["node 0 \"`code`\" has a label that breaks the Mermaid diagram: it starts with a backtick; it is safe in mermaid()"]),
    ("comment-after-line-break", graph_of(("two\n%% lines", {}, {})), (),
     ["node 0 \"two\\n%% lines\" has a label that breaks the Mermaid diagram: a line break in it is followed by '%%'; it is safe in mermaid()"]),
    ("bracket-in-drawn-name", graph_of(("f", {}, {"v": "f(x)"}), ("g", {"f(x)": "v"}, {})), (),
     ["an arrow into node 1 \"g\" is labelled 'f(x) → v', which breaks the Mermaid diagram: it contains '('; it is safe in mermaid()"]),
    ("bar-in-impl-name", graph_of(SOURCE, ("g", {"x": "a|b"}, {})), (),
     ["an arrow into node 1 \"g\" is labelled 'x → a|b', which breaks the Mermaid diagram: it contains '|'; it is safe in mermaid()"]),
    ("tilde-start", graph_of(("f", {}, {"v": "~~~x"}), ("g", {"~~~x": "v"}, {})), (),
     ["an arrow into node 1 \"g\" is labelled '~~~x → v', which breaks the Mermaid diagram: it starts with '~~~'; it is safe in mermaid()"]),
    ("at-in-first-word", graph_of(("f", {}, {"v": "a@b c"}), ("g", {"a@b c": "v"}, {})), (),
     ["an arrow into node 1 \"g\" is labelled 'a@b c → v', which breaks the Mermaid diagram: its first word contains "
      "'@'; it is safe in mermaid()"]),
    ("comment-after-carriage-return", graph_of(("two\r%% lines", {}, {})), (),
     ["node 0 \"two\\r%% lines\" has a label that breaks the Mermaid diagram: a line break in it is followed by "
      "'%%'; mermaid() draws it with a line break for its carriage return"]),
    ("nul-in-label", graph_of(("a\0b", {}, {})), (),
     ["node 0 \"a\\x00b\" has a label that is drawn wrong in the Mermaid diagram: the renderer drops the NUL in "
      "it; mermaid() draws it with U+FFFD for its NUL"]),
    ("tag-in-drawn-name", graph_of(("f", {}, {"v": "a<b>"}), ("g", {"a<b>": "v"}, {})), (),
     ["an arrow into node 1 \"g\" is labelled 'a<b> → v', which is drawn wrong in the Mermaid diagram: '<' "
      "followed by 'b' in it starts HTML, which hides the text from there on; it is safe in mermaid()"]),
    # Only the first entry of an arrow's label can start an edge id or an invisible link.
    ("at-sign-in-a-later-entry", graph_of(("f", {}, {"v": "a", "w": "@b"}), ("g", {"a": "x", "@b": "y"}, {})), (),
     []),
]

def forgotten_join(join, branch_length=1):
    """A fan-out of two call-node branches whose results `total` reads, with
    or without the join before it."""
    g = PyGraph()
    g.call(lambda: 3, "x", returns="x")
    for name in ("square", "double"):
        side = PyGraph()
        for step in range(branch_length - 1):
            side.call(lambda x: x, f"{name} step {step}", returns=f"{name}_{step}")
        side.call(lambda x: x, name, returns=name)
        g.branch(side)
    if join == "all":
        g.join()
    elif join == "one":
        g.join(branches=[1])
    g.call(lambda square, double: square + double, "total", returns="total")
    return g.build()


UNJOINED = {
    # The reader ends up in the level of the writers, before them, or after them:
    # the finding takes the place of the others about the same read.
    "same-level": (forgotten_join(None), [
        "node 1 \"total\" reads 'double', which only node 3 \"double\" of a branch not joined before it writes: "
        "join that branch (PyGraph.join) to read its result",
        "node 1 \"total\" reads 'square', which only node 2 \"square\" of a branch not joined before it writes: "
        "join that branch (PyGraph.join) to read its result"]),
    "longer-branches": (forgotten_join(None, branch_length=2), [
        "node 1 \"total\" reads 'double', which only node 5 \"double\" of a branch not joined before it writes: "
        "join that branch (PyGraph.join) to read its result",
        "node 1 \"total\" reads 'square', which only node 3 \"square\" of a branch not joined before it writes: "
        "join that branch (PyGraph.join) to read its result"]),
    # The join waits for the first branch only: the second ends at an earlier
    # level than the reader, which the level order alone happens to keep safe.
    "one-of-two-joined": (forgotten_join("one", branch_length=2), [
        "node 2 \"total\" reads 'double', which only node 6 \"double\" of a branch not joined before it writes: "
        "join that branch (PyGraph.join) to read its result"]),
}


@pytest.mark.parametrize("case", UNJOINED)
def test_check_names_the_forgotten_join(case):
    dag, findings = UNJOINED[case]
    assert dag.check() == findings


def test_check_is_quiet_once_the_branches_are_joined():
    assert forgotten_join("all", branch_length=2).check() == []


CLEAN = [
    ("diamond", diamond(work), ()),
    ("no-op-writer-beside-a-reader", declared_but_not_run(reader_beside=True), ("x",)),
    ("empty", graph_of(), ()),
    ("provided", graph_of(("use", {"seed": "s"}, {})), ("seed",)),
    ("provided-by-a-generator", graph_of(("use", {"seed": "s"}, {})), (name for name in ["seed"])),
    ("rewrite-then-join", rewrite(join=True), ()),
    ("breaks-tabs-and-brackets-in-labels", graph_of(("two\nlines\tand [x] | {y} -->", {}, {})), ()),
    ("undrawn-odd-name", graph_of(("f", {}, {"v": "f(x)"}), ("g", {"x": "f(x)"}, {})), ("x",)),
]


@pytest.mark.parametrize("dag, inputs, findings", [row[1:] for row in BROKEN], ids=[row[0] for row in BROKEN])
def test_check_names_each_finding(dag, inputs, findings):
    assert dag.check(inputs) == findings


@pytest.mark.parametrize("dag, inputs", [row[1:] for row in CLEAN], ids=[row[0] for row in CLEAN])
def test_check_finds_nothing_in_a_clean_graph(dag, inputs):
    assert dag.check(inputs=inputs) == []


def test_check_names_a_diagram_too_big_to_draw():
    assert wide(501).check() == ["the diagram has 501 arrows; Mermaid draws at most 500"]


def test_a_text_over_the_size_limit_once_escaped_is_named_and_not_displayed():
    # Each '%' before another is written as a four-character code: 80,016 characters against the renderer's 50,000.
    graph = PyGraph()
    graph.add(label="%" * 20_000)
    dag = graph.build()
    assert len(dag.to_mermaid()) < 50_000 < len(dag.mermaid())
    assert dag.check() == [f"the diagram's text in mermaid(), its names escaped, is {len(dag.mermaid())} characters long;"
                           " Mermaid draws at most 50000"]
    assert dag._repr_mimebundle_() == {"text/plain": repr(dag)}


def mapped(pipeline):
    """A DAG of one node that maps `pipeline` (a PyDag) over the input "items"."""
    graph = PyGraph()
    graph.map(pipeline, over="items", item="item", gather=[], label="each")
    return graph.build()


def long_label(length):
    graph = PyGraph()
    graph.add(label="a" * length)
    return graph.build()


@pytest.mark.parametrize("pipeline, finding", [
    (wide(501), "the diagram in mermaid(), each map's pipeline drawn, has 501 arrows; Mermaid draws at most 500"),
    (long_label(50_000), "the diagram's text in mermaid(), its names escaped and each map's pipeline drawn, is {} "
                         "characters long; Mermaid draws at most 50000"),
])
def test_a_pipeline_that_only_mermaid_draws_past_a_limit_is_named_and_not_displayed(pipeline, finding):
    dag = mapped(pipeline)
    assert dag.to_mermaid() == 'graph TD\n    0["each"]\n'
    assert dag.check(inputs=["items"]) == [finding.format(len(dag.mermaid()))]
    assert dag._repr_mimebundle_() == {"text/plain": repr(dag)}
    assert "text/vnd.mermaid" in mapped(long_label(10))._repr_mimebundle_()


def test_check_names_a_data_flow_diagram_too_big_to_draw():
    # 26 writers in a chain, each of which may write x, and 20 readers after
    # them: 45 dependencies, but 520 arrows of the reads' lineage besides the chain's 25.
    writers = [(f"w{i}", {}, {"v": "x"}) for i in range(26)]
    dag = graph_of(*writers, [(f"r{i}", {"x": "v"}, {}) for i in range(20)])
    assert len(dag.to_mermaid().splitlines()) < 500
    assert dag.check() == ["the data flow's diagram (mermaid(flow=True)) has 545 arrows; Mermaid draws at most 500"]


def test_check_of_a_wide_level_names_a_few_nodes_and_counts_the_rest():
    # Each of 2,000 branches reads and rewrites x: every finding concerns them all.
    dag = graph_of(SOURCE, [(f"b{i}", {"x": "v"}, {"v": "x"}) for i in range(2000)])
    findings = dag.check()
    assert len(findings) == 1 + 2000 + 2  # the writers, each reader, the diagram's two limits
    assert findings[:2] == [
        "nodes 1 \"b0\", 2 \"b1\", 3 \"b2\" and 1997 more of level 1 all write 'x': which value is kept depends "
        "on the order they finish in",
        "node 1 \"b0\" reads 'x', which nodes 2 \"b1\", 3 \"b2\", 4 \"b3\" and 1996 more of the same level write: "
        "sequential and parallel runs disagree on it",
    ]
    assert max(map(len, findings)) < 150


@pytest.mark.parametrize(
    "inputs, message",
    [
        ("seed", "argument 'inputs': expected an iterable of variable names, not a single str"),
        (5, "argument 'inputs': 'int' object is not iterable"),
        (["seed", 5], "argument 'inputs': 'int' object cannot be converted to 'PyString'"),
    ],
)
def test_check_rejects_inputs_that_are_not_names(inputs, message):
    with pytest.raises(TypeError) as raised:
        diamond().check(inputs)
    assert str(raised.value) == message


def test_pydag_still_has_no_constructor():
    with pytest.raises(TypeError, match="^No constructor defined$"):
        PyDag()
