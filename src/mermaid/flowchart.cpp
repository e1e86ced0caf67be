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
#include "mermaid/chart_walk.hpp"
#include "mermaid/drawable_names.hpp"
#include "mermaid/text_writer.hpp"

namespace nodeweave {
namespace {

constexpr std::string_view branch_entry_fill = "#e1f5ff";
constexpr std::string_view variant_fills[] = {"#ffe1e1", "#e1ffe1", "#ffe1ff", "#ffffe1"};
constexpr std::size_t max_digits = TextWriter::max_digits;  // of a 64-bit id
// The entries of an arrow's label, one a line. Chosen as string_views: a
// choice of two C strings would be measured with strlen on every arrow.
constexpr std::string_view first_entry = "|";
constexpr std::string_view next_entry = "<br/>";

// How names go into the text: as they are (to_mermaid, whose text is fixed
// byte for byte and draws a map node as one box), or written so that the
// renderer draws exactly them (mermaid, which draws a map's pipeline inside it).
struct NamesAsGiven {
    static constexpr bool opens_pipelines = false;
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
    static constexpr bool opens_pipelines = true;
    template <class Writer>
    static void label(Writer& text, std::string_view label) {
        write_drawable_name(text, label, NamePlace::label);
    }
    template <class Writer>
    static void arrow_entry(Writer& text, std::string_view broadcast_var, std::string_view impl_var) {
        write_drawable_arrow_entry(text, broadcast_var, impl_var);
    }
};

// Four spaces a level: a pipeline's lines stand inside its subgraph's.
template <class Writer>
void write_indent(Writer& text, std::size_t depth) {
    constexpr std::string_view level = "    ";
    if (depth == 0) [[likely]] {
        text << level;
        return;
    }
    constexpr std::string_view spaces = "                                ";
    for (std::size_t columns = level.size() * (depth + 1); columns > 0;) {
        const std::size_t count = std::min(columns, spaces.size());
        text << spaces.substr(0, count);
        columns -= count;
    }
}

// "    <id>["<label>"]", with "Node <id>" for a node without a label.
template <class Names, class Writer, class PerDag>
void write_node_line(Writer& text, const ChartNode<PerDag>& at) {
    write_indent(text, at.depth);
    text << at.id << "[\"";
    if (at.node.label) {
        Names::label(text, *at.node.label);
    } else {
        text << "Node " << at.id;
    }
    text << "\"]\n";
}

// A map node as the subgraph that holds its pipeline, under the node's id (the
// arrows into and out of the node meet the subgraph's border), titled with what
// it maps: "<label>: each <item> in <over>". Without its own direction the
// renderer would lay a pipeline out across the chart's direction.
template <class Names, class Writer, class PerDag>
void write_subgraph_lines(Writer& text, const ChartNode<PerDag>& at, const MapDefinition& map,
                          std::string_view direction) {
    std::string title = at.node.label ? *at.node.label : "Node " + std::string(at.id);
    title.append(": each ").append(map.item).append(" in ").append(map.over);
    write_indent(text, at.depth);
    text << "subgraph " << at.id << " [\"";
    Names::label(text, title);
    text << "\"]\n";
    write_indent(text, at.depth + 1);
    text << "direction " << direction << "\n";
}

// "    <producer> -->|<labels>| <consumer>": a label for each input the consumer
// reads under a broadcast_var that the producer writes, none if there is none.
template <class Names, class Writer, class PerDag>
void write_edge_line(Writer& text, NodeId dependency, const Node* producer, const ChartNode<PerDag>& consumer) {
    text << "    ";
    consumer.write_id_of(text, dependency);
    text << " -->";
    bool first = true;
    for_each_arrow_entry(producer, consumer.node, [&](std::string_view broadcast_var, std::string_view impl_var) {
        text << (first ? first_entry : next_entry);
        Names::arrow_entry(text, broadcast_var, impl_var);
        first = false;
    });
    if (!first) {
        text << "|";
    }
    text << " " << consumer.id << "\n";
}

// The arrows of to_mermaid: one per dependency, labelled with what the
// consumer reads under a broadcast_var the producer writes.
class DependencyArrows {
public:
    explicit DependencyArrows(const Dag& dag) noexcept : dag_(&dag) {}
    template <class Names, class Writer>
    void write(Writer& text, const ChartNode<DependencyArrows>& at) const {
        for_each_source(at.node, [&](NodeId dependency) {
            write_edge_line<Names>(text, dependency, dag_->find_node(dependency), at);
        });
    }
    std::size_t count(const Node& node) const {
        std::size_t count = 0;
        for_each_source(node, [&](NodeId) { ++count; });
        return count;
    }

private:
    template <class Source>
    static void for_each_source(const Node& node, Source&& source) {
        RepeatedDependencies repeats(node.dependencies);
        for (std::size_t i = 0; i < node.dependencies.size(); ++i) {
            if (!repeats.repeated(i)) {
                source(node.dependencies[i]);
            }
        }
    }

    const Dag* dag_;
};

// The data's lineage: "    <source> -->|<reads>| <node>" from each node a read
// may take its value from, "-.->" where that node is not a dependency, and an
// arrow without a label from each dependency no read takes a value from.
class DataFlowArrows {
public:
    explicit DataFlowArrows(const Dag& dag) : arrows_(dag.data_flow()) {}
    template <class Names, class Writer>
    void write(Writer& text, const ChartNode<DataFlowArrows>& at) {
        arrows_.for_each(at.node, [&](NodeId source, std::span<const DataFlow::Read* const> reads, bool is_dependency) {
            text << "    ";
            at.write_id_of(text, source);
            text << (is_dependency ? std::string_view(" -->") : std::string_view(" -.->"));
            for (std::size_t i = 0; i < reads.size(); ++i) {
                text << (i == 0 ? first_entry : next_entry);
                Names::arrow_entry(text, reads[i]->var, reads[i]->impl);
            }
            if (!reads.empty()) {
                text << "|";
            }
            text << " " << at.id << "\n";
        });
    }
    std::size_t count(const Node& node) {
        std::size_t count = 0;
        arrows_.for_each(node, [&](NodeId, std::span<const DataFlow::Read* const>, bool) { ++count; });
        return count;
    }

private:
    FlowArrows arrows_;
};

// The nodes the style lines name, collected by the walk that writes the rest:
// each by its id in its own DAG and the pipeline that holds it (ChartWalk::prefix).
struct StyledNode {
    std::uint32_t pipeline;
    NodeId id;
};
struct StyledNodes {
    std::vector<StyledNode> branch_entries;
    std::vector<std::pair<StyledNode, std::uint64_t>> variants;
};

constexpr std::string_view style_start = "    style ";
constexpr std::string_view fill_start = " fill:";
constexpr std::size_t max_style_line = style_start.size() + max_digits + fill_start.size() + 7 + 1;
static_assert(branch_entry_fill.size() == 7 && variant_fills[0].size() == 7);

template <class Writer>
void write_style_line(Writer& text, std::string_view prefix, NodeId id, std::string_view fill) {
    text << style_start;
    if (!prefix.empty()) {
        text << prefix;
    }
    text << id << fill_start << fill << "\n";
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

// Writes the node lines and the edge lines of each node the walk reaches, into
// two writers (the edge lines follow all node lines), and collects the nodes
// the style lines name: one walk, as at a million nodes walking the node
// records costs more than anything written from them.
template <class Names, class Arrows, class Writer>
class NodeAndEdgeLines {
public:
    NodeAndEdgeLines(std::string_view direction, Writer& node_lines, Writer& edge_lines) noexcept
        : direction_(direction), node_lines_(node_lines), edge_lines_(edge_lines) {}

    void node(const ChartNode<Arrows>& at) {
        write_node_line<Names>(node_lines_, at);
        write_arrows_and_note_styles(at);
    }
    [[gnu::noinline]] void map_node(const ChartNode<Arrows>& at, const MapDefinition& map) {
        write_subgraph_lines<Names>(node_lines_, at, map, direction_);
        write_arrows_and_note_styles(at);
    }
    void end_pipeline(std::size_t depth) {
        write_indent(node_lines_, depth);
        node_lines_ << "end\n";
    }
    StyledNodes take_styled() noexcept { return std::move(styled_); }

private:
    void write_arrows_and_note_styles(const ChartNode<Arrows>& at) {
        at.per_dag.template write<Names>(edge_lines_, at);
        if (at.node.is_branch_entry) {
            styled_.branch_entries.push_back({at.pipeline, at.node.id});
        }
        if (const auto& variant_index = at.node.variant_index()) {
            styled_.variants.emplace_back(StyledNode{at.pipeline, at.node.id}, *variant_index);
        }
    }

    std::string_view direction_;
    Writer& node_lines_;
    Writer& edge_lines_;
    StyledNodes styled_;
};

template <class Names, class Arrows, class Walk, class Writer>
StyledNodes write_node_and_edge_lines(Walk& walk, std::string_view direction, Writer& node_lines,
                                      Writer& edge_lines) {
    node_lines << "graph " << direction << "\n";
    NodeAndEdgeLines<Names, Arrows, Writer> lines(direction, node_lines, edge_lines);
    walk.run(lines);
    return lines.take_styled();
}

template <class Writer, class Walk>
void write_style_lines(Writer& style_lines, const StyledNodes& styled, const Walk& walk) {
    for (const auto& [pipeline, id] : styled.branch_entries) {
        write_style_line(style_lines, walk.prefix(pipeline), id, branch_entry_fill);
    }
    for (const auto& [node, variant_index] : styled.variants) {
        write_style_line(style_lines, walk.prefix(node.pipeline), node.id, variant_fills[variant_index % 4]);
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
    ChartWalk<Arrows, Names::opens_pipelines> walk(dag);
    StyledNodes styled;
    {
        TextWriter node_lines(text);
        TextWriter edge_lines(edges);
        styled = write_node_and_edge_lines<Names, Arrows>(walk, direction, node_lines, edge_lines);
    }
    text.reserve(text.size() + edges.size() + (styled.branch_entries.size() + styled.variants.size()) * max_style_line);
    text.append(edges);
    std::string().swap(edges);  // given back before the style lines are written
    TextWriter style_lines(text);
    write_style_lines(style_lines, styled, walk);
    style_lines.flush();
    return text;
}

template <class Names, class Arrows>
Dag::TextSize measure_flowchart(const Dag& dag, std::string_view direction) {
    TextMeasure node_lines;
    TextMeasure edge_lines;
    ChartWalk<Arrows, Names::opens_pipelines> walk(dag);
    const StyledNodes styled = write_node_and_edge_lines<Names, Arrows>(walk, direction, node_lines, edge_lines);
    TextMeasure style_lines;
    write_style_lines(style_lines, styled, walk);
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
    ChartWalk<Arrows, Names::opens_pipelines> walk(dag);
    const StyledNodes styled = write_node_and_edge_lines<Names, Arrows>(walk, direction, node_lines, edge_lines);
    CodeUnitWriter<Unit> style_lines(styles_start, units.data() + units.size());
    write_style_lines(style_lines, styled, walk);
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

// Counts what the renderer's limits count: the arrows of the nodes the walk
// reaches, and the depth of the subgraphs it opens.
template <class Arrows>
class ChartCounter {
public:
    void node(const ChartNode<Arrows>& at) { counts_.arrows += at.per_dag.count(at.node); }
    void map_node(const ChartNode<Arrows>& at, const MapDefinition& /*map*/) {
        node(at);
        counts_.subgraph_depth = std::max(counts_.subgraph_depth, at.depth + 1);
    }
    void end_pipeline(std::size_t /*depth*/) noexcept {}
    Dag::ChartCounts counts() const noexcept { return counts_; }

private:
    Dag::ChartCounts counts_{0, 0};
};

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

Dag::ChartCounts Dag::mermaid_counts(MermaidNames names, MermaidArrows arrows) const {
    return with_policies(names, arrows, [&]<class Names, class Arrows>(Names, std::type_identity<Arrows>) {
        ChartWalk<Arrows, Names::opens_pipelines> walk(*this);
        ChartCounter<Arrows> counter;
        walk.run(counter);
        return counter.counts();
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
