// Dag::to_mermaid: the flowchart text of a built DAG.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "dag/dag.hpp"
#include "values/keyed_hash.hpp"

namespace nodeweave {
namespace {

constexpr std::string_view branch_entry_fill = "#e1f5ff";
constexpr std::string_view variant_fills[] = {"#ffe1e1", "#e1ffe1", "#ffe1ff", "#ffffe1"};
constexpr std::size_t max_digits = 20;  // of a 64-bit id

// A text written through a raw cursor. Room is made once per line, so the
// pieces of a line are plain copies: a million-node text is millions of them.
//
//     char* out = text.room(bound_of_line);
//     out = put(out, "    ");  out = put_number(out, id);  ...
//     text.advance_to(out);
class TextBuffer {
public:
    explicit TextBuffer(std::size_t expected_bytes) { text_.resize(expected_bytes); }

    // Where to write up to `bytes` more bytes.
    char* room(std::size_t bytes) {
        if (text_.size() - used_ < bytes) {
            text_.resize(std::max(2 * text_.size(), used_ + bytes));
        }
        return text_.data() + used_;
    }
    // Room for exactly `bytes` more, when that is all that is left to write.
    void reserve_rest(std::size_t bytes) {
        if (text_.size() - used_ < bytes) {
            text_.resize(used_ + bytes);
        }
    }
    void advance_to(const char* end) noexcept { used_ = static_cast<std::size_t>(end - text_.data()); }

    std::string_view written() const noexcept { return {text_.data(), used_}; }
    std::string take() && {
        text_.resize(used_);
        return std::move(text_);
    }

private:
    std::string text_;  // sized to its capacity; the first used_ bytes are the text
    std::size_t used_ = 0;
};

char* put(char* out, std::string_view piece) noexcept {
    std::memcpy(out, piece.data(), piece.size());
    return out + piece.size();
}

char* put_number(char* out, std::uint64_t number) noexcept { return std::to_chars(out, out + max_digits, number).ptr; }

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

// Whether dependencies[i] already appeared earlier in the list: an edge (D, N)
// can repeat only within N's own list, and is drawn once. Lists are short; a
// long one is checked against a set instead.
class RepeatedDependencies {
public:
    explicit RepeatedDependencies(const std::vector<NodeId>& dependencies) : dependencies_(dependencies) {
        if (dependencies.size() > 16) {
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
    const std::vector<NodeId>& dependencies_;
    std::optional<std::unordered_set<NodeId>> seen_;
};

// "    <id>["<label>"]", with "Node <id>" for a node without a label.
void write_node_line(TextBuffer& text, const Node& node) {
    const std::size_t label_bound = node.label ? node.label->size() : 5 + max_digits;
    char* out = text.room(4 + max_digits + 2 + label_bound + 3);
    out = put(out, "    ");
    out = put_number(out, node.id);
    out = put(out, "[\"");
    if (node.label) {
        out = put(out, *node.label);
    } else {
        out = put(out, "Node ");
        out = put_number(out, node.id);
    }
    text.advance_to(put(out, "\"]\n"));
}

// "    <producer> -->|<labels>| <consumer>": a label for each input the consumer
// reads under a broadcast_var that the producer writes, none if there is none.
void write_edge_line(TextBuffer& text, NodeId dependency, const Node* producer, const Node& consumer) {
    text.advance_to(put(put_number(put(text.room(4 + max_digits + 4), "    "), dependency), " -->"));
    if (producer) {
        const WrittenVariables written(producer->output_mapping);
        bool first = true;
        for (const auto& [broadcast_var, impl_var] : consumer.input_mapping) {
            if (!written.contains(broadcast_var)) {
                continue;
            }
            char* out = text.room(5 + broadcast_var.size() + 5 + impl_var.size());
            out = put(out, first ? "|" : "<br/>");
            out = put(out, broadcast_var);
            out = put(out, " \u2192 ");
            text.advance_to(put(out, impl_var));
            first = false;
        }
        if (!first) {
            text.advance_to(put(text.room(1), "|"));
        }
    }
    char* out = text.room(1 + max_digits + 1);
    out = put(out, " ");
    out = put_number(out, consumer.id);
    text.advance_to(put(out, "\n"));
}

std::size_t digit_count(std::uint64_t number) noexcept {
    std::size_t digits = 1;
    for (; number >= 10; number /= 10) {
        ++digits;
    }
    return digits;
}

constexpr std::string_view style_start = "    style ";
constexpr std::string_view fill_start = " fill:";

std::size_t style_line_size(NodeId id, std::string_view fill) noexcept {
    return style_start.size() + digit_count(id) + fill_start.size() + fill.size() + 1;
}

void write_style_line(TextBuffer& text, NodeId id, std::string_view fill) {
    char* out = text.room(style_line_size(id, fill));
    out = put(out, style_start);
    out = put_number(out, id);
    out = put(out, fill_start);
    out = put(out, fill);
    text.advance_to(put(out, "\n"));
}

}  // namespace

// One walk over the nodes writes their lines and collects the rest (edge lines,
// ids to style) for the sections that follow: at a million nodes, walking the
// node records costs more than anything written from them.
std::string Dag::to_mermaid() const {
    constexpr std::size_t expected_node_line = 32;
    constexpr std::size_t expected_edge_line = 24;
    TextBuffer text(sizeof "graph TD\n" + nodes_.size() * expected_node_line);
    TextBuffer edges(nodes_.size() * expected_edge_line);
    std::vector<NodeId> branch_entries;
    std::vector<std::pair<NodeId, std::uint64_t>> variants;

    text.advance_to(put(text.room(sizeof "graph TD\n"), "graph TD\n"));
    for (const Node& node : nodes_) {
        write_node_line(text, node);
        RepeatedDependencies repeats(node.dependencies);
        for (std::size_t i = 0; i < node.dependencies.size(); ++i) {
            if (!repeats.repeated(i)) {
                const NodeId dependency = node.dependencies[i];
                write_edge_line(edges, dependency, find_node(dependency), node);
            }
        }
        if (node.is_branch_entry) {
            branch_entries.push_back(node.id);
        }
        if (node.variant_index) {
            variants.emplace_back(node.id, *node.variant_index);
        }
    }

    const std::string_view edge_lines = edges.written();
    std::size_t style_bytes = 0;
    for (const NodeId id : branch_entries) {
        style_bytes += style_line_size(id, branch_entry_fill);
    }
    for (const auto& [id, variant_index] : variants) {
        style_bytes += style_line_size(id, variant_fills[variant_index % 4]);
    }
    text.reserve_rest(edge_lines.size() + style_bytes);
    text.advance_to(put(text.room(edge_lines.size()), edge_lines));
    for (const NodeId id : branch_entries) {
        write_style_line(text, id, branch_entry_fill);
    }
    for (const auto& [id, variant_index] : variants) {
        write_style_line(text, id, variant_fills[variant_index % 4]);
    }
    return std::move(text).take();
}

}  // namespace nodeweave
