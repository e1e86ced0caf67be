// Dag::to_mermaid: the flowchart text of a built DAG.
#include <algorithm>
#include <charconv>
#include <string>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "dag/dag.hpp"
#include "values/keyed_hash.hpp"

namespace nodeweave {
namespace {

constexpr std::string_view branch_entry_fill = "#e1f5ff";
constexpr std::string_view variant_fills[] = {"#ffe1e1", "#e1ffe1", "#ffe1ff", "#ffffe1"};

void append_number(std::string& text, std::uint64_t number) {
    char digits[20];
    auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    text.append(digits, end);
}

// The broadcast_vars a producer writes. Mappings are small, so a scan does;
// a large one gets a hashed set, so that an edge costs its mappings' sizes
// rather than their product.
class WrittenVariables {
public:
    explicit WrittenVariables(const VariableMapping& outputs) : outputs_(outputs) {
        if (outputs.size() > 16) {
            hashed_.emplace(0, KeyedStringHash::for_new_map());
            for (const auto& [impl_var, broadcast_var] : outputs) {
                hashed_->insert(broadcast_var);
            }
        }
    }
    bool contains(std::string_view broadcast_var) const {
        return hashed_ ? hashed_->count(broadcast_var) != 0 : outputs_.contains_value(broadcast_var);
    }

private:
    const VariableMapping& outputs_;
    std::optional<std::unordered_set<std::string_view, KeyedStringHash>> hashed_;
};

// Names the variables that flow along the edge producer -> consumer: each input
// the consumer reads under a broadcast_var that the producer writes.
void append_edge_labels(std::string& text, const Node& producer, const Node& consumer) {
    const WrittenVariables written(producer.output_mapping);
    bool first = true;
    for (const auto& [broadcast_var, impl_var] : consumer.input_mapping) {
        if (!written.contains(broadcast_var)) {
            continue;
        }
        text.append(first ? "|" : "<br/>");
        text.append(broadcast_var).append(" \u2192 ").append(impl_var);
        first = false;
    }
    if (!first) {
        text.append("|");
    }
}

}  // namespace

// An upper bound of the text's length, so that one buffer holds all of it: a
// million-node text is tens of megabytes, and growing it would copy it again.
// Reserved but unwritten pages cost nothing.
std::size_t Dag::text_size_bound() const {
    constexpr std::size_t number = 20;  // digits of the largest id
    std::size_t bound = sizeof "graph TD\n";
    for (const Node& node : nodes_) {
        bound += 4 + number + 2 + (node.label ? node.label->size() : 5 + number) + 3;  // node line
        std::size_t labels = 2;
        for (const auto& [broadcast_var, impl_var] : node.input_mapping) {
            labels += broadcast_var.size() + impl_var.size() + sizeof " \u2192 " + sizeof "<br/>";
        }
        bound += node.dependencies.size() * (4 + number + 4 + labels + 1 + number + 1);  // edge lines
        bound += 2 * (10 + number + 15);  // style lines
    }
    return bound;
}

std::string Dag::to_mermaid() const {
    std::string text;
    text.reserve(text_size_bound());

    text.append("graph TD\n");
    for (const Node& node : nodes_) {
        text.append("    ");
        append_number(text, node.id);
        text.append("[\"");
        if (node.label) {
            text.append(*node.label);
        } else {
            text.append("Node ");
            append_number(text, node.id);
        }
        text.append("\"]\n");
    }

    for (const Node& node : nodes_) {
        const auto& dependencies = node.dependencies;
        for (std::size_t i = 0; i < dependencies.size(); ++i) {
            const NodeId dependency = dependencies[i];
            // An edge (D, N) can repeat only within N's own list: draw it once.
            if (std::find(dependencies.begin(), dependencies.begin() + static_cast<std::ptrdiff_t>(i),
                          dependency) != dependencies.begin() + static_cast<std::ptrdiff_t>(i)) {
                continue;
            }
            text.append("    ");
            append_number(text, dependency);
            text.append(" -->");
            if (const Node* producer = find_node(dependency)) {
                append_edge_labels(text, *producer, node);
            }
            text.append(" ");
            append_number(text, node.id);
            text.append("\n");
        }
    }

    for (const Node& node : nodes_) {
        if (node.is_branch_entry) {
            text.append("    style ");
            append_number(text, node.id);
            text.append(" fill:").append(branch_entry_fill).append("\n");
        }
    }
    for (const Node& node : nodes_) {
        if (node.variant_index) {
            text.append("    style ");
            append_number(text, node.id);
            text.append(" fill:").append(variant_fills[*node.variant_index % 4]).append("\n");
        }
    }
    return text;
}

}  // namespace nodeweave
