"""Node callables that fail, misbehave or return odd dicts: reported on sys.stderr, never fatal."""
import json
import sys
import textwrap

import pytest

from conftest import run_python
from nodeweave import PyGraph

NOT_A_DICT = "Error: Python function did not return a dict\n"


def raising(inputs, params):
    raise ValueError("boom in node")


def run_around(function, runs=2, parallel=False):
    """Runs `function` between two healthy nodes; returns the contexts and what the last node saw."""
    seen = []

    def last(inputs, params):
        seen.append(inputs)
        return {"z": 2}

    g = PyGraph()
    g.add(lambda i, p: {"v": 1}, outputs={"v": "x"})
    g.add(function, inputs={"x": "x"}, outputs={"y": "y", "v": "x"})
    g.add(last, inputs={"x": "x", "y": "y"}, outputs={"z": "z"})
    dag = g.build()
    return [dag.execute(parallel=parallel) for _ in range(runs)], seen


@pytest.mark.parametrize(
    "function, report",
    [
        pytest.param(raising, "ValueError: boom in node\n", id="raises"),
        pytest.param(
            lambda inputs: {}, "TypeError: <lambda>() takes 1 positional argument but 2 were given\n", id="arity"
        ),
        pytest.param(5, "TypeError: 'int' object is not callable\n", id="not-callable"),
        pytest.param(lambda i, p: None, NOT_A_DICT, id="none"),
        pytest.param(lambda i, p: [1, 2], NOT_A_DICT, id="list"),
        pytest.param(lambda i, p: [("y", 1)], NOT_A_DICT, id="pairs"),
    ],
)
@pytest.mark.parametrize("parallel", [False, True])
def test_failing_callable_is_reported_and_skipped(capsys, function, report, parallel):
    results, seen = run_around(function, runs=2, parallel=parallel)
    assert results == [{"x": 1, "z": 2}] * 2
    assert seen == [{"x": 1}] * 2
    err = capsys.readouterr().err
    if report == NOT_A_DICT:
        assert err == NOT_A_DICT * 2
    else:
        assert err.count(report) == 2
        assert err.endswith(report)
    if function is raising:
        assert err.count("Traceback (most recent call last):\n") == 2
        assert 'raise ValueError("boom in node")' in err


class Sneaky(dict):
    def items(self):
        raise AssertionError("items() consulted")

    def keys(self):
        raise AssertionError("keys() consulted")

    def __iter__(self):
        raise AssertionError("__iter__() consulted")

    def __getitem__(self, key):
        return "from __getitem__"

    def get(self, key, default=None):
        return "from get"


class Key(str):
    pass


def test_dict_subclass_is_read_from_its_storage(capsys):
    value = object()
    results, seen = run_around(lambda i, p: Sneaky(y=value), runs=1)
    assert results[0]["y"] is value
    assert seen[0]["y"] is value
    assert capsys.readouterr().err == ""


def test_unusable_keys_are_skipped_silently(capsys):
    def odd_keys(inputs, params):
        # The lone surrogate comes first: the entries after it must still arrive.
        return {"\ud800": "surrogate", 2: "int key", ("y",): "tuple key", "2": "two", Key("y"): "subclass key"}

    seen = []
    g = PyGraph()
    g.add(odd_keys, outputs={"2": "two", "y": "y"})
    g.add(lambda i, p: seen.append(i) or {}, inputs={"y": "y"})
    assert g.build().execute() == {"two": "two", "y": "subclass key"}
    assert seen == [{"y": "subclass key"}]
    assert capsys.readouterr().err == ""


def fill_and_keep(params, kept):
    params["mark"] = len(kept)
    kept.append(params)


def fill(params, kept):
    params["left"] = object()


def grow_and_empty(params, kept):
    params.update(dict.fromkeys(range(100)))
    for key in range(100):
        del params[key]


@pytest.mark.parametrize("parallel", [False, True])
@pytest.mark.parametrize("use", [fill_and_keep, fill, grow_and_empty])
def test_every_call_gets_an_empty_params_dict_of_its_own(parallel, use):
    seen, kept = [], []

    def node(inputs, params):
        seen.append(dict(params))
        use(params, kept)
        return {"y": len(seen)}

    g = PyGraph()
    g.add(node, outputs={"y": "y"})
    g.add(node, inputs={"y": "x"}, outputs={"y": "y"})
    dag = g.build()
    assert [dag.execute(parallel=parallel) for _ in range(3)] == [{"y": 2}, {"y": 4}, {"y": 6}]
    assert seen == [{}] * 6
    # A dict the callable kept is its own: no later call empties or fills it.
    assert [params["mark"] for params in kept] == list(range(len(kept)))


class NoWrite:
    pass


@pytest.mark.parametrize("stream", [None, NoWrite()], ids=["none", "no-write"])
@pytest.mark.parametrize(
    "function",
    [pytest.param(lambda i, p: None, id="not-a-dict"), pytest.param(raising, id="raises")],
)
def test_reports_without_a_usable_stderr_are_lost(capfd, monkeypatch, stream, function):
    monkeypatch.setattr(sys, "stderr", stream)
    results, seen = run_around(function, runs=2)
    monkeypatch.undo()
    assert results == [{"x": 1, "z": 2}] * 2
    assert seen == [{"x": 1}] * 2
    if function is not raising:  # a traceback that cannot be printed is the interpreter's business
        assert capfd.readouterr().err == ""


PANIC_SCRIPT = textwrap.dedent(
    """
    import json, resource, threading
    from nodeweave import PyGraph

    MIB = 1 << 20
    out = {}

    def address_space():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    def wide(functions, root=None):
        g = PyGraph()
        g.add(root, outputs={"r": "r"})
        for k, function in enumerate(functions):
            s = PyGraph()
            s.add(function, inputs={"r": "r"}, outputs={"v": f"v{k}"})
            g.branch(s)
        return g.build()

    # Every worker thread needs an 8 MiB stack: with less address space left than
    # one stack, creating the first thread of a level fails inside the engine,
    # and no worker runs short of memory.
    dag = wide([None] * 200)
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + 4 * MIB, hard))
    try:
        dag.execute(parallel=True)
        panic = None
    except BaseException as exc:
        panic = exc
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    Panic = type(panic)
    out["spawn"] = [Panic.__name__, str(panic), issubclass(Panic, Exception)]
    out["after_spawn"] = dag.execute(parallel=True)

    def panics(inputs, params):
        raise Panic("raised by a node")

    # Sequential: the run is abandoned at the failing node.
    after = []
    g = PyGraph()
    g.add(lambda i, p: {"a": 1}, outputs={"a": "a"})
    g.add(panics)
    g.add(lambda i, p: after.append(1) or {})
    try:
        g.build().execute()
        out["sequential"] = None
    except Panic as exc:
        out["sequential"] = [str(exc), after]

    # Parallel: the other workers of the chunk still run to their end.
    ran = []
    lock = threading.Lock()
    def record(k):
        def node(inputs, params):
            with lock:
                ran.append(k)
            return {"v": k}
        return node
    dag = wide([record(0), panics, record(2), record(3)], root=lambda i, p: {"r": 0})
    try:
        dag.execute(parallel=True)
        out["parallel"] = None
    except Panic as exc:
        out["parallel"] = [str(exc), sorted(ran)]

    out["healthy"] = wide([record(7), record(8)], root=lambda i, p: {"r": 0}).execute(parallel=True)
    print(json.dumps(out))
    """
)


@pytest.mark.lowers_address_space
def test_internal_failures_become_panic_exception():
    proc = run_python(PANIC_SCRIPT)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.splitlines()[-1])
    name, message, is_exception = out["spawn"]
    assert name == "PanicException" and not is_exception
    assert message.startswith("failed to spawn thread: ") and len(message) > len("failed to spawn thread: ")
    assert out["after_spawn"] == {}
    assert out["sequential"] == ["raised by a node", []]
    assert out["parallel"] == ["a scoped thread panicked", [0, 2, 3]]
    assert out["healthy"] == {"r": 0, "v0": 7, "v1": 8}
    # The failing node's exception is shown before it becomes the run's failure.
    assert "raised by a node" in proc.stderr
