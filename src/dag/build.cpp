// Graph::build: merge the branches, then order the nodes and group them into levels.
#include <algorithm>
#include <iterator>
#include <limits>
#include <span>

#include "dag/dag.hpp"
#include "graph/graph.hpp"
#include "interpreter/internal_failure.hpp"

namespace nodeweave {

// The graph's own nodes keep their ids and its tail (the branches branch
// moved in, already in this order) follows them; the branches kept whole are
// merged after it, depth first, each subgraph's nodes (own, then tail)
// followed at once by its own kept branches, numbered on from there:
//
//     building graph   0 1 2          (ids kept)
//     its tail         3 4            (tail positions 0 1, offset 3)
//     kept branch A    5 6            (A's own ids 0 1, offset 5)
//       nested A.1     7              (fork id 1 of A's numbering -> 5 + 1)
//     kept branch B    8              (fork id in the building graph's numbering)
//
// A graph numbers its own nodes 0..m-1 and refers to its tail's position p as
// tail_reference(p), so the new ids are the old ones plus the offset where the
// graph lands (plus m for tail references). Only an entry's first dependency,
// its fork, is in another numbering: that of the graph it was attached to,
// whose offset travels with it. A join in that graph waits for the branch's
// last node, known only once the branch lands: the join's new id travels with
// the branch, and the branch's last node is appended to its dependencies
// there. The graph it was attached to always lands first, so a join's
// dependencies stay ascending.
Dag Graph::build() && {
    const NodeId own = own_count_;
    std::vector<Node> nodes = std::move(nodes_);
    if (!nested_.empty()) {
        // Every node of the nesting: the merged list's size.
        std::size_t total = nodes.size() + tail_.size();
        std::vector<const Graph*> pending;
        for (const NestedBranch& branch : nested_) {
            pending.push_back(&branch.subgraph);
        }
        while (!pending.empty()) {
            const Graph* graph = pending.back();
            pending.pop_back();
            total += graph->total_in_place();
            for (const NestedBranch& branch : graph->nested_) {
                pending.push_back(&branch.subgraph);
            }
        }
        nodes.reserve(total);
    }
    if (!tail_.empty()) {
        nodes.insert(nodes.end(), std::make_move_iterator(tail_.begin()), std::make_move_iterator(tail_.end()));
        tail_.clear();
    }
    // The building graph's tail ids and references are made final by
    // build_dag; the merged branches below come with final ones.
    NodeId next_id = nodes.size();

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
        const NodeId tail_offset = offset + subgraph.own_count_;
        for (std::vector<Node>* part : {&subgraph.nodes_, &subgraph.tail_}) {
            for (Node& node : *part) {
                // The entry's fork, first of its dependencies, is a node of the parent.
                const NodeId* fork = next_id == offset && node.is_branch_entry && subgraph.own_count_ > 0
                                         ? node.dependencies.begin()
                                         : nullptr;
                node.id = next_id++;
                for (NodeId& dependency : node.dependencies) {
                    if (&dependency == fork) {
                        dependency += parent_offset;
                    } else {
                        dependency = dependency & tail_bit ? tail_offset + (dependency & ~tail_bit) : offset + dependency;
                    }
                }
                nodes.push_back(std::move(node));
            }
        }
        if (subgraph.last_node_) {
            for (const NodeId join : joined_by) {
                nodes[join].dependencies.push_back(offset + *subgraph.last_node_);
            }
        }
        for (auto branch = subgraph.nested_.rbegin(); branch != subgraph.nested_.rend(); ++branch) {
            std::vector<NodeId> joins = std::move(branch->joined_by);
            for (NodeId& join : joins) {
                join += offset;
            }
            nested.push_back(PendingBranch{std::move(branch->subgraph), offset, std::move(joins)});
        }
        subgraph.nested_.clear();
    };

    for (NestedBranch& branch : nested_) {
        merge(std::move(branch.subgraph), 0, branch.joined_by);
        while (!nested.empty()) {
            PendingBranch pending = std::move(nested.back());
            nested.pop_back();
            merge(std::move(pending.subgraph), pending.parent_offset, pending.joined_by);
        }
    }
    nested_.clear();
    branches_.clear();
    return Dag::build_dag(std::move(nodes), own);
}

Dag Dag::build_dag(std::vector<Node> nodes) {
    const std::size_t count = nodes.size();
    return build_dag(std::move(nodes), count);
}

Dag Dag::build_dag(std::vector<Node> nodes, NodeId tail_start) {
    const std::size_t count = nodes.size();

    // One walk over the nodes (about 200 bytes each, their dependency lists
    // elsewhere on the heap) copies the dependencies into one flat array; at a
    // million nodes every further walk over the nodes would miss the cache at
    // each of them.
    std::vector<std::size_t> dependency_starts(count + 1);
    std::vector<NodeId> flat_dependencies;
    flat_dependencies.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        Node& node = nodes[i];
        if (i >= tail_start) {
            node.id = i;
        } else if (node.id != i) {
            throw InternalFailure("build_dag: node ids must equal their positions");
        }
        if (tail_start < count) {
            for (NodeId& dependency : node.dependencies) {
                if (dependency & Graph::tail_bit) {
                    dependency = tail_start + (dependency & ~Graph::tail_bit);
                }
            }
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
