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

    // As add, and the new node also waits for the last node of each branch in
    // `branch_ids`, or, when absent, of each branch attached since the last add
    // or join: the diamond's merge. Every id must satisfy has_branch.
    //
    //     graph.branch(std::move(left));
    //     graph.branch(std::move(right));
    //     graph.join(merge, "merge", inputs, outputs, std::nullopt);
    void join(std::optional<NodeFunction> function, std::optional<std::string> label,
              const VariablePairs& inputs, const VariablePairs& outputs,
              const std::optional<std::vector<std::uint64_t>>& branch_ids);

    // Whether `branch_id` is one that branch handed out.
    bool has_branch(std::uint64_t branch_id) const noexcept {
        return branch_id >= 1 && branch_id < next_branch_id_;
    }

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
    std::size_t first_open_branch_ = 0;  // branches_[first_open_branch_..]: attached since the last add
    NodeId next_node_id_ = 0;
    std::uint64_t next_branch_id_ = 1;
};

struct Branch {
    std::uint64_t branch_id;
    Graph subgraph;
    // Nodes of the graph it is attached to that depend on its last node. That
    // node gets its id only when build merges the branch, so the dependency
    // waits here until then.
    std::vector<NodeId> joined_by;
};

}  // namespace nodeweave
