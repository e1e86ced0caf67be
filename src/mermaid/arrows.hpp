// The arrows of a DAG's flowchart and the entries of their labels, as the
// writer draws them and the check reads them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dag/data_flow.hpp"

#include "graph/node.hpp"
#include "values/keyed_hash.hpp"

namespace nodeweave {

// Whether dependencies[i] already appeared earlier in the list: an edge (D, N)
// can repeat only within N's own list, and is drawn once. Lists are short; a
// long one is checked against a set instead.
class RepeatedDependencies {
public:
    explicit RepeatedDependencies(std::span<const NodeId> dependencies) : dependencies_(dependencies) {
        if (dependencies.size() > linear_scan_limit) {
            seen_.emplace();
        }
    }
    bool repeated(std::size_t i) {
        if (seen_) {
            return !seen_->insert(dependencies_[i]).second;
        }
        const auto earlier_end = dependencies_.begin() + static_cast<std::ptrdiff_t>(i);
        return std::find(dependencies_.begin(), earlier_end, dependencies_[i]) != earlier_end;
    }

private:
    std::span<const NodeId> dependencies_;
    std::optional<std::unordered_set<NodeId>> seen_;
};

// Calls entry(broadcast_var, impl_var) for each label of the arrow from
// `producer` (null: a node the DAG lacks) into `consumer`, in the order they
// are drawn: each input the consumer reads under a broadcast_var the producer writes.
template <class Entry>
void for_each_arrow_entry(const Node* producer, const Node& consumer, Entry&& entry) {
    if (producer == nullptr) {
        return;
    }
    const MappingSide written(producer->output_mapping, MappingSide::Of::values);
    for (const auto& [broadcast_var, impl_var] : consumer.input_mapping) {
        if (written.contains(broadcast_var)) {
            entry(broadcast_var, impl_var);
        }
    }
}

// The arrows into one node of the data flow's picture. For each node that one
// of its reads may take its value from (DataFlow::reads: several when earlier
// writers may not write the variable), in id order, calls
// arrow(source, reads, is_dependency) with the reads that may take it from
// there, in the node's input order; then arrow(dependency, {}, true) for each
// dependency that none of its reads takes a value from, which still orders it.
// Reused across the nodes of one diagram, so that a picture of a million nodes
// allocates only while its widest node's lists grow.
class FlowArrows {
public:
    explicit FlowArrows(const DataFlow& flow) noexcept : flow_(flow) {}

    template <class Arrow>
    void for_each(const Node& node, Arrow&& arrow) {
        const std::span<const DataFlow::Read> reads = flow_.reads(node.id);
        sourced_reads_.clear();
        for (const DataFlow::Read& read : reads) {
            for (const NodeId source : read.sources) {
                sourced_reads_.emplace_back(source, &read);
            }
        }
        std::stable_sort(sourced_reads_.begin(), sourced_reads_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        dependencies_.assign(node.dependencies.begin(), node.dependencies.end());
        std::sort(dependencies_.begin(), dependencies_.end());
        dependencies_.erase(std::unique(dependencies_.begin(), dependencies_.end()), dependencies_.end());
        group_.clear();
        for (std::size_t at = 0; at < sourced_reads_.size(); ++at) {
            group_.push_back(sourced_reads_[at].second);
            const NodeId source = sourced_reads_[at].first;
            if (at + 1 == sourced_reads_.size() || sourced_reads_[at + 1].first != source) {
                arrow(source, std::span<const DataFlow::Read* const>(group_), is_dependency(source));
                group_.clear();
            }
        }
        for (const NodeId dependency : dependencies_) {
            if (!is_source(dependency)) {
                arrow(dependency, std::span<const DataFlow::Read* const>(), true);
            }
        }
    }

private:
    bool is_dependency(NodeId id) const { return std::binary_search(dependencies_.begin(), dependencies_.end(), id); }
    bool is_source(NodeId id) const {
        const auto found = std::lower_bound(sourced_reads_.begin(), sourced_reads_.end(), id,
                                            [](const auto& entry, NodeId key) { return entry.first < key; });
        return found != sourced_reads_.end() && found->first == id;
    }

    const DataFlow& flow_;
    std::vector<std::pair<NodeId, const DataFlow::Read*>> sourced_reads_;  // by source, then input order
    std::vector<NodeId> dependencies_;                                      // sorted, each once
    std::vector<const DataFlow::Read*> group_;
};

}  // namespace nodeweave
