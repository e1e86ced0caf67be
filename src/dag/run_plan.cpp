// The releases and skips of a run that keeps only some variables or collects failures.
#include "dag/run_plan.hpp"

#include <algorithm>
#include <optional>

namespace nodeweave {

RunPlan::RunPlan(std::span<const Node> nodes, const DataFlow& flow, const RunOptions& options)
    : nodes_(nodes), flow_(flow), outputs_(options.outputs), collects_(options.collect_failures) {
    if (collects_) {
        outcomes_.assign(nodes.size(), Outcome::ran);
        // Value-initialised: Taint::unknown.
        taints_ = std::make_unique<std::atomic<Taint>[]>(flow.id_count() - flow.first_version());
    }
    if (options.prune && outputs_ != nullptr) {
        needed_ = needed_nodes(nodes, flow, *outputs_, !options.parallel);
    }
}

std::vector<bool> needed_nodes(std::span<const Node> nodes, const DataFlow& flow, const KeptVariables& outputs,
                               bool sequential) {
    std::vector<bool> needed(nodes.size(), false);
    std::vector<NodeId> unvisited;
    const auto need = [&](NodeId id) {
        if (!needed[id]) {
            needed[id] = true;
            unvisited.push_back(id);
        }
    };
    for (const DataFlow::FinalVariable& variable : flow.final_variables()) {
        if (outputs.contains(variable.var)) {
            for (const NodeId source : variable.sources) {
                need(source);
            }
        }
    }
    // Each node is visited once: the walk costs the data flow's reads and the DAG's edges.
    while (!unvisited.empty()) {
        const NodeId id = unvisited.back();
        unvisited.pop_back();
        for (const DataFlow::Read& read : flow.reads(id)) {
            for (const NodeId source : read.sources) {
                need(source);
            }
        }
        for (const NodeId dependency : nodes[id].dependencies) {
            need(dependency);
        }
        if (sequential) {
            // Those before it in execution order it sees; those after, it
            // does not, but they are few and kept alike.
            for (const NodeId writer : flow.same_level_writers(id)) {
                need(writer);
            }
        }
    }
    return needed;
}

bool RunPlan::tainted(std::size_t version) const noexcept {
    // Each version holds its writers and the one before it. Walks back to the
    // first version settled before, then settles those it walked: a version
    // is tainted when it or one further back has a writer that did not run.
    const auto previous_of = [&](std::size_t id) -> std::optional<std::size_t> {
        for (const std::size_t held : flow_.holds(id)) {
            if (flow_.is_version(held)) {
                return held;
            }
        }
        return std::nullopt;
    };
    const auto taint = [&](std::size_t id) -> std::atomic<Taint>& { return taints_[id - flow_.first_version()]; };
    bool settled_tainted = false;
    std::size_t walked = 0;
    std::optional<std::size_t> oldest_tainted;  // steps back from `version`
    for (std::optional<std::size_t> id = version; id;) {
        const Taint known = taint(*id).load(std::memory_order_relaxed);
        if (known != Taint::unknown) {
            settled_tainted = known == Taint::tainted;
            break;
        }
        std::optional<std::size_t> previous;
        for (const std::size_t held : flow_.holds(*id)) {
            if (flow_.is_version(held)) {
                previous = held;
            } else if (outcomes_[held] != Outcome::ran) {
                oldest_tainted = walked;
            }
        }
        ++walked;
        id = previous;
    }
    std::optional<std::size_t> id = version;
    for (std::size_t step = 0; step < walked; ++step) {
        const bool tainted = settled_tainted || (oldest_tainted && step <= *oldest_tainted);
        taint(*id).store(tainted ? Taint::tainted : Taint::clean, std::memory_order_relaxed);
        id = previous_of(*id);
    }
    return settled_tainted || oldest_tainted.has_value();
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

void RunPlan::end(ExecutionContext& context) {
    // A map node that failed through its items alone skips its readers too:
    // the run's end (Dag::execute) adds the items' failures to these.
    if (failures_.empty() && skipped_.empty()) {
        return;
    }
    std::vector<RunFailed::SkippedNode> skipped;
    skipped.reserve(skipped_.size());
    for (const NodeId id : skipped_) {
        skipped.push_back({id, nodes_[id].label.get()});
    }
    // What the run made travels with its failures: the good part of a batch is not lost.
    ExecutionContext ended = outputs_ != nullptr ? kept_only(std::move(context), *outputs_) : std::move(context);
    throw RunFailed::collected(std::move(failures_), std::move(skipped), std::move(ended));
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
