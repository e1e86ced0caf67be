// The arrows of a DAG's flowchart and the entries of their labels, as the
// writer draws them and the check reads them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>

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

}  // namespace nodeweave
