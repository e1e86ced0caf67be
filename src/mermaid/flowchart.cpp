// Dag::to_mermaid and Dag::mermaid: the flowchart text of a built DAG, with its
// names as they are or written for the renderer to draw exactly.
#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dag/dag.hpp"
#include "interpreter/internal_failure.hpp"
#include "mermaid/arrows.hpp"
#include "mermaid/drawable_names.hpp"
#include "mermaid/text_writer.hpp"

namespace nodeweave {
namespace {

constexpr std::string_view branch_entry_fill = "#e1f5ff";
constexpr std::string_view variant_fills[] = {"#ffe1e1", "#e1ffe1", "#ffe1ff", "#ffffe1"};
constexpr std::size_t max_digits = TextWriter::max_digits;  // of a 64-bit id
constexpr std::size_t prefetch_distance = 8;  // nodes

// How names go into the text: as they are (to_mermaid, whose text is fixed
// byte for byte), or written so that the renderer draws exactly them (mermaid).
struct NamesAsGiven {
    template <class Writer>
    static void label(Writer& text, std::string_view label) {
        text << label;
    }
    template <class Writer>
    static void arrow_entry(Writer& text, std::string_view broadcast_var, std::string_view impl_var) {
        text << broadcast_var << " \u2192 " << impl_var;
    }
};

struct DrawableNames {
    template <class Writer>
    static void label(Writer& text, std::string_view label) {
        write_drawable_name(text, label, NamePlace::label);
    }
    template <class Writer>
    static void arrow_entry(Writer& text, std::string_view broadcast_var, std::string_view impl_var) {
        write_drawable_arrow_entry(text, broadcast_var, impl_var);
    }
};

// A node's id in decimal, formatted once for the two or three places it is written.
class IdDigits {
public:
    explicit IdDigits(NodeId id) noexcept : end_(std::to_chars(digits_, digits_ + sizeof digits_, id).ptr) {}
    std::string_view view() const noexcept { return {digits_, static_cast<std::size_t>(end_ - digits_)}; }

private:
    char digits_[max_digits];
    char* end_;
};

// "    <id>["<label>"]", with "Node <id>" for a node without a label.
template <class Names, class Writer>
void write_node_line(Writer& text, const Node& node, std::string_view id) {
    text << "    " << id << "[\"";
    if (node.label) {
        Names::label(text, *node.label);
    } else {
        text << "Node " << id;
    }
    text << "\"]\n";
}

// "    <producer> -->|<labels>| <consumer>": a label for each input the consumer
// reads under a broadcast_var that the producer writes, none if there is none.
template <class Names, class Writer>
void write_edge_line(Writer& text, NodeId dependency, const Node* producer, const Node& consumer,
                     std::string_view consumer_id) {
    text << "    " << dependency << " -->";
    bool first = true;
    for_each_arrow_entry(producer, consumer, [&](std::string_view broadcast_var, std::string_view impl_var) {
        text << (first ? "|" : "<br/>");
        Names::arrow_entry(text, broadcast_var, impl_var);
        first = false;
    });
    if (!first) {
        text << "|";
    }
    text << " " << consumer_id << "\n";
}

// The arrows of to_mermaid: one per dependency, labelled with what the
// consumer reads under a broadcast_var the producer writes.
class DependencyArrows {
public:
    explicit DependencyArrows(const Dag& dag) noexcept : dag_(dag) {}
    template <class Names, class Writer>
    void write(Writer& text, const Node& node, std::string_view id) const {
        RepeatedDependencies repeats(node.dependencies);
        for (std::size_t i = 0; i < node.dependencies.size(); ++i) {
            if (!repeats.repeated(i)) {
                const NodeId dependency = node.dependencies[i];
                write_edge_line<Names>(text, dependency, dag_.find_node(dependency), node, id);
            }
        }
    }

private:
    const Dag& dag_;
};

// The data's lineage: "    <source> -->|<reads>| <node>" from each node a read
// may take its value from, "-.->" where that node is not a dependency, and an
// arrow without a label from each dependency no read takes a value from.
class DataFlowArrows {
public:
    explicit DataFlowArrows(const Dag& dag) : arrows_(dag.data_flow()) {}
    template <class Names, class Writer>
    void write(Writer& text, const Node& node, std::string_view id) {
        arrows_.for_each(node, [&](NodeId source, std::span<const DataFlow::Read* const> reads, bool is_dependency) {
            text << "    " << source << (is_dependency ? " -->" : " -.->");
            for (std::size_t i = 0; i < reads.size(); ++i) {
                text << (i == 0 ? "|" : "<br/>");
                Names::arrow_entry(text, reads[i]->var, reads[i]->impl);
            }
            text << (reads.empty() ? " " : "| ") << id << "\n";
        });
    }

private:
    FlowArrows arrows_;
};

constexpr std::string_view style_start = "    style ";
constexpr std::string_view fill_start = " fill:";
constexpr std::size_t max_style_line = style_start.size() + max_digits + fill_start.size() + 7 + 1;
static_assert(branch_entry_fill.size() == 7 && variant_fills[0].size() == 7);

template <class Writer>
void write_style_line(Writer& text, NodeId id, std::string_view fill) {
    text << style_start << id << fill_start << fill << "\n";
}

// A text of tens of megabytes is fresh memory on every call, which the kernel
// hands out a 4 KiB page per fault: 2 MiB pages take 512 times fewer faults.
void ask_for_large_pages(std::string& text) {
    constexpr std::uintptr_t large_page = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(text.data());
    const std::uintptr_t first = (start + large_page - 1) & ~(large_page - 1);
    const std::uintptr_t last = (start + text.capacity()) & ~(large_page - 1);
    if (first < last) {
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // advice only: failure is fine
    }
}

// The nodes the style lines name, collected by the walk that writes the rest.
struct StyledNodes {
    std::vector<NodeId> branch_entries;
    std::vector<std::pair<NodeId, std::uint64_t>> variants;
};

// One walk over the nodes writes their lines and the edge lines, into two
// writers (the edge lines follow all node lines), and collects the nodes the
// style lines name: at a million nodes, walking the node records costs more
// than anything written from them.
template <class Names, class Arrows, class Writer>
StyledNodes write_node_and_edge_lines(const Dag& dag, std::string_view direction, Arrows& arrows, Writer& node_lines,
                                      Writer& edge_lines) {
    const std::vector<Node>& nodes = dag.nodes();
    StyledNodes styled;
    node_lines << "graph " << direction << "\n";
    for (std::size_t at = 0; at < nodes.size(); ++at) {
        // Bound by memory at a million nodes: the next records are asked for
        // while this one is written.
        if (at + prefetch_distance < nodes.size()) {
            __builtin_prefetch(&nodes[at + prefetch_distance]);
            __builtin_prefetch(reinterpret_cast<const char*>(&nodes[at + prefetch_distance]) + 64);
        }
        const Node& node = nodes[at];
        const IdDigits id(node.id);
        write_node_line<Names>(node_lines, node, id.view());
        arrows.template write<Names>(edge_lines, node, id.view());
        if (node.is_branch_entry) {
            styled.branch_entries.push_back(node.id);
        }
        if (const auto& variant_index = node.variant_index()) {
            styled.variants.emplace_back(node.id, *variant_index);
        }
    }
    return styled;
}

template <class Writer>
void write_style_lines(Writer& style_lines, const StyledNodes& styled) {
    for (const NodeId id : styled.branch_entries) {
        write_style_line(style_lines, id, branch_entry_fill);
    }
    for (const auto& [id, variant_index] : styled.variants) {
        write_style_line(style_lines, id, variant_fills[variant_index % 4]);
    }
}

// The text as UTF-8. Capacity is reserved generously and never touched beyond
// the text: untouched pages cost nothing, while growing a text of tens of
// megabytes would copy it.
template <class Names, class Arrows>
std::string flowchart(const Dag& dag, std::string_view direction) {
    const std::size_t node_count = dag.nodes().size();
    constexpr std::size_t expected_node_line = 32;
    constexpr std::size_t expected_edge_line = 24;
    std::string text;
    text.reserve(direction.size() + 7 + node_count * (expected_node_line + expected_edge_line + max_style_line));
    std::string edges;
    edges.reserve(node_count * expected_edge_line);
    ask_for_large_pages(text);
    ask_for_large_pages(edges);
    StyledNodes styled;
    {
        TextWriter node_lines(text);
        TextWriter edge_lines(edges);
        Arrows arrows(dag);
        styled = write_node_and_edge_lines<Names>(dag, direction, arrows, node_lines, edge_lines);
    }
    text.reserve(text.size() + edges.size() + (styled.branch_entries.size() + styled.variants.size()) * max_style_line);
    text.append(edges);
    std::string().swap(edges);  // given back before the style lines are written
    TextWriter style_lines(text);
    write_style_lines(style_lines, styled);
    style_lines.flush();
    return text;
}

template <class Names, class Arrows>
Dag::TextSize measure_flowchart(const Dag& dag, std::string_view direction) {
    TextMeasure node_lines;
    TextMeasure edge_lines;
    Arrows arrows(dag);
    const StyledNodes styled = write_node_and_edge_lines<Names>(dag, direction, arrows, node_lines, edge_lines);
    TextMeasure style_lines;
    write_style_lines(style_lines, styled);
    return {node_lines.length(), edge_lines.length(), style_lines.length(),
            std::max({node_lines.widest(), edge_lines.widest(), style_lines.widest()})};
}

// Straight into the caller's buffer: the edge lines go where the measure says
// the node lines end, so that no part of the text is written twice.
template <class Names, class Arrows, class Unit>
void write_flowchart(const Dag& dag, std::string_view direction, const Dag::TextSize& size, std::span<Unit> units) {
    if (units.size() != size.length()) {
        throw InternalFailure("a diagram's buffer does not match its measure");
    }
    Unit* const edges_start = units.data() + size.node_lines;
    Unit* const styles_start = edges_start + size.edge_lines;
    CodeUnitWriter<Unit> node_lines(units.data(), edges_start);
    CodeUnitWriter<Unit> edge_lines(edges_start, styles_start);
    Arrows arrows(dag);
    const StyledNodes styled = write_node_and_edge_lines<Names>(dag, direction, arrows, node_lines, edge_lines);
    CodeUnitWriter<Unit> style_lines(styles_start, units.data() + units.size());
    write_style_lines(style_lines, styled);
    if (node_lines.cursor() != edges_start || edge_lines.cursor() != styles_start ||
        style_lines.cursor() != units.data() + units.size()) {
        throw InternalFailure("a diagram's text fell short of its measure");
    }
}

// Calls `draw` with the policies' types as empty tags: one template per pair that is drawn.
template <class Draw>
decltype(auto) with_policies(Dag::MermaidNames names, Dag::MermaidArrows arrows, Draw&& draw) {
    const bool drawable = names == Dag::MermaidNames::drawable;
    if (arrows == Dag::MermaidArrows::data_flow) {
        return drawable ? draw(DrawableNames{}, std::type_identity<DataFlowArrows>{})
                        : draw(NamesAsGiven{}, std::type_identity<DataFlowArrows>{});
    }
    return drawable ? draw(DrawableNames{}, std::type_identity<DependencyArrows>{})
                    : draw(NamesAsGiven{}, std::type_identity<DependencyArrows>{});
}

template <class Unit>
void write_text(const Dag& dag, Dag::MermaidNames names, Dag::MermaidArrows arrows, std::string_view direction,
                const Dag::TextSize& size, std::span<Unit> units) {
    with_policies(names, arrows, [&]<class Names, class Arrows>(Names, std::type_identity<Arrows>) {
        write_flowchart<Names, Arrows>(dag, direction, size, units);
    });
}

}  // namespace

std::string Dag::to_mermaid() const { return flowchart<NamesAsGiven, DependencyArrows>(*this, "TD"); }

std::string Dag::mermaid(std::string_view direction, MermaidArrows arrows) const {
    return arrows == MermaidArrows::data_flow ? flowchart<DrawableNames, DataFlowArrows>(*this, direction)
                                              : flowchart<DrawableNames, DependencyArrows>(*this, direction);
}

Dag::TextSize Dag::measure_mermaid(MermaidNames names, std::string_view direction, MermaidArrows arrows) const {
    return with_policies(names, arrows, [&]<class Names, class Arrows>(Names, std::type_identity<Arrows>) {
        return measure_flowchart<Names, Arrows>(*this, direction);
    });
}

void Dag::write_mermaid(MermaidNames names, std::string_view direction, const TextSize& size,
                        std::span<std::uint8_t> units, MermaidArrows arrows) const {
    write_text(*this, names, arrows, direction, size, units);
}
void Dag::write_mermaid(MermaidNames names, std::string_view direction, const TextSize& size,
                        std::span<std::uint16_t> units, MermaidArrows arrows) const {
    write_text(*this, names, arrows, direction, size, units);
}
void Dag::write_mermaid(MermaidNames names, std::string_view direction, const TextSize& size,
                        std::span<std::uint32_t> units, MermaidArrows arrows) const {
    write_text(*this, names, arrows, direction, size, units);
}

}  // namespace nodeweave
