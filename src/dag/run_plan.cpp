// The releases and skips of a run that keeps only some variables or collects failures.
#include "dag/run_plan.hpp"

#include <algorithm>

namespace nodeweave {

RunPlan::RunPlan(const Dag& dag, const DataFlow& flow, const RunOptions& options)
    : dag_(dag),
      flow_(flow), outputs_(options.outputs), collects_(options.collect_failures) {
    if (collects_) {
        outcomes_.assign(dag.nodes().size(), Outcome::ran);
    }
}

void RunPlan::release(ExecutionContext& context, std::span<const std::string_view> vars) const {
    if (outputs_ == nullptr) {
        return;
    }
    for (const std::string_view var : vars) {
        if (!outputs_->contains(var)) {
            release_value(context, var);
        }
    }
}

void RunPlan::release_unread(ExecutionContext& context) const {
    if (outputs_ == nullptr) {
        return;
    }
    context.for_each_entry([&](std::string_view var, Value& value) {
        if (!outputs_->contains(var) && !flow_.read_by_any(var)) {
            value = Value();  // the entry stays, as release_value leaves it
        }
    });
}

void RunPlan::end() {
    if (failures_.empty()) {
        return;
    }
    std::vector<RunFailed::SkippedNode> skipped;
    skipped.reserve(skipped_.size());
    for (const NodeId id : skipped_) {
        skipped.push_back({id, dag_.nodes()[id].label.get()});
    }
    throw RunFailed::collected(std::move(failures_), std::move(skipped));
}

ExecutionContext kept_only(ExecutionContext&& context, const KeptVariables& outputs) {
    ExecutionContext kept;
    for (auto& [var, value] : context.take_entries()) {
        if (outputs.contains(var)) {
            kept.assign(var, std::move(value));
        }
    }
    return kept;
}

}  // namespace nodeweave
