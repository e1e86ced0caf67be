// Graph::build: merge the branches, then order the nodes and group them into levels.
#include <algorithm>
#include <limits>
#include <span>

#include "dag/dag.hpp"
#include "graph/graph.hpp"
#include "values/internal_failure.hpp"

namespace nodeweave {

namespace {

// Every node of the nesting below `branches`, plus `own`: the merged list's size.
std::size_t total_node_count(const std::vector<Branch>& branches, std::size_t own) {
    std::size_t total = own;
    std::vector<const Graph*> pending;
    for (const Branch& branch : branches) {
        pending.push_back(&branch.subgraph);
    }
    while (!pending.empty()) {
        const Graph* graph = pending.back();
        pending.pop_back();
        total += graph->nodes().size();
        for (const Branch& branch : graph->branches()) {
            pending.push_back(&branch.subgraph);
        }
    }
    return total;
}

}  // namespace

// Branches are merged depth first, each subgraph's nodes followed at once by its
// own branches, numbered from the building graph's counter:
//
//     building graph   0 1 2          (ids kept)
//     branch A         3 4            (A's own ids 0 1, offset 3)
//       nested A.1     5              (fork id 1 of A's numbering -> 3 + 1)
//     branch B         6              (fork id in the building graph's numbering)
//
// A subgraph numbers its own nodes 0..m-1 in list order, so its new ids are its
// old ones plus the offset where it lands. Only a branch entry's dependency is
// in another numbering: that of the graph it was attached to, whose offset
// travels with it. A join in that graph waits for the branch's last node, known
// only once the branch lands: the join's new id travels with the branch, and
// the branch's last node is appended to its dependencies there. The graph it
// was attached to always lands first, so a join's dependencies stay ascending.
Dag Graph::build() && {
    std::vector<Node> nodes = std::move(nodes_);
    nodes.reserve(total_node_count(branches_, nodes.size()));
    NodeId next_id = next_node_id_;

    struct PendingBranch {
        Graph subgraph;
        NodeId parent_offset;          // where the graph it was attached to landed
        std::vector<NodeId> joined_by;  // new ids of the joins that wait for its last node
    };
    // Nested branches wait here, reversed so that they come off in attachment
    // order; it stays as short as the nesting is deep.
    std::vector<PendingBranch> nested;
    auto merge = [&](Graph subgraph, NodeId parent_offset, const std::vector<NodeId>& joined_by) {
        const NodeId offset = next_id;
        for (Node& node : subgraph.nodes_) {
            node.id = next_id++;
            const NodeId dependency_offset = node.is_branch_entry ? parent_offset : offset;
            for (NodeId& dependency : node.dependencies) {
                dependency += dependency_offset;
            }
            nodes.push_back(std::move(node));
        }
        if (subgraph.last_node_) {
            for (const NodeId join : joined_by) {
                nodes[join].dependencies.push_back(offset + *subgraph.last_node_);
            }
        }
        for (auto branch = subgraph.branches_.rbegin(); branch != subgraph.branches_.rend(); ++branch) {
            std::vector<NodeId> joins = std::move(branch->joined_by);
            for (NodeId& join : joins) {
                join += offset;
            }
            nested.push_back(PendingBranch{std::move(branch->subgraph), offset, std::move(joins)});
        }
        subgraph.branches_.clear();
    };

    for (Branch& branch : branches_) {
        merge(std::move(branch.subgraph), 0, branch.joined_by);
        while (!nested.empty()) {
            PendingBranch pending = std::move(nested.back());
            nested.pop_back();
            merge(std::move(pending.subgraph), pending.parent_offset, pending.joined_by);
        }
    }
    branches_.clear();
    return Dag::build_dag(std::move(nodes));
}

Dag Dag::build_dag(std::vector<Node> nodes) {
    const std::size_t count = nodes.size();

    // One walk over the nodes (about 200 bytes each, their dependency lists
    // elsewhere on the heap) copies the dependencies into one flat array; at a
    // million nodes every further walk over the nodes would miss the cache at
    // each of them.
    std::vector<std::size_t> dependency_starts(count + 1);
    std::vector<NodeId> flat_dependencies;
    flat_dependencies.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const Node& node = nodes[i];
        if (node.id != i) {
            throw InternalFailure("build_dag: node ids must equal their positions");
        }
        dependency_starts[i] = flat_dependencies.size();
        flat_dependencies.insert(flat_dependencies.end(), node.dependencies.begin(), node.dependencies.end());
    }
    dependency_starts[count] = flat_dependencies.size();
    auto dependencies_of = [&](NodeId id) {
        return std::span<const NodeId>(flat_dependencies.data() + dependency_starts[id],
                                       dependency_starts[id + 1] - dependency_starts[id]);
    };

    // Dependents of each node, flattened (CSR): edges recorded in node order,
    // then in dependency order. A dependency on an id that names no node is
    // counted in the in-degree but releases nobody, so its node never becomes
    // ready. The lists are filled back to front, which leaves node d's
    // dependents at [starts[d + 1], starts[d + 2]) without a second index array.
    std::vector<std::uint32_t> in_degree(count, 0);
    std::vector<std::size_t> starts(count + 2, 0);
    for (NodeId id = 0; id < count; ++id) {
        in_degree[id] = static_cast<std::uint32_t>(dependencies_of(id).size());
        for (NodeId dependency : dependencies_of(id)) {
            if (dependency < count) {
                ++starts[dependency + 1];
            }
        }
    }
    for (std::size_t i = 1; i < count + 2; ++i) {
        starts[i] += starts[i - 1];
    }
    std::vector<NodeId> dependents(starts[count]);
    for (NodeId id = count; id-- > 0;) {
        const auto own = dependencies_of(id);
        for (auto dependency = own.rbegin(); dependency != own.rend(); ++dependency) {
            if (*dependency < count) {
                dependents[--starts[*dependency + 1]] = id;
            }
        }
    }

    // Kahn's algorithm; the execution order doubles as the queue.
    Dag dag;
    std::vector<NodeId>& order = dag.execution_order_;
    order.reserve(count);
    for (NodeId id = 0; id < count; ++id) {
        if (in_degree[id] == 0) {
            order.push_back(id);
        }
    }
    for (std::size_t head = 0; head < order.size(); ++head) {
        const NodeId ready = order[head];
        for (std::size_t e = starts[ready + 1]; e < starts[ready + 2]; ++e) {
            if (--in_degree[dependents[e]] == 0) {
                order.push_back(dependents[e]);
            }
        }
    }

    // Longest chain of dependencies; every dependency of an ordered node was
    // ordered before it.
    constexpr std::uint64_t no_level = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> level_of(count, no_level);
    std::uint64_t deepest = 0;
    for (NodeId id : order) {
        std::uint64_t level = 0;
        for (NodeId dependency : dependencies_of(id)) {
            if (dependency < count && level_of[dependency] != no_level) {
                level = std::max(level, level_of[dependency] + 1);
            }
        }
        level_of[id] = level;
        deepest = std::max(deepest, level);
    }

    // Group by level, keeping execution order within each level (a counting
    // sort; `starts` is free again and serves as its cursor per level).
    if (!order.empty()) {
        dag.level_starts_.assign(deepest + 2, 0);
        for (NodeId id : order) {
            ++dag.level_starts_[level_of[id] + 1];
        }
        for (std::size_t k = 0; k <= deepest; ++k) {
            dag.level_starts_[k + 1] += dag.level_starts_[k];
        }
        dag.level_members_.resize(order.size());
        std::vector<std::size_t>& cursor = starts;
        std::copy(dag.level_starts_.begin(), dag.level_starts_.end() - 1, cursor.begin());
        for (NodeId id : order) {
            dag.level_members_[cursor[level_of[id]]++] = id;
        }
    }
    dag.nodes_ = std::move(nodes);
    return dag;
}

std::vector<std::vector<NodeId>> Dag::levels() const {
    std::vector<std::vector<NodeId>> result;
    result.reserve(level_count());
    for (std::size_t k = 0; k < level_count(); ++k) {
        auto members = level(k);
        result.emplace_back(members.begin(), members.end());
    }
    return result;
}

}  // namespace nodeweave
