"""Initialize the Python module"""

from typing import Any, Callable, Final, Iterable, final

from _typeshed import structseq

__all__ = ["PyGraph", "PyDag"]

# What a node runs: called as function(inputs, params) with two dicts, returns a
# dict whose str keys name its results.
NodeCallable = Callable[[dict[str, Any], dict[str, Any]], dict[str, Any]]

# inputs: broadcast_var -> impl_var; outputs: impl_var -> broadcast_var.
VariableMapping = dict[str, str] | list[tuple[str, str]]

@final
class PyGraph:
    """Python wrapper for Graph builder"""

    def __new__(cls) -> PyGraph: ...
    def add(
        self,
        function: NodeCallable | None = None,
        label: str | None = None,
        inputs: VariableMapping | None = None,
        outputs: VariableMapping | None = None,
    ) -> None:
        """Add a node to the graph"""
    def branch(self, subgraph: PyGraph) -> int:
        """Create a branch in the graph"""
    def build(self) -> PyDag:
        """Build the DAG from the graph"""
    def join(
        self,
        function: NodeCallable | None = None,
        label: str | None = None,
        inputs: VariableMapping | None = None,
        outputs: VariableMapping | None = None,
        branches: Iterable[int] | None = None,
    ) -> None:
        """Add a node that joins branches: it depends on the node added last and on
        the last node of each branch"""

@final
class PyDag:
    """Python wrapper for DAG executor"""

    def execute(self, parallel: bool = False, max_threads: int | None = None) -> dict[str, Any]:
        """Execute the DAG"""
    def to_mermaid(self) -> str:
        """Get Mermaid diagram representation"""
    def nodes(self) -> tuple[NodeInfo, ...]:
        """Get the nodes of the DAG"""
    def levels(self) -> tuple[tuple[int, ...], ...]:
        """Get the levels of the DAG: the nodes that parallel execution runs together"""
    def execution_order(self) -> tuple[int, ...]:
        """Get the order in which sequential execution runs the nodes"""
    def check(self, inputs: Iterable[str] = ()) -> list[str]:
        """Find what would make a run or the diagram surprising"""
    def _repr_mimebundle_(
        self, include: Iterable[str] | None = None, exclude: Iterable[str] | None = None
    ) -> dict[str, str]:
        """Display the DAG in a notebook: its Mermaid diagram, and its repr as plain text"""
    def __len__(self) -> int: ...

# Not in __all__: a program meets it through PyDag.nodes(), never builds one.
@final
class NodeInfo(
    structseq[Any],
    tuple[int, str | None, NodeCallable | None, dict[str, str], dict[str, str], tuple[int, ...], int],
):
    """One node of a built PyDag, as PyDag.nodes() gives it: a read-only record that is also a tuple"""

    __match_args__: Final = ("id", "label", "function", "inputs", "outputs", "dependencies", "level")
    @property
    def id(self) -> int: ...
    @property
    def label(self) -> str | None: ...
    @property
    def function(self) -> NodeCallable | None: ...
    @property
    def inputs(self) -> dict[str, str]: ...
    @property
    def outputs(self) -> dict[str, str]: ...
    @property
    def dependencies(self) -> tuple[int, ...]: ...
    @property
    def level(self) -> int: ...
