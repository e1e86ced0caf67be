"""PyGraph.join: diamonds and other joined shapes, run in every mode and drawn, and join's argument errors."""

import inspect

import pytest

from nodeweave import PyGraph


def step(graph, name, reads=(), method="add", **options):
    """A node named `name` that writes `name(<what it read, by name>)` to the variable `name`."""

    def run(inputs, params):
        return {"out": f"{name}({','.join(inputs[var] for var in sorted(inputs))})"}

    getattr(graph, method)(run, name, {var: var for var in reads}, {"out": name}, **options)


def chain(*links):
    """A builder of one-variable links: each (name, reads) pair reads what it names."""
    graph = PyGraph()
    for name, reads in links:
        step(graph, name, reads)
    return graph


def diamond():
    graph = chain(("fork", ()))
    graph.branch(chain(("a", ["fork"])))
    graph.branch(chain(("b", ["fork"])))
    step(graph, "merge", ["a", "b"], method="join")
    return graph


def two_deep():
    graph = chain(("fork", ()))
    graph.branch(chain(("a1", ["fork"]), ("a2", ["a1"])))
    graph.branch(chain(("b1", ["fork"]), ("b2", ["b1"])))
    step(graph, "merge", ["a2", "b2"], method="join")
    return graph


def nested():
    inner = chain(("ifork", ["start"]))
    inner.branch(chain(("x1", ["ifork"]), ("x2", ["x1"])))
    inner.branch(chain(("y", ["ifork"])))
    step(inner, "imerge", ["x2", "y"], method="join")
    graph = chain(("start", ()))
    graph.branch(inner)
    graph.branch(chain(("side", ["start"])))
    step(graph, "merge", ["imerge", "side"], method="join")
    return graph


def empty_branch():
    graph = chain(("fork", ()))
    graph.branch(chain(("a", ["fork"])))
    graph.branch(PyGraph())
    step(graph, "merge", ["a"], method="join")
    return graph


def subset():
    graph = chain(("fork", ()))
    a = graph.branch(chain(("a", ["fork"])))
    graph.branch(chain(("b1", ["fork"]), ("b2", ["b1"])))  # not joined: the merge need not wait for it
    c = graph.branch(chain(("c", ["fork"])))
    step(graph, "merge", ["a", "c"], method="join", branches=iter([c, a, c]))
    return graph


# (builder, merge's result, levels, edge lines). Ids: the builder's own nodes,
# then each branch's, depth first.
SHAPES = {
    "diamond": (
        diamond, "merge(a(fork()),b(fork()))",
        ((0,), (2, 3), (1,)),
        {"0 --> 1", "2 -->|a → a| 1", "3 -->|b → b| 1", "0 -->|fork → fork| 2", "0 -->|fork → fork| 3"},
    ),
    "two-deep": (
        two_deep, "merge(a2(a1(fork())),b2(b1(fork())))",
        ((0,), (2, 4), (3, 5), (1,)),
        {"0 --> 1", "3 -->|a2 → a2| 1", "5 -->|b2 → b2| 1", "0 -->|fork → fork| 2", "2 -->|a1 → a1| 3",
         "0 -->|fork → fork| 4", "4 -->|b1 → b1| 5"},
    ),
    "nested-join": (
        nested, "merge(imerge(x2(x1(ifork(start()))),y(ifork(start()))),side(start()))",
        ((0,), (2, 7), (4, 6), (5,), (3,), (1,)),
        {"0 --> 1", "3 -->|imerge → imerge| 1", "7 -->|side → side| 1", "0 -->|start → start| 2", "2 --> 3",
         "5 -->|x2 → x2| 3", "6 -->|y → y| 3", "2 -->|ifork → ifork| 4", "4 -->|x1 → x1| 5",
         "2 -->|ifork → ifork| 6", "0 -->|start → start| 7"},
    ),
    "empty-branch": (
        empty_branch, "merge(a(fork()))",
        ((0,), (2,), (1,)),
        {"0 --> 1", "2 -->|a → a| 1", "0 -->|fork → fork| 2"},
    ),
    "subset": (
        subset, "merge(a(fork()),c(fork()))",
        ((0,), (2, 3, 5), (4, 1)),
        {"0 --> 1", "2 -->|a → a| 1", "5 -->|c → c| 1", "0 -->|fork → fork| 2", "0 -->|fork → fork| 3",
         "3 -->|b1 → b1| 4", "0 -->|fork → fork| 5"},
    ),
}

MODES = {
    "sequential": {},
    "parallel": {"parallel": True},
    "one-thread": {"parallel": True, "max_threads": 1},
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("shape", SHAPES)
def test_join_sees_every_output_of_its_branches(shape, mode):
    build, merged, _, _ = SHAPES[shape]
    assert build().build().execute(**MODES[mode])["merge"] == merged


@pytest.mark.parametrize("shape", SHAPES)
def test_a_joins_level_is_one_below_everything_it_waits_for(shape):
    build, _, levels, _ = SHAPES[shape]
    dag = build().build()
    assert dag.levels() == levels
    merge = next(node for node in dag.nodes() if node.label == "merge")
    assert merge.level == 1 + max(dag.nodes()[d].level for d in merge.dependencies)


@pytest.mark.parametrize("shape", SHAPES)
def test_join_is_drawn_as_ordinary_edges(shape):
    build, _, _, edges = SHAPES[shape]
    text = build().build().to_mermaid()
    assert {line.strip() for line in text.splitlines() if "-->" in line} == edges


def test_a_join_is_the_node_that_later_adds_and_branches_follow():
    graph = diamond()
    graph.add(None, "after")
    graph.branch(chain(("tail", ["merge"])))
    assert graph.build().execute()["tail"] == "tail(merge(a(fork()),b(fork())))"


def test_join_takes_adds_arguments_in_adds_order():
    graph = chain(("fork", ()))
    branch = graph.branch(chain(("a", ["fork"])))
    graph.join(lambda inputs, params: {"r": inputs["x"]}, "merge", [("a", "x")], [("r", "result")], [branch])
    assert graph.build().execute()["result"] == "a(fork())"


def one_branch():
    graph = chain(("fork", ()))
    graph.branch(chain(("a", ["fork"])))
    return graph


def shape(dag):
    return [(n.label, n.function is None, n.inputs, n.outputs, n.dependencies) for n in dag.nodes()]


JOIN_PARAMETERS = list(inspect.signature(PyGraph.join).parameters.values())[1:]


@pytest.mark.parametrize("parameter", JOIN_PARAMETERS, ids=[p.name for p in JOIN_PARAMETERS])
def test_join_given_its_shown_default_does_what_it_does_without_it(parameter):
    shapes = []
    for kwargs in ({}, {parameter.name: parameter.default}):
        graph = one_branch()
        graph.join(**kwargs)
        shapes.append(shape(graph.build()))
    assert shapes[0] == shapes[1]


def built():
    graph = PyGraph()
    graph.build()
    return graph


ERRORS = [
    ("unknown", lambda g: g.join(branches=[7]), ValueError, "unknown branch id: 7"),
    ("zero", lambda g: g.join(branches=[1, 0]), ValueError, "unknown branch id: 0"),
    ("negative", lambda g: g.join(branches=[-1]), ValueError, "unknown branch id: -1"),
    ("beyond-64-bits", lambda g: g.join(branches=[2**64 + 1]), ValueError, "unknown branch id: 18446744073709551617"),
    ("another-builders", lambda g: g.join(branches=[PyGraph().branch(PyGraph()) + 1]), ValueError,
     "unknown branch id: 2"),
    ("not-iterable", lambda g: g.join(branches=5), TypeError, "argument 'branches': 'int' object is not iterable"),
    ("str-items", lambda g: g.join(branches="1"), TypeError,
     "argument 'branches': 'str' object cannot be interpreted as an integer"),
    ("float-items", lambda g: g.join(None, None, None, None, [1.0]), TypeError,
     "argument 'branches': 'float' object cannot be interpreted as an integer"),
    ("label", lambda g: g.join(label=5, branches=[1]), TypeError,
     "argument 'label': 'int' object cannot be converted to 'PyString'"),
    ("6-positional", lambda g: g.join(1, 2, 3, 4, 5, 6), TypeError,
     "PyGraph.join() takes from 0 to 5 positional arguments but 6 were given"),
    ("unexpected-keyword", lambda g: g.join(branch=[1]), TypeError,
     "PyGraph.join() got an unexpected keyword argument 'branch'"),
]


@pytest.mark.parametrize("call, error, message", [row[1:] for row in ERRORS], ids=[row[0] for row in ERRORS])
def test_join_errors_leave_the_builder_unchanged(call, error, message):
    graph = one_branch()
    with pytest.raises(error) as raised:
        call(graph)
    assert str(raised.value) == message
    assert graph.build().execute() == {"fork": "fork()", "a": "a(fork())"}


def test_join_on_a_built_builder_fails_as_add_does():
    with pytest.raises(ValueError, match="^Graph has already been built or consumed$"):
        built().join(branches=[1])
