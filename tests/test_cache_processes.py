"""run(cache=...) in the life of a process: a daemon thread's cached run at exit,
a fork while other threads run cached DAGs, and Ctrl-C while another process
holds the cache's index."""

import contextlib
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time

import pytest

import nodeweave
from conftest import assert_no_sanitizer_report, run_python

DAEMON_RUNS_AT_EXIT = """
import itertools, sys, threading, time, nodeweave

cache = nodeweave.Cache(sys.argv[1])
graph = nodeweave.PyGraph()
for i in range(8):
    graph.call(lambda seed, i=i: f"{seed}-{i}", f"n{i}", returns=f"v{i}")
dag = graph.build()
ran = threading.Event()

def runs():
    for seed in itertools.count():
        dag.run({"seed": seed}, cache=cache, parallel=seed % 2 == 1)
        ran.set()

threading.Thread(target=runs, daemon=True).start()
ran.wait()
time.sleep(float(sys.argv[2]))
print("main thread exits")
"""


def test_a_daemon_thread_in_a_cached_run_at_exit_lets_the_process_end_cleanly(tmp_path):
    # Python closes the index at exit while the daemon thread looks up, stores
    # and files; from its first cached run on, the daemon's look-ups also hit.
    outcomes = []
    for delay in ["0", "0.002", "0.005", "0.01", "0.02", "0.05"] * 2:  # where exit meets the daemon
        result = run_python(DAEMON_RUNS_AT_EXIT, str(tmp_path / "cache"), delay)
        outcomes.append((delay, result.returncode, result.stdout, result.stderr[-600:]))
    assert [outcome for outcome in outcomes if outcome[1:] != (0, "main thread exits\n", "")] == []


FORKS_AMID_CACHED_RUNS = """
import itertools, os, pickle, signal, sys, threading, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
import nodeweave

cache = nodeweave.Cache(sys.argv[1])
pickled = pickle.dumps(cache)
graph = nodeweave.PyGraph()
for i in range(6):
    graph.call(lambda seed, i=i: f"{seed}-{i}", f"n{i}", returns=f"v{i}")
dag = graph.build()

def runs(thread):
    for seed in itertools.count():
        dag.run({"seed": f"{thread}-{seed}"}, cache=cache, parallel=seed % 2 == 1)
        pickle.loads(pickled)  # as a dask task comes by its cache

for thread in range(2):
    threading.Thread(target=runs, args=(thread,), daemon=True).start()
time.sleep(0.1)

children = 40
for fork in range(children):
    time.sleep(0.002)  # lets the threads get going again
    pid = os.fork()
    if pid == 0:
        # The same Cache, or one unpickled, in either kind of run.
        child_cache = pickle.loads(pickled) if fork % 2 else cache
        result = dag.run({"seed": f"child {fork}"}, cache=child_cache, parallel=fork % 4 < 2)
        sys.exit(0 if result["v5"] == f"child {fork}-5" else 3)  # an ordinary exit, through the exit handlers
    deadline = time.monotonic() + 10
    while not (ended := os.waitpid(pid, os.WNOHANG))[0] and time.monotonic() < deadline:
        time.sleep(0.005)
    if not ended[0]:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        sys.exit(f"child {fork} hung")
    if ended[1] != 0:
        sys.exit(f"child {fork} ended with status {ended[1]}")

events = []
for fork in range(children):
    dag.run({"seed": f"child {fork}"}, cache=cache, on_node=events.append)
print(sum(event.cached for event in events), "of", len(events), "found")
"""


@pytest.mark.forks_amid_allocations
def test_a_child_forked_amid_cached_runs_runs_cached_dags_and_exits(tmp_path):
    # Other threads hold the store's lock, the cache's or the unpickling one, or
    # are inside SQLite, at some of the forks.
    result = run_python(FORKS_AMID_CACHED_RUNS, str(tmp_path / "cache"))
    assert (result.returncode, result.stdout) == (0, "240 of 240 found\n"), result.stderr[-3000:]


@pytest.fixture
def held_index(tmp_path):
    """A cache folder whose index another process (this one) holds the write lock of."""
    folder = tmp_path / "cache"
    nodeweave.PyGraph().build().run(cache=nodeweave.Cache(folder))  # makes the folder and its index
    holder = sqlite3.connect(folder / "index.sqlite", isolation_level=None, check_same_thread=False)
    holder.execute("BEGIN IMMEDIATE")
    yield folder, holder
    holder.close()


@contextlib.contextmanager
def started(source, *args):
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(source), *args], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        yield child
    finally:
        child.kill()
        child.communicate()


def write_at_once(folder):
    """True when a write to the index finds its lock free at once, else SQLite's error."""
    probe = sqlite3.connect(folder / "index.sqlite", timeout=0, isolation_level=None)
    try:
        probe.execute("BEGIN IMMEDIATE")
        probe.execute("ROLLBACK")
        return True
    except sqlite3.OperationalError as error:
        return str(error)
    finally:
        probe.close()


# A run whose second node takes argv[2] seconds once it has said so; its end
# files the nodes' entries, which waits while another process holds the index.
INTERRUPTED_RUN = """
import sys, time, nodeweave

cache = nodeweave.Cache(sys.argv[1])
graph = nodeweave.PyGraph()
graph.call(lambda seed: 2 * seed, "double", returns="doubled")
graph.call(lambda doubled: print("ran", flush=True) or time.sleep(float(sys.argv[2])) or doubled, "wait",
           returns="waited")
dag = graph.build()
try:
    dag.run({"seed": 1}, cache=cache)
    print("ended")
except KeyboardInterrupt:
    print("interrupted", flush=True)
if sys.stdin.readline() == "again\\n":  # the test has looked at the index meanwhile
    dag.run({"seed": 2}, cache=cache)
    print(len(cache), "entries")
"""


@pytest.mark.parametrize("node_seconds", [
    "0",  # in the run's end, which waits for the lock to file the entry
    "60",  # in the second node: the run's end, cut short, files the first's entry only if it can at once
])
def test_ctrl_c_lands_at_once_while_another_process_holds_the_index(held_index, ctrl_c_raises, node_seconds):
    folder, holder = held_index
    with started(INTERRUPTED_RUN, str(folder), node_seconds) as child:
        assert child.stdout.readline() == "ran\n"
        time.sleep(0.5)  # lets it reach where the signal lands
        child.send_signal(signal.SIGINT)
        # Without waiting for the lock, which stays held until the child has answered.
        stdout, stderr = child.communicate("", timeout=10)
    assert_no_sanitizer_report(stderr)
    assert (child.returncode, stdout, stderr) == (0, "interrupted\n", "")
    holder.execute("ROLLBACK")
    assert write_at_once(folder) is True


def test_ctrl_c_while_the_run_end_waits_for_the_index_leaves_no_transaction_open(held_index, ctrl_c_raises):
    # The lock is let go once the interrupt has arrived: a commit that had begun
    # then must not stay open while the process lives on.
    folder, holder = held_index
    with started(INTERRUPTED_RUN, str(folder), "0") as child:
        assert child.stdout.readline() == "ran\n"
        time.sleep(0.5)  # lets it reach the index, and wait there
        child.send_signal(signal.SIGINT)
        time.sleep(0.5)  # lets the signal arrive
        holder.execute("ROLLBACK")
        assert child.stdout.readline() == "interrupted\n"
        assert write_at_once(folder) is True
        stdout, stderr = child.communicate("again\n", timeout=60)
    assert_no_sanitizer_report(stderr)
    assert (child.returncode, stdout, stderr) == (0, "ran\n4 entries\n", "")  # both runs' entries, filed at its end
