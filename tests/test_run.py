"""PyDag.run: inputs, failures raised or printed, the on_node callback, cancelling."""
import contextlib
import io
import sys
import textwrap
import threading
import time
import types

import pytest

import nodeweave
from conftest import run_python
from nodeweave import PyGraph

pytestmark = pytest.mark.usefixtures("deadlock_watchdog")

MODES = {"sequential": (False, None), "parallel": (True, None), "parallel-2-threads": (True, 2),
         "parallel-1-thread": (True, 1)}
# Where the nodes that start after a failure are known in advance: in parallel,
# the wide level's nodes wait for each other at a barrier, so all of them have
# started before any fails; one thread runs them one at a time, in level order.
FAILURE_MODES = ["sequential", "parallel", "parallel-1-thread"]
LEVEL = ["a", "b", "c", "d"]  # the wide level, in execution order; "later" joins it


class Cancelled(Exception):
    pass


def level_dag(behaviours, ran, log=None, barrier=None):
    """start -> a, b, c, d (one level) -> later (a join of all four). Each node
    records its label in `ran`; `behaviours` maps a label to what its node does
    instead of returning its label: an exception to raise, or a value to return.
    With a barrier, the level's nodes wait there for each other first."""

    def node(label):
        def function(inputs, params):
            ran.append(label)
            if log is not None:
                log.append(("ran", label, threading.get_ident()))
            if barrier is not None and label in LEVEL:
                barrier.wait(timeout=60)
            behaviour = behaviours.get(label)
            if isinstance(behaviour, BaseException):
                raise behaviour
            return {"out": label} if behaviour is None else behaviour

        return function

    g = PyGraph()
    g.add(node("start"), "start", outputs={"out": "start"})
    for label in LEVEL:
        s = PyGraph()
        s.add(node(label), label, inputs={"start": "start"}, outputs={"out": label})
        g.branch(s)
    g.join(node("later"), "later", inputs={"d": "d"}, outputs={"out": "later"})
    return g.build()


def barrier_for(mode):
    return threading.Barrier(len(LEVEL)) if mode == "parallel" else None


IDS = {info.label: info.id for info in level_dag({}, []).nodes()}


def note(label):
    return f"in node {IDS[label]} '{label}'"


# ---------------------------------------------------------------------------
# Inputs


@pytest.mark.parametrize("mode", MODES)
def test_inputs_seed_the_context_with_the_very_objects(mode):
    given, unused, seen = object(), object(), []

    def reader(inputs, params):
        seen.append(inputs["x"])
        return {"y": inputs["x"], "replaced": "new"}

    g = PyGraph()
    g.add(reader, inputs={"given": "x"}, outputs={"y": "copy", "replaced": "overwritten"})
    parallel, max_threads = MODES[mode]
    result = g.build().run(
        types.MappingProxyType({"given": given, "unused": unused, "overwritten": "old"}),
        parallel=parallel, max_threads=max_threads,
    )
    assert seen[0] is given
    assert result.keys() == {"given", "unused", "overwritten", "copy"}
    assert result["given"] is given and result["unused"] is unused and result["copy"] is given
    assert result["overwritten"] == "new"


@pytest.mark.parametrize("inputs", [None, {}], ids=["none", "empty"])
def test_no_inputs_run_as_execute_does(inputs):
    ran = []
    dag = level_dag({}, ran)
    assert dag.run(inputs) == dag.execute() == {label: label for label in IDS}


class KeysAndItems:
    """A mapping as dict() takes one: keys() and __getitem__, nothing else."""

    def __init__(self, entries, failing=None):
        self.entries, self.failing = entries, failing

    def keys(self):
        if isinstance(self.failing, BaseException):
            raise self.failing
        return self.entries.keys()

    def __getitem__(self, key):
        if key == self.failing:
            raise LookupError(f"{key} is not ready")
        return self.entries[key]


@pytest.mark.parametrize("mode", MODES)
def test_inputs_with_only_keys_and_getitem_seed_the_context(mode):
    given = object()
    g = PyGraph()
    g.add(lambda inputs, params: {"y": inputs["x"]}, inputs={"given": "x"}, outputs={"y": "copy"})
    parallel, max_threads = MODES[mode]
    result = g.build().run(KeysAndItems({"given": given, "other": 2}), parallel=parallel, max_threads=max_threads)
    assert result == dict(KeysAndItems({"given": given, "other": 2}), copy=given)
    assert result["copy"] is given


@pytest.mark.parametrize("failing, note", [
    ("b", "argument 'inputs': in inputs['b']"),
    (RuntimeError("no keys today"), "argument 'inputs': in inputs.keys()"),
], ids=["getitem", "keys"])
def test_an_error_raised_by_the_inputs_mapping_names_the_argument(failing, note):
    ran = []
    with pytest.raises((LookupError, RuntimeError)) as caught:
        level_dag({}, ran).run(KeysAndItems({"a": 1, "b": 2}, failing))
    assert caught.value.__notes__ == [note]
    assert ran == []


# ---------------------------------------------------------------------------
# Argument errors: nothing runs


ARGUMENT_ERRORS = [
    ((1, 2), {}, TypeError, "PyDag.run() takes from 0 to 1 positional arguments but 2 were given"),
    (({}, True), {"max_threads": 2}, TypeError,
     "PyDag.run() takes from 0 to 1 positional arguments but 2 positional arguments "
     "(and 1 keyword-only argument) were given"),
    (({}, True, None), {"errors": "raise", "on_node": None}, TypeError,
     "PyDag.run() takes from 0 to 1 positional arguments but 3 positional arguments "
     "(and 2 keyword-only arguments) were given"),
    (({},), {"inputs": {}}, TypeError, "PyDag.run() got multiple values for argument 'inputs'"),
    ((), {"input": {}}, TypeError, "PyDag.run() got an unexpected keyword argument 'input'"),
    (({1: "one"},), {}, TypeError, "argument 'inputs': keys must be str, not int"),
    (({"a": 1, None: 2},), {}, TypeError, "argument 'inputs': keys must be str, not NoneType"),
    (([("a", 1)],), {}, TypeError, "argument 'inputs': 'list' object cannot be converted to 'Mapping'"),
    (({"\ud800": 1},), {}, UnicodeEncodeError, None),
    ((), {"errors": "ignore"}, ValueError, "argument 'errors': must be 'raise', 'print' or 'collect', not 'ignore'"),
    ((), {"errors": None}, ValueError, "argument 'errors': must be 'raise', 'print' or 'collect', not None"),
    ((), {"on_node": 5}, TypeError, "argument 'on_node': 'int' object is not callable"),
]


@pytest.mark.parametrize("args, kwargs, exception, message", ARGUMENT_ERRORS)
def test_argument_errors_raise_before_any_node_runs(args, kwargs, exception, message):
    ran = []
    with pytest.raises(exception) as caught:
        level_dag({}, ran).run(*args, **kwargs)
    if message is not None:
        assert str(caught.value) == message
    assert ran == []


@pytest.mark.parametrize("kwargs", [
    {"parallel": 1}, {"parallel": None}, {"max_threads": "2"}, {"max_threads": -1}, {"max_threads": 2**64},
    {"max_threads": 1.5},
], ids=repr)
def test_parallel_and_max_threads_are_converted_as_execute_converts_them(kwargs):
    dag = level_dag({}, [])
    with pytest.raises(Exception) as from_execute:
        dag.execute(**kwargs)
    with pytest.raises(Exception) as from_run:
        dag.run(**kwargs)
    assert type(from_run.value) is type(from_execute.value)
    assert str(from_run.value) == str(from_execute.value)


# ---------------------------------------------------------------------------
# errors="raise": the first failure ends the run and is raised


# Made anew for each test: a run adds its note to the very exception.
FAILURES = {
    "one failure": lambda: {"b": ConnectionError("b is down")},
    "two at once": lambda: {"a": ConnectionError("a is down"), "b": KeyError("b")},
    "not a dict": lambda: {"c": [1, 2]},
}

# For each case and mode: the nodes that ran, and the labels of the failures raised.
EXPECTED = {
    ("one failure", "sequential"): (["start", "a", "b"], ["b"]),
    ("one failure", "parallel"): (["start", *LEVEL], ["b"]),
    ("one failure", "parallel-1-thread"): (["start", "a", "b"], ["b"]),
    ("two at once", "sequential"): (["start", "a"], ["a"]),
    ("two at once", "parallel"): (["start", *LEVEL], ["a", "b"]),
    ("two at once", "parallel-1-thread"): (["start", "a"], ["a"]),
    ("not a dict", "sequential"): (["start", "a", "b", "c"], ["c"]),
    ("not a dict", "parallel"): (["start", *LEVEL], ["c"]),
    ("not a dict", "parallel-1-thread"): (["start", "a", "b", "c"], ["c"]),
}


def expected_exception(behaviour, label):
    if isinstance(behaviour, BaseException):
        return behaviour
    return TypeError(f"node {IDS[label]} '{label}' returned list, expected dict")


@pytest.mark.parametrize("mode", FAILURE_MODES)
@pytest.mark.parametrize("case", FAILURES)
def test_raise_stops_after_the_first_failure_and_raises_it_with_a_note(case, mode):
    behaviours, ran = FAILURES[case](), []
    expected_ran, failed = EXPECTED[case, mode]
    parallel, max_threads = MODES[mode]
    dag = level_dag(behaviours, ran, barrier=barrier_for(mode))
    with contextlib.redirect_stderr(io.StringIO()) as stderr, pytest.raises(Exception) as caught:
        dag.run(parallel=parallel, max_threads=max_threads)
    assert stderr.getvalue() == ""
    assert sorted(ran) == sorted(expected_ran) and ("later" not in ran)
    if len(failed) == 1:
        raised = [caught.value]
    else:
        assert type(caught.value) is ExceptionGroup
        assert caught.value.message == f"{len(failed)} nodes failed"
        raised = list(caught.value.exceptions)
    assert len(raised) == len(failed)
    for exception, label in zip(raised, failed):  # in node-id order
        wanted = expected_exception(behaviours[label], label)
        if wanted is behaviours[label]:
            assert exception is wanted
        else:
            assert type(exception) is type(wanted) and str(exception) == str(wanted)
        assert exception.__notes__ == [note(label)]


@pytest.mark.parametrize("mode", FAILURE_MODES)
def test_one_exception_raised_in_several_runs_is_noted_once(mode):
    failure = ConnectionError("b is down")
    dag = level_dag({"b": failure}, [])
    parallel, max_threads = MODES[mode]
    for _ in range(3):
        with pytest.raises(ConnectionError) as caught:
            dag.run(parallel=parallel, max_threads=max_threads)
        assert caught.value is failure
    assert failure.__notes__ == [note("b")]


def test_a_node_without_a_label_is_named_by_its_id():
    g = PyGraph()
    g.add(lambda inputs, params: {})
    g.add(lambda inputs, params: None)
    with pytest.raises(TypeError) as caught:
        g.build().run()
    assert str(caught.value) == "node 1 returned NoneType, expected dict"
    assert caught.value.__notes__ == ["in node 1"]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("key, shown", [(1, "1"), (None, "None"), (("a", 2), "('a', 2)"), (b"n", "b'n'")])
def test_every_mode_of_run_refuses_a_result_key_that_is_not_a_str(key, shown, mode):
    parallel, max_threads = MODES[mode]
    message = f"node 1 'count' returned a dict with a key that is not a str: {shown}"
    for outputs in (None, {"n": "n"}):  # a callable of its own, and one whose mapping names its results
        g = PyGraph()
        g.add(lambda inputs, params: {})
        g.add(lambda inputs, params: {"n": 1, key: 2}, "count", outputs=outputs)
        if outputs:  # a reader of what the mapping names, which a collecting run skips
            g.add(lambda inputs, params: {"twice": 2 * inputs["n"]}, "reader", inputs={"n": "n"})
        dag = g.build()
        with pytest.raises(TypeError) as caught:
            dag.run(parallel=parallel, max_threads=max_threads)
        assert str(caught.value) == message
        assert caught.value.__notes__ == ["in node 1 'count'"]
        # The same failure collected, not buried under the reader's KeyError.
        for on_node in ({}, {"on_node": lambda event: None}):
            with pytest.raises(ExceptionGroup) as collected:
                dag.run(parallel=parallel, max_threads=max_threads, errors="collect", **on_node)
            [failure] = collected.value.exceptions
            assert (type(failure), str(failure), failure.__notes__) == (TypeError, message, ["in node 1 'count'"])
            assert collected.value.message == ("1 node failed, 1 skipped" if outputs else "1 node failed")
        # A printing run reports the same failure and goes on without the node's results.
        for on_node in ({}, {"on_node": []}):
            events = on_node.get("on_node", [])
            watch = {"on_node": events.append} if on_node else {}
            with contextlib.redirect_stderr(io.StringIO()) as stderr:
                result = dag.run(parallel=parallel, max_threads=max_threads, errors="print", **watch)
            assert "n" not in result
            assert stderr.getvalue().startswith(f"TypeError: {message}\n")
            if on_node:
                assert [type(event.error) for event in events if event.id == 1] == [TypeError]
        # execute() drops the entry without a word, as it always has.
        with contextlib.redirect_stderr(io.StringIO()) as stderr:
            assert dag.execute(parallel, max_threads) == ({"n": 1} if outputs else {})
        assert stderr.getvalue() == ""


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("case", FAILURES)
def test_print_reports_and_goes_on_exactly_as_execute(case, mode):
    parallel, max_threads = MODES[mode]
    outcomes = []
    for call in ("execute", "run"):
        ran = []
        dag = level_dag(FAILURES[case](), ran)
        with contextlib.redirect_stderr(io.StringIO()) as stderr:
            if call == "execute":
                result = dag.execute(parallel, max_threads)
            else:
                result = dag.run(parallel=parallel, max_threads=max_threads, errors="print")
        outcomes.append((result, sorted(ran), sorted(stderr.getvalue().splitlines())))
    assert outcomes[0] == outcomes[1]
    assert "later" in outcomes[1][1] and outcomes[1][2]


@pytest.mark.parametrize("mode", MODES)
def test_execute_inside_a_run_still_prints_and_goes_on(mode):
    inner_ran = []
    inner = level_dag({"b": ConnectionError("inner")}, inner_ran)

    def nested(inputs, params):
        return {"inner": inner.execute(*MODES[mode])}

    g = PyGraph()
    g.add()
    for k in range(2):  # a wide level: on worker threads in parallel mode
        s = PyGraph()
        s.add(nested, outputs={"inner": f"inner{k}"})
        g.branch(s)
    with contextlib.redirect_stderr(io.StringIO()) as stderr:
        result = g.build().run(parallel=MODES[mode][0])
    assert stderr.getvalue().count("ConnectionError: inner") == 2 and inner_ran.count("later") == 2
    assert all(result[f"inner{k}"]["a"] == "a" and "b" not in result[f"inner{k}"] for k in range(2))


@pytest.mark.parametrize("errors", ["raise", "print"])
@pytest.mark.parametrize("mode", MODES)
def test_keyboard_interrupt_ends_the_run_as_in_execute(mode, errors):
    ran, interrupt = [], KeyboardInterrupt("stop")
    parallel, max_threads = MODES[mode]
    with pytest.raises(KeyboardInterrupt) as caught:
        level_dag({"a": interrupt}, ran).run(parallel=parallel, max_threads=max_threads, errors=errors)
    assert caught.value is interrupt and not hasattr(interrupt, "__notes__")
    assert "later" not in ran


SYSTEM_EXIT = textwrap.dedent(
    """
    import logging, sys, threading
    from nodeweave import PyGraph

    def one_level(*functions):
        g = PyGraph()
        g.add(None)
        for function in functions:
            branch = PyGraph()
            branch.add(function)
            g.branch(branch)
        return g

    sibling_started = threading.Event()

    def sibling(inputs, params):
        sibling_started.set()
        print("sibling", flush=True)
        logging.warning("sibling logged")
        return {}

    def leave(inputs, params):
        sibling_started.wait()  # in parallel, the exit comes while the sibling writes
        if sys.argv[2] == "nested":
            one_level(lambda inputs, params: sys.exit(3), lambda inputs, params: {}).build().execute(True)
            return {}
        sys.exit(3)

    g = one_level(sibling, leave)
    g.join(lambda inputs, params: print("went on") or {})
    dag = g.build()

    def run_on_a_thread():
        try:
            eval("dag." + sys.argv[1])
        except SystemExit as raised:
            print("raised", raised.code)

    if sys.argv[2] == "on a thread":
        thread = threading.Thread(target=run_on_a_thread)
        thread.start()
        thread.join()
    else:
        eval("dag." + sys.argv[1])
    print("returned")
    """
)
ENDED = (3, "sibling\n")
RAISED_ON_THE_THREAD = (0, "sibling\nraised 3\nreturned\n")


# The program imports threading (as logging does): an exit begun off the main
# thread would wait for the main thread, which waits for that one (3.12), or
# tear the interpreter down under the main thread (3.13). A run that a node
# starts hands the exit on to the node's own run; on a thread other than the
# main one, the run raises it, as sys.exit does there.
@pytest.mark.parametrize(
    "call, how, expected",
    [(call, "direct", ENDED) for call in ["execute()", "execute(True)", "run(errors='raise')", "run(errors='print')",
                                          "run(parallel=True, errors='raise')", "run(parallel=True, errors='print')"]]
    + [(call, "nested", ENDED) for call in ["execute(True)", "run(parallel=True)"]]
    + [(call, "on a thread", RAISED_ON_THE_THREAD) for call in ["execute()", "execute(True)", "run(parallel=True)"]])
def test_system_exit_ends_the_process_once_the_running_nodes_finish(call, how, expected):
    result = run_python(SYSTEM_EXIT, call, how, timeout=60)
    assert (result.returncode, result.stdout) == expected, result.stderr[-3000:]
    assert "sibling logged" in result.stderr and "Traceback" not in result.stderr


# ---------------------------------------------------------------------------
# on_node


def test_node_event_is_a_read_only_record():
    event_type = nodeweave.NodeEvent
    assert event_type.__module__ == "nodeweave" and "NodeEvent" not in nodeweave.__all__
    assert event_type.__match_args__ == ("id", "label", "seconds", "error")
    events = []
    g = PyGraph()
    g.add(None, "only")
    g.build().run(on_node=events.append)
    (event,) = events
    assert type(event) is event_type and tuple(event) == (0, "only", event.seconds, None)
    with pytest.raises(AttributeError):
        event.label = "other"


@pytest.mark.parametrize("errors", ["raise", "print"])
def test_on_node_follows_each_node_in_sequence_before_the_next_starts(errors):
    log, ran = [], []
    failure = ValueError("c failed")

    def on_node(event):
        assert type(event.seconds) is float and event.seconds >= 0
        log.append(("event", event.label, event.id, event.error))

    behaviours = {"c": failure} if errors == "print" else {}
    with contextlib.redirect_stderr(io.StringIO()):
        level_dag(behaviours, ran, log).run(errors=errors, on_node=on_node)
    expected = []
    for label in ["start", *LEVEL, "later"]:
        expected.append(("ran", label))
        expected.append(("event", label, IDS[label], failure if label in behaviours else None))
    assert [entry[:2] if entry[0] == "ran" else entry for entry in log] == expected


def test_on_node_hears_of_a_failure_before_it_is_raised():
    events, failure = [], ConnectionError("down")
    with pytest.raises(ConnectionError):
        level_dag({"b": failure}, [], barrier=barrier_for("parallel")).run(parallel=True, on_node=events.append)
    assert {event.label: event.error for event in events} == {"start": None, "a": None, "b": failure,
                                                              "c": None, "d": None}


def test_no_node_starts_while_on_node_hears_of_a_failure():
    # start -> a -> later; start -> b, which fails once a runs. a ends while
    # on_node, told of b's failure, still writes its log: "later" is then ready
    # but must not start.
    ran, both_running, heard = [], threading.Barrier(2), threading.Event()

    def node(label):
        def function(inputs, params):
            ran.append(label)
            if label in ("a", "b"):
                both_running.wait(timeout=60)
            if label == "a":
                heard.wait(timeout=60)
            if label == "b":
                raise ConnectionError("b is down")
            return {}

        return function

    def on_node(event):
        if event.error is not None:
            heard.set()
            time.sleep(0.05)  # a slow log write, the interpreter lock let go

    g = PyGraph()
    g.add(node("start"), "start")
    for labels in (["a", "later"], ["b"]):
        side = PyGraph()
        for label in labels:
            side.add(node(label), label)
        g.branch(side)
    with pytest.raises(ConnectionError):
        g.build().run(parallel=True, on_node=on_node)
    assert sorted(ran) == ["a", "b", "start"]


@pytest.mark.parametrize("max_threads", [None, 2])
def test_on_node_runs_on_the_thread_that_ran_the_node(max_threads):
    log, ran = [], []
    level_dag({}, ran, log).run(
        parallel=True, max_threads=max_threads,
        on_node=lambda event: log.append(("event", event.label, threading.get_ident())),
    )
    ran_on = {label: thread for kind, label, thread in log if kind == "ran"}
    heard_on = {label: thread for kind, label, thread in log if kind == "event"}
    assert ran_on == heard_on and len(heard_on) == 6
    assert ran_on["start"] == threading.get_ident()  # the calling thread runs what it can itself


@pytest.mark.parametrize("errors", ["raise", "print"])
@pytest.mark.parametrize("mode", FAILURE_MODES)
def test_an_exception_from_on_node_cancels_the_run(mode, errors):
    ran = []
    parallel, max_threads = MODES[mode]

    def on_node(event):
        if event.label == "a":
            raise Cancelled("enough")

    with pytest.raises(Cancelled) as caught:
        level_dag({}, ran, barrier=barrier_for(mode)).run(parallel=parallel, max_threads=max_threads,
                                                          errors=errors, on_node=on_node)
    assert caught.value.__notes__ == [f"in on_node, after node {IDS['a']} 'a'"]
    assert sorted(ran) == sorted(EXPECTED["two at once", mode][0])  # as if node a had failed


def test_an_exception_from_on_node_after_a_failed_node_keeps_the_failure_as_its_context():
    failure = ConnectionError("down")

    def on_node(event):
        if event.error is not None:
            raise Cancelled("stop")

    with contextlib.redirect_stderr(io.StringIO()) as stderr, pytest.raises(Cancelled) as caught:
        level_dag({"a": failure}, []).run(errors="print", on_node=on_node)
    assert caught.value.__context__ is failure
    assert "ConnectionError: down" in stderr.getvalue()  # printed first, as errors="print" says


def test_cancelling_from_another_thread():
    cancel, started = threading.Event(), threading.Event()

    def work(inputs, params):
        started.set()
        return {"n": inputs.get("n", 0) + 1}

    def on_node(event):
        if cancel.is_set():
            raise Cancelled(f"cancelled after {event.label}")

    g = PyGraph()
    for i in range(100_000):
        g.add(work, f"step {i}", inputs={"n": "n"}, outputs={"n": "n"})
    dag = g.build()
    canceller = threading.Thread(target=lambda: started.wait(10) and cancel.set())
    canceller.start()
    with pytest.raises(Cancelled):
        dag.run(on_node=on_node)
    canceller.join(10)


def test_a_sequential_run_lets_other_threads_take_turns():
    # A sequential run keeps the interpreter lock from node to node; nodes that
    # run no bytecode never let the interpreter switch threads, so the run
    # itself must give other threads their turns. The first and last nodes mark
    # the stretch of such nodes; the last one may let the thread in at its start,
    # so a turn is looked for in the stretch's first half. A loaded machine may
    # not schedule the other thread within one stretch: a few runs are allowed.
    ticks, marks = [], []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())

    def mark(inputs, params):
        marks.append(time.perf_counter())
        return {}

    g = PyGraph()
    g.add(mark)
    for _ in range(1_000_000):
        g.add(None)
    g.add(mark)
    dag = g.build()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.001)
    thread = threading.Thread(target=ticker)
    stretches = []
    try:
        thread.start()
        while not ticks:
            time.sleep(0.001)
        for _ in range(5):
            marks.clear()
            dag.run()
            start, end = marks
            stretches.append(f"{end - start:.3f} s")
            if any(start < tick < (start + end) / 2 for tick in ticks):
                break
        else:
            pytest.fail(f"no turn in any of {len(stretches)} stretches of nodes ({', '.join(stretches)})")
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)


def test_ctrl_c_stops_a_sequential_run_of_nodes_that_run_no_bytecode():
    # Only bytecode runs signal handlers: between nodes that run none (a sort,
    # an append), the run gives the interpreter the chance a Python loop would.
    import os
    import random
    import signal
    import traceback

    appended = []
    g = PyGraph()
    for _ in range(2000):
        g.call(sorted, rename={"iterable": "data"}, returns="ordered")
        g.call(appended.append, rename={"object": "n"}, returns=())
    dag = g.build()
    data = random.Random(1).sample(range(10**6), 20_000)
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt) as caught:
            dag.run({"n": 1, "data": data})
    finally:
        timer.cancel()
    assert 0 < len(appended) < 2000
    assert traceback.extract_tb(caught.value.__traceback__)[-1].line == 'dag.run({"n": 1, "data": data})'


SIGNAL_EARLY_IN_THE_FIRST_RUN = """
    import random, signal, sys
    from nodeweave import PyGraph

    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(3))
    g = PyGraph()
    for _ in range(200):  # sorts of about 10 ms, which run no bytecode
        g.call(sorted, rename={"iterable": "data"}, returns="ordered")
    dag = g.build()
    data = random.Random(1).sample(range(10**6), 20_000)
    print("running", flush=True)
    try:
        dag.run({"data": data})
        print("ran to the end")
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
    finally:
        print("finally", flush=True)
"""


@pytest.mark.parametrize(("signum", "returncode", "expected"), [
    ("SIGINT", 0, "KeyboardInterrupt\nfinally\n"),
    ("SIGTERM", 3, "finally\n"),  # the handler's sys.exit(3), through the caller's finally
])
def test_a_signal_at_the_first_turn_of_a_process_is_raised_by_the_run(signum, returncode, expected):
    # The signal arrives while the first run in the process is in its first
    # nodes, and is still pending when the run first gives the interpreter its
    # turn: the handler's exception comes out of run() as itself, with nothing
    # on stderr.
    import signal
    import subprocess

    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SIGNAL_EARLY_IN_THE_FIRST_RUN)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "running\n"
        time.sleep(0.1)
        child.send_signal(getattr(signal, signum))
        stdout, stderr = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert (child.returncode, stdout, stderr) == (returncode, expected, "")


def sorts_counted(nodes):
    """A run of `nodes` sorts of about 30 ms each, each followed by an append
    to the list returned beside the DAG: C functions alone, no bytecode."""
    import random

    appended = []
    g = PyGraph()
    for _ in range(nodes):
        g.call(sorted, rename={"iterable": "data"}, returns="ordered")
        g.call(appended.append, rename={"object": "n"}, returns=())
    inputs = {"n": 1, "data": random.Random(1).sample(range(10**6), 50_000)}
    return g.build(), inputs, appended


def interrupt_from_a_thread(seconds):
    # The sending thread needs the interpreter lock, which the run gives it at a turn.
    import os
    import signal

    timer = threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    return timer.cancel


def interrupt_from_a_timer_signal(seconds):
    # Delivered by the kernel, as Ctrl-C is, with KeyboardInterrupt's handler.
    import signal

    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    signal.setitimer(signal.ITIMER_REAL, seconds)

    def cancel():
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)

    return cancel


@pytest.mark.parametrize("interrupt", [interrupt_from_a_thread, interrupt_from_a_timer_signal])
def test_ctrl_c_stops_a_run_of_slow_c_nodes_within_a_few_of_them(ctrl_c_raises, interrupt):
    # The turns come by time, not by a count of nodes: a node that runs no
    # bytecode for 30 ms is followed by one, as a call of it in a Python loop
    # would be, and Ctrl-C at 0.1 s lands after a few nodes, not dozens (turns
    # counted in nodes gave the first at the 32nd). A loaded machine may not
    # schedule the sending thread for a while: a few runs are allowed.
    ran = []
    for _ in range(3):
        dag, inputs, appended = sorts_counted(200)
        cancel = interrupt(0.1)
        try:
            with pytest.raises(KeyboardInterrupt):
                dag.run(inputs)
        finally:
            cancel()
        ran.append(len(appended))
        if ran[-1] < 20:
            return
    pytest.fail(f"{ran} of 200 nodes ran in {len(ran)} runs")


def test_other_threads_take_turns_between_slow_c_nodes():
    # A thread that waits for the lock gets it after the node running when it
    # asked, not a few dozen nodes later. A loaded machine may not schedule it
    # within a node or two: a few runs are allowed, and the margin is ten nodes.
    dag, inputs, _ = sorts_counted(40)
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())

    thread = threading.Thread(target=ticker)
    longest_waits = []
    try:
        thread.start()
        while not ticks:
            time.sleep(0.001)
        for _ in range(3):
            start = time.perf_counter()
            dag.run(inputs)
            end = time.perf_counter()
            during = [start] + [tick for tick in ticks if start < tick < end] + [end]
            longest_waits.append(max(b - a for a, b in zip(during, during[1:])))
            if longest_waits[-1] < (end - start) / 4:
                break
        else:
            pytest.fail(f"the other thread waited {', '.join(f'{w:.3f}' for w in longest_waits)} s "
                        f"in runs of 40 nodes of {(end - start) / 40:.3f} s each")
    finally:
        stop.set()
        thread.join()
