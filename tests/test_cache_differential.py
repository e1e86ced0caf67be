"""The cache against no cache, on random DAGs: the fuzzer's builder sessions of
call, add and map nodes, run twice with one random change between the runs.

The second, cached run must give what an uncached run of the changed DAG gives
(its result, its failures and their notes), and call exactly the nodes the
change reaches: a node is found in the cache when the first run made it with
the same definition from the same values, and is called when no run before
did. Each node's code is written out here and executed afresh for each build,
as a program edited between two runs would be. A node calls a function, a
bound method or an object whose __call__ it inherits, and what it computes
goes through a base class, a sibling method, a memoised helper and a dict of
arrays, each of which a change may edit. The input "a" is a nodeweave.File,
whose file a change may rewrite with other bytes of the same size and mtime.

NODEWEAVE_CACHE_EXAMPLES sets how many DAGs are tried (default 120).
"""

import copy
import dataclasses
import os
import sys
import tempfile
import types

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import nodeweave
from dag_shapes import NAMES, programs
from nodeweave import PyGraph

MODULE = "differential_pipeline"  # one module name for every build
EXAMPLES = int(os.environ.get("NODEWEAVE_CACHE_EXAMPLES", "120"))

# Changes to what a node's code reaches beyond itself, each the number in one
# part of its source.
EDITED_PARTS = {"base class": "base", "sibling method": "sibling", "memoised helper": "memo",
                "dict of arrays": "weights"}

HELPERS = '''
import functools
import hashlib
import os

import numpy as np

def describe(value):
    if hasattr(value, "dtype"):
        return ("array", str(value.dtype), value.tolist())
    if isinstance(value, os.PathLike):
        with open(value) as file:
            return ("file", file.read())
    if type(value) is tuple:  # a node of add's (name, value) pairs
        return tuple(describe(item) for item in value)
    return value

def body(tag, variant, k, closure, scale, p, args, count):
    text = repr((tag, variant, k, closure, scale, p, [describe(arg) for arg in args]))
    digest = hashlib.sha1(text.encode()).hexdigest()
    LOG.append((tag, text))
    if int(digest[:2], 16) % 13 == 0:
        raise ValueError(f"n{tag} fails on {digest[:6]}")
    return tuple(f"n{tag}.{i}:{digest[:8]}" for i in range(count))
'''


class CallLog(list):
    """What the nodes were called with: no plain data, so no key sees it."""


@dataclasses.dataclass(frozen=True)
class Written:
    """An input that is a file holding `text`: a nodeweave.File once written."""

    text: str


# Every version of the file gets this mtime: only its bytes and its ctime tell
# them apart, as after cp -p.
WRITTEN_MTIME_NS = 10**18


def written(inputs, folder):
    """`inputs` with each Written one's file written in `folder`, as a nodeweave.File."""
    made = dict(inputs)
    for name, value in inputs.items():
        if isinstance(value, Written):
            path = os.path.join(folder, f"{name}.txt")
            with open(path, "w") as file:
                file.write(value.text)
            os.utime(path, ns=(WRITTEN_MTIME_NS, WRITTEN_MTIME_NS))
            made[name] = nodeweave.File(path)
    return made


@pytest.fixture(scope="module")
def files_folder(tmp_path_factory):
    """Where the file of input "a" is written anew before each run."""
    return str(tmp_path_factory.mktemp("written"))


@pytest.fixture(autouse=True, scope="module")
def pipeline_module_forgotten():
    yield
    sys.modules.pop(MODULE, None)


# ---- a DAG as plain data -------------------------------------------------------


def node_source(node):
    """The code of one node: a factory of its function, closing over `closure`,
    and a class whose bound method, or whose subclass's object, is the node's
    callable in the other forms."""
    tag, k = node["tag"], node["default"]
    if node["kind"] == "call":
        parameters = "".join(f"{name}=None, " if name in node["optional"] else f"{name}, " for name in node["params"])
        head = f"n{tag}({{}}*, {parameters}k={k}, p=None):"
        args = "(" + "".join(f"{name}, " for name in node["params"]) + ")"
        line = f"return body({tag}, {node['variant']}, k, {{}}, G{tag}, p, {args}, {len(node['returns'])})"
    else:
        head = f"n{tag}({{}}inputs, params, k={k}):"
        line = (f"return dict(zip({node['writes']!r}, body({tag}, {node['variant']}, k, {{}}, G{tag}, None, "
                f"tuple(sorted(inputs.items())), {len(node['writes'])})))")
    return f'''
class Base{tag}:
    def shift(self):
        return {node["base"]}

class Model{tag}(Base{tag}):
    def __init__(self, closure):
        self.closure = closure

    def helper(self):
        return {node["sibling"]}

    def extras(self):
        return self.shift(), self.helper(), memo{tag}(), WEIGHTS{tag}["w"].tolist()

    def {head.format("self, ")}
        {line.format("(self.closure, self.extras())")}

    __call__ = n{tag}

class Runner{tag}(Model{tag}):
    pass

@functools.cache
def memo{tag}():
    return {node["memo"]}

WEIGHTS{tag} = {{"w": np.array([{node["weights"]}, 1])}}

def make_{tag}(closure):
    def {head.format("")}
        {line.format(f"(closure, Model{tag}(closure).extras())")}
    return n{tag}

G{tag} = {node["global"]}
'''


def node_callable(module, node):
    """The node's callable in its form, closing over, or holding, its closure value."""
    tag = node["tag"]
    if node["form"] == "method":
        return getattr(getattr(module, f"Model{tag}")(node["closure"]), f"n{tag}")
    if node["form"] == "object":
        return getattr(module, f"Runner{tag}")(node["closure"])
    return getattr(module, f"make_{tag}")(node["closure"])


def walk(program):
    """Every node of a program, map pipelines' included."""
    for step in program:
        if step[0] == "branch":
            yield from walk(step[1])
        elif step[1] is not None:
            yield step[1]
            if step[1]["kind"] == "map":
                yield from walk(step[1]["pipeline"])


def build(program, log):
    module = types.ModuleType(MODULE)
    sys.modules[MODULE] = module  # where a key's pickle of a node's object finds its class
    module.LOG = log
    exec(HELPERS + "".join(node_source(node) for node in walk(program) if node["kind"] != "map"), module.__dict__)
    return add_steps(PyGraph(), program, module).build()


def add_steps(graph, program, module):
    for step, node in program:
        if step == "branch":
            graph.branch(add_steps(PyGraph(), node, module))
        elif node is None:
            (graph.add if step == "add" else graph.join)(None, "no-op")
        elif node["kind"] == "map":
            graph.map(add_steps(PyGraph(), node["pipeline"], module), over="items", item="it",
                      gather={node["gathered"]: node["into"]}, label=f"map{node['tag']}")
        else:
            function = node_callable(module, node)
            if node["kind"] == "call":
                graph.call(function, f"n{node['tag']}", rename=node["rename"], returns=tuple(node["returns"]),
                           params={"p": node["param"]} if node["param"] is not None else None,
                           cache_version=node["version"])
            else:
                (graph.add if step == "add" else graph.join)(function, f"n{node['tag']}", inputs=node["inputs"],
                                                            outputs=node["outputs"])
    return graph


def definition(node):
    """All that makes a node what it is, but the values it reads: mappings as
    the variables they pair, in any order."""
    parts = {key: value for key, value in node.items() if key not in ("pipeline", "rename")}
    if node["kind"] == "call":
        parts["reads"] = sorted((name, node["rename"].get(name, name)) for name in node["params"])
    return repr(sorted((key, sorted(value.items()) if isinstance(value, dict) else value)
                       for key, value in parts.items()))


@st.composite
def nodes_of(draw, program, tags, inner=False):
    """The fuzzer's builder session `program` with a node of ours for each node."""
    steps = []
    for step, what in program:
        if step == "branch":
            steps.append((step, draw(nodes_of(what, tags, inner))))
            continue
        has_callable, inputs, outputs, writes = what
        if not has_callable:
            steps.append((step, None))
            continue
        kinds = ["call", "add"] if step == "add" else ["add"]
        if step == "add" and not inner:
            kinds.append("map")
        node = {"tag": next(tags), "kind": draw(st.sampled_from(kinds)), "variant": draw(st.integers(0, 3)),
                "default": draw(st.integers(0, 3)), "closure": draw(st.integers(0, 3)),
                "global": draw(st.integers(0, 3)), "form": draw(st.sampled_from(["function", "method", "object"])),
                **{part: draw(st.integers(0, 3)) for part in EDITED_PARTS.values()}}
        if inner:  # inside a map: the item is one more name to read
            inputs = {("it" if var == "c" else var): impl for var, impl in inputs.items()}
        if node["kind"] == "map":
            node["pipeline"] = draw(nodes_of(draw(programs(0)), tags, inner=True))
            node["gathered"] = draw(st.sampled_from(NAMES))
            node["into"] = draw(st.sampled_from(NAMES))
        elif node["kind"] == "call":
            node["params"] = list(inputs.values()) + (["n"] if draw(st.booleans()) and "n" not in inputs.values()
                                                      else [])
            node["rename"] = {impl: var for var, impl in inputs.items()}
            node["optional"] = draw(st.lists(st.sampled_from(node["params"]), unique=True)) if node["params"] else []
            node["returns"] = [outputs[impl] for impl in writes if impl in outputs]
            node["param"] = draw(st.none() | st.integers(0, 3))
            node["version"] = draw(st.none() | st.sampled_from(["1", "2"]))
        else:
            node["inputs"], node["outputs"], node["writes"] = inputs, outputs, writes
        steps.append((step, node))
    return steps


# ---- one random change -----------------------------------------------------------


def lists_of(program):
    """Every list of steps in a program: where a node may be added or removed."""
    yield program
    for step, node in program:
        if step == "branch":
            yield from lists_of(node)
        elif node is not None and node["kind"] == "map":
            yield from lists_of(node["pipeline"])


@st.composite
def changed(draw, program, inputs, tags):
    """(what changed, the program and inputs after one random change)."""
    program, inputs = copy.deepcopy(program), dict(inputs)
    nodes = [node for node in walk(program) if node["kind"] != "map"]
    change = draw(st.sampled_from(["code", "default", "closure", "global", "param", "mapping", "cache_version",
                                   "input value", "input dtype", "file edit", "node added", "node removed",
                                   *EDITED_PARTS]))
    if change == "file edit":
        inputs["a"] = Written("two")  # of the same size
    elif change == "input value":
        var = draw(st.sampled_from([*NAMES, "items"]))
        inputs[var] = [4, 5, 6] if var == "items" else f"{inputs.get(var)}!"
    elif change == "input dtype":
        inputs["n"] = inputs["n"].astype(np.int32)
    elif change in ("node added", "node removed"):
        steps = draw(st.sampled_from(list(lists_of(program))))
        if change == "node removed" and len(steps) > 1:
            del steps[draw(st.integers(0, len(steps) - 1))]
        else:
            steps.insert(draw(st.integers(0, len(steps))),
                         draw(nodes_of([("add", (True, {"a": "a"}, {"b": "a"}, ["b"]))], tags))[0])
    elif nodes:
        node = draw(st.sampled_from(nodes))
        if change in ("code", "default", "closure", "global", *EDITED_PARTS):
            node[{"code": "variant", **EDITED_PARTS}.get(change, change)] += 1
        elif node["kind"] == "call" and change == "param":
            node["param"] = (node["param"] or 0) + 1
        elif node["kind"] == "call" and change == "cache_version":
            node["version"] = (node["version"] or "") + "x"
        elif node["kind"] == "call":  # a mapping: a parameter reads another variable
            read = {node["rename"].get(name, name) for name in node["params"][1:]}
            free = [var for var in [*NAMES, "n"] if var not in read]
            if node["params"]:
                node["rename"][node["params"][0]] = draw(st.sampled_from(free))
        elif node["inputs"]:
            first = next(iter(node["inputs"]))
            node["inputs"] = {("b" if first != "b" else "a") if var == first else var: impl
                              for var, impl in node["inputs"].items()}
        else:
            node["outputs"] = {impl: "c" for impl in node["outputs"]} if node["outputs"] else {"a": "c"}
    return change, program, inputs


# ---- runs -------------------------------------------------------------------------


def watched(dag, inputs, log, *, cache=None, parallel=False, max_threads=None, errors="collect"):
    """(outcome, events as (label, item, cached, failed, skipped, call)): the
    outcome is the result, or the failures with their notes and the group's
    result; `call` is what the node was called with, in a run of one node at a
    time."""
    events = []

    def on_node(event):
        # A sequential run calls a node and tells of it at once: the call just
        # logged, if any, is this node's.
        called = log[-1] if len(log) > on_node.seen and event.label == f"n{log[-1][0]}" else None
        on_node.seen = len(log)
        events.append((event.label, event.item, event.cached, event.error is not None, event.skipped,
                       called[1] if called else None))

    on_node.seen = len(log)
    try:
        outcome = comparable(dag.run(inputs, cache=cache, parallel=parallel, max_threads=max_threads, errors=errors,
                                     on_node=on_node))
    except BaseException as error:  # noqa: B036 -- what a run raises is compared whole
        group = getattr(error, "exceptions", [error])
        outcome = ("failed", type(error).__name__, [failure_text(failure) for failure in group],
                   comparable(getattr(error, "result", None)))
    return outcome, events


def failure_text(error):
    text = (type(error).__name__, str(error), tuple(getattr(error, "__notes__", ())))
    nested = getattr(error, "exceptions", None)
    return text + (tuple(failure_text(inner) for inner in nested),) if nested else text


def comparable(value):
    if isinstance(value, dict):
        return {key: comparable(item) for key, item in value.items()}
    if isinstance(value, np.ndarray):
        return ("array", str(value.dtype), value.tolist())
    if isinstance(value, list):
        return [comparable(item) for item in value]
    return value


INPUTS = {"a": Written("one"), "b": 1, "c": [1, 2], "n": np.arange(3), "items": [1, 2, 3]}


@settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(data=st.data())
def test_a_cached_run_after_one_change_gives_an_uncached_runs_result_calling_only_what_the_change_reaches(
        data, files_folder):
    tags = iter(range(10**6))
    program = data.draw(nodes_of(data.draw(programs(2)), tags))
    change, changed_program, changed_inputs = data.draw(changed(program, INPUTS, tags))
    parallel, errors = data.draw(st.sampled_from([(False, "raise"), (False, "collect"), (True, "collect")]))
    log = CallLog()

    def definitions(of):
        return {f"n{node['tag']}": definition(node) for node in walk(of)}

    # The uncached references, one node at a time: each event paired with its call.
    reference_before, events_before = watched(build(program, log), written(INPUTS, files_folder), log,
                                              parallel=parallel, max_threads=1, errors=errors)
    reference_after, events_after = watched(build(changed_program, log), written(changed_inputs, files_folder), log,
                                            parallel=parallel, max_threads=1, errors=errors)

    def signed(events, defs):
        # By label and item: a label names one node, in a map's pipeline too.
        return {(label, item): (defs[label], call) for label, item, _, failed, _, call in events
                if call is not None and not failed}

    stored = set(signed(events_before, definitions(program)).values())
    signed_after = signed(events_after, definitions(changed_program))

    with tempfile.TemporaryDirectory() as folder:
        cache = nodeweave.Cache(folder)
        first, _ = watched(build(program, log), written(INPUTS, files_folder), log, cache=cache, parallel=parallel,
                           errors=errors)
        assert first == reference_before
        second, events = watched(build(changed_program, log), written(changed_inputs, files_folder), log, cache=cache,
                                 parallel=parallel, errors=errors)
    assert second == reference_after, change

    # Exactly what the change reaches is called.
    counts = {}
    for signature in signed_after.values():
        counts[signature] = counts.get(signature, 0) + 1
    duplicates_called = {}
    for label, item, cached, failed, skipped, _ in events:
        if label.startswith("map") or label == "no-op":
            continue
        if failed or skipped:
            assert not cached, (change, label)
            continue
        signature = signed_after.get((label, item))
        assert signature is not None, (change, label, item, "succeeded, unlike the uncached run")
        if signature in stored:
            assert cached, (change, label, item, "made by the first run, yet called")
        elif counts[signature] == 1:
            assert not cached, (change, label, item, "found, though no run made it before")
        else:  # the same node on the same values in several items: one call, at least
            duplicates_called[signature] = duplicates_called.get(signature, False) or not cached
    assert all(duplicates_called.values()), change
