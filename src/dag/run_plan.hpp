// RunPlan: what a run that keeps only some variables, or collects its nodes'
// failures, does around the node step, in every engine alike.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dag/data_flow.hpp"
#include "dag/run_options.hpp"

namespace nodeweave {

// What every engine does around a node step in a planned run:
//  - releases, at the points the run's order gives (DataFlow::unread_after and
//    its kin in execution order, LeanOrder::unread_after in the lean order);
//  - pruning: a run that prunes to its outputs runs only the nodes they need
//    (needed_nodes);
//  - skips: a node is skipped when a node its reads take values from failed or
//    was skipped, so every engine skips the same nodes. A node's outcome is
//    written by the thread that ended it before its dependents may start,
//    which orders every read of it.
//
//     run_planned(plan, node, options, step);   // skipped, or run and its failure recorded
//     plan.release(context, plan.flow().unread_after(node.id));
//     plan.end(context);                         // RunFailed when a node failed
class RunPlan {
public:
    // `nodes`, the DAG's, outlive the plan.
    RunPlan(std::span<const Node> nodes, const DataFlow& flow, const RunOptions& options);

    const DataFlow& flow() const noexcept { return flow_; }
    bool collects() const noexcept { return collects_; }
    // Whether the run calls `id`: false for a node that a pruned run's outputs
    // do not need, which every engine treats as ended at once, untold.
    bool needed(NodeId id) const noexcept { return needed_.empty() || needed_[id]; }

    // Whether `id` reads what a failed or skipped node may write (a run that collects failures).
    bool must_skip(NodeId id) const noexcept {
        for (const std::size_t version : flow_.holds(id)) {
            if (tainted(version)) {
                return true;
            }
        }
        return false;
    }
    // A node's outcome, recorded for the run's end by the thread that ended it,
    // under the run's lock if it has one (several threads record).
    void record_skipped(NodeId id) {
        outcomes_[id] = Outcome::skipped;
        skipped_.push_back(id);
    }
    void record_failure(NodeId id, NodeFailure failure) {
        outcomes_[id] = Outcome::failed;
        if (failure.source() != NodeFailure::Source::items) {  // the items' failures are the run's already
            failures_.push_back(std::move(failure));
        }
    }

    // Whether `failure`, which a node's step threw, is one the run collects
    // (its callable's or its items', not its observer's, which ends the run).
    bool collects(const NodeFailure& failure) const noexcept {
        return collects_ && failure.source() != NodeFailure::Source::observer;
    }

    // Lets go of `vars` in `context` but those the run keeps.
    void release(ExecutionContext& context, std::span<const std::string_view> vars) const;
    // Lets go of the inputs that no node reads, but those the run keeps.
    void release_unread(ExecutionContext& context) const;

    // Throws RunFailed with the failures, the skipped nodes and `context`,
    // the context as the run ended (only the kept variables, when it keeps
    // some), if a node failed.
    void end(ExecutionContext& context);

private:
    enum class Outcome : std::uint8_t { ran, failed, skipped };
    enum class Taint : std::uint8_t { unknown, clean, tainted };

    // Whether a writer of `version` or of a version before it failed or was
    // skipped. Asked only once they all have ended, so each version is settled
    // once and kept: readers of n versions of a variable cost n steps, not n * n.
    bool tainted(std::size_t version) const noexcept;

    std::span<const Node> nodes_;
    const DataFlow& flow_;
    const KeptVariables* outputs_;
    bool collects_;
    std::vector<Outcome> outcomes_;
    // By version (its id less DataFlow::first_version); readers on several threads settle them.
    std::unique_ptr<std::atomic<Taint>[]> taints_;
    std::vector<NodeFailure> failures_;
    std::vector<NodeId> skipped_;
    std::vector<bool> needed_;  // empty when every node runs
};

// The nodes a run that keeps only `outputs` must call, by id: the writers
// that may hold each kept variable's final version and, in turn, the nodes
// that may hold what a needed node reads, and a needed node's dependencies;
// in a sequential run, also its level's other writers of what it reads.
std::vector<bool> needed_nodes(std::span<const Node> nodes, const DataFlow& flow, const KeptVariables& outputs,
                               bool sequential);

// Lets go of the value of `var` in `context`, if it has one. The entry stays
// (a map's entries are never erased); the run's result leaves it out.
inline void release_value(ExecutionContext& context, std::string_view var) {
    if (Value* value = context.find(var)) {
        *value = Value();
    }
}

// The variables of `context` that `outputs` names, moved out.
ExecutionContext kept_only(ExecutionContext&& context, const KeptVariables& outputs);

// Tells the run's observer of `node`, skipped now on this thread.
inline void tell_skipped(const Node& node, const RunOptions& options) {
    const NodeTiming timing{options.clock->seconds_since_start(options.clock->now()), 0.0,
                            options.clock->thread_number()};
    options.observer->node_skipped(node, timing);
}

// Runs `step`, a node's step that may throw NodeFailure, as the plan says:
// not at all when the node must be skipped (the observer hears of it), and a
// failure the run collects is recorded rather than thrown. Whether it ran
// and succeeded. A node the run does not need is neither run nor told of. Single-threaded runs only: records without a lock.
template <class Step>
bool run_planned(RunPlan& plan, const Node& node, const RunOptions& options, Step&& step) {
    if (!plan.needed(node.id)) {
        return false;
    }
    if (plan.collects() && plan.must_skip(node.id)) {
        plan.record_skipped(node.id);
        if (options.observer != nullptr) {
            tell_skipped(node, options);
        }
        return false;
    }
    try {
        step();
    } catch (NodeFailure& failure) {
        if (!plan.collects(failure)) {
            throw;
        }
        plan.record_failure(node.id, std::move(failure));
        return false;
    }
    return true;
}

}  // namespace nodeweave
