// Dag::to_mermaid: the flowchart text of a built DAG.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <span>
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

// Appends to a string through a small buffer: the pieces of a line are plain
// copies, and the string grows by one copy per buffer-full instead of a
// capacity check per piece. A million-node text is millions of pieces.
class TextWriter {
public:
    explicit TextWriter(std::string& text) noexcept : text_(text) {}
    ~TextWriter() { flush(); }
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;

    TextWriter& operator<<(std::string_view piece) {
        if (piece.size() > room()) [[unlikely]] {
            return append_past_buffer(piece);
        }
        std::memcpy(cursor_, piece.data(), piece.size());
        cursor_ += piece.size();
        return *this;
    }
    TextWriter& operator<<(std::uint64_t number) {
        if (room() < max_digits) [[unlikely]] {
            flush();
        }
        cursor_ = std::to_chars(cursor_, buffer_end(), number).ptr;
        return *this;
    }
    void flush() {
        text_.append(buffer_, static_cast<std::size_t>(cursor_ - buffer_));
        cursor_ = buffer_;
    }

private:
    char* buffer_end() noexcept { return buffer_ + sizeof buffer_; }
    std::size_t room() const noexcept { return static_cast<std::size_t>(buffer_ + sizeof buffer_ - cursor_); }

    // Kept out of line, so that the common case above stays small enough to inline.
    [[gnu::noinline]] TextWriter& append_past_buffer(std::string_view piece) {
        flush();
        if (piece.size() > sizeof buffer_) {
            text_.append(piece);
        } else {
            std::memcpy(cursor_, piece.data(), piece.size());
            cursor_ += piece.size();
        }
        return *this;
    }

    std::string& text_;
    char buffer_[512];
    char* cursor_ = buffer_;
};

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

// "    <id>["<label>"]", with "Node <id>" for a node without a label.
void write_node_line(TextWriter& text, const Node& node) {
    text << "    " << node.id << "[\"";
    if (node.label) {
        text << *node.label;
    } else {
        text << "Node " << node.id;
    }
    text << "\"]\n";
}

// "    <producer> -->|<labels>| <consumer>": a label for each input the consumer
// reads under a broadcast_var that the producer writes, none if there is none.
void write_edge_line(TextWriter& text, NodeId dependency, const Node* producer, const Node& consumer) {
    text << "    " << dependency << " -->";
    if (producer) {
        // The broadcast_vars the producer writes.
        const MappingSide written(producer->output_mapping, MappingSide::Of::values);
        bool first = true;
        for (const auto& [broadcast_var, impl_var] : consumer.input_mapping) {
            if (written.contains(broadcast_var)) {
                text << (first ? "|" : "<br/>") << broadcast_var << " \u2192 " << impl_var;
                first = false;
            }
        }
        if (!first) {
            text << "|";
        }
    }
    text << " " << consumer.id << "\n";
}

constexpr std::string_view style_start = "    style ";
constexpr std::string_view fill_start = " fill:";
constexpr std::size_t max_style_line = style_start.size() + max_digits + fill_start.size() + 7 + 1;
static_assert(branch_entry_fill.size() == 7 && variant_fills[0].size() == 7);

void write_style_line(TextWriter& text, NodeId id, std::string_view fill) {
    text << style_start << id << fill_start << fill << "\n";
}

}  // namespace

// One walk over the nodes writes their lines and collects the rest (edge lines,
// ids to style) for the sections that follow: at a million nodes, walking the
// node records costs more than anything written from them. Capacity is
// reserved generously and never touched beyond the text: untouched pages cost
// nothing, while growing a text of tens of megabytes would copy it.
std::string Dag::to_mermaid() const {
    constexpr std::string_view header = "graph TD\n";
    constexpr std::size_t expected_node_line = 32;
    constexpr std::size_t expected_edge_line = 24;
    std::string text;
    text.reserve(header.size() + nodes_.size() * (expected_node_line + expected_edge_line + max_style_line));
    std::string edges;
    edges.reserve(nodes_.size() * expected_edge_line);
    std::vector<NodeId> branch_entries;
    std::vector<std::pair<NodeId, std::uint64_t>> variants;
    {
        TextWriter node_lines(text);
        TextWriter edge_lines(edges);
        node_lines << header;
        for (const Node& node : nodes_) {
            write_node_line(node_lines, node);
            RepeatedDependencies repeats(node.dependencies);
            for (std::size_t i = 0; i < node.dependencies.size(); ++i) {
                if (!repeats.repeated(i)) {
                    const NodeId dependency = node.dependencies[i];
                    write_edge_line(edge_lines, dependency, find_node(dependency), node);
                }
            }
            if (node.is_branch_entry) {
                branch_entries.push_back(node.id);
            }
            if (const auto& variant_index = node.variant_index()) {
                variants.emplace_back(node.id, *variant_index);
            }
        }
    }

    text.reserve(text.size() + edges.size() + (branch_entries.size() + variants.size()) * max_style_line);
    text.append(edges);
    std::string().swap(edges);  // given back before the style lines are written
    {
        TextWriter style_lines(text);
        for (const NodeId id : branch_entries) {
            write_style_line(style_lines, id, branch_entry_fill);
        }
        for (const auto& [id, variant_index] : variants) {
            write_style_line(style_lines, id, variant_fills[variant_index % 4]);
        }
    }
    return text;
}

}  // namespace nodeweave
