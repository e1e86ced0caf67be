"""Random builder sessions, checked step by step against a small pure-Python model.

The model mirrors the builder (nodes, branches, last node, fork node, branch
counter), merges the branches depth first on build, and predicts the Mermaid
text and, for sequential and parallel runs, the calls (order and inputs) and
the final context. Where the run order is open (several roots), the model tries
every order and keeps what the orders that match the observed calls agree on;
what stays open (the merge order of one parallel chunk, two names mapped onto
one) is UNKNOWN, and only its presence is compared.
"""

import hashlib
import io
import itertools
import operator
import re
import sys
from dataclasses import dataclass, field

from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, precondition, rule

from nodeweave import PyGraph

NAMES = ["a", "b", "c"]  # used both as broadcast_var and impl_var, so that mix-ups show
FAILURE = "node failed on purpose"
CALLED = {"pure", "not-a-dict", "raises"}  # kinds whose Python callable the engine calls
REPORTS = {  # what each failing kind of node leaves on sys.stderr per run, written at once
    "not-callable": "'int' object is not callable",
    "not-a-dict": "Error: Python function did not return a dict\n",
    "raises": FAILURE,
}
MAX_ROOTS = 4  # the model tries every order of the roots, so branching keeps them few


class Sentinel:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


OMIT = Sentinel("OMIT")  # argument not passed at all
UNKNOWN = Sentinel("UNKNOWN")  # value left open by an unspecified order


# --- node callables -------------------------------------------------------------------------


def digest(tag, name, inputs, params):
    # Names the node and everything it received, yet stays short however long the chain.
    seen = repr((tag, name, sorted(inputs.items()), sorted(params.items())))
    return f"{tag}.{name}:{hashlib.sha1(seen.encode()).hexdigest()[:10]}"


def make_function(kind, tag, names, calls):
    """The object given to add(); Python callables log (tag, inputs, params) into `calls`."""

    def called(inputs, params):
        calls.append((tag, dict(inputs), dict(params)))
        if kind == "raises":
            raise RuntimeError(FAILURE)
        if kind == "not-a-dict":
            return [(name, tag) for name in names]
        return {name: digest(tag, name, inputs, params) for name in names}

    return {"omitted": OMIT, "none": None, "not-callable": 5}.get(kind, called)


# --- the model ------------------------------------------------------------------------------


def type_name(value):
    return type(value).__qualname__


def text_of(value):
    if not isinstance(value, str):
        raise TypeError(f"'{type_name(value)}' object cannot be converted to 'PyString'")
    value.encode("utf-8")  # lone surrogates: the same UnicodeEncodeError as the module's
    return value


def parse_mapping(value):
    if value is None:
        return {}
    if isinstance(value, dict):
        return {text_of(key): text_of(item) for key, item in value.items()}
    if isinstance(value, list):
        pairs = []
        for item in value:
            if not isinstance(item, tuple):
                raise TypeError(f"'{type_name(item)}' object cannot be converted to 'PyTuple'")
            if len(item) != 2:
                raise ValueError(f"expected tuple of length 2, but got tuple of length {len(item)}")
            pairs.append((text_of(item[0]), text_of(item[1])))
        return dict(pairs)  # a later pair replaces an earlier one
    raise ValueError("inputs/outputs must be a dict or list of tuples")


@dataclass
class ModelNode:
    kind: str
    tag: str
    names: list  # what a "pure" callable returns
    label: object
    inputs: dict  # broadcast_var -> impl_var
    outputs: dict  # impl_var -> broadcast_var
    previous: object  # id of the node added before it in its own graph
    fork: object = None  # set by branch: an id in the numbering of the graph it was attached to


class ModelGraph:
    def __init__(self):
        self.open = True
        self.nodes = []
        self.branches = []
        self.last_node = None
        self.branch_point = None
        self.next_branch_id = 1

    def add(self, kind, tag, names, label, inputs, outputs):
        if label is not None:
            try:
                label = text_of(label)
            except TypeError as error:
                raise TypeError(f"argument 'label': {error}") from None
        if not self.open:
            raise ValueError("Graph has already been built or consumed")
        inputs, outputs = parse_mapping(inputs), parse_mapping(outputs)
        self.nodes.append(ModelNode(kind, tag, names, label, inputs, outputs, self.last_node))
        self.last_node = len(self.nodes) - 1
        self.branch_point = None

    def branch(self, subgraph):
        if not isinstance(subgraph, ModelGraph):
            raise TypeError(f"argument 'subgraph': '{type_name(subgraph)}' object cannot be converted to 'PyGraph'")
        if subgraph is self:
            raise RuntimeError("Already borrowed")
        if not self.open:
            raise ValueError("Graph has already been built or consumed")
        if not subgraph.open:
            raise ValueError("Subgraph has already been built or consumed")
        subgraph.open = False
        branch_id = self.next_branch_id
        self.next_branch_id += 1
        if self.branch_point is None:
            self.branch_point = self.last_node
        if self.branch_point is not None and subgraph.nodes:
            subgraph.nodes[0].fork = self.branch_point
        self.branches.append(subgraph)
        return branch_id

    def build(self):
        if not self.open:
            raise ValueError("Graph has already been built")
        self.open = False
        return ModelDag(self)

    def roots(self):
        """Nodes without dependencies once built: the first node and those of unlinked branches."""
        first = 1 if self.nodes and self.nodes[0].fork is None else 0
        return first + sum(subgraph.roots() for subgraph in self.branches)

    def roots_after_branch(self, subgraph):
        # Counting the first node this graph may still get.
        return self.roots() + (not self.nodes) + subgraph.roots() - bool(self.nodes and subgraph.nodes)

    def size(self):
        return len(self.nodes) + sum(subgraph.size() for subgraph in self.branches)


@dataclass
class DagNode:
    id: int
    node: ModelNode
    dependencies: list


@dataclass
class Run:
    context: dict = field(default_factory=dict)
    groups: list = field(default_factory=list)  # calls as (tag, inputs), one group per chunk

    def inputs(self):
        return {tag: inputs for group in self.groups for tag, inputs in group}

    def matches(self, tags):
        """Whether the calls came in this run's chunk order (any order within a chunk)."""
        start = 0
        for group in self.groups:
            if sorted(tag for tag, _ in group) != sorted(tags[start:start + len(group)]):
                return False
            start += len(group)
        return start == len(tags)


class ModelDag:
    def __init__(self, graph):
        self.nodes = []
        self._merge(graph, None)
        self.level = []
        for node in self.nodes:
            self.level.append(1 + max((self.level[d] for d in node.dependencies), default=-1))
        self.dependents = [[] for _ in self.nodes]
        for node in self.nodes:
            for d in node.dependencies:
                self.dependents[d].append(node.id)
        self.roots = [node.id for node in self.nodes if not node.dependencies]

    def _merge(self, graph, parent_ids):
        # The graph's own nodes, then each branch's nodes followed at once by its own branches.
        ids = list(range(len(self.nodes), len(self.nodes) + len(graph.nodes)))
        for new_id, node in zip(ids, graph.nodes):
            dependencies = [ids[node.previous]] if node.previous is not None else []
            if node.fork is not None:
                dependencies.append(parent_ids[node.fork])
            self.nodes.append(DagNode(new_id, node, dependencies))
        for subgraph in graph.branches:
            self._merge(subgraph, ids)

    def execution_orders(self):
        # Kahn's algorithm; only the order of the initial roots is left open.
        for roots in itertools.permutations(self.roots):
            waiting = [len(node.dependencies) for node in self.nodes]
            order = list(roots)
            for n in order:
                for m in self.dependents[n]:
                    waiting[m] -= 1
                    if waiting[m] == 0:
                        order.append(m)
            yield order

    def levels(self, order):
        return [[n for n in order if self.level[n] == k] for k in range(max(self.level, default=-1) + 1)]

    def mermaid(self):
        lines = ["graph TD"]
        for node in self.nodes:
            label = node.node.label if node.node.label is not None else f"Node {node.id}"
            lines.append(f'    {node.id}["{label}"]')
        for node in self.nodes:
            drawn = set()
            for d in node.dependencies:
                if d in drawn:
                    continue
                drawn.add(d)
                written = self.nodes[d].node.outputs.values()
                labels = [f"{b} → {i}" for b, i in node.node.inputs.items() if b in written]
                lines.append(f"    {d} -->|{'<br/>'.join(labels)}| {node.id}" if labels else f"    {d} --> {node.id}")
        lines += [f"    style {node.id} fill:#e1f5ff" for node in self.nodes if node.node.fork is not None]
        return "\n".join(lines) + "\n"

    def runs(self, parallel, max_threads):
        """One Run per order the module may choose."""
        for order in self.execution_orders():
            yield self._run_levels(order, max_threads) if parallel else self._run_sequence(order)

    def _run_sequence(self, order):
        run = Run()
        for n in order:
            calls = []
            run.context.update(step(self.nodes[n].node, run.context, calls))
            run.groups.append(calls)
        return run

    def _run_levels(self, order, max_threads):
        run = Run()
        for level in self.levels(order):
            snapshot = dict(run.context)
            size = len(level) if max_threads is None else max(max_threads, 1)
            for start in range(0, len(level), size):
                # Within a chunk the merge follows finishing order; chunks merge in order.
                calls, written = [], {}
                for n in level[start:start + size]:
                    for var, value in step(self.nodes[n].node, snapshot, calls).items():
                        written.setdefault(var, []).append(value)
                run.context.update({var: one_of(values) for var, values in written.items()})
                run.groups.append(calls)
        return run


def one_of(values):
    """The value when every candidate is that same known value, else UNKNOWN."""
    first = values[0]
    return first if all(v is not UNKNOWN and v == first for v in values) else UNKNOWN


def agree(maps):
    assert all(m.keys() == maps[0].keys() for m in maps)
    return {key: one_of([m[key] for m in maps]) for key in maps[0]}


def step(node, context, calls):
    """One node against `context`: logs its call, returns what it writes."""
    received = {}
    for broadcast, impl in node.inputs.items():
        if broadcast in context:
            received.setdefault(impl, []).append(context[broadcast])
    inputs = {impl: one_of(values) for impl, values in received.items()}
    if node.kind in CALLED:
        calls.append((node.tag, inputs))
    returned = {}
    if node.kind == "pure":
        unknown = any(v is UNKNOWN for v in inputs.values())
        returned = {name: UNKNOWN if unknown else digest(node.tag, name, inputs, {}) for name in node.names}
    written = {}
    for impl, broadcast in node.outputs.items():
        if impl in returned:
            written.setdefault(broadcast, []).append(returned[impl])
    return {broadcast: one_of(values) for broadcast, values in written.items()}


# --- comparing ------------------------------------------------------------------------------


def outcome(action):
    try:
        return "ok", action()
    except Exception as error:
        return type(error), str(error)


def assert_same_where_known(actual, expected):
    assert actual.keys() == expected.keys()
    known = [key for key, value in expected.items() if value is not UNKNOWN]
    assert {key: actual[key] for key in known} == {key: expected[key] for key in known}


EDGE = re.compile(r"    (\d+) -->\|(.*)\| (\d+)")


def comparable(mermaid):
    # Several labels on one arrow come in the order of a hash map: compare them as a multiset.
    return [(m[1], sorted(m[2].split("<br/>")), m[3]) if (m := EDGE.fullmatch(line)) else line
            for line in mermaid.split("\n")]


@dataclass
class Builder:
    real: PyGraph
    model: ModelGraph


@dataclass
class Built:
    real: object
    model: ModelDag


# --- generation -----------------------------------------------------------------------------

FUNCTIONS = st.tuples(
    st.sampled_from(["omitted", "none", "pure", "pure", "pure", "pure", "pure", "not-callable", "not-a-dict", "raises"]),
    st.lists(st.sampled_from(NAMES), unique=True, min_size=1, max_size=3),
)
LABELS = st.one_of(st.just(OMIT), st.none(),
                   st.text(st.characters(exclude_characters="\n", exclude_categories=("Cs",)), max_size=5))
BAD_LABELS = st.sampled_from([5, b"x", "\ud800", "a\udfff"])
NAME = st.sampled_from(NAMES)
PAIRS = st.lists(st.tuples(NAME, NAME), max_size=4)
MAPPINGS = st.one_of(st.just(OMIT), st.none(), PAIRS, PAIRS.map(dict), PAIRS.filter(bool))
BAD_MAPPINGS = st.sampled_from([
    ("a", "b"), "ab", 5, {("a", "b")},
    [["a", "b"]], [("a", "b"), "ab"], [("a",)], [("a", "b", "c")], [()],
    {"a": 1}, {1: "a"}, [("a", 2)], [(None, "a")],
    {"a": "\ud800"}, [("a", "b"), ("\udfff", "a")],
])
NODES = st.lists(st.tuples(FUNCTIONS, LABELS, MAPPINGS, MAPPINGS), min_size=1, max_size=4)
PICK = st.integers(0, 7)  # which builder or DAG, modulo how many there are


def pick_from(items, pick):
    return items[pick % len(items)]


class NodeweaveSession(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.builders = []
        self.dags = []  # built DAGs that have nodes
        self.calls = []  # what the node callables log during one execute
        self.functions_made = 0

    def open_builders(self):
        return [b for b in self.builders if b.model.open]

    def grown(self):
        """Open builders holding nodes or branches: building or branching them is worth a step."""
        return [b for b in self.open_builders() if b.model.nodes or b.model.branches]

    def ripe(self):
        return [b for b in self.grown() if b.model.size() >= 4]

    def make_builder(self):
        self.builders.append(Builder(PyGraph(), ModelGraph()))
        return self.builders[-1]

    @initialize()
    def first_graphs(self):
        self.make_builder()
        self.make_builder()

    @precondition(lambda self: len(self.open_builders()) < 4)
    @rule()
    def new_graph(self):
        self.make_builder()

    # add

    def check_add(self, graph, function, label, inputs, outputs):
        kind, names = function
        self.functions_made += 1
        tag = f"f{self.functions_made}"
        arguments = {"function": make_function(kind, tag, names, self.calls),
                     "label": label, "inputs": inputs, "outputs": outputs}
        passed = {k: v for k, v in arguments.items() if v is not OMIT}
        given = {k: None if v is OMIT else v for k, v in arguments.items() if k != "function"}
        expected = outcome(lambda: graph.model.add(kind, tag, names, **given))
        assert outcome(lambda: graph.real.add(**passed)) == expected

    def add_nodes(self, graph, nodes):
        for function, label, inputs, outputs in nodes:
            self.check_add(graph, function, label, inputs, outputs)

    @precondition(lambda self: self.open_builders())
    @rule(pick=PICK, nodes=NODES)
    def add(self, pick, nodes):
        # Several nodes per step, so that chains grow long enough to branch from.
        self.add_nodes(pick_from(self.open_builders(), pick), nodes)

    @rule(pick=PICK, function=FUNCTIONS, label=st.one_of(LABELS, BAD_LABELS),
          inputs=st.one_of(MAPPINGS, BAD_MAPPINGS), outputs=st.one_of(MAPPINGS, BAD_MAPPINGS))
    def add_with_bad_arguments(self, pick, function, label, inputs, outputs):
        # Also into built or consumed builders.
        self.check_add(pick_from(self.builders, pick), function, label, inputs, outputs)

    # branch

    def check_branch(self, graph, subgraph):
        g, sub = graph.model, subgraph.model
        if g is not sub and g.open and sub.open and g.roots_after_branch(sub) > MAX_ROOTS:
            return  # skipped: the model would have too many root orders to try
        expected = outcome(lambda: g.branch(sub))
        assert outcome(lambda: graph.real.branch(subgraph.real)) == expected

    @precondition(lambda self: self.open_builders())
    @rule(pick=PICK, nodes=NODES, inner=st.none() | NODES, split=st.integers(0, 4))
    def add_branch(self, pick, nodes, inner, split):
        # A new subgraph with a few nodes, branched at once onto an open builder; with `inner`
        # the subgraph gets a branch of its own after its first `split` nodes.
        graph = pick_from(self.open_builders(), pick)
        subgraph = self.make_builder()
        self.add_nodes(subgraph, nodes[:split])
        if inner is not None:
            nested = self.make_builder()
            self.add_nodes(nested, inner)
            self.check_branch(subgraph, nested)
        self.add_nodes(subgraph, nodes[split:])
        self.check_branch(graph, subgraph)

    @precondition(lambda self: self.grown() and len(self.open_builders()) >= 2)
    @rule(pick=PICK, pick_subgraph=PICK, onto_nodes=st.booleans())
    def branch_grown(self, pick, pick_subgraph, onto_nodes):
        # A subgraph with something in it, onto another open builder: one with nodes (a linked
        # branch), or any, an empty one included (a second root).
        subgraph = pick_from(self.grown(), pick_subgraph)
        others = [b for b in self.open_builders() if b is not subgraph]
        with_nodes = [b for b in others if b.model.nodes]
        self.check_branch(pick_from(with_nodes if onto_nodes and with_nodes else others, pick), subgraph)

    @rule(pick=PICK, pick_subgraph=PICK, not_a_graph=st.sampled_from([5, None, "graph"]))
    def branch(self, pick, pick_subgraph, not_a_graph):
        # Any two builders: the same one twice, built or consumed ones; before that, something
        # that is no builder at all, which changes nothing.
        graph = pick_from(self.builders, pick)
        expected = outcome(lambda: graph.model.branch(not_a_graph))
        assert outcome(lambda: graph.real.branch(not_a_graph)) == expected
        self.check_branch(graph, pick_from(self.builders, pick_subgraph))

    # build

    def check_build(self, graph):
        expected = outcome(graph.model.build)
        actual = outcome(graph.real.build)
        if expected[0] != "ok":
            assert actual == expected
            return
        assert actual[0] == "ok", actual
        built = Built(actual[1], expected[1])
        self.check_mermaid(built)
        if built.model.nodes:
            self.dags.append(built)
        else:
            assert built.real.execute() == built.real.execute(True) == {}

    @precondition(lambda self: self.ripe())
    @rule(pick=PICK)
    def build_grown(self, pick):
        self.check_build(pick_from(self.ripe(), pick))

    @rule(pick=PICK)
    def build(self, pick):
        # Empty, built or consumed builders; the grown ones are left to grow.
        grown = self.grown()
        rest = [b for b in self.builders if all(b is not g for g in grown)]
        self.check_build(pick_from(rest or self.builders, pick))

    # execute and to_mermaid

    @precondition(lambda self: self.dags)
    @rule(pick=PICK, parallel=st.sampled_from([OMIT, False, True]), max_threads=st.sampled_from([OMIT, None, 0, 1, 2, 8]),
          refused=st.sampled_from([{"parallel": None}, {"parallel": 1}, {"max_threads": -1}, {"max_threads": 2.0},
                                   {"parallel": 1, "max_threads": -1}]))
    def execute(self, pick, parallel, max_threads, refused):
        dag = pick_from(self.dags, pick)
        self.check_refused_execute(dag, refused)

        arguments = {k: v for k, v in [("parallel", parallel), ("max_threads", max_threads)] if v is not OMIT}
        self.calls.clear()
        saved, sys.stderr = sys.stderr, io.StringIO()
        try:
            context = dag.real.execute(**arguments)
            reports = sys.stderr.getvalue()
        finally:
            sys.stderr = saved

        # The calls: each Python callable once, with empty params, in an order the model allows.
        tags = [tag for tag, _, _ in self.calls]
        assert all(params == {} for _, _, params in self.calls)
        runs = [run for run in dag.model.runs(parallel is True, None if max_threads is OMIT else max_threads)
                if run.matches(tags)]
        assert runs, f"calls in an order no run allows: {tags}"
        for tag, inputs, _ in self.calls:
            candidates = [run.inputs()[tag] for run in runs]
            if all(c.keys() == candidates[0].keys() for c in candidates):
                assert_same_where_known(inputs, agree(candidates))
        assert_same_where_known(context, agree([run.context for run in runs]))

        # Every failing node reports once per run.
        kinds = [node.node.kind for node in dag.model.nodes]
        for kind, report in REPORTS.items():
            assert reports.count(report) == kinds.count(kind), (kind, reports)
        if not any(kind in REPORTS for kind in kinds):
            assert reports == ""

    def check_refused_execute(self, dag, arguments):
        parallel, max_threads = arguments.get("parallel", False), arguments.get("max_threads")
        if parallel is not False:
            expected = (TypeError, f"argument 'parallel': '{type_name(parallel)}' object cannot be converted to 'PyBool'")
        elif max_threads == -1:
            expected = (OverflowError, "can't convert negative int to unsigned")
        else:
            expected = (TypeError, "argument 'max_threads': " + outcome(lambda: operator.index(max_threads))[1])
        self.calls.clear()
        assert outcome(lambda: dag.real.execute(**arguments)) == expected
        assert self.calls == []

    def check_mermaid(self, dag):
        assert comparable(dag.real.to_mermaid()) == comparable(dag.model.mermaid())

    @precondition(lambda self: self.dags)
    @rule(pick=PICK)
    def to_mermaid(self, pick):
        self.check_mermaid(pick_from(self.dags, pick))


NodeweaveSession.TestCase.settings = settings(
    max_examples=300, stateful_step_count=50, deadline=None, suppress_health_check=[HealthCheck.too_slow]
)
TestNodeweaveSession = NodeweaveSession.TestCase
