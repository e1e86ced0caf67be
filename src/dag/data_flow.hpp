// DataFlow: where each node's reads may come from, worked out once per DAG.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "graph/node.hpp"

namespace nodeweave {

class Dag;

// What a run needs to start each node as soon as what it reads is ready, with
// the result of the level-by-level run: a node sees the context as it stood when
// its level started, and of two writers in one level the later one in level
// order wins. Whether an earlier writer writes a variable is known only when it
// returns, so a read lists every node that may hold the variable's latest
// version, newest first; the run takes the first of them that wrote it.
//
// A node that reads a variable and is the first of its level to write it passes
// the version it read on when it does not write it, so later readers stop there
// and a chain of read-modify-write nodes keeps one source per read:
//
//     level 0:  a writes x             x may come from [a]
//     level 1:  b reads x, writes x    x may come from [b]   (b passes a's on)
//     level 2:  c reads x              c's read of x: sources [b]
//
// A node waits for the sources of its reads and for its dependencies, nothing
// else. Views point into the DAG's nodes: a DataFlow lives no longer than its Dag.
class DataFlow {
public:
    explicit DataFlow(const Dag& dag);

    struct Read {
        std::string_view var;             // the context's name
        std::string_view impl;            // the callable's name
        std::span<const NodeId> sources;  // newest first
        bool reaches_inputs;              // the run's inputs are its oldest source
    };

    struct FinalVariable {
        std::string_view var;
        std::span<const NodeId> sources;  // newest first
        bool reaches_inputs;
    };

    // A node's reads, in its input mapping's order (none for a node without a callable).
    std::span<const Read> reads(NodeId id) const noexcept { return range(reads_, read_starts_, id); }
    // The variables a node passes on when it does not write them.
    std::span<const std::string_view> passes_on(NodeId id) const noexcept {
        return range(passed_on_, passed_on_starts_, id);
    }
    // Each variable some node may write, in the order of its first writer, with
    // the nodes that may hold its final version.
    const std::vector<FinalVariable>& final_variables() const noexcept { return final_; }

    // How many nodes `id` waits for, and the nodes its end counts down.
    std::uint32_t wait_count(NodeId id) const noexcept { return wait_counts_[id]; }
    std::span<const NodeId> released_by(NodeId id) const noexcept { return range(released_, released_starts_, id); }
    // The distinct nodes a node's reads take values from; and how many readers
    // (plus one when the node may hold a final version) hold on to a node's
    // results, which may go once they have all read.
    std::span<const NodeId> source_nodes(NodeId id) const noexcept {
        return range(source_nodes_, source_node_starts_, id);
    }
    std::uint32_t holder_count(NodeId id) const noexcept { return holder_counts_[id]; }

    // Position in the levels read in order; earlier levels come first.
    std::uint32_t rank(NodeId id) const noexcept { return ranks_[id]; }
    std::size_t node_count() const noexcept { return node_count_; }  // nodes that run
    std::size_t widest_level() const noexcept { return widest_level_; }

private:
    template <class T>
    static std::span<const T> range(const std::vector<T>& items, const std::vector<std::size_t>& starts,
                                    NodeId id) noexcept {
        return {items.data() + starts[id], starts[id + 1] - starts[id]};
    }

    std::vector<Read> reads_;
    std::vector<std::size_t> read_starts_;
    std::vector<NodeId> read_sources_;
    std::vector<std::string_view> passed_on_;
    std::vector<std::size_t> passed_on_starts_;
    std::vector<FinalVariable> final_;
    std::vector<NodeId> final_sources_;
    std::vector<std::uint32_t> wait_counts_;
    std::vector<NodeId> released_;
    std::vector<std::size_t> released_starts_;
    std::vector<NodeId> source_nodes_;
    std::vector<std::size_t> source_node_starts_;
    std::vector<std::uint32_t> holder_counts_;
    std::vector<std::uint32_t> ranks_;
    std::size_t node_count_ = 0;
    std::size_t widest_level_ = 0;
};

}  // namespace nodeweave
