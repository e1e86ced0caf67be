"""Initialize the Python module"""

from typing import Any, Callable, Iterable, final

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
