"""What nodeweave is compared against: plain Python, graphlib, threads and dask,
each doing the same dict plumbing per node (inputs picked from a context by the
node's mapping, the callable called, the mapped outputs copied back)."""

import threading
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait
from graphlib import TopologicalSorter

# The variant parameters every node receives; nodeweave passes an empty dict too.
PARAMS = {}


def run_node(context, node):
    """One node step against a context it only reads: the outputs to merge."""
    if node.function is None:
        return {}
    arguments = {impl: context[var] for var, impl in node.inputs.items() if var in context}
    result = node.function(arguments, PARAMS)
    return {var: result[impl] for impl, var in node.outputs.items() if impl in result}


def hand_loop(nodes):
    """The baseline: nodes already in order, plumbing written out inline."""
    context = {}
    for node in nodes:
        if node.function is None:
            continue
        arguments = {impl: context[var] for var, impl in node.inputs.items() if var in context}
        result = node.function(arguments, PARAMS)
        for impl, var in node.outputs.items():
            if impl in result:
                context[var] = result[impl]
    return context


def sorter_for(shape):
    """An unprepared TopologicalSorter of the shape's node indices."""
    sorter = TopologicalSorter()
    for index, waits_for in enumerate(shape.dependencies()):
        sorter.add(index, *waits_for)
    return sorter


def graphlib_loop(sorter, nodes):
    """The hand loop, with graphlib deciding the order at run time."""
    sorter.prepare()
    context = {}
    while sorter.is_active():
        for index in sorter.get_ready():
            node = nodes[index]
            if node.function is not None:
                arguments = {impl: context[var] for var, impl in node.inputs.items() if var in context}
                result = node.function(arguments, PARAMS)
                for impl, var in node.outputs.items():
                    if impl in result:
                        context[var] = result[impl]
            sorter.done(index)
    return context


def graphlib_pool(sorter, nodes, workers):
    """graphlib feeding a fresh ThreadPoolExecutor: each node starts once the
    nodes it waits for are done, and its outputs are merged as it finishes."""
    sorter.prepare()
    context = {}
    with ThreadPoolExecutor(workers) as pool:
        running = {}
        while sorter.is_active():
            for index in sorter.get_ready():
                running[pool.submit(run_node, context, nodes[index])] = index
            finished, _ = wait(running, return_when=FIRST_COMPLETED)
            for future in finished:
                context.update(future.result())
                sorter.done(running.pop(future))
    return context


def threads_per_node(shape):
    """A fan-out run the way nodeweave runs it, with threading.Thread: root
    inline, then one new thread per node over one snapshot, started together
    and joined together, outputs merged after the level."""
    root, *rest = shape.nodes
    context = run_node({}, root)
    snapshot = dict(context)
    results = []

    def work(node):
        results.append(run_node(snapshot, node))

    threads = [threading.Thread(target=work, args=(node,)) for node in rest]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for outputs in results:
        context.update(outputs)
    return context


# ---- dask --------------------------------------------------------------------
# dask passes values between tasks instead of sharing a context: a task receives
# the outputs dicts of the tasks it waits for, merges them into its own context
# and returns its mapped outputs. The wrapper object keeps dask from looking
# inside the mappings, whose strings it could otherwise take for task keys.


class _DaskTask:
    __slots__ = ("node",)

    def __init__(self, node):
        self.node = node

    def __call__(self, *upstream_outputs):
        context = {}
        for outputs in upstream_outputs:
            context.update(outputs)
        return run_node(context, self.node)


def dask_graph(shape):
    """(graph dict, keys to compute): the chain's last task, or every node."""
    tasks = {}
    for index, (node, waits_for) in enumerate(zip(shape.nodes, shape.dependencies())):
        tasks[f"n{index}"] = (_DaskTask(node), *(f"n{d}" for d in waits_for))
    if shape.kind == "chain":
        wanted = [f"n{len(shape.nodes) - 1}"]
    else:
        wanted = list(tasks)
    return tasks, wanted


def dask_sync(graph_and_keys):
    import dask.local

    tasks, wanted = graph_and_keys
    return dask.local.get_sync(tasks, wanted)


def dask_threaded(graph_and_keys, workers=None):
    import dask.threaded

    tasks, wanted = graph_and_keys
    return dask.threaded.get(tasks, wanted, num_workers=workers)
