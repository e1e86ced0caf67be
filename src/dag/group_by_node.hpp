// group_by_node: (node, item) pairs laid out by node id, for the DAG's per-node tables.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace nodeweave {

// Lays entries recorded as (node, item), in any node order, out by node id
// (CSR): node d's items are items[starts[d] .. starts[d + 1]), in recording order.
template <class T, class Id>
void group_by_node(const std::vector<std::pair<Id, T>>& entries, std::size_t count, std::vector<T>& items,
                   std::vector<std::size_t>& starts) {
    starts.assign(count + 1, 0);
    for (const auto& entry : entries) {
        ++starts[entry.first + 1];
    }
    for (std::size_t i = 0; i < count; ++i) {
        starts[i + 1] += starts[i];
    }
    items.resize(entries.size());
    std::vector<std::size_t> cursor(starts.begin(), starts.end() - 1);
    for (const auto& [node, item] : entries) {
        items[cursor[node]++] = item;
    }
}

}  // namespace nodeweave
