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

// One node as the walk reaches it. Its id in the chart is `prefix` then its id
// in its own DAG: "1.0" is node 0 of the pipeline of node 1, "1.2.0" node 0 of
// the pipeline of that pipeline's node 2, so that ids are unique across the
// chart however deep maps nest. The views last until the visitor returns.
template <class PerDag>
struct ChartNode {
    const Node& node;
    std::string_view prefix;  // "" in the DAG drawn, else the map node's chart id and '.'
    std::string_view digits;  // the node's id in its own DAG
    std::uint32_t pipeline;   // what ChartWalk::prefix gives `prefix` back for, later
    std::size_t depth;        // how many maps' pipelines hold the node
    PerDag& per_dag;          // what the visitor keeps for the node's DAG (its arrows)
    // The node's map when its pipeline is drawn inside it: the walk goes on
    // with the pipeline's nodes, then ends the pipeline.
    const MapDefinition* opened;
};

// Visits the nodes of a DAG in id order and, when asked to open pipelines,
// right after each map node the nodes of its pipeline, nested to any depth:
//
//     visitor.node(const ChartNode<PerDag>&)  for each node, a map node before its pipeline's
//     visitor.end_pipeline(std::size_t depth)  after a pipeline's last node (depth: the map node's)
//
// A PerDag is made for each DAG the walk enters, from that DAG, and lasts
// until its last node is visited. Nesting is kept on the heap, not the C stack:
// a chart of maps nested thousands deep is only text.
template <class PerDag>
class ChartWalk {
public:
    ChartWalk(const Dag& dag, bool opens_pipelines) : dag_(dag), opens_pipelines_(opens_pipelines) {}

    template <class Visitor>
    void run(Visitor& visitor) {
        std::vector<Frame> frames;
        frames.push_back(Frame{&dag_.nodes(), 0, PerDag(dag_), 0});
        prefixes_.assign(1, std::string());
        while (!frames.empty()) {
            Frame& frame = frames.back();
            const std::vector<Node>& nodes = *frame.nodes;
            if (frame.next == nodes.size()) {
                frames.pop_back();
                if (!frames.empty()) {
                    visitor.end_pipeline(frames.size() - 1);
                }
                continue;
            }
            const std::size_t at = frame.next++;
            // Bound by memory at a million nodes: the next records are asked
            // for while this one is written.
            if (at + prefetch_distance < nodes.size()) {
                __builtin_prefetch(&nodes[at + prefetch_distance]);
                __builtin_prefetch(reinterpret_cast<const char*>(&nodes[at + prefetch_distance]) + 64);
            }
            const Node& node = nodes[at];
            const IdDigits digits(node.id);
            const MapNodeFunction* const map = opens_map(node);
            visitor.node(ChartNode<PerDag>{node, prefixes_[frame.pipeline], digits.view(), frame.pipeline,
                                           frames.size() - 1, frame.per_dag,
                                           map != nullptr ? &map->definition() : nullptr});
            if (map != nullptr) {
                const auto pipeline = static_cast<std::uint32_t>(prefixes_.size());
                prefixes_.push_back(prefixes_[frame.pipeline] + std::string(digits.view()) + ".");
                const Dag& inner = *map->definition().pipeline;
                frames.push_back(Frame{&inner.nodes(), 0, PerDag(inner), pipeline});  // `frame` is stale from here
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

    const MapNodeFunction* opens_map(const Node& node) const noexcept {
        // Most nodes have no function: they are told apart without a cast.
        return opens_pipelines_ && !node.function.is_no_op() ? MapNodeFunction::of(node) : nullptr;
    }

    const Dag& dag_;
    bool opens_pipelines_;
    // The prefix of each DAG's ids, in the order the walk enters them: the DAG drawn's, "", first.
    std::vector<std::string> prefixes_;
};

}  // namespace nodeweave
