"""Mermaid text of a built DAG: boxes, dependency arrows, variable labels, branch styles."""
import pytest

import dag_shapes
from nodeweave import PyGraph


def mermaid(*steps):
    """Builds a graph from ("add", kwargs) and ("branch", [steps...]) steps and renders it."""

    def fill(graph, steps):
        for kind, arg in steps:
            if kind == "add":
                graph.add(**arg)
            else:
                sub = PyGraph()
                fill(sub, arg)
                graph.branch(sub)
        return graph

    return fill(PyGraph(), steps).build().to_mermaid()


def add(**kwargs):
    return ("add", kwargs)


def branch(*steps):
    return ("branch", list(steps))


def test_load_clean_example():
    text = mermaid(
        add(label="load", outputs=[("data", "raw")]),
        add(label="clean", inputs=[("raw", "x")], outputs=[("y", "clean")]),
        branch(add(inputs=[("raw", "r")])),
    )
    assert text == (
        "graph TD\n"
        '    0["load"]\n'
        '    1["clean"]\n'
        '    2["Node 2"]\n'
        "    0 -->|raw → x| 1\n"
        "    1 --> 2\n"
        "    style 2 fill:#e1f5ff\n"
    )


@pytest.mark.parametrize(
    "steps, expected",
    [
        pytest.param([], "graph TD\n", id="empty"),
        pytest.param(
            [add(), add(label=""), add(label="c")],
            'graph TD\n    0["Node 0"]\n    1[""]\n    2["c"]\n    0 --> 1\n    1 --> 2\n',
            id="default-and-empty-labels",
        ),
        pytest.param(
            # 0 writes A but only 1 depends on it: 2 reads A without an arrow from 0.
            [add(outputs={"a": "A"}), add(outputs={"b": "B"}), add(inputs={"A": "x"})],
            'graph TD\n    0["Node 0"]\n    1["Node 1"]\n    2["Node 2"]\n    0 --> 1\n    1 --> 2\n',
            id="labels-only-along-dependencies",
        ),
        pytest.param(
            # Two producer outputs land in A: still one label for the single input entry.
            [add(outputs={"p": "A", "q": "A"}), add(inputs={"A": "x"})],
            'graph TD\n    0["Node 0"]\n    1["Node 1"]\n    0 -->|A → x| 1\n',
            id="one-label-per-input-entry",
        ),
        pytest.param(
            # The branch is attached before the graph has a node: no fork, no style.
            [branch(add(label="s")), add(label="g")],
            'graph TD\n    0["g"]\n    1["s"]\n',
            id="unlinked-branch",
        ),
        pytest.param(
            [
                add(label='a"b|c]d\ne é', outputs={"o": 'v|"]'}),
                add(label="]|", inputs={'v|"]': "i\nj"}),
            ],
            'graph TD\n    0["a"b|c]d\ne é"]\n    1["]|"]\n    0 -->|v|"] → i\nj| 1\n',
            id="nothing-escaped",
        ),
    ],
)
def test_exact_text(steps, expected):
    assert mermaid(*steps) == expected


def test_several_labels_share_one_arrow():
    text = mermaid(
        add(outputs={"a": "A", "b": "B", "c": "C"}),
        add(inputs={"A": "x", "B": "y", "D": "z"}),
    )
    head, edge = text.rsplit("    0 -->|", 1)
    assert head == 'graph TD\n    0["Node 0"]\n    1["Node 1"]\n'
    labels, tail = edge.split("| ", 1)
    assert tail == "1\n"
    # Their order follows a hash map's iteration and is not fixed.
    assert sorted(labels.split("<br/>")) == ["A → x", "B → y"]


def test_branch_styles_follow_all_arrows():
    text = mermaid(
        add(),
        branch(add(), add()),
        branch(add()),
        add(),
        branch(add()),
    )
    # Nodes: 0, 1 (after the branches, forks from 0), 2-3 first branch, 4 second, 5 third.
    assert text.split("\n", 7)[7] == (
        "    0 --> 1\n"
        "    0 --> 2\n"
        "    2 --> 3\n"
        "    0 --> 4\n"
        "    1 --> 5\n"
        "    style 2 fill:#e1f5ff\n"
        "    style 4 fill:#e1f5ff\n"
        "    style 5 fill:#e1f5ff\n"
    )


def test_nested_branches_fork_from_their_own_graph():
    # Every graph numbers its nodes from 0, so a nested fork id must be read in the
    # numbering of the subgraph it was attached to, not the top-level one.
    text = mermaid(
        add(label="g0"),
        add(label="g1"),
        branch(  # forks from g1
            add(label="s0"),
            add(label="s1"),
            branch(  # two deep: forks from s1
                add(label="t0"),
                branch(add(label="u0"), add(label="u1")),  # three deep: forks from t0
                add(label="t1"),
            ),
            branch(add(label="w0")),  # shares the fork s1
            add(label="s2"),
        ),
        add(label="g2"),
        branch(add(label="v0")),  # forks from g2
    )
    names = ["g0", "g1", "g2", "s0", "s1", "s2", "t0", "t1", "u0", "u1", "w0", "v0"]
    assert text == (
        "graph TD\n"
        + "".join(f'    {i}["{name}"]\n' for i, name in enumerate(names))
        + "    0 --> 1\n"
        "    1 --> 2\n"
        "    1 --> 3\n"
        "    3 --> 4\n"
        "    4 --> 5\n"
        "    4 --> 6\n"
        "    6 --> 7\n"
        "    6 --> 8\n"
        "    8 --> 9\n"
        "    4 --> 10\n"
        "    2 --> 11\n"
        "    style 3 fill:#e1f5ff\n"
        "    style 6 fill:#e1f5ff\n"
        "    style 8 fill:#e1f5ff\n"
        "    style 10 fill:#e1f5ff\n"
        "    style 11 fill:#e1f5ff\n"
    )


# The text is written straight into a str of the narrowest kind that holds it:
# one byte (ASCII, Latin-1), two, or four a character.
@pytest.mark.parametrize("label", ["plain", "café", "数据", "🙂 emoji", "mixed é 数 🙂"])
@pytest.mark.parametrize("variable", ["v", "é", "数", "🙂"])
def test_text_holds_every_width_of_character(label, variable):
    graph = PyGraph()
    graph.add(label=label, outputs={"o": variable})
    graph.add(label=label, inputs={variable: variable})
    dag = graph.build()
    expected = f'graph TD\n    0["{label}"]\n    1["{label}"]\n    0 -->|{variable} → {variable}| 1\n'
    assert dag.to_mermaid() == dag.mermaid() == expected
    alone = PyGraph()
    alone.add(label=label)
    assert alone.build().to_mermaid() == f'graph TD\n    0["{label}"]\n'


# ---- Map nodes: one box in to_mermaid(), a subgraph holding the pipeline in mermaid() ----

per_file_dag = dag_shapes.per_file_map_dag


def test_a_map_is_one_box_in_to_mermaid_and_holds_its_pipeline_in_mermaid():
    dag = per_file_dag()
    assert dag.to_mermaid() == (
        "graph TD\n"
        '    0["list_files"]\n'
        '    1["per file"]\n'
        '    2["report"]\n'
        "    0 -->|list_files → list_files| 1\n"
        "    1 -->|summaries → summaries| 2\n"
    )
    # The arrows into and out of the map are to_mermaid()'s, to the subgraph's id.
    assert dag.mermaid() == (
        "graph TD\n"
        '    0["list_files"]\n'
        '    subgraph 1 ["per file: each path in list_files"]\n'
        "        direction TD\n"
        '        1.0["parse"]\n'
        '        1.1["clean"]\n'
        '        1.2["summarize"]\n'
        "    end\n"
        '    2["report"]\n'
        "    0 -->|list_files → list_files| 1\n"
        "    1.0 -->|parse → parse| 1.1\n"
        "    1.1 -->|clean → clean| 1.2\n"
        "    1 -->|summaries → summaries| 2\n"
    )
    assert dag.mermaid(direction="LR", flow=True) == dag.mermaid().replace("TD", "LR")


def step(inputs, params):
    return {}


def test_pipelines_nest_and_their_ids_are_unique_across_the_chart():
    # One pipeline mapped by two nodes, holding a map without a label whose pipeline has a branch.
    inner = PyGraph()
    inner.add(step, label="check", inputs={"row": "row"}, outputs={"ok": "ok"})
    side = PyGraph()
    side.add(step, inputs={"ok": "ok"})
    inner.branch(side)
    per_file = PyGraph()
    per_file.add(step, label="read", inputs={"path": "path"}, outputs={"rows": "rows"})
    per_file.map(inner, over="rows", item="row", gather=["ok"])
    shared = per_file.build()
    graph = PyGraph()
    graph.add(step, label="list", outputs={"paths": "paths"})
    graph.map(shared, over="paths", item="path", gather={"ok": "first"}, label="first pass")
    graph.map(shared, over="paths", item="path", gather={"ok": "second"}, label="second pass")
    assert graph.build().mermaid() == (
        "graph TD\n"
        '    0["list"]\n'
        '    subgraph 1 ["first pass: each path in paths"]\n'
        "        direction TD\n"
        '        1.0["read"]\n'
        '        subgraph 1.1 ["Node 1.1: each row in rows"]\n'
        "            direction TD\n"
        '            1.1.0["check"]\n'
        '            1.1.1["Node 1.1.1"]\n'
        "        end\n"
        "    end\n"
        '    subgraph 2 ["second pass: each path in paths"]\n'
        "        direction TD\n"
        '        2.0["read"]\n'
        '        subgraph 2.1 ["Node 2.1: each row in rows"]\n'
        "            direction TD\n"
        '            2.1.0["check"]\n'
        '            2.1.1["Node 2.1.1"]\n'
        "        end\n"
        "    end\n"
        "    0 -->|paths → paths| 1\n"
        "    1.0 -->|rows → rows| 1.1\n"
        "    1.1.0 -->|ok → ok| 1.1.1\n"
        "    1 --> 2\n"
        "    2.0 -->|rows → rows| 2.1\n"
        "    2.1.0 -->|ok → ok| 2.1.1\n"
        "    style 1.1.1 fill:#e1f5ff\n"
        "    style 2.1.1 fill:#e1f5ff\n"
    )
