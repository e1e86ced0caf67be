// Dag::check_mermaid: what keeps Mermaid's renderer from drawing the flowchart text.
#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dag/dag.hpp"
#include "dag/finding_text.hpp"

namespace nodeweave {
namespace {

// Limits of Mermaid's default renderer (maxEdges, maxTextSize). Only the page
// that embeds it can raise them, not the text.
constexpr std::size_t max_arrows = 500;
constexpr std::size_t max_text_length = 50'000;

// Characters as the renderer counts them: UTF-16 code units.
std::size_t utf16_length(std::string_view text) {
    std::size_t length = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xc0U) != 0x80U) {
            length += (byte & 0xf8U) == 0xf0U ? 2 : 1;  // four-byte sequences need a surrogate pair
        }
    }
    return length;
}

bool has_comment_line(std::string_view text) {
    for (std::size_t at = text.find_first_of("\r\n"); at != std::string_view::npos;
         at = text.find_first_of("\r\n", at + 1)) {
        if (text.substr(at + 1).starts_with("%%")) {
            return true;
        }
    }
    return false;
}

// Why a node label breaks the text, or nothing. A quote ends the quoted label
// early: the parser fails, or (at its end) the quote is lost.
std::string_view label_problem(std::string_view label) {
    if (label.empty()) {
        return "it is empty";
    }
    if (label.find('"') != std::string_view::npos) {
        return "it contains '\"'";
    }
    if (label.front() == '`') {
        return "it starts with a backtick";
    }
    if (has_comment_line(label)) {
        return "a line break in it is followed by '%%'";
    }
    return {};
}

// Why the parser rejects an arrow label "<broadcast_var> → <impl_var>", or nothing.
std::string arrow_problem(std::string_view broadcast_var, std::string_view impl_var) {
    for (const std::string_view name : {broadcast_var, impl_var}) {
        const std::size_t bad = name.find_first_of("\"|{}[]()");
        if (bad != std::string_view::npos) {
            return std::string("it contains '") + name[bad] + "'";
        }
        if (has_comment_line(name)) {
            return "a line break in it is followed by '%%'";
        }
    }
    if (broadcast_var.starts_with("~~~")) {
        return "it starts with '~~~'";
    }
    // Labels on one arrow come in no fixed order, so any of them may be first.
    const std::string_view first_word = broadcast_var.substr(0, broadcast_var.find_first_of(" \t\r\n"));
    if (first_word.find('@') != std::string_view::npos) {
        return "its first word contains '@'";
    }
    return {};
}

// The distinct (dependency, node) pairs: one arrow each.
std::size_t arrow_count(const std::vector<Node>& nodes) {
    std::size_t count = 0;
    for (const Node& node : nodes) {
        std::vector<NodeId> dependencies(node.dependencies.begin(), node.dependencies.end());
        std::sort(dependencies.begin(), dependencies.end());
        count += static_cast<std::size_t>(std::unique(dependencies.begin(), dependencies.end()) - dependencies.begin());
    }
    return count;
}

}  // namespace

std::vector<std::string> Dag::check_mermaid() const {
    std::vector<std::string> findings;
    for (const Node& node : nodes_) {
        if (node.label) {
            if (const std::string_view problem = label_problem(*node.label); !problem.empty()) {
                findings.push_back(describe_node(node) + " has a label that breaks the Mermaid diagram: " +
                                   std::string(problem));
            }
        }
        // The arrow labels drawn into this node: each input that a dependency writes.
        std::set<std::pair<std::string_view, std::string_view>> drawn;
        for (const NodeId dependency : node.dependencies) {
            if (const Node* producer = find_node(dependency)) {
                const MappingSide written(producer->output_mapping, MappingSide::Of::values);
                for (const auto& [broadcast_var, impl_var] : node.input_mapping) {
                    if (written.contains(broadcast_var)) {
                        drawn.emplace(broadcast_var, impl_var);
                    }
                }
            }
        }
        for (const auto& [broadcast_var, impl_var] : drawn) {
            if (const std::string problem = arrow_problem(broadcast_var, impl_var); !problem.empty()) {
                findings.push_back("an arrow into " + describe_node(node) + " is labelled " +
                                   quoted(std::string(broadcast_var) + " \u2192 " + std::string(impl_var)) +
                                   ", which breaks the Mermaid diagram: " + problem);
            }
        }
    }
    if (const std::size_t arrows = arrow_count(nodes_); arrows > max_arrows) {
        findings.push_back("the diagram has " + std::to_string(arrows) + " arrows; Mermaid draws at most " +
                           std::to_string(max_arrows));
    }
    if (const std::size_t length = utf16_length(to_mermaid()); length > max_text_length) {
        findings.push_back("the diagram's text is " + std::to_string(length) +
                           " characters long; Mermaid draws at most " + std::to_string(max_text_length));
    }
    return findings;
}

bool Dag::mermaid_within_limits(std::string_view text) const {
    return arrow_count(nodes_) <= max_arrows && utf16_length(text) <= max_text_length;
}

}  // namespace nodeweave
