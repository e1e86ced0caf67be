// ChartWalk: the nodes of a flowchart in the order their lines are written,
// with each map's pipeline drawn inside it, and their ids in the chart.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dag/dag.hpp"
#include "dag/map_node.hpp"
#include "mermaid/text_writer.hpp"

namespace nodeweave {

// A node's id in decimal, formatted once for the two or three places it is written.
class IdDigits {
public:
    explicit IdDigits(NodeId id) noexcept : end_(std::to_chars(digits_, digits_ + sizeof digits_, id).ptr) {}
    std::string_view view() const noexcept { return {digits_, static_cast<std::size_t>(end_ - digits_)}; }

private:
    char digits_[TextWriter::max_digits];
    char* end_;
};

// One node as the walk reaches it. Its id in the chart is its id in its own
// DAG after `prefix`: "1.0" is node 0 of the pipeline of node 1, "1.2.0" node 0
// of the pipeline of that pipeline's node 2, so that ids are unique across the
// chart however deep maps nest. The views last until the visitor returns.
template <class PerDag>
struct ChartNode {
    const Node& node;
    std::string_view prefix;  // of the ids of the node's DAG: "" in the DAG drawn, else its map node's id and '.'
    std::string_view id;      // the node's id in the chart
    std::uint32_t pipeline;   // what ChartWalk::prefix gives `prefix` back for, later
    std::size_t depth;        // how many maps' pipelines hold the node
    PerDag& per_dag;          // what the visitor keeps for the node's DAG (its arrows)

    // Writes the chart id of `other`, a node of the same DAG (an arrow's source).
    template <class Writer>
    void write_id_of(Writer& text, NodeId other) const {
        if (!prefix.empty()) [[unlikely]] {
            text << prefix;
        }
        text << other;
    }
};

// Visits the nodes of a DAG in id order and, when it opens pipelines, right
// after each map node the nodes of its pipeline, nested to any depth:
//
//     visitor.node(const ChartNode<PerDag>&)  for each node but the maps it opens
//     visitor.map_node(const ChartNode<PerDag>&, const MapDefinition&)  for a map node, before its pipeline's
//     visitor.end_pipeline(std::size_t depth)  after a pipeline's last node (depth: the map node's)
//
// A PerDag is made for each DAG the walk enters, from that DAG, and lasts
// until its last node is visited. Nesting is kept on the heap, not the C stack:
// a chart of maps nested thousands deep is only text. Whether it opens
// pipelines is the type's: a walk that does not costs a node nothing more.
template <class PerDag, bool opens_pipelines>
class ChartWalk {
public:
    explicit ChartWalk(const Dag& dag) : dag_(dag) {}

    template <class Visitor>
    void run(Visitor& visitor) {
        std::vector<Frame> frames;
        frames.push_back(Frame{&dag_.nodes(), 0, PerDag(dag_), 0});
        prefixes_.assign(1, std::string());
        while (!frames.empty()) {
            if (const MapDefinition* const map = visit_up_to_a_map(frames.back(), frames.size() - 1, visitor)) {
                const auto pipeline = static_cast<std::uint32_t>(prefixes_.size() - 1);
                frames.push_back(Frame{&map->pipeline->nodes(), 0, PerDag(*map->pipeline), pipeline});
            } else {
                frames.pop_back();
                if (!frames.empty()) {
                    visitor.end_pipeline(frames.size() - 1);
                }
            }
        }
    }

    // The prefix of the ids of the pipeline ChartNode::pipeline names, once the walk has passed it.
    std::string_view prefix(std::uint32_t pipeline) const noexcept { return prefixes_[pipeline]; }

private:
    static constexpr std::size_t prefetch_distance = 8;  // nodes

    struct Frame {
        const std::vector<Node>* nodes;
        std::size_t next;
        PerDag per_dag;
        std::uint32_t pipeline;
    };

    // Visits the frame's nodes from where it stopped, up to a map whose
    // pipeline opens next: returns that map, its ids' prefix added last to
    // prefixes_; null when the frame's nodes are done. What the loop reads
    // is kept in locals: the visitor's writes could alias any member.
    template <class Visitor>
    const MapDefinition* visit_up_to_a_map(Frame& frame, std::size_t depth, Visitor& visitor) {
        const std::vector<Node>& nodes = *frame.nodes;
        const std::string_view prefix = prefixes_[frame.pipeline];
        const std::uint32_t pipeline = frame.pipeline;
        PerDag& per_dag = frame.per_dag;
        for (std::size_t at = frame.next; at < nodes.size(); ++at) {
            // Bound by memory at a million nodes: the next records are asked
            // for while this one is written.
            if (at + prefetch_distance < nodes.size()) {
                __builtin_prefetch(&nodes[at + prefetch_distance]);
                __builtin_prefetch(reinterpret_cast<const char*>(&nodes[at + prefetch_distance]) + 64);
            }
            const Node& node = nodes[at];
            const IdDigits digits(node.id);
            std::string_view id = digits.view();
            if (!prefix.empty()) [[unlikely]] {
                nested_id_.assign(prefix).append(id);
                id = nested_id_;
            }
            const ChartNode<PerDag> chart_node{node, prefix, id, pipeline, depth, per_dag};
            if constexpr (opens_pipelines) {
                if (const MapNodeFunction* const map = MapNodeFunction::of(node)) [[unlikely]] {
                    visitor.map_node(chart_node, map->definition());
                    frame.next = at + 1;
                    add_prefix(id);  // `prefix` is stale from here
                    return &map->definition();
                }
            }
            visitor.node(chart_node);
        }
        frame.next = nodes.size();
        return nullptr;
    }

    // Out of the loop above, which a map node seldom takes.
    [[gnu::noinline]] void add_prefix(std::string_view map_id) { prefixes_.push_back(std::string(map_id) + "."); }

    const Dag& dag_;
    // The prefix of each DAG's ids, in the order the walk enters them: the DAG drawn's, "", first.
    std::vector<std::string> prefixes_;
    std::string nested_id_;  // the id of a node inside a pipeline, made anew for each
};

}  // namespace nodeweave
