// DataFlow: where each node's reads may come from, worked out once per DAG.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "graph/node.hpp"
#include "values/string_keyed_map.hpp"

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

    // When a run that keeps only some variables (RunOptions::outputs) may let
    // the others go. Among the variables a node reads or writes, those that no
    // node after it in execution order reads; and the same for a level and
    // the levels after it. A variable that no node reads may go at the start.
    std::span<const std::string_view> unread_after(NodeId id) const noexcept {
        return range(unread_after_, unread_after_starts_, id);
    }
    std::span<const std::string_view> unread_after_level(std::size_t k) const noexcept {
        return range(unread_after_level_, unread_after_level_starts_, k);
    }
    bool read_by_any(std::string_view var) const noexcept { return read_vars_.contains(var); }
    // The variables some read takes from the run's inputs (a parallel run
    // holds each until its last such reader has ended), how many nodes read
    // each there, and which of them (indices into input_reads_vars) a node reads.
    const std::vector<std::string_view>& input_read_vars() const noexcept { return input_read_vars_; }
    std::uint32_t input_readers(std::size_t index) const noexcept { return input_readers_[index]; }
    std::span<const std::uint32_t> input_reads(NodeId id) const noexcept {
        return range(input_reads_, input_read_starts_, id);
    }
    // Whether a node may hold some variable's final version (one of its holders).
    bool holds_final(NodeId id) const noexcept { return holds_final_[id]; }

    // Position in the levels read in order; earlier levels come first.
    std::uint32_t rank(NodeId id) const noexcept { return ranks_[id]; }
    std::size_t node_count() const noexcept { return node_count_; }  // nodes that run
    std::size_t widest_level() const noexcept { return widest_level_; }

private:
    template <class T>
    static std::span<const T> range(const std::vector<T>& items, const std::vector<std::size_t>& starts,
                                    std::size_t id) noexcept {
        return {items.data() + starts[id], starts[id + 1] - starts[id]};
    }
    void plan_releases(const Dag& dag);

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
    std::vector<std::string_view> unread_after_;
    std::vector<std::size_t> unread_after_starts_;
    std::vector<std::string_view> unread_after_level_;
    std::vector<std::size_t> unread_after_level_starts_;
    StringKeyedMap<bool> read_vars_;
    std::vector<std::string_view> input_read_vars_;
    std::vector<std::uint32_t> input_readers_;
    std::vector<std::uint32_t> input_reads_;
    std::vector<std::size_t> input_read_starts_;
    std::vector<bool> holds_final_;
    std::size_t node_count_ = 0;
    std::size_t widest_level_ = 0;
};

}  // namespace nodeweave
