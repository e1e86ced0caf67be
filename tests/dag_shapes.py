"""DAGs for the tests that compare runs: hand-made shapes, random builder
sessions, and what running their levels in order gives, worked out in Python."""
import hashlib

from hypothesis import strategies as st

from nodeweave import PyGraph


def step(name, writes):
    """A callable that writes `writes` (impl names), each a value naming it and what it read."""

    def function(inputs, params):
        seen = repr((name, sorted(inputs.items()), params))
        return {impl: f"{name}.{impl}:{hashlib.sha1(seen.encode()).hexdigest()[:8]}" for impl in writes}

    return function


def chain():
    g = PyGraph()
    g.add(step("load", ["rows"]), "load", outputs={"rows": "raw"})
    g.add(step("clean", ["rows", "dropped"]), "clean", inputs={"raw": "rows"},
          outputs={"rows": "clean", "dropped": "rejects"})
    g.add(step("total", ["sum"]), "total", inputs={"clean": "rows"}, outputs={"sum": "total"})
    return g, None


def fan_out():
    g = PyGraph()
    g.add(step("start", ["v"]), "start", outputs={"v": "base"})
    for i in range(4):
        side = PyGraph()
        side.add(step(f"leaf {i}", ["v"]), f"leaf {i}", inputs={"base": "v"}, outputs={"v": f"leaf_{i}"})
        g.branch(side)
    return g, None


def diamond():
    g, _ = fan_out()
    g.join(step("merge", ["all"]), "merge", inputs={f"leaf_{i}": f"in_{i}" for i in range(4)},
           outputs={"all": "merged"})
    return g, None


def nested():
    g = PyGraph()
    g.add(step("root", ["v"]), "root", outputs={"v": "r"})
    outer = PyGraph()
    outer.add(step("outer", ["v"]), "outer", inputs={"r": "v"}, outputs={"v": "o"})
    for name in ("deep a", "deep b"):
        inner = PyGraph()
        inner.add(step(name, ["v"]), name, inputs={"o": "v"}, outputs={"v": name.replace(" ", "_")})
        outer.branch(inner)
    outer.join(step("outer join", ["v"]), "outer join", inputs={"deep_a": "a", "deep_b": "b"}, outputs={"v": "oj"})
    g.branch(outer)
    g.join(step("root join", ["v"]), "root join", inputs={"oj": "v", "r": "r"}, outputs={"v": "end"})
    return g, None


def same_level_writers():
    # Three writers of "x" in one level, the last writing nothing: the second wins.
    g = PyGraph()
    g.add(step("start", ["x"]), "start", outputs={"x": "x"})
    for name, writes in [("w0", ["x"]), ("w1", ["x"]), ("w2", [])]:
        side = PyGraph()
        side.add(step(name, writes), name, inputs={"x": "x"}, outputs={"x": "x"})
        g.branch(side)
    g.join(step("reader", ["y"]), "reader", inputs={"x": "x"}, outputs={"y": "y"})
    return g, None


def missing_inputs():
    g = PyGraph()
    g.add(step("first", ["v"]), "first", inputs={"never set": "n"}, outputs={"v": "v"})
    g.add(step("second", ["w"]), "second", inputs={"v": "v", "also missing": "m"}, outputs={"w": "w"})
    return g, None


def with_inputs():
    g = PyGraph()
    g.add(step("read", ["copy", "over"]), "read", inputs={"given": "given"},
          outputs={"copy": "copy", "over": "overwritten"})
    return g, {"given": [1, 2], "unused": {"k": "v"}, "overwritten": "old"}


def partial_writes():
    # A counter updated in place; some steps write nothing, and a node without a
    # callable sits in the chain: each reader still sees the latest version.
    g = PyGraph()
    for i in range(6):
        writes = ["n"] if i % 3 != 1 else []
        g.add(step(f"step {i}", writes), f"step {i}", inputs={"n": "n"}, outputs={"n": "n"})
        if i == 2:
            g.add(None, "no-op", inputs={"n": "n"}, outputs={"n": "n"})
    return g, {"n": 0}


SHAPES = {f.__name__: f for f in [chain, fan_out, diamond, nested, same_level_writers, missing_inputs,
                                  with_inputs, partial_writes]}


# ---------------------------------------------------------------------------
# Random builder sessions

NAMES = ["a", "b", "c"]
mappings = st.lists(st.sampled_from(NAMES), unique=True).flatmap(
    lambda keys: st.permutations(NAMES).map(lambda values: dict(zip(keys, values))))  # one-to-one
nodes = st.tuples(st.booleans(), mappings, mappings, st.lists(st.sampled_from(NAMES + ["extra"]), unique=True))


def programs(depth):
    """A builder session: ("add" | "join", node) and ("branch", sub-session) steps."""
    entry = st.tuples(st.sampled_from(["add", "join"]), nodes)
    if depth > 0:
        entry = entry | st.tuples(st.just("branch"), st.deferred(lambda: programs(depth - 1)))
    return st.lists(entry, min_size=1, max_size=5)


def build(program, tags):
    g = PyGraph()
    for kind, what in program:
        if kind == "branch":
            g.branch(build(what, tags))
            continue
        callable_, inputs, outputs, writes = what
        tag = f"n{next(tags)}"
        function = step(tag, writes) if callable_ else None
        (g.add if kind == "add" else g.join)(function, tag, inputs=inputs, outputs=outputs)
    return g


def run_by_levels(dag, inputs=None):
    """The final context of running the levels in order: each node sees the
    context as it stood when its level started, and the writes of a level land
    in the level's order."""
    context = dict(inputs or {})
    infos = dag.nodes()
    for level in dag.levels():
        before = dict(context)
        for node_id in level:
            info = infos[node_id]
            if info.function is None:
                continue
            result = info.function({impl: before[var] for var, impl in info.inputs.items() if var in before}, {})
            for impl, var in info.outputs.items():
                if impl in result:
                    context[var] = result[impl]
    return context


# ---- A map: the per-file pipeline of docs/diagrams.md, between a node before and one after ----

def list_files():
    return ["a.csv", "b.csv"]


def parse(path):
    return path.upper()


def clean(parse):
    return parse.strip()


def summarize(clean):
    return len(clean)


def report(summaries):
    return sum(summaries)


def per_file_map_dag():
    """Three calls run per file by a map labelled "per file", a node before it and one after."""
    per_file = PyGraph()
    per_file.call(parse)
    per_file.call(clean)
    per_file.call(summarize)
    graph = PyGraph()
    graph.call(list_files)
    graph.map(per_file, over="list_files", item="path", gather={"summarize": "summaries"}, label="per file")
    graph.call(report)
    return graph.build()

