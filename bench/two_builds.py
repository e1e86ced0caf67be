"""Two builds of nodeweave in one process, taking turns on one workload.

    python bench/two_builds.py OLD.so NEW.so mapping-chain [N] [ROUNDS]
    python bench/two_builds.py OLD.so NEW.so build-fanout 100000

Each .so is a built extension module (e.g. from a build directory of another
checkout). Loading both into one interpreter lets them take turns, A B A B ...,
so that a before/after ratio does not ride on the machine's drift between two
runs. Workloads: mapping-chain (with the hand-written loop beside it),
build-chain, build-fanout, make-and-build-fanout (the add and branch calls
timed with the build, for work that moves between them), mermaid-chain,
mermaid-fanout (with the new-str floor), no-op-chain-execute (the engine's
own cost per node, with no Python call in the node), on-node-chain (run() and
run(on_node=...) with a callback that does nothing, on the mapping chain),
no-op-chain-run (the same chain by run(), which keeps the interpreter lock
and gives other threads their turns between nodes), call-chain-run (a chain of
call nodes by run(), sequential and parallel).
"""

import importlib.machinery
import importlib.util
import sys
from types import SimpleNamespace

import peers
from measure import interleaved

# shapes.py imports the installed nodeweave, which would then be a third build.
NO_OP_INPUTS = {"b": "x"}
NO_OP_OUTPUTS = {"y": "b"}


def load(path):
    loader = importlib.machinery.ExtensionFileLoader("nodeweave", path)
    spec = importlib.util.spec_from_file_location("nodeweave", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def increment(inputs, params):
    return {"y": inputs.get("x", 0) + 1}


def ignore_event(event):
    pass


def step(x):
    return x + 1


def call_chain(module, n):
    graph = module.PyGraph()
    for _ in range(n):
        graph.call(step, returns="x")
    return graph.build()


def mapping_chain(module, n):
    graph = module.PyGraph()
    for _ in range(n):
        graph.add(increment, inputs={"v": "x"}, outputs={"y": "v"})
    return graph.build()


def no_op_chain(module, n):
    graph = module.PyGraph()
    for _ in range(n):
        graph.add(None, inputs=NO_OP_INPUTS, outputs=NO_OP_OUTPUTS)
    return graph


def no_op_fanout(module, n):
    graph = module.PyGraph()
    graph.add(None, inputs=NO_OP_INPUTS, outputs=NO_OP_OUTPUTS)
    for _ in range(n):
        side = module.PyGraph()
        side.add(None, inputs=NO_OP_INPUTS, outputs=NO_OP_OUTPUTS)
        graph.branch(side)
    return graph


def main(argv):
    old_path, new_path, workload = argv[:3]
    n = int(argv[3]) if len(argv) > 3 else 100_000
    rounds = int(argv[4]) if len(argv) > 4 else 9
    old, new = load(old_path), load(new_path)
    if workload == "mapping-chain":
        dags = {name: mapping_chain(module, n) for name, module in (("old", old), ("new", new))}
        for dag in dags.values():
            assert dag.execute() == {"v": n}
        nodes = [SimpleNamespace(function=increment, inputs={"v": "x"}, outputs={"y": "v"})] * n
        timings = interleaved({"old": dags["old"].execute, "new": dags["new"].execute,
                               "hand-written loop": lambda: peers.hand_loop(nodes)}, rounds)
    elif workload == "on-node-chain":
        dags = {name: mapping_chain(module, n) for name, module in (("old", old), ("new", new))}
        timings = interleaved({"old run()": dags["old"].run, "new run()": dags["new"].run,
                               "old run(on_node=...)": lambda: dags["old"].run(on_node=ignore_event),
                               "new run(on_node=...)": lambda: dags["new"].run(on_node=ignore_event)}, rounds)
    elif workload in ("build-chain", "build-fanout"):
        make = no_op_chain if workload == "build-chain" else no_op_fanout
        timings = interleaved({"old": lambda graph: graph.build(), "new": lambda graph: graph.build()}, rounds,
                              setups={"old": lambda: make(old, n), "new": lambda: make(new, n)})
    elif workload == "make-and-build-fanout":
        timings = interleaved({"old": lambda: no_op_fanout(old, n).build(),
                               "new": lambda: no_op_fanout(new, n).build()}, rounds)
    elif workload == "no-op-chain-execute":
        dags = {"old": no_op_chain(old, n).build(), "new": no_op_chain(new, n).build()}
        assert dags["old"].execute() == dags["new"].execute()
        # A call on 10,000 nodes lasts well under a millisecond: more turns, as for to_mermaid.
        rounds = max(rounds, 10**6 // n)
        timings = interleaved({"old": dags["old"].execute, "new": dags["new"].execute}, rounds)
    elif workload == "call-chain-run":
        dags = {"old": call_chain(old, n), "new": call_chain(new, n)}
        assert dags["old"].run({"x": 0}) == dags["new"].run({"x": 0}) == {"x": n}
        timings = interleaved({"old": lambda: dags["old"].run({"x": 0}), "new": lambda: dags["new"].run({"x": 0}),
                               "old parallel": lambda: dags["old"].run({"x": 0}, parallel=True),
                               "new parallel": lambda: dags["new"].run({"x": 0}, parallel=True)}, rounds)
    elif workload == "no-op-chain-run":
        dags = {"old": no_op_chain(old, n).build(), "new": no_op_chain(new, n).build()}
        assert dags["old"].run() == dags["new"].run()
        rounds = max(rounds, 10**6 // n)
        timings = interleaved({"old": dags["old"].run, "new": dags["new"].run}, rounds)
    elif workload in ("mermaid-chain", "mermaid-fanout"):
        make = no_op_chain if workload == "mermaid-chain" else no_op_fanout
        dags = {"old": make(old, n).build(), "new": make(new, n).build()}
        assert dags["old"].to_mermaid() == dags["new"].to_mermaid()
        text = dags["old"].to_mermaid().encode()
        calls = {"old": dags["old"].to_mermaid, "new": dags["new"].to_mermaid}
        # mermaid(): the same text for these names, by the same writer.
        calls |= {f"{build} mermaid()": dags[build].mermaid for build in dags if hasattr(dags[build], "mermaid")}
        timings = interleaved(calls | {"a new str as long as the text": text.decode}, max(rounds, 10**6 // n))
    else:
        sys.exit(f"two_builds.py: unknown workload {workload!r}; see the docstring")
    print(f"{workload}, N={n:,}, {rounds} rounds taking turns; ns per node, best (median)")
    for name, timing in timings.items():
        print(f"  {name:32s} {timing.best * 1e9 / n:8.1f} ({timing.median * 1e9 / n:.1f})")
    if workload == "on-node-chain":
        for name in ("old", "new"):
            ratio = timings[f"{name} run(on_node=...)"].best / timings[f"{name} run()"].best
            print(f"  {name}: run(on_node=...) against run(): {ratio:.2f}x")
    if "new mermaid()" in timings:
        for name in ("old", "new"):
            if f"{name} mermaid()" in timings:
                ratio = timings[f"{name} mermaid()"].best / timings[name].best
                print(f"  {name}: mermaid() against to_mermaid(): {ratio:.2f}x")
    if "hand-written loop" in timings:
        hand = timings["hand-written loop"].best
        print(f"  against the hand-written loop: old {timings['old'].best / hand:.2f}x, "
              f"new {timings['new'].best / hand:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
