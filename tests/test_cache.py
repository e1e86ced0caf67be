"""run(cache=...): what a second run calls after each kind of change, what a
key tells apart, failures, values without a fingerprint, the store's faults
(broken entries, a read-only folder, a full disk, two processes at once, a
folder others may write) and eviction."""

import contextlib
import dataclasses
import functools
import logging
import os
import pickle
import re
import shutil
import sqlite3
import subprocess
import sys
import textwrap
import threading
import types
import warnings

import numpy as np
import pytest

import nodeweave
from _nodeweave_cache._store import encode_entry
from conftest import assert_no_sanitizer_report, run_python
from nodeweave import PyGraph

# The same name for every build of the pipeline below: a function's module is
# part of what it is.
MODULE = "cached_pipeline"

PIPELINE = '''
SCALE = 2

class Parts:
    def count(self, part):
        return len(part)

def helper(part):
    return Parts().count(part)

def load(path, *, sep=","):
    return path.split(sep)

def make_weigh(bias):
    def weigh(load):
        return [helper(part) * SCALE + bias for part in load]
    return weigh

def total(weigh):
    return sum(weigh)

def other(numbers):
    return int(numbers.sum())

def extra(total):
    return -total
'''

INPUTS = {"path": "a,bb;c", "numbers": np.arange(4)}


def pipeline(source=PIPELINE, *, bias=0, load_params=None, load_rename=None, version=None, added=False,
             removed=False):
    module = types.ModuleType(MODULE)
    exec(source, module.__dict__)
    graph = PyGraph()
    graph.call(module.load, params=load_params, rename=load_rename)
    graph.call(module.make_weigh(bias))
    graph.call(module.total, cache_version=version)
    if not removed:
        graph.call(module.other)
    if added:
        graph.call(module.extra)
    return graph.build()


def called(dag, cache, inputs=INPUTS, **options):
    """The labels of the nodes a run called (not found in the cache), and its result."""
    events = []
    result = dag.run(inputs, cache=cache, on_node=events.append, **options)
    return {event.label for event in events if not event.cached}, result


def same(a, b):
    """Results compared with their arrays' dtypes, shapes and values."""
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return (type(a) is type(b) and a.dtype == b.dtype and a.shape == b.shape
                and a.tobytes() == b.tobytes())
    if isinstance(a, dict):
        return type(b) is dict and a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


CHANGES = {
    # change: (the changed DAG and inputs, the nodes the second run calls)
    "nothing": (lambda: (pipeline(), INPUTS), set()),
    "a function's code, same result": (
        lambda: (pipeline(PIPELINE.replace("return sum(weigh)", "return sum(weigh) + 0")), INPUTS), {"total"}),
    "a default": (lambda: (pipeline(PIPELINE.replace('sep=","', 'sep=";"')), INPUTS), {"load", "weigh", "total"}),
    "a closure value": (lambda: (pipeline(bias=1), INPUTS), {"weigh", "total"}),
    "a global it names": (lambda: (pipeline(PIPELINE.replace("SCALE = 2", "SCALE = 3")), INPUTS),
                          {"weigh", "total"}),
    "a function of its module it calls": (
        lambda: (pipeline(PIPELINE.replace("return len(part)", "return len(part) + 1")), INPUTS),
        {"weigh", "total"}),
    "a param": (lambda: (pipeline(load_params={"sep": ";"}), INPUTS), {"load", "weigh", "total"}),
    "a mapping, same value": (lambda: (pipeline(load_rename={"path": "copy"}), {**INPUTS, "copy": INPUTS["path"]}),
                              {"load"}),
    "an input's value": (lambda: (pipeline(), {**INPUTS, "path": "a,bbb;c"}), {"load", "weigh", "total"}),
    "an input's dtype": (lambda: (pipeline(), {**INPUTS, "numbers": np.arange(4, dtype=np.int32)}), {"other"}),
    "cache_version": (lambda: (pipeline(version="2"), INPUTS), {"total"}),
    "a node added": (lambda: (pipeline(added=True), INPUTS), {"extra"}),
    "a node removed": (lambda: (pipeline(removed=True), INPUTS), set()),
    "its code moved down its file": (lambda: (pipeline("\n\n" + PIPELINE), INPUTS), set()),
}


ENGINES = {
    "sequential": {},
    "parallel": {"parallel": True},
    "parallel by levels": {"parallel": True, "by_levels": True},
    "sequential by levels": {"by_levels": True},
}


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("change", CHANGES)
def test_a_second_run_calls_only_what_the_change_reaches(tmp_path, change, engine):
    cache = nodeweave.Cache(tmp_path / "cache")
    first, _ = called(pipeline(), cache, **ENGINES[engine])
    assert first == {"load", "weigh", "total", "other"}
    make, expected = CHANGES[change]
    dag, inputs = make()
    ran, result = called(dag, cache, inputs, **ENGINES[engine])
    assert ran == expected
    assert same(result, dag.run(inputs))


# Code and data a node reaches beyond its own function: each case the node's
# callable in the module below, and an edit between two runs, of the source or,
# in place, of a global.
REACHED = '''
import functools
import numpy as np

class Base:
    def shift(self):
        return 1

    def __call__(self, x):
        return x + self.shift()

class Doubler(Base):
    pass

def inherits(x):
    return Doubler().shift() + x

class Model:
    def helper(self, x):
        return x * 2

    @functools.cache
    def factor(self):
        return 7

    def predict(self, x):
        return self.helper(x) * self.factor()

@functools.cache
def memoised(x):
    return x + 3

def calls_memoised(x):
    return memoised(x)

class traced:
    def __init__(self, function):
        functools.update_wrapper(self, function)

    def __call__(self, *args):
        return self.__wrapped__(*args)

@traced
def traced_helper(x):
    return x + 4

def calls_traced(x):
    return traced_helper(x)

def plus_five(x):
    return x + 5

vectorised = np.vectorize(plus_five)

def calls_vectorised(x):
    return int(vectorised(x))

WEIGHTS = {"w": [np.array([1, 2])]}

def weighs(x):
    return int(WEIGHTS["w"][0].sum()) + x
'''

REACHED_EDITS = {
    "a base class's method, under an inherited __call__": (lambda m: m.Doubler(), ("return 1", "return -1")),
    "a base class's method a function calls": (lambda m: m.inherits, ("return 1", "return -1")),
    "a bound method's sibling": (lambda m: m.Model().predict, ("x * 2", "x * -2")),
    "a bound method's memoised sibling": (lambda m: m.Model().predict, ("return 7", "return -7")),
    "a memoised helper": (lambda m: m.calls_memoised, ("x + 3", "x - 3")),
    "a memoised node": (lambda m: m.memoised, ("x + 3", "x - 3")),
    "a class-based decorator's function": (lambda m: m.calls_traced, ("x + 4", "x - 4")),
    "np.vectorize's function": (lambda m: m.calls_vectorised, ("x + 5", "x - 5")),
    "a new array in a dict of lists": (lambda m: m.weighs, ("[1, 2]", "[1, 3]")),
    "an array in a dict changed in place": (lambda m: m.weighs, lambda m: m.WEIGHTS["w"][0].fill(3)),
}


@pytest.mark.parametrize("case", REACHED_EDITS)
def test_an_edit_to_what_the_node_reaches_is_seen(tmp_path, monkeypatch, case):
    node, edit = REACHED_EDITS[case]

    def build(source):
        module = types.ModuleType(MODULE)
        monkeypatch.setitem(sys.modules, MODULE, module)  # where a key's pickle of a node's object finds its class
        exec(source, module.__dict__)
        graph = PyGraph()
        graph.call(node(module), "node", returns="y")
        return graph.build(), module

    cache = nodeweave.Cache(tmp_path / "cache")
    assert called(build(REACHED)[0], cache, {"x": 1})[0] == {"node"}
    dag, module = build(REACHED)
    assert called(dag, cache, {"x": 1})[0] == set()  # built anew, unedited: found
    if callable(edit):
        edit(module)
    else:
        old, new = edit
        assert REACHED.count(old) == 1
        dag, module = build(REACHED.replace(old, new))
    ran, result = called(dag, cache, {"x": 1})
    assert ran == {"node"}
    assert result == dag.run({"x": 1})


ADD, TOTAL = np.add, np.sum
LOGGER = logging.getLogger(__name__)
DEBUG = LOGGER.debug
WORD = re.compile(r"\w+")


def names_other_modules_callables(text):
    DEBUG("counting %s", text)
    return int(TOTAL(ADD(np.arange(3), len(WORD.findall(text)))))


def test_a_function_naming_other_modules_callables_is_found_again(tmp_path):
    # Their code is another module's, named rather than read: a ufunc, a
    # wrapper of numpy's, a logger's method, a compiled pattern.
    graph = PyGraph()
    graph.call(names_other_modules_callables, "counts", returns="count")
    dag = graph.build()
    cache = nodeweave.Cache(tmp_path / "cache")
    assert called(dag, cache, {"text": "a b"}) == ({"counts"}, {"text": "a b", "count": 9})
    assert called(dag, cache, {"text": "a b"})[0] == set()


def one_reader():
    graph = PyGraph()
    graph.call(lambda x: type(x).__name__, "reader", returns="seen")
    return graph.build()


@dataclasses.dataclass
class Point:
    x: float
    y: float


class Tagged:
    """Fingerprinted by its tag alone: its cache it keeps to itself."""

    def __init__(self, tag, scratch):
        self.tag, self.scratch = tag, scratch

    def __nodeweave_fingerprint__(self):
        return self.tag


@pytest.mark.parametrize(("first", "second", "hit"), [
    (1, 1, True),
    (1, 1.0, False),
    (1, True, False),
    (10**30, 10**30 + 1, False),
    (0.0, -0.0, False),
    (float("nan"), float("nan"), True),
    ("a", b"a", False),
    (b"ab", bytearray(b"ab"), False),
    ([1, 2], (1, 2), False),
    ([1, [2, 3]], [1, [2, 3]], True),
    ({"a": 1, "b": 2}, {"b": 2, "a": 1}, False),  # another order of iteration: never taken for the same
    ({"x", "y", "z"}, {"z", "y", "x"}, True),
    (np.arange(6), np.arange(6).copy(), True),
    (np.arange(6), np.arange(6, dtype=np.int32), False),
    (np.zeros((2, 3)), np.zeros((3, 2)), False),
    (np.arange(6).astype(">i8"), np.arange(6).astype("<i8"), False),
    (Point(1, 2), Point(1, 2), True),
    (Point(1, 2), Point(1, 3), False),
    (Tagged("v1", scratch=[1]), Tagged("v1", scratch=[2]), True),
    (Tagged("v1", scratch=[1]), Tagged("v2", scratch=[1]), False),
    # Long containers, written through the pickler: types and own fingerprints still count.
    (list(range(100)), list(range(100)), True),
    ([1] * 100, [1.0] * 100, False),
    ([Tagged("v1", [i]) for i in range(100)], [Tagged("v1", [-i]) for i in range(100)], True),
    ([Tagged("v1", [i]) for i in range(100)], [Tagged("v1", [i]) for i in range(99)] + [Tagged("v2", [])], False),
    ([np.arange(3)] * 50, [np.arange(3, dtype=np.int32)] * 50, False),
], ids=lambda value: type(value).__name__)
def test_a_node_is_found_again_exactly_for_the_same_value_it_reads(tmp_path, first, second, hit):
    cache = nodeweave.Cache(tmp_path / "cache")
    dag = one_reader()
    called(dag, cache, {"x": first})
    ran, _ = called(dag, cache, {"x": second})
    assert ran == (set() if hit else {"reader"})


def test_a_hit_writes_what_the_node_wrote_without_calling_it(tmp_path):
    # Each node keeps only its own results: two nodes wired alike by their
    # mappings read different variables, and a node of add writes only what
    # its output mapping names.
    def table(inputs, params):
        return {"rows": [ord(c) for c in inputs["source"]], "dropped": "not kept"}

    graph = PyGraph()
    graph.add(table, "north", inputs={"north": "source"}, outputs={"rows": "north rows"})
    graph.add(table, "south", inputs={"south": "source"}, outputs={"rows": "south rows"})
    graph.call(lambda north_rows: np.array(north_rows) * 2, "double", rename={"north_rows": "north rows"},
               returns="doubled")
    dag = graph.build()
    cache = nodeweave.Cache(tmp_path / "cache")
    inputs = {"north": "ab", "south": "cd"}
    assert called(dag, cache, inputs)[0] == {"north", "south", "double"}
    ran, result = called(dag, cache, inputs, parallel=True)
    assert ran == set()
    assert same(result, dag.run(inputs))
    assert len(cache) == 3


@pytest.mark.parametrize("errors", ["raise", "collect", "print"])
def test_failures_are_never_cached(tmp_path, errors, capsys):
    # The switch is no plain data: the key does not see it, as it would not
    # see a file the function reads.
    switch = types.SimpleNamespace(broken=True)

    def flaky(x):
        if switch.broken:
            raise ValueError("broken")
        return x + 1

    graph = PyGraph()
    graph.call(flaky)
    graph.call(lambda flaky: flaky * 2, "after", returns="after")
    dag = graph.build()
    cache = nodeweave.Cache(tmp_path / "cache")
    if errors == "print":
        assert called(dag, cache, {"x": 1}, errors=errors)[0] == {"flaky", "after"}  # "after" misses "flaky"
        assert "ValueError: broken" in capsys.readouterr().err
    else:
        with pytest.raises(ValueError if errors == "raise" else ExceptionGroup):
            dag.run({"x": 1}, cache=cache, errors=errors)
    assert len(cache) == 0
    switch.broken = False
    assert called(dag, cache, {"x": 1}, errors=errors) == ({"flaky", "after"}, {"x": 1, "flaky": 2, "after": 4})
    assert called(dag, cache, {"x": 1}, errors=errors)[0] == set()


def test_a_call_node_with_cache_false_is_always_called(tmp_path):
    graph = PyGraph()
    graph.call(lambda x: x + 1, "kept", returns="y")
    graph.call(lambda y: y * 2, "not kept", returns="z", cache=False)
    dag = graph.build()
    cache = nodeweave.Cache(tmp_path / "cache")
    called(dag, cache, {"x": 1})
    assert called(dag, cache, {"x": 1}) == ({"not kept"}, {"x": 1, "y": 2, "z": 4})
    assert len(cache) == 1


class Unpicklable:
    def __reduce__(self):
        raise TypeError("not today")


class Wrapping:
    """A wrapper, as functools.update_wrapper makes one, of `wrapped`, or of itself."""

    def __init__(self, wrapped=None):
        self.__wrapped__ = self if wrapped is None else wrapped

    def __call__(self, inputs, params):
        return {"y": inputs["item"] + 1}


ADVICE = ("it ran uncached. Give its type a __nodeweave_fingerprint__ method that returns plain data, or add "
          "the node with call(..., cache=False)")


@pytest.mark.parametrize(("wire", "gathered", "said"), [
    (lambda g, lock: g.call(lambda x: 1, "reads a lock", returns="y"), [1, 1, 1],
     "node 0 'reads a lock' reads 'x', a _thread.lock object: cannot pickle '_thread.lock' object, which cannot "
     "be fingerprinted: " + ADVICE),
    (lambda g, lock: g.call(lambda: lock.locked(), "closes over a lock", returns="y"), [False] * 3,
     "node 0 'closes over a lock' calls <lambda>.<locals>.<lambda> (a _thread.lock object: cannot pickle '_thread.lock' object), "
     "which cannot be fingerprinted: " + ADVICE),
    (lambda g, lock: g.call(lambda item, scale: item, "a param", returns="y", params={"scale": Unpicklable()}),
     [1, 2, 3],
     "node 0 'a param' has a param that cannot be fingerprinted (a test_cache.Unpicklable object: not today): "
     + ADVICE),
    (lambda g, lock: g.add(Wrapping(), "wraps itself", inputs={"item": "item"}, outputs={"y": "y"}), [2, 3, 4],
     "node 0 'wraps itself' calls Wrapping (a test_cache.Wrapping whose chain of __wrapped__ comes back on itself: "
     "the code it runs cannot be found), which cannot be fingerprinted: " + ADVICE),
    (lambda g, lock: g.add(Wrapping(Wrapping("not code")), "wraps no code", inputs={"item": "item"},
                           outputs={"y": "y"}), [2, 3, 4],
     "node 0 'wraps no code' calls Wrapping (a test_cache.Wrapping whose chain of __wrapped__ ends in a builtins.str, "
     "which is not callable: the code it runs cannot be found), which cannot be fingerprinted: " + ADVICE),
], ids=["value read", "closure", "param", "wrapper of itself", "wrapper of no code"])
def test_what_cannot_be_fingerprinted_runs_uncached_and_is_said_once(tmp_path, wire, gathered, said):
    # Once a run, though the map's three items each run the node.
    lock = threading.Lock()
    items = PyGraph()
    wire(items, lock)
    graph = PyGraph()
    graph.map(items, over="items", item="item", gather=["y"])
    dag = graph.build()
    cache = nodeweave.Cache(tmp_path / "cache")
    for _ in range(2):
        with pytest.warns(nodeweave.CacheWarning) as caught:
            ran, result = called(dag, cache, {"items": [1, 2, 3], "x": lock})
        assert [str(warning.message) for warning in caught] == [f"nodeweave.Cache: {said}"]
        assert caught[0].filename == __file__  # said where run() was called
        assert result["y"] == gathered
        assert len(cache) == 0


def test_a_type_may_give_its_own_fingerprint(tmp_path):
    cache = nodeweave.Cache(tmp_path / "cache")
    dag = one_reader()
    called(dag, cache, {"x": Tagged("v1", threading.Lock())})
    assert called(dag, cache, {"x": Tagged("v1", threading.Lock())})[0] == set()


def test_map_items_are_cached_each_by_what_it_reads(tmp_path):
    inner = PyGraph()
    inner.call(lambda item: item * 10, "scale", returns="scaled")
    inner.call(lambda scaled, offset: scaled + offset, "shift", returns="shifted")
    graph = PyGraph()
    graph.map(inner, over="items", item="item", gather=["shifted"])
    dag = graph.build()
    cache = nodeweave.Cache(tmp_path / "cache")
    dag.run({"items": [1, 2, 3], "offset": 0}, cache=cache)
    events = []
    result = dag.run({"items": [1, 5, 3], "offset": 0}, cache=cache, parallel=True, on_node=events.append)
    assert result["shifted"] == [10, 50, 30]
    ran = {(event.label, event.item) for event in events if not event.cached}
    # The map node itself always runs its items; only the changed item's nodes are called.
    assert ran == {("scale", (1,)), ("shift", (1,)), (None, ())}


class Counted:
    """A value that counts how often a key fingerprints it."""

    def __init__(self):
        self.fingerprints = 0

    def __nodeweave_fingerprint__(self):
        self.fingerprints += 1
        return "counted"




def closures_over(shared):
    """Branch i's function: a closure of its own over `shared`."""
    return lambda i: lambda x: (shared, x + i)[1]


def partials_of_one_function(shared):
    """Branch i's function: a partial of one function that holds `shared` as a default."""
    def branch(x, i, shared=shared):
        return x + i
    return lambda i: functools.partial(branch, i=i)


@pytest.mark.parametrize("branches", [closures_over, partials_of_one_function])
def test_a_value_many_nodes_name_is_fingerprinted_once_in_a_run_that_finds_them_all(tmp_path, branches):
    shared = Counted()
    branch = branches(shared)
    graph = PyGraph()
    for i in range(20):
        graph.call(branch(i), f"branch {i}", returns=f"y{i}")
    dag = graph.build()
    cache = nodeweave.Cache(tmp_path / "cache")
    called(dag, cache, {"x": 1})
    shared.fingerprints = 0
    ran, result = called(dag, cache, {"x": 1})
    assert ran == set()
    assert shared.fingerprints == 1
    assert result == dag.run({"x": 1})


def test_a_global_a_called_node_changes_in_place_is_seen_by_the_nodes_looked_up_after_it(tmp_path):
    # "first" sets LAST to its input; "then" runs after it and reads LAST, though
    # no variable of "first": its key must see LAST as "first" left it, not as
    # the run first fingerprinted it.
    source = '''
LAST = [0]

def first(x):
    LAST[:] = [x]
    return x

def then(unrelated):
    return LAST[0]
'''
    cache = nodeweave.Cache(tmp_path / "cache")
    for x in (1, 2):  # each run from a module as a new process loads it
        module = types.ModuleType(MODULE)
        exec(source, module.__dict__)
        graph = PyGraph()
        graph.call(module.first)
        graph.call(module.then)
        ran, result = called(graph.build(), cache, {"x": x, "unrelated": None})
        assert ran == {"first", "then"}
        assert result["then"] == x


# ---------------------------------------------------------------------------
# The store


def entry_files(cache):
    return sorted(path for path in (cache.path / "entries").rglob("*") if path.is_file())


MANGLE = {
    "corrupt": lambda data: data[:len(data) // 2] + bytes([data[len(data) // 2] ^ 0xFF]) + data[len(data) // 2 + 1:],
    "truncated": lambda data: data[:len(data) - 3],
    "empty": lambda data: b"",
    "not an entry": lambda data: b"garbage" * 10,
    "a pickle of something else": lambda data: pickle.dumps(["not", "a", "dict"]),
    "missing": None,
}


@pytest.mark.parametrize("mangle", MANGLE)
def test_a_broken_entry_is_a_miss_and_is_replaced(tmp_path, mangle):
    cache = nodeweave.Cache(tmp_path / "cache")
    dag = pipeline()
    called(dag, cache)
    for path in entry_files(cache):
        if MANGLE[mangle] is None:
            path.unlink()
        else:
            path.write_bytes(MANGLE[mangle](path.read_bytes()))
    ran, result = called(dag, cache)
    assert ran == {"load", "weigh", "total", "other"}
    assert same(result, dag.run(INPUTS))
    assert len(cache) == 4 and len(entry_files(cache)) == 4
    assert called(dag, cache)[0] == set()


def in_mount_namespace(setup, source, args, cwd):
    """Runs `source` with `args` in a fresh interpreter inside a mount namespace
    of its own, after the shell commands `setup` (its mounts go with it)."""
    if shutil.which("unshare") is None:
        pytest.skip("needs unshare(1) for a mount namespace")
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"cannot make a mount namespace here: {probe.stderr.decode().strip()}")
    result = subprocess.run(
        ["unshare", "-m", "sh", "-c", f'{setup} && exec "$0" -c "$@"', sys.executable, textwrap.dedent(source), *args],
        capture_output=True, text=True, timeout=120, cwd=cwd)
    assert_no_sanitizer_report(result.stderr)
    return result


RUN_CACHED = f"""
import sys, warnings, nodeweave
sys.path.insert(0, {os.path.dirname(__file__)!r})
from test_cache import pipeline, INPUTS, same
inputs = {{**INPUTS, "path": "x," * int(sys.argv[1])}}
dag = pipeline()
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    events = []
    result = dag.run(inputs, cache=nodeweave.Cache("folder/cache"), on_node=events.append)
assert same(result, dag.run(inputs))
print(sorted(e.label for e in events if not e.cached))
for warning in caught:
    print(warning.category.__name__, warning.message)
"""

READ_ONLY = "mount --bind folder folder && mount -o remount,bind,ro folder"


@pytest.mark.parametrize(("setup", "path_parts", "said"), [
    (READ_ONLY, 2, "cannot use the cache folder {folder}/cache (the folder is read-only): the run went uncached"),
    (READ_ONLY, 0, "cannot use the cache folder {folder}/cache (cannot make the folder: Read-only file system): "
                   "the run went uncached"),
    ("mount -t tmpfs -o size=256k tmpfs folder", 200_000,
     "cannot store results in the cache folder {folder}/cache (No space left on device): the rest of the run "
     "was not stored"),
], ids=["read-only folder", "read-only parent", "full disk"])
def test_a_folder_that_cannot_be_written_gives_a_warning_and_an_uncached_run(tmp_path, setup, path_parts, said):
    # The mounts are real, in a mount namespace of the child's own: as root,
    # file modes would not stop a write.
    folder = tmp_path / "folder"
    folder.mkdir()
    if path_parts == 2:
        called(pipeline(), nodeweave.Cache(folder / "cache"), {**INPUTS, "path": "x," * 2})  # entries to find
    result = in_mount_namespace(setup, RUN_CACHED, [str(path_parts)], tmp_path)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "['load', 'other', 'total', 'weigh']"
    assert lines[1:] == ["CacheWarning nodeweave.Cache: " + said.format(folder=folder)]


@pytest.mark.parametrize("make_unsafe", [
    lambda folder: os.chmod(folder, 0o777),
    lambda folder: os.chmod(folder, 0o730),
    lambda folder: os.chown(folder, 65534, 65534),
    lambda folder: os.chmod(folder / "index.sqlite", 0o666),
], ids=["others may write", "its group may write", "another user's", "an index others may write"])
def test_a_folder_that_others_may_write_is_refused(tmp_path, make_unsafe):
    folder = tmp_path / "cache"
    called(pipeline(), nodeweave.Cache(folder))
    make_unsafe(folder)
    cache = nodeweave.Cache(folder)  # a new process's view of it
    calls = []
    graph = PyGraph()
    graph.call(lambda: calls.append(1), "would run", returns="x")
    with pytest.raises(PermissionError, match=f"nodeweave.Cache: the cache (folder|index) {folder}"):
        graph.build().run(cache=cache)
    assert calls == []


class Planted:
    """A stored result whose loading leaves a marker: what a pickle someone
    else wrote into the folder could do."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return os.mkdir, (str(self.marker),)


def plant(entry, marker):
    """Writes a whole, well-formed entry of someone else's making over `entry`."""
    entry.write_bytes(b"".join(encode_entry({"y": Planted(marker)})))


def add_one():
    graph = PyGraph()
    graph.call(lambda x: x + 1, "add one", returns="y")
    return graph.build()


@pytest.fixture
def stored(tmp_path):
    """A folder holding one entry, that of add_one reading x=1, and where a
    planted pickle's marker would appear."""
    folder = tmp_path / "cache"
    called(add_one(), nodeweave.Cache(folder), {"x": 1})
    [entry] = entry_files(nodeweave.Cache(folder))
    return folder, entry, tmp_path / "planted pickle ran"


def open_to_all_then_close_folder_and_index(folder, entry):
    # chmod -R a+rwX on a project, then only the two paths older messages named.
    subprocess.run(["chmod", "-R", "a+rwX", folder], check=True)
    subprocess.run(["chmod", "go-w", folder, folder / "index.sqlite"], check=True)


def replace_prefix_folder_by_link(folder, entry):
    elsewhere = folder.parent / "elsewhere"
    entry.parent.rename(elsewhere)
    entry.parent.symlink_to(elsewhere)


@pytest.mark.parametrize("expose", [
    open_to_all_then_close_folder_and_index,
    lambda folder, entry: os.chmod(entry.parent, 0o777),
    lambda folder, entry: os.chmod(folder / "entries", 0o775),
    lambda folder, entry: os.chown(folder / "entries", 65534, 65534),
    replace_prefix_folder_by_link,
], ids=["opened to all, folder and index closed", "a prefix folder others may write",
        "entries its group may write", "entries another user's", "a prefix folder linked elsewhere"])
def test_entries_others_may_have_written_are_refused_until_removed(stored, expose):
    folder, entry, marker = stored
    expose(folder, entry)
    plant(entry, marker)
    refused = f"^nodeweave.Cache: the cache entries folder {re.escape(str(folder))}/entries"
    with pytest.raises(PermissionError, match=refused) as caught:
        called(add_one(), nodeweave.Cache(folder), {"x": 1})
    # chmod alone would keep what others wrote: the advice removes the entries.
    advice = re.search(r"with (rm -rf .*)$", str(caught.value))
    assert advice and advice[1] == f"rm -rf {folder}/entries && chmod -R go-w {folder}"
    subprocess.run(["sh", "-c", advice[1]], check=True)
    assert called(add_one(), nodeweave.Cache(folder), {"x": 1}) == ({"add one"}, {"x": 1, "y": 2})
    assert not marker.exists()


def replace_entry_by_link(entry):
    elsewhere = entry.parent.parent.parent / "elsewhere"
    entry.rename(elsewhere)
    entry.symlink_to(elsewhere)


@pytest.mark.parametrize("expose", [
    lambda entry: os.chown(entry, 65534, 65534),
    lambda entry: os.chmod(entry, 0o664),
    replace_entry_by_link,
], ids=["another user's", "its group may write", "a link to a file elsewhere"])
def test_an_entry_others_may_have_written_is_refused_unread(stored, expose):
    folder, entry, marker = stored
    plant(entry, marker)
    expose(entry)
    advice = f"rm -rf {folder}/entries && chmod -R go-w {folder}"
    refused = f"^nodeweave.Cache: the cache entry {re.escape(str(entry))} .* with {re.escape(advice)}"
    with pytest.raises(PermissionError, match=refused):
        called(add_one(), nodeweave.Cache(folder), {"x": 1})
    assert not marker.exists()


def test_a_link_planted_at_an_entry_being_written_is_not_followed(stored):
    # Where a name for the entry being written could be guessed (the process
    # and thread storing it, say), a link planted there wrote the entry to
    # wherever it pointed.
    folder, entry, _ = stored
    cache = nodeweave.Cache(folder)
    cache.clear()
    target = folder.parent / "not the cache's"
    target.write_bytes(b"kept")
    os.symlink(target, entry.parent / f".{entry.name}.{os.getpid()}.{threading.get_ident()}.tmp")
    assert called(add_one(), cache, {"x": 1}) == ({"add one"}, {"x": 1, "y": 2})
    assert target.read_bytes() == b"kept"
    assert called(add_one(), cache, {"x": 1})[0] == set()


def test_a_cache_keeps_to_its_folder_when_another_is_put_in_its_place(stored):
    # Whoever may write the folder's parent may rename the folder away and put
    # one of theirs under its name: a new Cache refuses that one, and one
    # already open must not read it either.
    folder, entry, marker = stored
    cache = nodeweave.Cache(folder)
    assert called(add_one(), cache, {"x": 1})[0] == set()
    folder.rename(folder.parent / "renamed away")
    shutil.copytree(folder.parent / "renamed away", folder)
    plant(entry, marker)
    for path in [folder, *folder.rglob("*")]:
        os.chown(path, 65534, 65534)
    refused = f"^nodeweave.Cache: the cache folder {re.escape(str(folder))} belongs to user id 65534"
    with pytest.raises(PermissionError, match=refused):
        called(add_one(), nodeweave.Cache(folder), {"x": 1})
    assert called(add_one(), cache, {"x": 1}) == (set(), {"x": 1, "y": 2})
    assert not marker.exists()


def test_eviction_removes_no_file_outside_the_entries(stored):
    # A row written while others could write the index stays once it is made
    # private: its key must not name a path out of the entries.
    folder, _, _ = stored
    victim = folder.parent / "victim"
    victim.write_bytes(b"kept")
    with contextlib.closing(sqlite3.connect(folder / "index.sqlite")) as index:
        index.execute("INSERT INTO entries VALUES ('../victim', 1000000, 0)")
        index.commit()
    called(add_one(), nodeweave.Cache(folder, max_bytes=0), {"x": 1})
    assert victim.read_bytes() == b"kept"


def test_a_new_folder_is_private(tmp_path):
    cache = nodeweave.Cache(tmp_path / "a" / "b")
    assert len(cache) == 0 and not cache.path.exists()  # made on first use, not by a look
    called(pipeline(), cache)
    assert (cache.path.stat().st_mode & 0o777) == 0o700
    assert (cache.path / "index.sqlite").stat().st_mode & 0o077 == 0


def test_a_cache_let_go_of_closes_its_index(tmp_path):
    # From CPython 3.13 on, an index connection left open warns as it goes.
    result = run_python("""
        import gc, sys, nodeweave
        cache = nodeweave.Cache(sys.argv[1])
        nodeweave.PyGraph().build().run(cache=cache)
        del cache
        gc.collect()
        print("let go")
    """, str(tmp_path / "cache"), warnings_as_errors=True)
    assert (result.returncode, result.stdout, result.stderr) == (0, "let go\n", "")
    assert not (tmp_path / "cache" / "index.sqlite-wal").exists()  # the last connection to close removes it


WRITER = """
import sys, nodeweave
graph = nodeweave.PyGraph()
for i in range(40):
    graph.call(lambda seed, i=i: bytes([i]) * 50_000 + seed.encode(), f"n{i}", returns=f"v{i}")
events = []
result = graph.build().run({"seed": "s"}, cache=nodeweave.Cache(sys.argv[1]), parallel=True, on_node=events.append)
assert all(result[f"v{i}"] == bytes([i]) * 50_000 + b"s" for i in range(40))
print(sum(not event.cached for event in events))
"""


def test_two_processes_share_one_folder_at_once(tmp_path):
    folder = tmp_path / "cache"
    writers = [subprocess.Popen([sys.executable, "-c", WRITER, str(folder)], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True) for _ in range(2)]
    for writer in writers:
        out, err = writer.communicate(timeout=120)
        assert_no_sanitizer_report(err)
        assert (writer.returncode, err) == (0, "")
        assert 0 <= int(out) <= 40  # each node called by either, or both if they met at it
    cache = nodeweave.Cache(folder)
    assert len(cache) == 40
    result = run_python(WRITER, str(folder))
    assert result.stdout == "0\n"  # a third finds every node
    assert not [path for path in (folder / "entries").rglob(".*")]  # no temporary file left


def test_a_process_opening_a_new_folder_waits_for_one_writing_its_index(tmp_path):
    # Another process has just made the index and is writing to it, before
    # either has switched it to WAL mode: the switch must wait for that write.
    folder = tmp_path / "cache"
    folder.mkdir(mode=0o700)
    (folder / "index.sqlite").touch(mode=0o600)
    writer = sqlite3.connect(folder / "index.sqlite", isolation_level=None, check_same_thread=False)
    writer.execute("CREATE TABLE written_first (x)")
    writer.execute("BEGIN IMMEDIATE")
    ending = threading.Timer(0.5, writer.execute, ("COMMIT",))
    ending.start()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert called(blobs(["a"]), nodeweave.Cache(folder), {"seed": "1"})[0] == {"a"}
    finally:
        ending.join()
        writer.close()
    assert len(nodeweave.Cache(folder)) == 1


def blobs(names, size=10_000):
    graph = PyGraph()
    for name in names:
        graph.call(lambda seed, name=name: name.encode() * size + seed.encode(), name, returns=name)
    return graph.build()


def test_the_least_recently_used_entries_go_beyond_max_bytes(tmp_path):
    cache = nodeweave.Cache(tmp_path / "cache", max_bytes=45_000)
    called(blobs(["a", "b"]), cache, {"seed": "1"})
    called(blobs(["c", "d"]), cache, {"seed": "1"})
    assert len(cache) == 4 and 40_000 < cache.size() <= 45_000
    assert called(blobs(["a", "b"]), cache, {"seed": "1"})[0] == set()  # a and b are used again
    called(blobs(["e"]), cache, {"seed": "1"})  # one more: c goes, the least recently used
    assert len(cache) == 4 and cache.size() <= 45_000
    assert called(blobs(["a", "b", "d", "e"]), cache, {"seed": "1"})[0] == set()
    assert called(blobs(["c"]), cache, {"seed": "1"})[0] == {"c"}
    cache.clear()
    assert (len(cache), cache.size(), entry_files(cache)) == (0, 0, [])


def test_a_cache_pickles_as_its_folder(tmp_path):
    cache = nodeweave.Cache(tmp_path / "cache", max_bytes=1000)
    copy = pickle.loads(pickle.dumps(cache))
    assert (type(copy), copy.path, copy.max_bytes) == (nodeweave.Cache, cache.path, 1000)
    assert repr(cache) == f"nodeweave.Cache({str(tmp_path / 'cache')!r}, max_bytes=1000)"


@pytest.mark.parametrize(("make", "error", "message"), [
    (lambda: nodeweave.Cache(5), TypeError, "argument 'path': expected a str or os.PathLike, not int"),
    (lambda: nodeweave.Cache("c", max_bytes=-1), ValueError, "argument 'max_bytes': must be at least 0, not -1"),
    (lambda: nodeweave.Cache("c", max_bytes="1"), TypeError, "argument 'max_bytes': expected an int or None, not str"),
    (lambda: one_reader().run(cache="c"), TypeError, "argument 'cache': expected a nodeweave.Cache or None, not str"),
    (lambda: PyGraph().call(len, returns="n", cache=1), TypeError, "argument 'cache': must be True or False, not int"),
    (lambda: PyGraph().call(len, returns="n", cache_version=2), TypeError,
     "argument 'cache_version': must be a str or None, not int"),
], ids=["path", "negative max_bytes", "max_bytes", "run's cache", "call's cache", "call's cache_version"])
def test_arguments_are_checked(make, error, message):
    with pytest.raises(error) as caught:
        make()
    assert str(caught.value) == message
