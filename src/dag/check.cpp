// Dag::node_levels and Dag::check_data_flow: reading the built DAG for surprises.
#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <span>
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

// A finding names this many nodes at most, and counts the rest: a fan-out of
// thousands of writers would otherwise give thousands of findings each naming
// all of them, the whole check's text growing with the square of the DAG.
constexpr std::size_t named_nodes = 3;

// "node 2 \"a\"", "nodes 2 \"a\" and 3 \"b\"", "nodes 2, 3 and 4", "nodes 2, 3, 4 and 497 more":
// the ascending `ids` without `excluded`. Lists a little past the cap in full,
// so that "and 1 more" never stands where the node itself fits.
std::string describe_nodes(const Dag& dag, std::span<const NodeId> ids, std::optional<NodeId> excluded = {}) {
    const bool excluded_present = excluded && std::binary_search(ids.begin(), ids.end(), *excluded);
    const std::size_t count = ids.size() - (excluded_present ? 1 : 0);
    const std::size_t named = count <= named_nodes + 2 ? count : named_nodes;
    std::string text = count == 1 ? "node " : "nodes ";
    std::size_t written = 0;
    for (auto id = ids.begin(); written < named; ++id) {
        if (excluded_present && *id == *excluded) {
            continue;
        }
        if (written > 0) {
            text += written + 1 == count ? " and " : ", ";
        }
        text += describe_node(*dag.find_node(*id)).substr(5);  // without "node "
        ++written;
    }
    if (named < count) {
        text += " and " + std::to_string(count - named) + " more";
    }
    return text;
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
            std::vector<std::string_view> reads;
            for (const auto& [broadcast_var, impl_var] : nodes_[id].input_mapping) {
                reads.push_back(broadcast_var);
            }
            std::sort(reads.begin(), reads.end());
            for (const std::string_view variable : reads) {
                // Writers are listed in ascending order, the reader among them at most once.
                const auto found = writers.find(variable);
                const std::size_t others =
                    found == writers.end()
                        ? 0
                        : found->second.size() - static_cast<std::size_t>(
                                                 std::binary_search(found->second.begin(), found->second.end(), id));
                if (others > 0) {
                    findings.push_back(describe_node(nodes_[id]) + " reads " + quoted(variable) + ", which " +
                                       describe_nodes(*this, found->second, id) + " of the same level " +
                                       (others == 1 ? "writes" : "write") +
                                       ": sequential and parallel runs disagree on it");
                } else if (written_before.find(variable) == written_before.end()) {
                    findings.push_back(describe_node(nodes_[id]) + " reads " + quoted(variable) +
                                       ", which no node of an earlier level writes and no input provides");
                }
            }
        }
        for (const auto& [variable, ids] : writers) {
            written_before.insert(variable);
        }
    }
    return findings;
}

}  // namespace nodeweave
