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
// version, newest first; the run takes the first of them that wrote it. Those
// lists are views of one list per variable, each read's the part written
// before its level, so that n readers of n writers store n ids, not n * n.
//
// A node that reads a variable and is the first of its level to write it passes
// the version it read on when it does not write it, so later readers stop there
// and a chain of read-modify-write nodes keeps one source per read:
//
//     level 0:  a writes x             x may come from [a]
//     level 1:  b reads x, writes x    x may come from [b]   (b passes a's on)
//     level 2:  c reads x              c's read of x: sources [b]
//
// A level's writers of one variable make a version of it, which also stands
// for the version before it (none after a node that passes one on, or for the
// variable's first writers). A read waits for, and holds on to, the one version
// it reads, not each of its sources: n writers of a level and n readers after
// it cost n steps, not n * n, however many sources each read lists.
//
//     level 1:  w1, w2, w3 write x     version V of x: w1, w2, w3
//     level 2:  r1, r2, r3 read x      each waits for V; V waits for w1, w2, w3
//
// Nodes and versions share one space of ids for waiting and holding: the
// nodes' own ids, then version v at first_version() + v.
//
// A node waits for its dependencies and the versions it reads, nothing else.
// Views point into the DAG's nodes: a DataFlow lives no longer than its Dag.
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
    // The other nodes of a node's level that write a variable it reads. The
    // level-by-level view above leaves them out; a sequential run shows a node
    // what those before it in execution order wrote (check() names each such read).
    std::span<const NodeId> same_level_writers(NodeId id) const noexcept {
        return range(same_level_writers_, same_level_writer_starts_, id);
    }
    // The variables a node passes on when it does not write them.
    std::span<const std::string_view> passes_on(NodeId id) const noexcept {
        return range(passed_on_, passed_on_starts_, id);
    }
    // Each variable some node may write, in the order of its first writer, with
    // the nodes that may hold its final version.
    const std::vector<FinalVariable>& final_variables() const noexcept { return final_; }

    // The ids of nodes and versions: [0, first_version()) are the DAG's nodes.
    std::size_t first_version() const noexcept { return first_version_; }
    std::size_t id_count() const noexcept { return wait_counts_.size(); }
    bool is_version(std::size_t id) const noexcept { return id >= first_version_; }

    // How many nodes or versions `id` waits for, and those its end counts down.
    // A version ends when its writers and the version before it have.
    std::uint32_t wait_count(std::size_t id) const noexcept { return wait_counts_[id]; }
    std::span<const std::size_t> released_by(std::size_t id) const noexcept {
        return range(released_, released_starts_, id);
    }
    // What `id` holds on to: for a node, the versions its reads take values
    // from; for a version, its writers and the version before it. And how many
    // hold on to `id` (a node's results, plus one when it may hold a final
    // version), which may go once they all have let it go.
    std::span<const std::size_t> holds(std::size_t id) const noexcept { return range(holds_, holds_starts_, id); }
    std::uint32_t holder_count(std::size_t id) const noexcept { return holder_counts_[id]; }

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
    std::vector<NodeId> same_level_writers_;
    std::vector<std::size_t> same_level_writer_starts_;
    std::vector<std::string_view> passed_on_;
    std::vector<std::size_t> passed_on_starts_;
    std::vector<FinalVariable> final_;
    std::vector<NodeId> final_sources_;
    std::size_t first_version_ = 0;
    std::vector<std::uint32_t> wait_counts_;
    std::vector<std::size_t> released_;
    std::vector<std::size_t> released_starts_;
    std::vector<std::size_t> holds_;
    std::vector<std::size_t> holds_starts_;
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
