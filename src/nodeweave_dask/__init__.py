"""Run a built nodeweave DAG on dask: its local schedulers or a ``distributed`` cluster.

``to_dask(dag)`` gives a plain dask task graph and the key of the run's final
context; ``compute(dag)`` builds and computes it in one call::

    result = nodeweave_dask.compute(dag, {"day": "2026-12-12"}, scheduler=client)

A run on dask gives what ``dag.run(parallel=True, max_threads=1)`` gives: a node
sees the context as it stood when its level started, and of two nodes of one
level that write the same variable the later one in ``dag.levels()`` wins.

Each node's task key carries its label (or ``node-N``), so that dask's
dashboard and progress bars group the tasks by stage.

A map node (``PyGraph.map``) runs its items itself on dask's local schedulers.
On a ``distributed`` worker it hands them to the cluster instead, each item a
task of its own keyed by the node's stage and the item's index
(``("per file-item-<token>", 7)``), and gathers their outcomes; a map within
an item's pipeline runs inside that item's task.
"""

from __future__ import annotations

import sys
import uuid
from collections.abc import Hashable, Iterable, Mapping
from typing import Any, Literal

try:
    import dask
    import dask.threaded
    from dask.base import get_scheduler
except ImportError as error:
    raise ImportError(
        "nodeweave_dask needs dask: install it with pip install 'nodeweave[dask]'"
    ) from error

import nodeweave

__all__ = ["to_dask", "compute"]

Errors = Literal["raise", "print", "collect"]
Key = str | tuple[str, int] | tuple[str, int, str]

def _latest(args: tuple[Any, ...], sources: tuple[int, ...], var: str) -> tuple[bool, Any]:
    """The newest value of `var` among the write sets at `sources` (newest first)."""
    for index in sources:
        writes = args[index]
        if var in writes:
            return True, writes[var]
    return False, None


class _Failed:
    """What a node's task gives in place of its write set, in a run that
    collects failures, when the node failed or was skipped: the failures and
    skipped nodes so far, which travel on to the final task. A node that
    receives one is skipped, as run(errors="collect") skips a node that reads
    what a failed or skipped node may write."""

    def __init__(self, failures: dict[int, tuple[int, str | None, BaseException]],
                 skipped: dict[int, tuple[int, str | None]], item_failures: dict[int, Any] | None = None) -> None:
        self.failures = failures  # node id: (id, label, exception), as PyDag._failure_group takes them
        self.skipped = skipped  # node id: (id, label)
        # Map node id: the failures of its items, whose other items succeeded, as its step gave them back.
        self.item_failures = item_failures if item_failures is not None else {}

    @staticmethod
    def merged(outcomes: Iterable[_Failed]) -> _Failed:
        failures: dict[int, tuple[int, str | None, BaseException]] = {}
        skipped: dict[int, tuple[int, str | None]] = {}
        item_failures: dict[int, Any] = {}
        for outcome in outcomes:
            failures.update(outcome.failures)
            skipped.update(outcome.skipped)
            item_failures.update(outcome.item_failures)
        return _Failed(failures, skipped, item_failures)

    def __contains__(self, var: object) -> bool:
        return False  # a failed or skipped node wrote nothing: readers look further back

    def group(self, result: dict[str, Any]) -> nodeweave.RunErrors:
        """The group run(errors="collect") raises, made by the module's own rule,
        with `result`, the context as the run ended."""
        return nodeweave.PyDag._failure_group(
            self.failures.values(), self.skipped.values(), result,
            item_failures=[self.item_failures[node] for node in sorted(self.item_failures)])


class _ItemsFailed(dict[str, Any]):
    """The write set of a map node some of whose items failed, in a run that
    collects failures: the lists gathered from the items that succeeded, which
    readers take as any node's writes, and the others' failures, which only the
    map node's _Ended task takes on to the final task, as run() adds them to
    its group at its end."""

    def __init__(self, writes: dict[str, Any], node: int, item_failures: Any) -> None:
        super().__init__(writes)
        self.node = node
        self.item_failures = item_failures


def _failed_among(write_sets: tuple[Any, ...]) -> _Failed | None:
    failed = [writes for writes in write_sets if isinstance(writes, _Failed)]
    return _Failed.merged(failed) if failed else None


class _Token:
    """Gives dask a token of its own for each of our callables: a node's callable
    may be a lambda or a closure, which dask cannot hash deterministically, and
    the graph's keys already carry a token unique to this graph."""

    token: str

    def __dask_tokenize__(self) -> Hashable:
        return (type(self).__name__, self.token)


class _Provide(_Token):
    """The task of one input variable: its value as a write set of its own, so
    that only the nodes that read it receive it."""

    def __init__(self, token: str, var: str, value: Any) -> None:
        self.token = f"{token}-{var}"
        self.var = var
        self.value = value

    def __call__(self) -> dict[str, Any]:
        return {self.var: self.value}


class _Select(_Token):
    """The task that takes one variable out of a node's write set, for the
    readers that want that variable and not all the node may write: dask runs
    it where the write set is, and only the one value travels on. It gives a
    write set of its own, empty when the node did not write the variable."""

    def __init__(self, token: str, var: str) -> None:
        self.token = f"{token}-{var}"
        self.var = var

    def __call__(self, writes: dict[str, Any] | _Failed) -> dict[str, Any] | _Failed:
        if isinstance(writes, _Failed):
            return writes
        return {self.var: writes[self.var]} if self.var in writes else {}


class _Ended(_Token):
    """The task that waits for a node whose writes nobody reads, so that the
    node runs and its failure surfaces, and lets none of its values travel. In
    a run that collects failures every map node has one, which takes the
    failures of its items to the final task."""

    def __init__(self, token: str) -> None:
        self.token = token

    def __call__(self, writes: dict[str, Any] | _Failed) -> dict[str, Any] | _Failed:
        if isinstance(writes, _ItemsFailed):
            return _Failed({}, {}, {writes.node: writes.item_failures})
        return writes if isinstance(writes, _Failed) else {}


def _on_a_cluster_worker() -> bool:
    """Whether this task runs on a ``distributed`` worker, which can hand tasks
    of its own to its cluster (never imported here: a worker has it already)."""
    distributed: Any = sys.modules.get("distributed")
    if distributed is None:
        return False
    try:
        distributed.get_worker()
    except ValueError:
        return False
    return True


class _ItemTasks:
    """Runs a map node's items on the cluster whose worker runs the node's
    task, called by the node's step with the items and the outer values their
    pipeline reads: each item one task (_run_item), keyed by the node's stage
    and the item's index, so that the dashboard shows the items as one group.
    The step and the outer values go to every worker once, the items each to
    one, and the node's task waits for the outcomes outside the worker's
    thread pool, which its items may need.

    The outcomes come back in item order. A run that stops at its first
    failure takes them in that order and stops at the first failed item, as
    run() stops at it: that item's failure is the node's, and the items after
    it are cancelled."""

    def __init__(self, name: str, errors: Errors) -> None:
        self.name = name
        self.stops_at_first_failure = errors == "raise"

    def __call__(self, step: Any, items: list[Any], outer_values: dict[str, Any]) -> list[Any]:
        from distributed.worker_client import worker_client

        prefix = f"{self.name}-item-{uuid.uuid4().hex}"  # a call of its own: keys never shared
        with worker_client() as client:
            [shared] = client.scatter([(step, outer_values)], broadcast=True, hash=False)
            scattered = client.scatter(items, hash=False)
            futures = [client.submit(_run_item, shared, index, item, key=(prefix, index))
                       for index, item in enumerate(scattered)]
            if not self.stops_at_first_failure:
                outcomes: list[Any] = client.gather(futures)
                return outcomes
            outcomes = []
            for future in futures:
                outcomes.append(future.result())
                if not isinstance(outcomes[-1], dict):  # a failed item's outcome
                    client.cancel(futures[len(outcomes):])
                    break
            return outcomes


def _run_item(shared: tuple[Any, dict[str, Any]], index: int, item: Any) -> Any:
    """The task of one item of a map node: its outcome, as the node's step gathers it."""
    step, outer_values = shared
    return step.run_item(index, item, outer_values)


class _Node(_Token):
    """The task of one node. Its arguments are the write sets of the tasks that
    may hold the latest versions of what it reads, or the selections of what it
    reads from them; it returns its own write set, the variables it wrote (a
    node that writes nothing returns an empty one).

    The node itself runs in the module's own node step (PyDag._node_step), as
    run() runs it: its arguments, its results and its failure, note included.

    A node that reads a variable and is the first of its level to write it also
    passes the version it read on when it does not write it, so that the next
    reader depends on this one task rather than on every earlier writer."""

    def __init__(self, token: str, step: Any, reads: tuple[tuple[str, tuple[int, ...]], ...],
                 passes_on: frozenset[str], errors: Errors, item_tasks: _ItemTasks | None = None) -> None:
        self.token = f"{token}-{step.id}"
        self.step = step
        self.reads = reads  # (broadcast_var, argument indices newest first)
        self.passes_on = passes_on
        self.collects = errors == "collect"
        self.item_tasks = item_tasks  # a map node's, for its items on a cluster

    def __repr__(self) -> str:
        return repr(self.step)  # how dask's reports of a failed task name it

    def __call__(self, *write_sets: Any) -> dict[str, Any] | _Failed:
        if self.collects:
            failed = _failed_among(write_sets)
            if failed is not None:
                failed.skipped[self.step.id] = (self.step.id, self.step.label)
                return failed
        reads: dict[str, Any] = {}
        for var, sources in self.reads:
            found, value = _latest(write_sets, sources, var)
            if found:
                reads[var] = value
        if self.item_tasks is not None and _on_a_cluster_worker():
            writes = self.step(reads, run_items=self.item_tasks)
        else:
            writes = self.step(reads)
        if isinstance(writes, tuple):  # a collecting map node's step: some of its items failed
            gathered, item_failures = writes
            if gathered is None:  # all of them: the node failed, and its readers are skipped
                return _Failed({}, {}, {self.step.id: item_failures})
            writes = _ItemsFailed(gathered, self.step.id, item_failures)
        if not isinstance(writes, dict):  # a collecting step gives its failure back
            return _Failed({self.step.id: (self.step.id, self.step.label, writes)}, {})
        for var in self.passes_on:
            if var not in writes and var in reads:
                writes[var] = reads[var]
        return writes


class _Context(_Token):
    """The final task: the run's context, from the write sets (or selections of
    them) that may hold the latest version of each variable. It also waits for
    every node whose writes nobody reads, so that each node runs and its failure
    surfaces; in a run that collects failures, the group it raises carries the
    context all the same, made of what the nodes that ran wrote."""

    def __init__(self, token: str, variables: tuple[tuple[str, tuple[int, ...]], ...]) -> None:
        self.token = token
        self.variables = variables

    def __call__(self, *write_sets: Any) -> dict[str, Any]:
        context: dict[str, Any] = {}
        for var, sources in self.variables:
            found, value = _latest(write_sets, sources, var)
            if found:
                context[var] = value
        failed = _failed_among(write_sets)
        if failed is not None:
            raise failed.group(context)
        return context


def _check_arguments(inputs: Mapping[str, Any] | None, errors: object) -> dict[str, Any]:
    if errors not in ("raise", "print", "collect"):
        raise ValueError(f"argument 'errors': must be 'raise', 'print' or 'collect', not {errors!r}")
    if inputs is None:
        return {}
    if not isinstance(inputs, Mapping):
        raise TypeError(f"argument 'inputs': '{type(inputs).__name__}' object cannot be converted to 'Mapping'")
    for var in inputs:
        if not isinstance(var, str):
            raise TypeError(f"argument 'inputs': keys must be str, not {type(var).__name__}")
    return dict(inputs)


def _check_outputs(outputs: Iterable[str] | None, written: set[str], given: dict[str, Any]) -> set[str] | None:
    if outputs is None:
        return None
    if isinstance(outputs, str):
        raise TypeError("argument 'outputs': expected an iterable of variable names, not a single str")
    names = list(outputs)
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"argument 'outputs': '{type(name).__name__}' object cannot be converted to 'PyString'")
        if name not in written and name not in given:
            raise ValueError(f"argument 'outputs': no node writes {name!r} and the inputs do not provide it")
    return set(names)


def to_dask(dag: nodeweave.PyDag, inputs: Mapping[str, Any] | None = None, *,
            errors: Errors = "raise", outputs: Iterable[str] | None = None,
            prune: bool = True, cache: nodeweave.Cache | None = None,
            check: bool = True) -> tuple[dict[Key, Any], Key]:
    """A dask task graph of one run of `dag`, and the key of its final context.

    The graph is a dict that every dask scheduler takes (``dask.get``,
    ``dask.threaded.get``, ``dask.multiprocessing.get``, ``Client.get``); its
    keys carry a token of their own, so graphs made by separate calls never
    share results on a client::

        graph, key = to_dask(dag, {"day": "2026-12-12"})
        context = dask.get(graph, key)

    `errors`, `outputs` and `prune` are run's: with ``outputs`` the final
    context holds only those variables, no other value travels to it, and the
    graph has tasks only for the nodes they need (``dag.needed(outputs)``;
    ``prune=False`` keeps every node's); with ``errors="collect"`` a failed
    node's task passes a marker on instead of failing the graph, the nodes
    that read from it are skipped, and the final task raises the
    ``nodeweave.RunErrors`` run raises, whose ``result`` holds the context as
    the run ended. With ``cache`` each node's task looks its results up in that
    ``nodeweave.Cache`` and stores them there, as ``run(cache=...)`` does, and
    so does a map node's items' wherever they run: on a cluster, its folder
    must be one the workers reach (see the README). ``check`` is run's too:
    wiring that fails every run given these inputs raises run's
    ``nodeweave.WiringError`` here, before dask runs anything.
    """
    given = _check_arguments(inputs, errors)
    if cache is not None and not isinstance(cache, nodeweave.Cache):
        raise TypeError(f"argument 'cache': expected a nodeweave.Cache or None, not {type(cache).__name__}")
    if not isinstance(check, bool):
        raise TypeError(f"argument 'check': '{type(check).__name__}' object cannot be converted to 'PyBool'")
    token = uuid.uuid4().hex
    graph: dict[Key, Any] = {}
    infos = dag.nodes()
    # Keys named after the node's stage, as dask's key_split reads them.
    stage_names = {info.id: info.label if info.label is not None else f"node-{info.id}" for info in infos}
    node_keys: dict[int, Key] = {node: (f"{name}-{token}", node) for node, name in stage_names.items()}

    # The variables each task's write set may hold: an input its one variable, a
    # node what its outputs name (what it passes on is among them).
    may_write: dict[Key, frozenset[str]] = {}
    input_keys: dict[str, Key] = {}
    for i, (var, value) in enumerate(given.items()):
        key: Key = (f"nodeweave-input-{token}", i)
        graph[key] = (_Provide(token, var, value),)
        input_keys[var] = key
        may_write[key] = frozenset((var,))

    def keys_of(var: str, sources: tuple[int, ...], reaches_inputs: bool) -> list[Key]:
        # Newest first; the run's input, when it may hold the version, is the oldest.
        keys: list[Key] = [node_keys[source] for source in sources]
        if reaches_inputs and var in input_keys:
            keys.append(input_keys[var])
        return keys

    depended_on: set[Key] = set()

    def arguments_of(reads: list[tuple[str, list[Key]]]) -> tuple[dict[Key, int], list[tuple[int, ...]]]:
        """The arguments of a task that reads each `var` from the write sets at
        its keys, and for each read the indices of its arguments. A write set of
        which the task reads only some variables comes as one selection of each."""
        wanted: dict[Key, set[str]] = {}
        for var, keys in reads:
            for key in keys:
                wanted.setdefault(key, set()).add(var)
        depended_on.update(wanted)
        arguments: dict[Key, int] = {}
        indices = []
        for var, keys in reads:
            where = []
            for key in keys:
                if not wanted[key] >= may_write[key]:
                    assert isinstance(key, tuple)  # an input holds one variable: never selected from
                    selection: Key = (f"nodeweave-select-{token}", key[1], var)
                    if selection not in graph:
                        graph[selection] = (_Select(f"{token}-{key[1]}", var), key)
                    key = selection
                where.append(arguments.setdefault(key, len(arguments)))
            indices.append(tuple(where))
        return arguments, indices

    # Which nodes may hold the version each read sees: the DAG's own analysis,
    # the one its parallel run waits by.
    node_reads, final_variables = dag._data_flow()
    kept = _check_outputs(outputs, {var for var, _, _ in final_variables}, given)
    if check:
        dag._check_run(given, kept, prune)
    if kept is not None and prune:
        # Tasks for the nodes the outputs need only: no other node's task is
        # made, so none runs, as a pruned run() calls none.
        needed = set(dag.needed(kept))
        node_reads = tuple(node for node in node_reads if node[0] in needed)
    # Map nodes whose items' failures a collecting run takes to its end.
    collecting_maps: set[int] = set()
    for node_id, reads, passes_on in node_reads:
        arguments, indices = arguments_of([(var, keys_of(var, sources, reaches_inputs))
                                           for var, _, sources, reaches_inputs in reads])
        node_inputs = tuple((var, where) for (var, _, _, _), where in zip(reads, indices))
        # A pruned run's map nodes call only what they gather needs in their items too.
        step: Any = dag._node_step(node_id, errors, cache, kept is not None and prune)
        item_tasks = None
        if step.maps:
            item_tasks = _ItemTasks(stage_names[node_id], errors)
            if errors == "collect":
                collecting_maps.add(node_id)
        graph[node_keys[node_id]] = (
            _Node(token, step, node_inputs, frozenset(passes_on), errors, item_tasks), *arguments)
        may_write[node_keys[node_id]] = frozenset(infos[node_id].outputs.values())

    final_reads = [(var, keys_of(var, sources, reaches_inputs)) for var, sources, reaches_inputs in final_variables]
    written = {var for var, _ in final_reads}
    final_reads += [(var, [key]) for var, key in input_keys.items() if var not in written]
    if kept is not None:
        final_reads = [(var, keys) for var, keys in final_reads if var in kept]
    arguments, indices = arguments_of(final_reads)
    variables = tuple((var, where) for (var, _), where in zip(final_reads, indices))
    for node_id, _, _ in node_reads:
        key = node_keys[node_id]
        if key in depended_on and node_id not in collecting_maps:
            continue
        # Nobody reads this node's writes, or its items' failures are to come:
        # wait for it all the same, without its writes.
        if may_write[key] or node_id in collecting_maps:
            key = (f"nodeweave-ended-{token}", node_id)
            graph[key] = (_Ended(f"{token}-{node_id}"), node_keys[node_id])
        arguments.setdefault(key, len(arguments))
    final: Key = f"nodeweave-context-{token}"
    graph[final] = (_Context(token, variables), *arguments)
    return graph, final


def compute(dag: nodeweave.PyDag, inputs: Mapping[str, Any] | None = None, *,
            scheduler: Any = None, errors: Errors = "raise",
            outputs: Iterable[str] | None = None, prune: bool = True,
            cache: nodeweave.Cache | None = None, check: bool = True) -> dict[str, Any]:
    """Runs `dag` on dask and returns its final context as a dict.

    `scheduler` is a name (``"sync"``, ``"threads"``, ``"processes"``), a
    ``distributed.Client``, or ``None`` for dask's default: the active client
    if there is one, else the threaded scheduler. With ``errors="raise"`` the
    first failure dask reports is raised with a note naming its node
    (``in node 3 'clean'``); ``errors="print"`` reports failures on the
    stderr of the process that ran the node and goes on; ``errors="collect"``
    ``outputs``, ``prune``, ``cache`` and ``check`` are run's (see to_dask):
    only the outputs travel back to this process, only the nodes they need
    run, a node found in the cache is not called, and wiring that fails every
    run raises ``nodeweave.WiringError`` before any node runs.
    """
    graph, key = to_dask(dag, inputs, errors=errors, outputs=outputs, prune=prune, cache=cache, check=check)
    get = get_scheduler(scheduler=scheduler) or dask.threaded.get  # type: ignore[no-untyped-call]
    result: dict[str, Any] = get(graph, key)
    return result
