"""Fixtures shared by the test modules."""

import contextlib
import faulthandler
import os
import re
import signal
import subprocess
import sys
import textwrap

import pytest

with open("/proc/self/maps") as _maps:
    UNDER_ADDRESS_SANITIZER = "libasan" in _maps.read()


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "lowers_address_space: the test limits RLIMIT_AS to make thread creation fail"
    )
    config.addinivalue_line(
        "markers", "starts_worker_processes: the test runs on a cluster of worker processes"
    )
    config.addinivalue_line(
        "markers", "measures_resident_memory: the test asserts on the process's resident set size"
    )
    config.addinivalue_line(
        "markers", "forks_amid_allocations: the test forks while other threads allocate memory"
    )


def pytest_runtest_setup(item):
    # The sanitizer maps terabytes of shadow memory and gives each new thread an
    # alternate signal stack of its own: under such a limit its allocations fail
    # and abort the process, instead of thread creation failing inside the engine.
    if UNDER_ADDRESS_SANITIZER and item.get_closest_marker("lowers_address_space"):
        pytest.skip("lowers RLIMIT_AS to make thread creation fail, which AddressSanitizer cannot run under")
    # Worker processes would inherit the sanitizer's preload and run the whole
    # interpreter under it: slow, and reports of theirs would not reach the test.
    if UNDER_ADDRESS_SANITIZER and item.get_closest_marker("starts_worker_processes"):
        pytest.skip("starts worker processes, which would inherit the sanitizer's preload")
    # The sanitizer keeps freed blocks in a quarantine of up to 256 MiB before
    # reusing them, so the resident set climbs without any leak; the plain runs
    # measure it, and leaked objects show in their reference counts.
    if UNDER_ADDRESS_SANITIZER and item.get_closest_marker("measures_resident_memory"):
        pytest.skip("measures resident memory, which the sanitizer's quarantine inflates")
    # This toolchain's sanitizer allocator does not lock itself across fork():
    # a child forked while another thread held one of its locks blocks in its
    # first allocation, in the interpreter's own code as much as in the module's.
    if UNDER_ADDRESS_SANITIZER and item.get_closest_marker("forks_amid_allocations"):
        pytest.skip("forks while other threads allocate, which the sanitizer's allocator is not safe across")


@pytest.fixture
def deadlock_watchdog():
    # A run that never gives the interpreter lock back, or workers blocked on it,
    # cannot be interrupted from Python: end the process with a traceback of
    # every thread rather than hang the suite.
    faulthandler.dump_traceback_later(120, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


# What differs between the CPythons the suite runs on, in one place.
#
# The message of a RecursionError raised by recursion through C code (a repr of
# deeply nested lists): from 3.14 on, the interpreter measures the real C stack
# instead of counting calls against the recursion limit, and says so.
C_RECURSION_MESSAGE = (r"maximum recursion depth exceeded" if sys.version_info < (3, 14)
                       else r"Stack overflow \(used \d+ kB\) while getting the repr of an object")


# What every sanitizer report contains (set by scripts/run-tests).
_SANITIZER_REPORT = re.compile(
    os.environ.get("SANITIZER_REPORT", r"runtime error:|ERROR: [A-Za-z]+Sanitizer|[A-Za-z]+Sanitizer: CHECK failed"))


def assert_no_sanitizer_report(stderr):
    """A program that reports while it exits may still exit with status 0."""
    match = _SANITIZER_REPORT.search(stderr)
    assert match is None, stderr[max(0, match.start() - 200):match.start() + 3000]


def run_python(source, *args, warnings_as_errors=False, timeout=120, **options):
    """Runs `source` in a fresh interpreter, `args` its sys.argv[1:]; returns the
    finished process once its standard error shows no sanitizer report."""
    flags = ["-W", "error"] if warnings_as_errors else []
    result = subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(source), *args],
                            capture_output=True, text=True, timeout=timeout, **options)
    assert_no_sanitizer_report(result.stderr)
    return result


@pytest.fixture
def ctrl_c_raises():
    # A process started in the background may inherit SIGINT ignored, and then
    # Python installs no handler: make Ctrl-C raise KeyboardInterrupt as usual.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


# A local distributed cluster for the tests that run DAGs on dask.
@pytest.fixture(scope="session")
def workers_stderr(tmp_path_factory):
    """Where the cluster's worker processes write their stderr."""
    return tmp_path_factory.mktemp("cluster") / "workers-stderr"


@pytest.fixture(scope="session")
def client(workers_stderr):
    distributed = pytest.importorskip("distributed")
    # The scheduler serves HTTP even without a dashboard: on a free loopback port,
    # not on 8787, which another cluster on this machine may hold.
    environ = dict(os.environ)
    # The worker processes inherit fd 2 as it stands while they start: a file of
    # their own, which the tests read, rather than wherever this process's goes.
    saved_stderr = os.dup(2)
    with contextlib.ExitStack() as stack:
        try:
            with open(workers_stderr, "wb") as log:
                os.dup2(log.fileno(), 2)
            cluster = stack.enter_context(distributed.LocalCluster(
                n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                dashboard_address=None, scheduler_kwargs={"dashboard_address": "127.0.0.1:0"}))
            client = stack.enter_context(distributed.Client(cluster))
        finally:
            os.dup2(saved_stderr, 2)
            os.close(saved_stderr)
        # Starting the workers left settings meant for them in this process's
        # environment (MALLOC_TRIM_THRESHOLD_, PYTHONHASHSEED, ...): the programs
        # that later tests start must not inherit them.
        os.environ.clear()
        os.environ.update(environ)
        yield client
