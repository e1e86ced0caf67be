"""Initialize the Python module"""

import os
import pathlib
from collections.abc import Iterator, Mapping, Sequence
from typing import Any, Callable, Final, Iterable, Literal, NamedTuple, Protocol, TypeAlias, final

from _typeshed import structseq

__all__ = ["PyGraph", "PyDag"]

__version__: Final[str]

# Private: these names exist for the type checker only, not in the module.
# What a node runs: called as function(inputs, params) with two dicts, returns a
# dict whose str keys name its results.
_NodeCallable: TypeAlias = Callable[[dict[str, Any], dict[str, Any]], dict[str, Any]]

# inputs: broadcast_var -> impl_var; outputs: impl_var -> broadcast_var.
_VariableMapping: TypeAlias = dict[str, str] | list[tuple[str, str]]

# Variable names, but not a str, which iterates as names of one letter and is
# refused at run time. A str's __contains__ takes only a str, so a str does not
# fit this protocol, while lists, tuples, sets, dicts and their keys() do;
# iterators and generators come as Iterator[str].
class _NamesNotStr(Protocol):
    def __iter__(self) -> Iterator[str]: ...
    def __contains__(self, name: object, /) -> bool: ...

@final
class PyGraph:
    """Python wrapper for Graph builder"""

    def __new__(cls) -> PyGraph: ...
    def add(
        self,
        function: _NodeCallable | None = None,
        label: str | None = None,
        inputs: _VariableMapping | None = None,
        outputs: _VariableMapping | None = None,
    ) -> None:
        """Add a node to the graph

        Args:
            function: Optional Python callable. If None, creates a no-op node.
            label: Optional string label for the node
            inputs: Optional list of (broadcast_var, impl_var) tuples or dict
            outputs: Optional list of (impl_var, broadcast_var) tuples or dict

        Returns:
            Self for method chaining
        """
    def branch(self, subgraph: PyGraph) -> int:
        """Create a branch in the graph

        Args:
            subgraph: PyGraph instance representing the branch

        Returns:
            Branch ID (usize)
        """
    # check: True, or the names of the inputs a run is given, raises WiringError
    # for what PyDag.check() would find about the wiring (not about the diagram).
    def build(self, *, check: bool | _NamesNotStr | Iterator[str] = False) -> PyDag:
        """Build the DAG from the graph

        Returns:
            PyDag instance ready for execution
        """
    def call(
        self,
        function: Callable[..., object],
        label: str | None = None,
        *,
        returns: str | tuple[str, ...] | list[str] | None = None,
        rename: Mapping[str, str] | None = None,
        params: Mapping[str, Any] | None = None,
        cache: bool = True,
        cache_version: str | None = None,
    ) -> None:
        """Add a node that calls an ordinary function, where add would put it

        Each named parameter of the function that params does not bind is read from the
        context variable of its name (or the name rename gives it); one with a default
        keeps it when the variable is not there. The return value is written to returns.

        Args:
            function: A callable whose parameters are all named (no *args or **kwargs)
            label: Optional string label for the node. Default: the function's __name__
            returns: The variable the return value is written to, or a tuple or list of
                names that a returned sequence of that length is unpacked into (an empty
                one keeps nothing). Default: the function's __name__
            rename: Optional mapping of parameter name -> the variable it reads
            params: Optional mapping of parameter name -> a constant bound to this node
            cache: False keeps the node out of a run's cache: it is always called. Default: True
            cache_version: Optional str, part of the node's key in a run's cache: change it when
                something the key cannot see has changed (a file the function reads)

        Returns:
            None
        """
    def join(
        self,
        function: _NodeCallable | None = None,
        label: str | None = None,
        inputs: _VariableMapping | None = None,
        outputs: _VariableMapping | None = None,
        branches: Iterable[int] | None = None,
    ) -> None:
        """Add a node that joins branches: it depends on the node added last and on
        the last node of each branch

        Args:
            function: Optional Python callable. If None, creates a no-op node.
            label: Optional string label for the node
            inputs: Optional list of (broadcast_var, impl_var) tuples or dict
            outputs: Optional list of (impl_var, broadcast_var) tuples or dict
            branches: Optional iterable of branch IDs returned by branch. None joins
                every branch attached since the last add or join

        Returns:
            None
        """

    def map(
        self,
        pipeline: PyGraph | PyDag | list[Callable[..., object]] | tuple[Callable[..., object], ...],
        *,
        over: str,
        item: str,
        gather: Mapping[str, str] | Iterable[str],
        label: str | None = None,
        key: Callable[[Any], object] | None = None,
        succeeded: str | None = None,
    ) -> None:
        """Add a node that runs a pipeline once per item of a variable and gathers
        what each item's run wrote into lists, in item order

        Args:
            pipeline: PyGraph (taken over, as branch takes a subgraph), PyDag, or
                a list of functions, each added as call adds it, in order
            over: The variable whose value (any iterable) gives the items
            item: The name each item has inside the pipeline
            gather: Dict of pipeline variable -> outer variable, which gets the
                list of that variable's values; or an iterable of names gathered
                under their own names
            label: Optional string label for the node
            key: Optional callable turning an item into the key failures name it
                by: its str() in their notes (default: its index), the key itself
                in their Failure records (default: None)
            succeeded: Optional outer variable that gets the list of the indices of
                the items that succeeded, in item order: with errors='collect' the
                gathered lists leave failed items out, and entry i of each is item
                succeeded[i]'s

        Returns:
            None
        """

@final
class PyDag:
    """Python wrapper for DAG executor"""

    def execute(self, parallel: bool = False, max_threads: int | None = None) -> dict[str, Any]:
        """Execute the DAG

        Args:
            parallel (bool): If True, execute nodes at the same level concurrently. Default: False
            max_threads (Optional[int]): Maximum number of threads to use per level. None = unlimited. Default: None

        Returns:
            Dictionary containing the execution context
        """
    def run(
        self,
        inputs: Mapping[str, Any] | None = None,
        *,
        parallel: bool = False,
        max_threads: int | None = None,
        errors: Literal["raise", "print", "collect"] = "raise",
        on_node: Callable[[NodeEvent], object] | None = None,
        outputs: _NamesNotStr | Iterator[str] | None = None,
        by_levels: bool = False,
        prune: bool = True,
        cache: Cache | None = None,
        check: bool = True,
    ) -> dict[str, Any]:
        """Run the DAG from the given inputs and return the final context

        Args:
            inputs (Optional[Mapping[str, Any]]): Variables the context starts with. Default: None
            parallel (bool): If True, run each node on a pooled thread as soon as the nodes it
                waits for have ended, with the result of running the levels in order. Default: False
            max_threads (Optional[int]): Maximum number of nodes running at once. None = unlimited. Default: None
            errors (str): 'raise': after the first failure no node starts (nodes already running
                finish; a sequential run first runs those before it in execution_order(), and
                raises the first failure there), then its exception is raised with a note naming
                the node (an ExceptionGroup
                when several running nodes failed); 'print' reports failures on sys.stderr and goes
                on, as execute does; 'collect' runs every node but those that read what a failed or
                skipped node may write, which are skipped, then raises an ExceptionGroup of the
                failures in node-id order if any node failed: a RunErrors, whose result holds the context
                as the run ended (with outputs, those of them that exist). Default: 'raise'
            on_node (Optional[Callable[[NodeEvent], object]]): Called with a NodeEvent as each node
                finishes or is skipped; an exception it raises ends the run and is raised. Default: None
            outputs (Optional[Iterable[str]]): The variables to return, those of them that exist at the
                end; every other value is released as soon as no node that may still run reads it.
                None = the whole context. Default: None
            by_levels (bool): Run the levels in order as execute does: with parallel=True, each
                level's nodes on new threads and a barrier after each level; without, the nodes in
                execution_order() rather than an order that finishes a branch before starting the
                next (with the same result). Default: False
            prune (bool): With outputs, call only the nodes the outputs need (PyDag.needed); False
                calls every node, for nodes run for their side effects. Default: True
            cache (Optional[Cache]): Look each node's results up there before calling it, by what it
                calls and the values it reads, and store them there after a call that succeeded; a
                node found is not called. Default: None
            check (bool): Before any node runs, raise the WiringError that build(check=True) raises for
                the findings of check(inputs) that fail every run given these inputs: a read that a call
                node needs and nothing provides, a gathered variable that nothing writes, annotations
                that disagree. Worked out once per set of input names. Default: True

        Returns:
            Dictionary containing the execution context
        """
    def to_mermaid(self) -> str:
        """Get Mermaid diagram representation

        Returns:
            String containing the Mermaid diagram
        """
    def mermaid(self, *, direction: Literal["TD", "TB", "BT", "LR", "RL"] = "TD", flow: bool = False) -> str:
        """The Mermaid flowchart of to_mermaid(), written so that Mermaid draws every label and variable name exactly

        Labels and names are escaped where Mermaid would read them as syntax, HTML or its own codes;
        ordinary names read as in to_mermaid(). A NUL, which no Mermaid text can draw, is drawn as U+FFFD,
        and a carriage return as a line break. A map node (PyGraph.map), one box in to_mermaid(), is a subgraph
        here, titled '<label>: each <item> in <over>', that holds its pipeline's nodes and arrows under ids
        '<map node's id>.<id in the pipeline>', nested maps inside it.

        Args:
            direction (str): Where the arrows point: 'TD' or 'TB' (down), 'BT' (up), 'LR' (right), 'RL' (left)
            flow (bool): Draw the data's lineage instead of the dependencies: an arrow from each node a read may
                take its value from, labelled with the read, dotted where that node is not a dependency, and an
                arrow without a label from each dependency no read takes a value from. Default: False

        Returns:
            String containing the Mermaid diagram
        """
    def nodes(self) -> tuple[NodeInfo, ...]:
        """Get the nodes of the DAG

        Returns:
            Tuple of NodeInfo records in id order
        """
    def _data_flow(
        self,
    ) -> tuple[
        tuple[tuple[int, tuple[tuple[str, str, tuple[int, ...], bool], ...], tuple[str, ...]], ...],
        tuple[tuple[str, tuple[int, ...], bool], ...],
    ]:
        """Where each node's reads may come from, for running the DAG on another scheduler

        Returns:
            (reads, final): reads holds, for each node with a callable in level order,
            (id, ((broadcast_var, impl_var, source ids newest first, reaches_inputs), ...),
            variables it passes on when it does not write them); final holds, for each
            variable a node may write, (broadcast_var, source ids newest first, reaches_inputs).
            A read takes the newest source that wrote the variable, else the run's input
            when reaches_inputs is true.
        """
    def _check_run(
        self, inputs: _NamesNotStr | Iterator[str], outputs: _NamesNotStr | Iterator[str] | None = None, prune: bool = True
    ) -> None:
        """Raise the WiringError that run() raises before it starts, for a run given inputs of these names

        For running the DAG on another scheduler, whose runs are run()'s, pruned as needed() prunes.

        Args:
            inputs (Iterable[str]): The names of the run's inputs
            outputs (Optional[Iterable[str]]): The variables the run returns; None = the whole context
            prune (bool): Whether the run calls only the nodes the outputs need
        """
    def _node_step(
        self, node: int, errors: str, cache: Cache | None = None, prune: bool = False
    ) -> Callable[..., dict[str, Any] | BaseException | tuple[dict[str, Any], Any]]:
        """One node's step, for running the DAG on another scheduler: a picklable callable that takes the
        dict of the variables the node reads (under the context's names) and gives the dict of what it
        writes, as run(errors=errors, cache=cache) runs the node, a map node's items included wherever
        they run; with prune, as a run pruned to its outputs runs it (a map node's items call only what
        it gathers needs). A failure is raised with run()'s note; with errors='collect' it is given back instead
        of raised (KeyboardInterrupt and SystemExit are raised), and a map node some of whose items
        failed gives back (writes, item_failures), the second for _failure_group, and (None,
        item_failures) when none succeeded: the node failed, and its readers are skipped. A map node's
        step(reads, run_items=f) has f(step, items, outer_values) run its items, each as
        step.run_item(index, item, outer_values), and give their outcomes back in order.
        """
    @classmethod
    def _restore_node_step(
        cls, state: tuple[Any, ...]
    ) -> Callable[..., dict[str, Any] | BaseException | tuple[dict[str, Any], Any]]:
        """The node step a pickled one stands for."""
    @staticmethod
    def _failure_group(
        failures: Iterable[tuple[int, str | None, BaseException]],
        skipped: Iterable[tuple[int, str | None]],
        result: dict[str, Any] | None = None,
        *,
        item_failures: Iterable[Any] = (),
    ) -> RunErrors:
        """The exception group run(errors='collect') raises, for running the DAG on another scheduler:
        failures holds (id, label, exception) of each failed node, skipped (id, label) of each skipped one,
        result the dict the group's result holds (an empty one when None), item_failures the failed
        items of each map node whose other items succeeded, as its collecting step gave them back.
        """
    def levels(self) -> tuple[tuple[int, ...], ...]:
        """Get the levels of the DAG: the nodes that parallel execution runs together

        Returns:
            Tuple of tuples of node IDs, level by level, each in execution order
        """
    def needed(self, outputs: _NamesNotStr | Iterator[str]) -> tuple[int, ...]:
        """The ids of the nodes that run(outputs=outputs) calls, in the order a sequential run calls them

        They are the nodes that may write the final value of a variable in outputs and, in turn, the nodes
        that may write what a needed node reads, and a needed node's dependencies, and the other nodes of its
        level that write what it reads, since a sequential run shows it what those before it wrote. A
        variable that no node writes (one the inputs provide) needs no node.

        Args:
            outputs (Iterable[str]): The variables the run returns

        Returns:
            Tuple of node ids
        """
    def execution_order(self) -> tuple[int, ...]:
        """Get the order in which sequential execution runs the nodes

        Returns:
            Tuple of node IDs
        """
    def check(self, inputs: _NamesNotStr | Iterator[str] = ()) -> list[str]:
        """Find what would make a run or the diagram surprising

        Args:
            inputs: Iterable of the variable names the caller provides

        Returns:
            List of findings, each a str naming its nodes and variables; empty when nothing is suspicious
        """
    def _repr_mimebundle_(
        self, include: Iterable[str] | None = None, exclude: Iterable[str] | None = None
    ) -> dict[str, str]:
        """Display the DAG in a notebook: its Mermaid diagram, and its repr as plain text

        Returns:
            Dictionary of MIME type to text
        """
    def __len__(self) -> int:
        """Return len(self)."""

# Not in __all__, as the records and Timeline are not: a program meets it only
# through PyGraph.build(check=...) and PyDag.run().
class WiringError(ValueError):
    """Raised by PyGraph.build(check=True) when check() finds wiring mistakes

    PyDag.run() raises it too, before any node runs, for those that fail every run given its inputs.
    Its message holds the findings one per line; findings holds them as a list of str."""

    findings: list[str]
    def __init__(self, findings: Iterable[str]) -> None:
        """One finding per str, in the order check() gives them"""

# Not in __all__: a program meets it through PyDag.nodes(), never builds one.
@final
class NodeInfo(
    structseq[Any],
    tuple[int, str | None, _NodeCallable | None, dict[str, str], dict[str, str], tuple[int, ...], int],
):
    """One node of a built PyDag, as PyDag.nodes() gives it: a read-only record that is also a tuple"""

    __match_args__: Final = ("id", "label", "function", "inputs", "outputs", "dependencies", "level")
    @property
    def id(self) -> int:
        """node id: its position in nodes()"""
    @property
    def label(self) -> str | None:
        """label given to add or join, or None"""
    @property
    def function(self) -> _NodeCallable | None:
        """the very callable the node runs, or None"""
    @property
    def inputs(self) -> dict[str, str]:
        """dict of broadcast_var -> impl_var"""
    @property
    def outputs(self) -> dict[str, str]:
        """dict of impl_var -> broadcast_var"""
    @property
    def dependencies(self) -> tuple[int, ...]:
        """tuple of the ids of the nodes it waits for, ascending"""
    @property
    def level(self) -> int:
        """its level: one more than the deepest of its dependencies"""
    # An attribute beyond the tuple, as os.stat_result's later fields are.
    @property
    def params(self) -> dict[str, Any]:
        """dict of the constants bound to the node (PyGraph.call's params), passed to every call"""

# A record per finished node, given to PyDag.run's on_node; read-only and tuple-like.
@final
class NodeEvent(structseq[Any], tuple[int, str | None, float, BaseException | None]):
    """A node of a run has finished: what PyDag.run's on_node callback receives."""

    __match_args__: Final = ("id", "label", "seconds", "error")

    @property
    def id(self) -> int:
        """the node's id in the DAG"""
    @property
    def label(self) -> str | None:
        """the node's label, or None"""
    @property
    def seconds(self) -> float:
        """how long the node ran, in seconds"""
    @property
    def error(self) -> BaseException | None:
        """the exception the node failed with, or None"""
    # Attributes beyond the tuple, as os.stat_result's later fields are.
    @property
    def skipped(self) -> bool:
        """whether the node was skipped (not called): it reads what a failed or skipped node may write"""
    @property
    def started(self) -> float:
        """seconds from the start of the run to the node's start"""
    @property
    def thread(self) -> int:
        """the thread that ran it: 0 for the one that called run, 1, 2, ... for the others in order of first use"""
    @property
    def run(self) -> int:
        """the run it belongs to: a number each watched run of the process gets anew, counting up"""
    @property
    def item(self) -> tuple[int, ...]:
        """the map items it ran within: their indices, outermost map first; () outside maps"""
    @property
    def cached(self) -> bool:
        """whether its results came from the run's cache: it was not called"""
    @property
    def item_keys(self) -> tuple[str | None, ...]:
        """the items of item as their maps' keys name them: a str each, or None where a map has no key"""

# Not in __all__, as the records are not: an on_node callable that a program
# makes and passes to PyDag.run.
@final
class Timeline:
    """Records the nodes of one or more runs: pass it as PyDag.run's on_node

        timeline = nodeweave.Timeline()
        dag.run(parallel=True, on_node=timeline)
        timeline.to_mermaid()  # a gantt chart: a section per thread, a bar per node

    Runs recorded one after another share one time axis, each starting where the
    one before ended; each node is filed under the run its NodeEvent names.
    Calls may come from several threads at once.
    """

    def __init__(self) -> None:
        """An empty timeline"""
    def __call__(self, event: NodeEvent) -> None:
        """Record one node's event, as PyDag.run's on_node"""
    @property
    def events(self) -> tuple[NodeEvent, ...]:
        """The NodeEvents recorded, in the order they came"""
    def to_mermaid(self) -> str:
        """The Mermaid gantt chart: a section per thread, a bar per node named by
        its label (its id when it has none) and, in a map's pipeline, the item it
        ran for ("parse [3]", "parse ['b.csv']" by the map's key; "parse [1, 4]"
        in nested maps), failed nodes marked crit, skipped ones done and those
        whose results came from the cache active"""
    def to_chrome_trace(self) -> str:
        """The Trace Event Format's JSON, which Perfetto and chrome://tracing load:
        a complete event per node, on a track per thread"""
    def _repr_mimebundle_(
        self, include: Iterable[str] | None = None, exclude: Iterable[str] | None = None
    ) -> dict[str, str]:
        """The chart and the text for a notebook to show"""

# Not in __all__, as Timeline is not: a program meets it in an except clause.
class RunErrors(BaseExceptionGroup[BaseException]):
    """The failures of a run with errors="collect", as a group in node-id order,
    and ``result``: the context as the run ended (with ``outputs``, those of them
    that exist), in which the variables that failed and skipped nodes would have
    written are absent or hold an earlier node's value. ``failures`` holds the
    ``Failure`` record of each exception, in the order of ``exceptions``.

    Made with failures that are all ``Exception`` it is an ``ExceptionGroup``
    too, as ``BaseExceptionGroup`` itself gives one: ``except ExceptionGroup``
    and ``except*`` catch it, and the groups that ``split()``, ``subgroup()``
    and ``except*`` make of it are RunErrors with the same ``result`` and the
    records of their exceptions.
    """

    result: dict[str, Any]
    failures: tuple[Failure, ...]
    def __new__(
        cls,
        message: str,
        exceptions: Sequence[BaseException],
        result: dict[str, Any] | None = None,
        *,
        failures: Sequence[Failure] | None = None,
    ) -> RunErrors: ...
    def __init__(
        self,
        message: str,
        exceptions: Sequence[BaseException],
        result: dict[str, Any] | None = None,
        *,
        failures: Sequence[Failure] | None = None,
    ) -> None:
        """A group of `exceptions` with the run's `result` and the `failures` that
        are their records (by default, those their notes carry: Failure.of); its
        args stay (message, exceptions)"""
    def derive(self, excs: Sequence[BaseException]) -> RunErrors:  # type: ignore[override]
        """A RunErrors of `excs` with this one's message and result, and their
        records: the groups that split(), subgroup() and except* make"""

# Not in __all__, as RunErrors is not: a program reads it from a failure.
class Failure(NamedTuple):
    """One node's failure in a run: which node, in which items of which maps,
    and its exception.

    ``id`` and ``label`` are the node's that failed, in its own pipeline when it
    ran in a map's item, as ``NodeEvent`` gives them. ``item`` is the path of
    item indices it ran in, outermost map first (``()`` outside maps), ``key``
    what each of those maps' ``key=`` callable gave that item, outermost first
    (``None`` for a map without a key, or whose key failed), and ``maps`` the
    ``(id, label)`` of each of those map nodes, outermost first: ``maps[0]`` is
    a node of the DAG run. ``error`` is the exception.

    ``Failure.of(error)`` gives the record of a failure a run raised; a
    collecting run's RunErrors holds the records of its failures in ``failures``.
    """

    id: int
    label: str | None
    item: tuple[int, ...]
    key: tuple[Any, ...]
    maps: tuple[tuple[int, str | None], ...]
    error: BaseException
    @classmethod
    def of(cls, error: BaseException) -> Failure | None:
        """The record of a node's failure that a run raised: the exception itself
        (errors="raise"), or one of a group's. None for any other exception, and
        for one that on_node raised.

        A run gives a failure its note ("in node 0 'parse' of item 2 of node 1
        'per file'") as it raises it; the note also carries where the failure
        happened, so the record travels with the exception wherever it goes
        (pickled to another process, copied into a group that except* makes).
        An exception that failed several times has the record of its latest
        failure.
        """


# Not in __all__, as Timeline is not: a program makes one and passes it to PyDag.run.
@final
class Cache:
    """A content-addressed cache of node results in a folder: pass it as PyDag.run's cache

        cache = nodeweave.Cache(".nodeweave-cache")
        result = dag.run(inputs, cache=cache)   # again: only what changed runs

    Before a node runs, its results are looked up by a key of what it calls (its
    function's code, defaults, closure, the globals it names, its params and
    wiring, call's cache_version) and of the values it reads; a hit writes the
    stored results instead of calling it. The folder, made on first use with
    mode 0700, holds an index in SQLite and a file per entry; several processes
    may share it. With max_bytes, the least recently used entries go once the
    entries take more.
    """

    def __init__(self, path: str | os.PathLike[str], *, max_bytes: int | None = None) -> None:
        """A cache in the folder `path`, made on first use; max_bytes bounds its entries' size"""
    @property
    def path(self) -> pathlib.Path:
        """The cache's folder"""
    @property
    def max_bytes(self) -> int | None:
        """The bound on the entries' size in bytes, or None"""
    def __len__(self) -> int:
        """The number of entries"""
    def size(self) -> int:
        """The bytes the entries' files take"""
    def clear(self) -> None:
        """Removes every entry, and the digests of files kept to find unchanged ones"""

# Not in __all__, as Cache is not: a program meets it in a warnings filter.
class CacheWarning(UserWarning):
    """A run could not use its cache wholly: a value it could not fingerprint,
    results it could not store, a folder it could not write. The run's results
    are right all the same: what could not be cached ran."""

# Not in __all__, as Cache is not: a program makes them for its inputs or items.
@final
class File(os.PathLike[str]):
    """A file that a node reads, named by its path: a cache keys it by its content

        files = [nodeweave.File(path) for path in sorted(glob.glob("data/*.csv"))]
        graph.map(per_file, over="files", item="path", gather=["summary"])

    It is os.PathLike, so a node opens it as it would the path (open(path),
    pandas.read_csv(path)). In a run given a cache, a node that reads it is
    found again only while the file holds the same bytes under the same path;
    without a cache it is only a path. Equal, and hashed, by its path as given.
    """

    def __init__(self, path: str | os.PathLike[str]) -> None:
        """The file at `path`, which need not exist yet"""
    @property
    def path(self) -> str:
        """The path, as given"""
    def __fspath__(self) -> str:
        """The path, as given: what open() and os.fspath() take"""
