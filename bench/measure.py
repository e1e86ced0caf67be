"""Timing, memory and result-row helpers shared by every workload."""

import gc
import math
import os
import resource
import time

_PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")


def best_of(run, repeats, setup=None):
    """Smallest wall time, in seconds, of `run` over `repeats` runs.

    With `setup`, each run is `run(setup())` and only `run` is timed. The
    cyclic collector is off while timing (as timeit does) so that a collection
    landing in one contender's run does not skew the comparison; whatever `run`
    returns is dropped only after the clock stops.
    """
    best = math.inf
    for _ in range(max(1, repeats)):
        argument = setup() if setup is not None else None
        collector_was_on = gc.isenabled()
        gc.disable()
        try:
            start = time.perf_counter_ns()
            result = run(argument) if setup is not None else run()
            elapsed = time.perf_counter_ns() - start
        finally:
            if collector_was_on:
                gc.enable()
        del result
        best = min(best, elapsed)
    return best / 1e9


def timed(run):
    """(seconds, result) of one call of `run`, collector off as in best_of."""
    collector_was_on = gc.isenabled()
    gc.disable()
    try:
        start = time.perf_counter_ns()
        result = run()
        elapsed = time.perf_counter_ns() - start
    finally:
        if collector_was_on:
            gc.enable()
    return elapsed / 1e9, result


def resident_bytes():
    """Current resident set size of this process, after a full collection."""
    gc.collect()
    try:
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * _PAGE_SIZE
    except OSError:
        # Peak, not current, but the only figure without /proc; good enough
        # when the measured structure is the largest thing built so far.
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def cores():
    """CPUs this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def row(workload, variant, n, value, unit, ratio=None, against="", note=""):
    """One line of the results table, as plain data that crosses processes as JSON."""
    return {
        "workload": workload,
        "variant": variant,
        "n": n,
        "value": value,
        "unit": unit,
        "ratio": ratio,
        "against": against,
        "note": note,
    }
