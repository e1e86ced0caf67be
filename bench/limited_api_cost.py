"""The chain of Python nodes on two builds in one process, A B A B ...: the
thread's CPU time per node of each execute(), and the ratio B/A pair by pair.
CPU time rather than wall time, so that other processes on a busy machine
count for less.

    python bench/limited_api_cost.py ORDINARY.so LIMITED_COSTS.so [ROUNDS]
"""

import statistics
import sys
import time

from two_builds import load, mapping_chain

N = 100_000


def main(argv):
    paths = {"ordinary": argv[0], "limited-API calls": argv[1]}
    rounds = int(argv[2]) if len(argv) > 2 else 60
    dags = {name: mapping_chain(load(path), N) for name, path in paths.items()}
    per_node = {name: [] for name in dags}
    ratios = []
    for round_ in range(rounds):
        order = list(dags) if round_ % 2 == 0 else list(reversed(dags))
        this_round = {}
        for name in order:
            start = time.thread_time()
            dags[name].execute()
            this_round[name] = (time.thread_time() - start) / N * 1e9
            per_node[name].append(this_round[name])
        ratios.append(this_round["limited-API calls"] / this_round["ordinary"])
    print(f"chain of Python nodes, N={N:,}, {rounds} rounds taking turns; CPU ns per node, best (median)")
    for name, values in per_node.items():
        print(f"  {name:20} {min(values):8.1f} ({statistics.median(values):.1f})")
    low, _, high = statistics.quantiles(ratios, n=4)
    print(f"  B/A pair by pair: median {statistics.median(ratios):.3f}, quartiles {low:.3f} to {high:.3f}")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
