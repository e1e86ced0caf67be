"""Running a DAG: values through the context, identity, reference counts, the interpreter lock."""
import sys
import threading
import weakref

import pytest

from nodeweave import PyGraph

WAIT = 10  # seconds; only reached when something is broken

pytestmark = pytest.mark.usefixtures("deadlock_watchdog")


class Obj:
    pass


def returning(**values):
    return lambda inputs, params: dict(values)


def spy(log, result=lambda inputs: {}):
    """Logs the inputs it is given and returns result(inputs)."""

    def node(inputs, params):
        log.append(inputs)
        return result(inputs)

    return node


def chain(*nodes):
    g = PyGraph()
    for node in nodes:
        g.add(**node)
    return g.build()


def test_chain_renames_through_the_context():
    seen = []
    value = Obj()
    dag = chain(
        dict(function=returning(out=value), outputs=[("out", "x")]),
        dict(function=spy(seen, lambda i: {"res": i["inp"]}), inputs={"x": "inp"}, outputs={"res": "y"}),
    )
    result = dag.execute()
    assert seen == [{"inp": value}]
    assert seen[0]["inp"] is value
    assert result == {"x": value, "y": value}


def test_missing_inputs_are_skipped():
    log = []
    dag = chain(
        dict(function=spy(log, lambda i: {"v": 1}), inputs={"nothing": "n"}, outputs={"v": "x"}),
        dict(function=spy(log), inputs={"x": "a", "absent": "b"}),
    )
    assert dag.execute() == {"x": 1}
    assert log == [{}, {"a": 1}]


def test_only_mapped_returned_names_reach_the_context():
    dag = chain(
        dict(function=returning(k=1), outputs={"k": "kept"}),
        # "k" is not returned here: "kept" stays as it was; "extra" is never mapped.
        dict(function=returning(other=2, extra=3), outputs={"k": "kept", "other": "o"}),
    )
    assert dag.execute() == {"kept": 1, "o": 2}


def test_later_writer_wins():
    dag = chain(
        dict(function=returning(v="first"), outputs={"v": "x"}),
        dict(function=returning(w="second"), outputs={"w": "x"}),
    )
    assert dag.execute() == {"x": "second"}


def test_branches_share_the_context():
    log = []
    g = PyGraph()
    g.add(returning(v="root"), outputs={"v": "r"})
    s = PyGraph()
    s.add(lambda i, p: {"v": i["r"] + "+branch"}, inputs={"r": "r"}, outputs={"v": "b"})
    g.branch(s)
    g.add()
    # Queued behind the branch node, which the root released right after node 1.
    g.add(spy(log), inputs={"b": "b"})
    assert g.build().execute() == {"r": "root", "b": "root+branch"}
    assert log == [{"b": "root+branch"}]


def test_node_without_callable_contributes_nothing():
    dag = chain(
        dict(function=returning(v=1), outputs={"v": "x"}),
        dict(function=None, inputs={"x": "x"}, outputs={"x": "y"}),
    )
    assert dag.execute() == {"x": 1}
    assert PyGraph().build().execute() == {}


def test_each_run_starts_empty():
    log = []
    counter = iter(range(100))
    dag = chain(
        dict(function=spy(log), inputs={"x": "x"}),
        dict(function=lambda i, p: {"v": [next(counter)]}, outputs={"v": "x"}),
    )
    first, second = dag.execute(), dag.execute()
    assert log == [{}, {}]
    assert first == {"x": [0]} and second == {"x": [1]}
    first["new"] = 1
    assert "new" not in dag.execute()


# A mapped name is packed behind its length: one byte up to 127, two up to 16383,
# three past that.
@pytest.mark.parametrize("length", [127, 128, 16383, 16384])
def test_long_variable_names_reach_the_context_and_the_diagram(length):
    impl_var, broadcast_var, input_name = "i" * length, "b" * length, "n" * length
    seen = []
    g = PyGraph()
    g.add(returning(**{impl_var: 1, "short": 2}), outputs={impl_var: broadcast_var, "short": "s"})
    g.add(spy(seen, lambda i: {"r": i[input_name]}), inputs={broadcast_var: input_name, "s": "short"},
          outputs={"r": broadcast_var + "!"})
    dag = g.build()
    assert dag.execute() == {broadcast_var: 1, "s": 2, broadcast_var + "!": 1}
    assert seen == [{input_name: 1, "short": 2}]
    assert dag.to_mermaid() == (
        'graph TD\n    0["Node 0"]\n    1["Node 1"]\n'
        f"    0 -->|{broadcast_var} → {input_name}<br/>s → short| 1\n"
    )


@pytest.mark.parametrize(
    "value", [None, [1, 2], {"k": "v"}, Obj(), "text", 7], ids=["none", "list", "dict", "obj", "str", "int"]
)
@pytest.mark.parametrize("parallel", [False, True])
def test_values_keep_their_identity(value, parallel):
    seen = []
    dag = chain(
        dict(function=returning(v=value), outputs={"v": "a"}),
        dict(function=spy(seen, lambda i: {"out": i["in"]}), inputs={"a": "in"}, outputs={"out": "b"}),
    )
    result = dag.execute(parallel=parallel)
    assert seen[0]["in"] is value
    assert result["a"] is value and result["b"] is value


def test_in_place_changes_are_seen_by_later_nodes():
    items = [1, 2]
    dag = chain(
        dict(function=returning(l=items), outputs={"l": "l"}),
        dict(function=spy([], lambda i: i["l"].append(3) or {}), inputs={"l": "l"}),
        dict(function=spy([], lambda i: {"copy": list(i["l"])}), inputs={"l": "l"}, outputs={"copy": "copy"}),
    )
    result = dag.execute()
    assert result["copy"] == [1, 2, 3]
    assert result["l"] is items and items == [1, 2, 3]


@pytest.mark.parametrize("parallel", [False, True])
def test_params_is_always_an_empty_dict(parallel):
    params = []

    def node(inputs, p):
        params.append(p)
        return {}

    g = PyGraph()
    g.add(node, outputs={"v": "v"})
    for _ in range(2):
        s = PyGraph()
        s.add(node, inputs={"v": "v"})
        g.branch(s)
    g.build().execute(parallel=parallel)
    assert params == [{}, {}, {}]
    assert all(type(p) is dict for p in params)


@pytest.mark.parametrize("max_threads", [None, 0, 1, 3])
def test_max_threads_without_parallel_changes_nothing(max_threads):
    idents = []

    def node(inputs, params):
        idents.append(threading.get_ident())
        return {"v": len(idents)}

    g = PyGraph()
    g.add(node, outputs={"v": "root"})
    for k in range(3):
        s = PyGraph()
        s.add(node, outputs={"v": f"b{k}"})
        g.branch(s)
    result = g.build().execute(False, max_threads)
    assert idents == [threading.get_ident()] * 4
    assert result == {"root": 1, "b0": 2, "b1": 3, "b2": 4}


@pytest.mark.parametrize("parallel", [False, True])
def test_reference_counts_balance(parallel):
    probe = Obj()
    fresh = []  # weak references to every object the callables made

    def make(inputs, params):
        objs = [Obj(), Obj()]
        fresh.extend(weakref.ref(o) for o in objs)
        return {"fresh": objs[0], "dropped": objs[1], "probe": probe}

    def relay(inputs, params):
        return {"p": inputs["p"], "f": inputs["f"]}

    def counts():
        return [sys.getrefcount(probe), sys.getrefcount(make), sys.getrefcount(relay)]

    before = counts()
    g = PyGraph()
    g.add(make, outputs={"fresh": "f", "probe": "p"})
    for k in range(3):  # a wide level, on worker threads in parallel mode
        s = PyGraph()
        s.add(relay, inputs={"p": "p", "f": "f"}, outputs={"p": f"p{k}", "f": f"f{k}"})
        g.branch(s)
    dag = g.build()
    del g
    results = [dag.execute(parallel=parallel) for _ in range(20)]
    assert all(r["p0"] is probe and r["f2"] is r["f"] for r in results)
    assert counts()[0] > before[0]
    del results
    assert counts()[0] == before[0]
    assert len(fresh) == 40 and all(ref() is None for ref in fresh)
    del dag
    assert counts() == before


def _handshake_dag(rounds, parallel_wide):
    """Nodes that each wait, in turn, for a reply that only a helper thread gives."""
    asks = [threading.Event() for _ in range(rounds)]
    replies = [threading.Event() for _ in range(rounds)]
    answered = []

    def node(k):
        def ask(inputs, params):
            asks[k].set()
            answered.append(replies[k].wait(WAIT))
            return {}

        return ask

    g = PyGraph()
    if parallel_wide:
        g.add()
        for k in range(rounds):
            s = PyGraph()
            s.add(node(k))
            g.branch(s)
    else:
        for k in range(rounds):
            g.add(node(k))
            g.add()  # a no-op node between them

    def helper():
        for ask, reply in zip(asks, replies):
            if ask.wait(WAIT):
                reply.set()

    return g.build(), helper, answered


@pytest.mark.parametrize("parallel", [False, True])
def test_other_threads_answer_waiting_nodes(parallel):
    dag, helper, answered = _handshake_dag(3, parallel)
    thread = threading.Thread(target=helper)
    thread.start()
    dag.execute(parallel=parallel)
    thread.join(WAIT)
    assert answered == [True, True, True]


@pytest.mark.parametrize("first", ["no-op", "python"])
def test_lock_is_free_while_nodes_run(first):
    # With forced switching off, another thread gets the interpreter lock only when
    # its holder lets it go: here only execute() can, while the engine runs.
    go = threading.Event()
    g = PyGraph()
    g.add(None if first == "no-op" else (lambda i, p: go.set() or {}))
    for _ in range(100000):
        g.add()
    dag = g.build()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        for _attempt in range(100):
            go.clear()
            ran = []
            thread = threading.Thread(target=lambda: ran.append(go.wait(WAIT)))
            thread.start()
            if first == "no-op":
                go.set()
            dag.execute()
            got_in = bool(ran)  # no release point between execute() and this read
            thread.join(WAIT)
            if got_in:
                break
    finally:
        sys.setswitchinterval(interval)
    assert got_in and ran == [True]


@pytest.mark.parametrize("parallel", [False, True])
def test_two_threads_run_one_dag_at_once(parallel):
    barrier = threading.Barrier(2, timeout=WAIT)

    def meet(inputs, params):
        barrier.wait()  # both runs must be inside a node at the same time
        return {"who": threading.current_thread().name}

    g = PyGraph()
    g.add(meet, outputs={"who": "who"})
    dag = g.build()
    results = {}

    def run():
        results[threading.current_thread().name] = dag.execute(parallel=parallel)

    threads = [threading.Thread(target=run, name=f"runner{k}") for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(WAIT * 2)
    assert results == {"runner0": {"who": "runner0"}, "runner1": {"who": "runner1"}}


@pytest.mark.parametrize("inner_parallel", [False, True])
@pytest.mark.parametrize("outer_parallel", [False, True])
def test_nodes_may_run_and_draw_dags_from_inside(outer_parallel, inner_parallel):
    depth = []
    other = chain(dict(function=returning(v="other"), outputs={"v": "o"}))

    def reenter(inputs, params):
        if depth:
            return {"leaf": "inner"}
        depth.append(1)
        return {
            "same": dag.execute(parallel=inner_parallel),
            "other": other.execute(parallel=inner_parallel),
            "text": dag.to_mermaid(),
        }

    names = ["same", "other", "text", "leaf"]
    g = PyGraph()
    g.add()
    for k in range(2):  # in parallel mode the re-entering node runs on a worker thread
        s = PyGraph()
        s.add(reenter if k == 0 else None, label=f"n{k}", outputs={n: n for n in names})
        g.branch(s)
    dag = g.build()
    result = dag.execute(parallel=outer_parallel)
    assert result["same"] == {"leaf": "inner"}
    assert result["other"] == {"o": "other"}
    assert result["text"] == dag.to_mermaid()
    assert result["text"].startswith('graph TD\n    0["Node 0"]\n    1["n0"]\n    2["n1"]\n')
    assert "leaf" not in result
