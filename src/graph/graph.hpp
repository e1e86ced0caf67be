// Graph: the builder of chains and branches, consumed by build into a Dag.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "graph/node.hpp"

namespace nodeweave {

class Dag;
struct NestedBranch;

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
//
// Build numbers a graph's own nodes first, then each branch's nodes in
// attachment order, a branch's own nodes before its branches'. A small branch
// without nested branches is moved into that order at once, into the graph's
// tail, so that build moves none of its nodes: a fan-out of a million
// one-node branches builds in the array the branches were appended to. A
// branch too big to move cheaply (or any branch after one) is kept whole
// and merged by build, so that a deep nesting is not copied once per level.
class Graph {
public:
    Graph();
    Graph(Graph&& other) noexcept;
    Graph& operator=(Graph&& other) noexcept;
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;
    ~Graph();

    // `params` are the node's own parameters: the second argument of every call
    // of its function.
    void add(std::optional<NodeFunction> function, std::optional<std::string> label,
             const VariablePairs& inputs, const VariablePairs& outputs, ValueMap params = {});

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
        return branch_id >= 1 && branch_id <= branches_.size();
    }

    // Merges every branch, orders the nodes and groups them into levels.
    Dag build() &&;

    // Visits the Python objects of every node's function, for the cyclic
    // garbage collector, and queues its branches; stops at the first non-zero result.
    int visit_python_objects(PythonObjectTraversal& traversal) const;

    // The nodes add and join made, numbered 0, 1, ... in order.
    std::span<const Node> nodes() const noexcept { return {nodes_.data(), static_cast<std::size_t>(own_count_)}; }
    // The first node of branch `branch_id` (has_branch) as it waits for build,
    // or null when the branch has none. Its dependency on the fork node is in
    // this graph's numbering.
    const Node* branch_entry(std::uint64_t branch_id) const noexcept;
    std::optional<NodeId> last_node() const noexcept { return last_node_; }
    std::optional<NodeId> branch_point() const noexcept { return branch_point_; }

    // A reference, in a node's id or dependencies, to position `position` of
    // the tail: numbered only at build, once the own nodes before it are counted.
    static constexpr NodeId tail_bit = NodeId{1} << 63;
    static constexpr NodeId tail_reference(NodeId position) noexcept { return tail_bit | position; }

private:
    // Where a branch's nodes wait: for one moved into the tail, the tail
    // positions of its first and last own node (none without own nodes); for
    // one kept whole, `first` is its index in nested_ with nested_bit set.
    struct Place {
        NodeId first;
        NodeId last;
    };
    static constexpr NodeId nested_bit = NodeId{1} << 62;
    static constexpr NodeId no_node = ~NodeId{0};

    std::size_t tail_size() const noexcept { return tail_.empty() ? nodes_.size() - own_count_ : tail_.size(); }
    std::size_t total_in_place() const noexcept { return nodes_.size() + tail_.size(); }
    void detach_tail();
    void append_to_tail(Graph& subgraph, std::optional<NodeId> fork);

    std::optional<NodeId> last_node_;
    std::optional<NodeId> branch_point_;
    // The own nodes [0, own_count_), then the tail until an own node follows
    // it; from then on the tail lives in tail_.
    std::vector<Node> nodes_;
    std::vector<Node> tail_;
    std::vector<Place> branches_;  // by branch id - 1
    std::vector<NestedBranch> nested_;
    std::size_t first_open_branch_ = 0;  // branches_[first_open_branch_..]: attached since the last add
    NodeId own_count_ = 0;
};

// A branch that build merges, as it was attached.
struct NestedBranch {
    Graph subgraph;
    // Own nodes of the graph it is attached to that depend on its last node.
    // That node gets its id only when build merges the branch, so the
    // dependency waits here until then.
    std::vector<NodeId> joined_by;
};

}  // namespace nodeweave
