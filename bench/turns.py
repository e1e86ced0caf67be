"""How soon Ctrl-C and other threads get their turn during a sequential run of
nodes that run no bytecode, beside a plain Python loop calling the same function.

    python bench/turns.py [ROUNDS]

Uses the nodeweave on sys.path (PYTHONPATH=dir-with-a-build to try another).
For each function (a sort of 50,000 ints; pickle.loads of 10,000 small dicts):
- Ctrl-C latency: SIGALRM, handled as SIGINT is, fires 0.3 s into a run of 200
  calls; the time from then until KeyboardInterrupt reaches the caller.
- lock wait: a thread that loops on time.perf_counter() meanwhile; the longest
  gap between its readings during a run of 40 calls, i.e. its longest wait
  for the interpreter lock.
Prints the median and worst of the rounds, in milliseconds.
"""

import pickle
import random
import signal
import statistics
import sys
import threading
import time

import nodeweave

CALLS_INTERRUPTED, CALLS_WATCHED, SIGNAL_AT = 200, 40, 0.3


def workloads():
    numbers = random.Random(1).sample(range(10**6), 50_000)
    pickled = pickle.dumps([{"id": i, "name": f"item {i}", "tags": ["a", "b"]} for i in range(10_000)])
    return {"sorted": (sorted, "iterable", numbers), "pickle.loads": (pickle.loads, "data", pickled)}


def chain_of(function, parameter, calls):
    g = nodeweave.PyGraph()
    for _ in range(calls):
        g.call(function, rename={parameter: "argument"}, returns="result")
    return g.build()


def ctrl_c_latency(call):
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    fired = time.perf_counter() + SIGNAL_AT
    signal.setitimer(signal.ITIMER_REAL, SIGNAL_AT)
    try:
        call()
    except KeyboardInterrupt:
        return time.perf_counter() - fired
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    raise AssertionError("the run ended before the signal")


def longest_lock_wait(call):
    readings, stop = [], threading.Event()

    def reader():
        while not stop.is_set():
            readings.append(time.perf_counter())

    thread = threading.Thread(target=reader)
    thread.start()
    while not readings:
        time.sleep(0.001)
    start = time.perf_counter()
    call()
    end = time.perf_counter()
    stop.set()
    thread.join()
    during = [start] + [r for r in readings if start < r < end] + [end]
    return max(b - a for a, b in zip(during, during[1:]))


def main(rounds):
    print(f"nodeweave from {nodeweave.__file__}; switch interval {sys.getswitchinterval() * 1e3:.0f} ms; "
          f"{rounds} rounds, median (worst) in ms")
    # A first run that takes a turn, under the build that counts nodes: what a
    # build makes at its first turn is made before any signal is sent.
    warm_up = nodeweave.PyGraph()
    for _ in range(1000):
        warm_up.add(None)
    warm_up.build().run()
    for name, (function, parameter, argument) in workloads().items():
        started = time.perf_counter()
        function(argument)
        print(f"{name}: {(time.perf_counter() - started) * 1e3:.0f} ms a call")
        interrupted, watched = chain_of(function, parameter, CALLS_INTERRUPTED), chain_of(function, parameter, CALLS_WATCHED)
        inputs = {"argument": argument}

        def loop(calls):
            for _ in range(calls):
                function(argument)

        ways = {
            "run()": (lambda: interrupted.run(inputs), lambda: watched.run(inputs)),
            "Python loop": (lambda: loop(CALLS_INTERRUPTED), lambda: loop(CALLS_WATCHED)),
        }
        for way, (interrupt_me, watch_me) in ways.items():
            latencies = [ctrl_c_latency(interrupt_me) for _ in range(rounds)]
            waits = [longest_lock_wait(watch_me) for _ in range(rounds)]
            print(f"  {way:12s} Ctrl-C latency {statistics.median(latencies) * 1e3:7.1f} ({max(latencies) * 1e3:.1f})"
                  f"   other thread's longest wait {statistics.median(waits) * 1e3:7.1f} ({max(waits) * 1e3:.1f})")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 5)
