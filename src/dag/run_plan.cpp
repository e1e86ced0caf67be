// The releases and skips of a run that keeps only some variables or collects failures.
#include "dag/run_plan.hpp"

#include <algorithm>

namespace nodeweave {

RunPlan::RunPlan(std::span<const Node> nodes, const DataFlow& flow, const RunOptions& options)
    : nodes_(nodes), flow_(flow), outputs_(options.outputs), collects_(options.collect_failures) {
    if (collects_) {
        outcomes_.assign(nodes.size(), Outcome::ran);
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
    std::sort(skipped_.begin(), skipped_.end());
    std::vector<std::string> named;
    for (std::size_t i = 0; i < std::min(skipped_.size(), RunFailed::named_skipped_nodes); ++i) {
        const Node& node = nodes_[skipped_[i]];
        named.push_back(NodeFailure::node_text(node.id, node.label.get()));
    }
    throw RunFailed(std::move(failures_), skipped_.size(), std::move(named));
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
