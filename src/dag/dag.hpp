// Dag: the immutable result of Graph::build, run by the engine and drawn as Mermaid.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dag/run_options.hpp"
#include "graph/node.hpp"
#include "node_functions/node_failure.hpp"
#include "values/string_keyed_map.hpp"
#include "values/value.hpp"

namespace nodeweave {

class LeanOrder;

// One finding about how a DAG's nodes are wired, as check() lists it.
struct WiringFinding {
    std::string text;
    // The node of the DAG it is about: the reader, the map node whose
    // pipeline it is in, or the first of a level's writers.
    NodeId node;
    // Whether every run given the same inputs fails on it: a read that a node
    // cannot go without and nothing provides, a gathered variable that nothing
    // writes, annotations that disagree. The rest may be meant (a race between
    // writers, a read that a node may do without), and run() lets them be.
    bool fails_every_run;
};

// Nodes are numbered 0..N-1 in list order, so a node is found by indexing.
// Immutable once built: several runs and renderings may read it at once.
class Dag {
public:
    Dag();
    Dag(Dag&& other) noexcept;
    Dag& operator=(Dag&& other) noexcept;
    ~Dag();

    const std::vector<Node>& nodes() const noexcept { return nodes_; }
    const std::vector<NodeId>& execution_order() const noexcept { return execution_order_; }

    // Level k holds the nodes whose longest chain of dependencies has k links,
    // in execution order.
    std::size_t level_count() const noexcept { return level_starts_.empty() ? 0 : level_starts_.size() - 1; }
    std::span<const NodeId> level(std::size_t k) const noexcept {
        return {level_members_.data() + level_starts_[k], level_starts_[k + 1] - level_starts_[k]};
    }
    std::vector<std::vector<NodeId>> levels() const;

    // Each node's level, by id; absent for a node that never runs.
    std::vector<std::optional<std::size_t>> node_levels() const;

    // What makes a run's result surprising, one short text per finding: a read
    // that no earlier level writes and `provided` does not name, two writers of
    // one variable in one level, a read of a variable its own level writes.
    std::vector<std::string> check_data_flow(const std::vector<std::string>& provided) const;
    // The same findings, each with its node and whether a run fails on it.
    std::vector<WiringFinding> data_flow_findings(const std::vector<std::string>& provided) const;

    // The findings that fail every run given inputs of these names (sorted,
    // without repeats), as `judge` works them out from the names: the first
    // time a set of names is asked about, then kept, so that a DAG run again
    // and again is judged once. `judge` runs without the lock that guards what
    // is kept; runs on several threads may ask at once.
    using RunVerdict = std::shared_ptr<const std::vector<WiringFinding>>;
    using Judge = std::vector<WiringFinding>(const std::vector<std::string>& input_names);
    RunVerdict run_verdict(std::vector<std::string> input_names, const std::function<Judge>& judge) const;

    // What keeps Mermaid's renderer from drawing to_mermaid's text as the DAG:
    // labels and variable names that break its syntax or are drawn otherwise
    // (mermaid's text draws them), and its limits on arrows and text size,
    // which mermaid's text, drawing each map's pipeline, may pass alone.
    std::vector<std::string> check_mermaid() const;

    // The node with id `id`, or null when there is none.
    const Node* find_node(NodeId id) const noexcept {
        return id < nodes_.size() && nodes_[id].id == id ? &nodes_[id] : nullptr;
    }

    // Runs the DAG once from the options' context (empty by default) and returns
    // the final context. Sequential: one node at a time in execution order.
    // Parallel: level by level, the nodes of a level on their own threads, at
    // most max(max_threads, 1) at a time (the whole level when absent); with the
    // options' data flow, each node as soon as what it waits for has ended, on
    // pooled threads, at most max(max_threads, 1) at once, with the same result.
    ExecutionContext execute(bool parallel, std::optional<std::uint64_t> max_threads,
                             RunOptions options = {}) const;

    // The Mermaid flowchart text, a map node drawn as one box.
    std::string to_mermaid() const;
    // The same flowchart with every label and variable name written so that
    // Mermaid's renderer draws exactly it, flowing `direction`: one of
    // mermaid_directions ("TD" is to_mermaid's). A map node is a subgraph
    // there, under the node's id, that holds its pipeline's nodes and arrows
    // (ids "<map node's id>.<id in the pipeline>"). With MermaidArrows::data_flow
    // its arrows are the data's lineage instead of the dependencies: one from
    // each node a read may take its value from (data_flow()), labelled with the
    // reads, dotted where that node is not a dependency; a dependency that no
    // read takes a value from keeps an arrow without a label.
    enum class MermaidArrows : std::uint8_t { dependencies, data_flow };
    std::string mermaid(std::string_view direction, MermaidArrows arrows = MermaidArrows::dependencies) const;
    static constexpr std::string_view mermaid_directions[] = {"TD", "TB", "BT", "LR", "RL"};

    // Either text written straight into a buffer of fixed-width characters
    // (a str's), sized first: a text of tens of megabytes is then written once,
    // with no UTF-8 copy to decode.
    //
    //     const Dag::TextSize size = dag.measure_mermaid(Dag::MermaidNames::drawable, "LR");
    //     std::vector<std::uint16_t> units(size.length());   // size.widest <= 0xffff
    //     dag.write_mermaid(Dag::MermaidNames::drawable, "LR", size, units);
    enum class MermaidNames : std::uint8_t { as_given, drawable };  // to_mermaid's text, mermaid's
    struct TextSize {
        std::size_t node_lines;  // in code points, as the other two
        std::size_t edge_lines;
        std::size_t style_lines;
        char32_t widest;  // code point
        std::size_t length() const noexcept { return node_lines + edge_lines + style_lines; }
    };
    TextSize measure_mermaid(MermaidNames names, std::string_view direction,
                             MermaidArrows arrows = MermaidArrows::dependencies) const;
    // Into exactly size.length() code units, each wide enough for size.widest.
    void write_mermaid(MermaidNames names, std::string_view direction, const TextSize& size,
                       std::span<std::uint8_t> units, MermaidArrows arrows = MermaidArrows::dependencies) const;
    void write_mermaid(MermaidNames names, std::string_view direction, const TextSize& size,
                       std::span<std::uint16_t> units, MermaidArrows arrows = MermaidArrows::dependencies) const;
    void write_mermaid(MermaidNames names, std::string_view direction, const TextSize& size,
                       std::span<std::uint32_t> units, MermaidArrows arrows = MermaidArrows::dependencies) const;

    // What the renderer's limits count in the text of these names and arrows,
    // and whether `text`, that text of this DAG, is within them.
    struct ChartCounts {
        std::size_t arrows;
        std::size_t subgraph_depth;  // how deep mermaid's subgraphs of maps nest; 0 without
    };
    ChartCounts mermaid_counts(MermaidNames names, MermaidArrows arrows = MermaidArrows::dependencies) const;
    bool mermaid_within_limits(std::string_view text, MermaidNames names = MermaidNames::as_given,
                               MermaidArrows arrows = MermaidArrows::dependencies) const;

    // Where each node's reads may come from (data_flow.hpp): worked out on first
    // use and kept; runs on several threads may ask at once.
    const DataFlow& data_flow() const;
    // The order of a sequential run that lets values go soonest (lean_order.hpp),
    // worked out on first use and kept, as the data flow is.
    const LeanOrder& lean_order() const;
    // The order in which a sequential run() calls the nodes: the lean order, or
    // execution order where no level holds two nodes (a chain has no other).
    std::span<const NodeId> run_order() const;

    // Visits the Python objects of every node's function and parameters, for the cyclic
    // garbage collector; stops at the first non-zero result.
    int visit_python_objects(PythonObjectTraversal& traversal) const {
        for (const Node& node : nodes_) {
            if (const int result = node.visit_python_objects(traversal)) {
                return result;
            }
        }
        return 0;
    }

    // Orders `nodes` (ids equal to positions) topologically and into levels.
    static Dag build_dag(std::vector<Node> nodes);
    // As build_dag for Graph::build, whose nodes from `tail_start` on are
    // numbered by their position here, and whose tail references
    // (Graph::tail_reference) name position tail_start + p: both are made
    // final in the walk that reads the dependencies anyway.
    static Dag build_dag(std::vector<Node> nodes, NodeId tail_start);

private:
    ExecutionContext execute_sequential(RunOptions& options) const;
    // As execute_sequential, for a run that keeps only some variables or
    // collects failures: the same node step, with the data flow's plan of
    // releases and skips around it.
    ExecutionContext execute_sequential_planned(RunOptions& options) const;
    // The lean order a sequential run takes, or null for execution order.
    const LeanOrder* sequential_lean_order(const RunOptions& options) const;
    // Runs `step` on each node in turn, in the lean order when the options ask
    // for it (RunOptions::lean_order), and ends as a run in execution order
    // ends at its first failure.
    template <class Step>
    void run_in_sequence(const RunOptions& options, Step&& step) const;
    template <class Step>
    [[noreturn]] void end_with_earliest_failure(const LeanOrder& lean, std::span<const NodeId> rest,
                                                NodeFailure failure, Step& step) const;
    ExecutionContext execute_parallel(std::optional<std::uint64_t> max_threads, RunOptions& options) const;
    ExecutionContext execute_dataflow(std::optional<std::uint64_t> max_threads, RunOptions& options) const;

    std::vector<Node> nodes_;
    std::vector<NodeId> execution_order_;
    // Levels flattened: level k is level_members_[level_starts_[k] .. level_starts_[k+1]).
    std::vector<NodeId> level_members_;
    std::vector<std::size_t> level_starts_;
    mutable std::unique_ptr<const DataFlow> data_flow_;
    mutable std::unique_ptr<const LeanOrder> lean_order_;
    mutable std::map<std::vector<std::string>, RunVerdict> run_verdicts_;  // by input names
};

}  // namespace nodeweave
