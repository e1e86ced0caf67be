// The lean order: execution order's constraints, walked depth first.
#include "dag/lean_order.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "dag/dag.hpp"
#include "dag/group_by_node.hpp"

namespace nodeweave {
namespace {

constexpr NodeId no_node = std::numeric_limits<NodeId>::max();

// Who touched a variable last in execution order: its last writer, and the
// readers since, which the next writer must wait for.
struct Accesses {
    NodeId writer = no_node;
    std::vector<NodeId> readers_since;
};

}  // namespace

LeanOrder::LeanOrder(const Dag& dag) {
    const std::size_t count = dag.nodes().size();
    // Each node's must-run-before edges, recorded as (earlier, later): its
    // dependencies, and one edge per pair of accesses that must keep their
    // order (a read after the last writer, a write after the reads and the
    // write before it). Linear in the accesses: a write waits for the reads
    // since the last write, not every read before it.
    std::vector<std::pair<NodeId, NodeId>> edges;
    std::unordered_map<std::string_view, Accesses> variables;
    std::vector<NodeId> level_order;
    for (std::size_t k = 0; k < dag.level_count(); ++k) {
        for (const NodeId id : dag.level(k)) {
            level_order.push_back(id);
            const Node& node = dag.nodes()[id];
            for (const NodeId dependency : node.dependencies) {
                edges.emplace_back(dependency, id);
            }
            if (node.function.is_no_op()) {
                continue;  // it reads and writes nothing
            }
            for (const auto& [var, impl] : node.input_mapping) {
                Accesses& accesses = variables[var];
                if (accesses.writer != no_node && accesses.writer != id) {
                    edges.emplace_back(accesses.writer, id);
                }
                accesses.readers_since.push_back(id);
            }
            for (const auto& [impl, var] : node.output_mapping) {
                Accesses& accesses = variables[var];
                for (const NodeId reader : accesses.readers_since) {
                    if (reader != id) {
                        edges.emplace_back(reader, id);
                    }
                }
                if (accesses.writer != no_node && accesses.writer != id) {
                    edges.emplace_back(accesses.writer, id);
                }
                accesses.writer = id;
                accesses.readers_since.clear();
            }
        }
    }

    // The edges laid out by their earlier node, and each node's count of earlier ones.
    std::vector<std::uint32_t> waits(count, 0);
    for (const auto& edge : edges) {
        ++waits[edge.second];
    }
    std::vector<std::size_t> starts;
    std::vector<NodeId> later_nodes;
    group_by_node(edges, count, later_nodes, starts);

    // Depth first: what a node made ready is pushed, the lowest id last, so
    // the branch goes on before any node that was ready before it.
    std::vector<NodeId> stack;
    std::vector<NodeId> made_ready;
    auto push = [&] {
        std::sort(made_ready.begin(), made_ready.end(), std::greater<>());
        stack.insert(stack.end(), made_ready.begin(), made_ready.end());
        made_ready.clear();
    };
    for (const NodeId id : level_order) {
        if (waits[id] == 0) {
            made_ready.push_back(id);
        }
    }
    push();
    order_.reserve(level_order.size());
    while (!stack.empty()) {
        const NodeId id = stack.back();
        stack.pop_back();
        order_.push_back(id);
        for (std::size_t e = starts[id]; e < starts[id + 1]; ++e) {
            if (--waits[later_nodes[e]] == 0) {
                made_ready.push_back(later_nodes[e]);
            }
        }
        push();
    }
    positions_.assign(count, 0);
    execution_positions_.assign(count, 0);
    for (std::size_t position = 0; position < order_.size(); ++position) {
        positions_[order_[position]] = static_cast<std::uint32_t>(position);
        execution_positions_[level_order[position]] = static_cast<std::uint32_t>(position);
    }

    // Walked backwards: a variable is unread after a node when no node walked
    // so far reads it.
    std::unordered_set<std::string_view> read_later;
    std::vector<std::pair<NodeId, std::string_view>> unread;
    for (auto id = order_.rbegin(); id != order_.rend(); ++id) {
        const Node& node = dag.nodes()[*id];
        if (node.function.is_no_op()) {
            continue;
        }
        for (const auto& [var, impl] : node.input_mapping) {
            if (!read_later.contains(var)) {
                unread.emplace_back(*id, var);
            }
        }
        for (const auto& [impl, var] : node.output_mapping) {
            if (!read_later.contains(var)) {
                unread.emplace_back(*id, var);
            }
        }
        for (const auto& [var, impl] : node.input_mapping) {
            read_later.insert(var);
        }
    }
    group_by_node(unread, count, unread_after_, unread_after_starts_);
}

const LeanOrder& Dag::lean_order() const {
    // Once per DAG, so one lock for all of them is enough.
    static std::mutex making;
    std::lock_guard lock(making);
    if (!lean_order_) {
        lean_order_ = std::make_unique<const LeanOrder>(*this);
    }
    return *lean_order_;
}

}  // namespace nodeweave
