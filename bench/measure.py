"""Timing, memory and result-row helpers shared by every workload."""

import gc
import math
import os
import resource
import statistics
import time
from dataclasses import dataclass

_PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")


@dataclass(frozen=True)
class Timing:
    """Seconds of one contender over its runs: the best, and the median beside it."""

    best: float
    median: float

    @property
    def spread(self):
        """How far the median run sits above the best, as a fraction of the best."""
        return self.median / self.best - 1 if self.best else 0.0


def interleaved(runs, rounds, setups=None):
    """{name: Timing} for the callables of `runs` (name -> callable), run in
    turn, A B C A B C ..., for `rounds` rounds.

    Taking turns spreads the machine's drift over every contender alike, so
    the ratio of two bests holds from one run of the bench to the next where
    two figures taken minutes apart would not. With `setups` (name -> callable),
    that contender's run is `run(setup())` and only `run` is timed.
    """
    setups = setups or {}
    seconds = {name: [] for name in runs}
    for _ in range(max(1, rounds)):
        for name, run in runs.items():
            setup = setups.get(name)
            if setup is None:
                elapsed, result = timed(run)
            else:
                argument = setup()
                elapsed, result = timed(lambda: run(argument))
            del result  # dropped only after the clock stopped
            seconds[name].append(elapsed)
    return {name: Timing(min(times), statistics.median(times)) for name, times in seconds.items()}


def timed(run):
    """(seconds, result) of one call of `run`.

    The cyclic collector is off while timing (as timeit does), so that a
    collection landing in one contender's run does not skew the comparison.
    """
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


def row(workload, variant, n, value, unit, ratio=None, against="", note="", spread=None):
    """One line of the results table, as plain data that crosses processes as JSON.
    `spread`: the median run's distance above the best one (a fraction)."""
    return {
        "workload": workload,
        "variant": variant,
        "n": n,
        "value": value,
        "unit": unit,
        "ratio": ratio,
        "against": against,
        "note": note,
        "spread": spread,
    }
