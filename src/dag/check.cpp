// Dag::node_levels and Dag::check_data_flow: reading the built DAG for surprises.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dag/dag.hpp"
#include "dag/finding_text.hpp"

namespace nodeweave {

std::string quoted(std::string_view text, char quote) {
    std::string result(1, quote);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == quote || c == '\\') {
            result += '\\';
            result += c;
        } else if (c == '\n') {
            result += "\\n";
        } else if (c == '\r') {
            result += "\\r";
        } else if (c == '\t') {
            result += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            result += escaped;
        } else {
            result += c;
        }
    }
    result += quote;
    return result;
}

std::string describe_node(const Node& node) {
    std::string text = "node " + std::to_string(node.id);
    if (node.label) {
        text += ' ';
        text += quoted(*node.label, '"');
    }
    return text;
}

std::vector<std::optional<std::size_t>> Dag::node_levels() const {
    std::vector<std::optional<std::size_t>> result(nodes_.size());
    for (std::size_t k = 0; k < level_count(); ++k) {
        for (const NodeId id : level(k)) {
            result[id] = k;
        }
    }
    return result;
}

namespace {

// "node 2 \"a\"", "nodes 2 \"a\" and 3 \"b\"", "nodes 2, 3 and 4".
std::string describe_nodes(const Dag& dag, const std::vector<NodeId>& ids) {
    std::string text = ids.size() == 1 ? "node " : "nodes ";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) {
            text += i + 1 == ids.size() ? " and " : ", ";
        }
        text += describe_node(*dag.find_node(ids[i])).substr(5);  // without "node "
    }
    return text;
}

// The node whose branch `id` belongs to (the branch's entry), or `no_branch` for
// a node of the outermost chain, by id. A chain node and a join are in the
// branch of their first dependency, the node added before them.
constexpr NodeId no_branch = ~NodeId{0};

std::vector<NodeId> branch_entries(const Dag& dag) {
    std::vector<NodeId> entry(dag.nodes().size(), no_branch);
    for (const NodeId id : dag.execution_order()) {
        const Node& node = dag.nodes()[id];
        if (node.is_branch_entry) {
            entry[id] = id;
        } else if (!node.dependencies.empty()) {
            entry[id] = entry[*node.dependencies.begin()];
        }
    }
    return entry;
}

// The forgotten join: a node reads a variable that only nodes of branches
// attached to its own chain write, none of which it waits for, so what it sees
// depends on levels it does not control (None, an input, or an older value).
void append_unjoined_branch_reads(const Dag& dag, std::vector<std::string>& findings) {
    const std::vector<Node>& nodes = dag.nodes();
    const auto levels = dag.node_levels();
    const std::vector<NodeId> entry = branch_entries(dag);
    std::map<std::string_view, std::vector<NodeId>> writers;
    for (const Node& node : nodes) {
        if (node.function.is_no_op() || !levels[node.id]) {
            continue;
        }
        for (const auto& [impl_var, broadcast_var] : node.output_mapping) {
            std::vector<NodeId>& ids = writers[broadcast_var];
            if (ids.empty() || ids.back() != node.id) {
                ids.push_back(node.id);
            }
        }
    }
    // Whether `writer` is in a branch attached, however deep, to the chain whose
    // branch entry is `chain`: one that chain's nodes could join.
    auto in_branch_of_chain = [&](NodeId writer, NodeId chain) {
        for (NodeId branch = entry[writer]; branch != no_branch && branch != chain;) {
            const NodeId fork = *nodes[branch].dependencies.begin();
            if (entry[fork] == chain) {
                return true;
            }
            branch = entry[fork];
        }
        return false;
    };
    // Whether `reader` waits, directly or not, for one of `candidates`: a walk up
    // its dependencies that leaves out levels no candidate can be above.
    std::vector<std::uint32_t> seen(nodes.size(), 0);
    std::uint32_t walk = 0;
    std::vector<NodeId> pending;
    auto waits_for_any = [&](NodeId reader, const std::vector<NodeId>& candidates) {
        std::size_t lowest = *levels[candidates.front()];
        for (const NodeId candidate : candidates) {
            lowest = std::min(lowest, *levels[candidate]);
        }
        ++walk;
        pending.assign(nodes[reader].dependencies.begin(), nodes[reader].dependencies.end());
        while (!pending.empty()) {
            const NodeId id = pending.back();
            pending.pop_back();
            if (seen[id] == walk) {
                continue;
            }
            seen[id] = walk;
            if (std::find(candidates.begin(), candidates.end(), id) != candidates.end()) {
                return true;
            }
            if (*levels[id] > lowest) {
                pending.insert(pending.end(), nodes[id].dependencies.begin(), nodes[id].dependencies.end());
            }
        }
        return false;
    };
    for (const Node& node : nodes) {
        if (node.function.is_no_op() || !levels[node.id]) {
            continue;
        }
        std::vector<std::string_view> reads;
        for (const auto& [broadcast_var, impl_var] : node.input_mapping) {
            reads.push_back(broadcast_var);
        }
        std::sort(reads.begin(), reads.end());
        for (const std::string_view variable : reads) {
            const auto found = writers.find(variable);
            if (found == writers.end()) {
                continue;
            }
            std::vector<NodeId> others;
            std::copy_if(found->second.begin(), found->second.end(), std::back_inserter(others),
                         [&](NodeId writer) { return writer != node.id; });
            const bool all_joinable = !others.empty() && std::all_of(others.begin(), others.end(), [&](NodeId w) {
                return in_branch_of_chain(w, entry[node.id]);
            });
            if (!all_joinable || waits_for_any(node.id, others)) {
                continue;
            }
            findings.push_back(describe_node(node) + " reads " + quoted(variable) + ", which only " +
                               describe_nodes(dag, others) +
                               (others.size() == 1
                                    ? " of a branch not joined before it writes: join that branch (PyGraph.join) "
                                      "to read its result"
                                    : " of branches not joined before it write: join those branches (PyGraph.join) "
                                      "to read their results"));
        }
    }
}

}  // namespace

// Both engines run the levels in order, and the sequential order is level by
// level too (Kahn's queue releases a level while the one before it drains).
// So a node surely sees the writes of earlier levels; within its own level the
// sequential run shows it those of the nodes before it, the parallel run none,
// and of two writers the sequential run keeps the later, the parallel run the
// one that finished last.
std::vector<std::string> Dag::check_data_flow(const std::vector<std::string>& provided) const {
    std::vector<std::string> findings;
    std::set<std::string_view, std::less<>> written_before(provided.begin(), provided.end());
    for (std::size_t k = 0; k < level_count(); ++k) {
        std::vector<NodeId> members(level(k).begin(), level(k).end());
        std::sort(members.begin(), members.end());
        std::map<std::string_view, std::vector<NodeId>> writers;  // sorted: findings come in a stable order
        // A node without a callable reads and writes nothing, whatever its mappings declare.
        std::erase_if(members, [this](NodeId id) { return nodes_[id].function.is_no_op(); });
        for (const NodeId id : members) {
            for (const auto& [impl_var, broadcast_var] : nodes_[id].output_mapping) {
                std::vector<NodeId>& ids = writers[broadcast_var];
                if (ids.empty() || ids.back() != id) {
                    ids.push_back(id);
                }
            }
        }
        for (const auto& [variable, ids] : writers) {
            if (ids.size() > 1) {
                findings.push_back(describe_nodes(*this, ids) + " of level " + std::to_string(k) +
                                   (ids.size() == 2 ? " both write " : " all write ") + quoted(variable) +
                                   ": which value is kept depends on the order they finish in");
            }
        }
        for (const NodeId id : members) {
            std::vector<std::pair<std::string_view, std::string_view>> reads;
            for (const auto& [broadcast_var, impl_var] : nodes_[id].input_mapping) {
                reads.emplace_back(broadcast_var, impl_var);
            }
            std::sort(reads.begin(), reads.end());
            for (const auto& [variable, impl_var] : reads) {
                std::vector<NodeId> others;
                if (const auto found = writers.find(variable); found != writers.end()) {
                    std::copy_if(found->second.begin(), found->second.end(), std::back_inserter(others),
                                 [id](NodeId writer) { return writer != id; });
                }
                if (!others.empty()) {
                    findings.push_back(describe_node(nodes_[id]) + " reads " + quoted(variable) + ", which " +
                                       describe_nodes(*this, others) + " of the same level " +
                                       (others.size() == 1 ? "writes" : "write") +
                                       ": sequential and parallel runs disagree on it");
                } else if (written_before.find(variable) == written_before.end() &&
                           !nodes_[id].function.callable().reads_optionally(impl_var)) {
                    findings.push_back(describe_node(nodes_[id]) + " reads " + quoted(variable) +
                                       ", which no node of an earlier level writes and no input provides");
                }
            }
        }
        for (const auto& [variable, ids] : writers) {
            written_before.insert(variable);
        }
    }
    append_unjoined_branch_reads(*this, findings);
    return findings;
}

}  // namespace nodeweave
