// LeanOrder: the order a sequential run takes to let values go soonest.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "graph/node.hpp"

namespace nodeweave {

class Dag;

// Every node of a DAG that runs, in an order whose sequential run gives exactly
// the result of running them in execution order in one context: each node
// still runs after its dependencies, and any two nodes that touch one variable,
// one of them writing it, keep their order (a read sees the same writer's
// value, a write lands after the reads that must see the value before it, the
// writers of a variable keep theirs, so the last one is the same).
//
// Among those orders, one that finishes a branch before starting the next: a
// node that the last one made ready runs next, so a branch's values go while
// the next branch has made none yet.
//
//     execution order:  load1 load2 load3 | feat1 feat2 feat3 | sum1 sum2 sum3
//     lean order:       load1 feat1 sum1 | load2 feat2 sum2 | load3 feat3 sum3
//
// A depth-first topological walk: the nodes made ready go on a stack, the
// lowest id on top, and the top runs next. Deterministic: ties go by node id.
// Worked out once per DAG (Dag::lean_order), apart from the data flow, which a
// sequential run that keeps every variable does not need.
class LeanOrder {
public:
    explicit LeanOrder(const Dag& dag);

    std::span<const NodeId> order() const noexcept { return order_; }
    // A node's position in the lean order: a parallel run starts the ready
    // node earliest in it, which goes on with a branch already started.
    std::uint32_t position(NodeId id) const noexcept { return positions_[id]; }
    // A node's position in execution order, where a run that stops at its
    // first failure looks for the failure to end with.
    std::uint32_t position_in_execution_order(NodeId id) const noexcept { return execution_positions_[id]; }
    // When a run that keeps only some variables (RunOptions::outputs) may let
    // the others go: among the variables a node reads or writes, those that no
    // node after it in the lean order reads.
    std::span<const std::string_view> unread_after(NodeId id) const noexcept {
        return {unread_after_.data() + unread_after_starts_[id], unread_after_starts_[id + 1] - unread_after_starts_[id]};
    }

private:
    std::vector<NodeId> order_;
    std::vector<std::uint32_t> positions_;
    std::vector<std::uint32_t> execution_positions_;
    std::vector<std::string_view> unread_after_;
    std::vector<std::size_t> unread_after_starts_;
};

}  // namespace nodeweave
