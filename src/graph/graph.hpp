// Graph: the builder of chains and branches, consumed by build into a Dag.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "graph/node.hpp"

namespace nodeweave {

class Dag;
struct Branch;

// Each added node depends on the node added before it; a branch attaches a
// whole graph as a side chain forking from the node added last before it.
//
//     Graph graph;
//     graph.add(std::nullopt, "load", {}, {{"data", "raw"}});
//     graph.branch(std::move(side));
//     Dag dag = std::move(graph).build();
//
// Graphs nest as deep as callers attach them; every walk over the nesting
// (teardown, merge) uses an explicit work list, never the C stack.
class Graph {
public:
    Graph();
    Graph(Graph&& other) noexcept;
    Graph& operator=(Graph&& other) noexcept;
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;
    ~Graph();

    void add(std::optional<NodeFunction> function, std::optional<std::string> label,
             const VariablePairs& inputs, const VariablePairs& outputs);

    // Takes `subgraph` over and returns the new branch id (1, 2, ...).
    std::uint64_t branch(Graph subgraph);

    // Merges every branch, orders the nodes and groups them into levels.
    Dag build() &&;

    // Visits the Python objects of every node's function, branches included,
    // for the cyclic garbage collector; stops at the first non-zero result.
    int visit_python_objects(PythonObjectVisitor visit, void* argument) const;

    const std::vector<Node>& nodes() const noexcept { return nodes_; }
    const std::vector<Branch>& branches() const noexcept { return branches_; }
    std::optional<NodeId> last_node() const noexcept { return last_node_; }
    std::optional<NodeId> branch_point() const noexcept { return branch_point_; }

private:
    std::optional<NodeId> last_node_;
    std::optional<NodeId> branch_point_;
    std::vector<Node> nodes_;
    std::vector<Branch> branches_;
    NodeId next_node_id_ = 0;
    std::uint64_t next_branch_id_ = 1;
};

struct Branch {
    std::uint64_t branch_id;
    Graph subgraph;
};

}  // namespace nodeweave
