"""Initialize the Python module"""

from collections.abc import Mapping
from typing import Any, Callable, Literal, final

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

@final
class PyDag:
    """Python wrapper for DAG executor"""

    def execute(self, parallel: bool = False, max_threads: int | None = None) -> dict[str, Any]:
        """Execute the DAG"""
    def run(
        self,
        inputs: Mapping[str, Any] | None = None,
        *,
        parallel: bool = False,
        max_threads: int | None = None,
        errors: Literal["raise", "print"] = "raise",
        on_node: Callable[[NodeEvent], object] | None = None,
    ) -> dict[str, Any]:
        """Run the DAG from the given inputs and return the final context"""
    def to_mermaid(self) -> str:
        """Get Mermaid diagram representation"""

# A record per finished node, given to PyDag.run's on_node; read-only and tuple-like.
@final
class NodeEvent(structseq[Any], tuple[int, str | None, float, BaseException | None]):
    """A node of a run has finished: what PyDag.run's on_node callback receives."""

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
