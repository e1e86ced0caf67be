"""The DAG shapes the workloads run, described once and built for every runner."""

from dataclasses import dataclass, field
from typing import Callable, Optional

import nodeweave


@dataclass(frozen=True)
class Node:
    """A node as nodeweave sees it: callable (or None) and its two mappings."""

    function: Optional[Callable[[dict, dict], dict]]
    inputs: dict = field(default_factory=dict)  # context variable -> callable's name
    outputs: dict = field(default_factory=dict)  # returned name -> context variable


@dataclass(frozen=True)
class Shape:
    """A chain (each node after the one before) or a fan-out (a root, then the
    other nodes all after it, in one level)."""

    kind: str  # "chain" or "fanout"
    nodes: list

    def dependencies(self):
        """For each node index, the indices it waits for."""
        if self.kind == "chain":
            return [()] + [(i - 1,) for i in range(1, len(self.nodes))]
        return [()] + [(0,)] * (len(self.nodes) - 1)


def chain(node, n):
    return Shape("chain", [node] * n)


def fanout(root, node, n):
    """A root and n copies of `node` after it: n + 1 nodes in all."""
    return Shape("fanout", [root] + [node] * n)


def build_graph(shape):
    """The nodeweave builder for `shape`, not yet built."""
    graph = nodeweave.PyGraph()
    if shape.kind == "chain":
        for node in shape.nodes:
            graph.add(node.function, inputs=node.inputs, outputs=node.outputs)
        return graph
    root, *rest = shape.nodes
    graph.add(root.function, inputs=root.inputs, outputs=root.outputs)
    for node in rest:
        side = nodeweave.PyGraph()
        side.add(node.function, inputs=node.inputs, outputs=node.outputs)
        graph.branch(side)
    return graph


def build_dag(shape):
    return build_graph(shape).build()
