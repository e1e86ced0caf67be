// The data-flow analysis: sources of every read, what each node waits for.
#include "dag/data_flow.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "dag/dag.hpp"

namespace nodeweave {
namespace {

// The nodes that may hold a variable's latest version, oldest first.
struct Writers {
    std::vector<NodeId> nodes;
    bool reaches_inputs = true;  // until a node passes its read version on
};

// Turns per-node lists into one flat array and its starts (CSR).
template <class T>
void flatten(const std::vector<std::vector<T>>& lists, std::vector<T>& items, std::vector<std::size_t>& starts) {
    starts.assign(lists.size() + 1, 0);
    for (std::size_t i = 0; i < lists.size(); ++i) {
        starts[i + 1] = starts[i] + lists[i].size();
    }
    items.reserve(starts.back());
    for (const auto& list : lists) {
        items.insert(items.end(), list.begin(), list.end());
    }
}

}  // namespace

DataFlow::DataFlow(const Dag& dag) {
    const std::size_t count = dag.nodes().size();
    ranks_.assign(count, 0);
    std::vector<std::vector<NodeId>> sources_of(count);  // distinct, for waiting and holding
    std::vector<std::vector<std::string_view>> passed_on(count);
    // A read's sources are recorded as offsets first: read_sources_ grows meanwhile.
    struct PendingRead {
        NodeId node;
        std::string_view var, impl;
        std::size_t first, size;
        bool reaches_inputs;
    };
    std::vector<PendingRead> pending_reads;
    std::vector<std::size_t> reads_per_node(count, 0);

    std::unordered_map<std::string_view, Writers> writers;
    std::vector<std::string_view> first_written;  // each variable once, in order of its first writer
    struct Write {
        NodeId node;
        std::string_view var;
        bool passes_on;
    };
    std::vector<Write> level_writes;
    std::unordered_set<std::string_view> level_vars;

    std::vector<bool> runs(count, false);
    std::uint32_t rank = 0;
    for (std::size_t k = 0; k < dag.level_count(); ++k) {
        const std::span<const NodeId> members = dag.level(k);
        widest_level_ = std::max(widest_level_, members.size());
        // Every node of a level reads the versions from before the level ...
        level_writes.clear();
        level_vars.clear();
        for (const NodeId id : members) {
            ranks_[id] = rank++;
            runs[id] = true;
            ++node_count_;
            const Node& node = dag.nodes()[id];
            if (node.function.is_no_op()) {
                continue;  // reads and writes nothing
            }
            for (const auto& [var, impl] : node.input_mapping) {
                const auto found = writers.find(var);
                PendingRead read{id, var, impl, read_sources_.size(), 0, true};
                if (found != writers.end()) {
                    const auto& nodes = found->second.nodes;
                    read_sources_.insert(read_sources_.end(), nodes.rbegin(), nodes.rend());
                    read.size = nodes.size();
                    read.reaches_inputs = found->second.reaches_inputs;
                    sources_of[id].insert(sources_of[id].end(), nodes.begin(), nodes.end());
                }
                pending_reads.push_back(read);
                ++reads_per_node[id];
            }
            const std::size_t own_writes = level_writes.size();
            for (const auto& [impl, var] : node.output_mapping) {
                const bool already_written = level_vars.contains(var);
                if (already_written && std::any_of(level_writes.begin() + static_cast<std::ptrdiff_t>(own_writes),
                                                   level_writes.end(), [&](const Write& w) { return w.var == var; })) {
                    continue;  // two of its names write one variable
                }
                const bool passes_on = !already_written && node.input_mapping.find(var).has_value();
                if (passes_on) {
                    passed_on[id].push_back(var);
                }
                level_writes.push_back({id, var, passes_on});
                level_vars.insert(var);
            }
        }
        // ... and their writes land after it, in the level's order.
        for (const Write& write : level_writes) {
            auto [entry, inserted] = writers.try_emplace(write.var);
            if (inserted) {
                first_written.push_back(write.var);
            }
            if (write.passes_on) {
                entry->second.nodes.assign(1, write.node);
                entry->second.reaches_inputs = false;
            } else {
                entry->second.nodes.push_back(write.node);
            }
        }
    }

    // The reads, now that read_sources_ no longer moves.
    read_starts_.assign(count + 1, 0);
    for (std::size_t id = 0; id < count; ++id) {
        read_starts_[id + 1] = read_starts_[id] + reads_per_node[id];
    }
    reads_.resize(pending_reads.size());
    {
        std::vector<std::size_t> cursor(read_starts_.begin(), read_starts_.end() - 1);
        for (const PendingRead& read : pending_reads) {
            reads_[cursor[read.node]++] =
                Read{read.var, read.impl, {read_sources_.data() + read.first, read.size}, read.reaches_inputs};
        }
    }
    flatten(passed_on, passed_on_, passed_on_starts_);

    holder_counts_.assign(count, 0);
    for (const std::string_view var : first_written) {
        const auto& nodes = writers.at(var).nodes;
        final_sources_.insert(final_sources_.end(), nodes.rbegin(), nodes.rend());
    }
    std::size_t offset = 0;
    for (const std::string_view var : first_written) {
        const Writers& entry = writers.at(var);
        final_.push_back({var, {final_sources_.data() + offset, entry.nodes.size()}, entry.reaches_inputs});
        offset += entry.nodes.size();
    }
    for (const NodeId id : final_sources_) {
        holder_counts_[id] = 1;  // once, however many variables it may hold
    }

    // What each node waits for: its dependencies and its reads' sources.
    std::vector<std::vector<NodeId>> released(count);
    wait_counts_.assign(count, 0);
    std::vector<NodeId> waits;
    for (std::size_t id = 0; id < count; ++id) {
        auto& sources = sources_of[id];
        std::sort(sources.begin(), sources.end());
        sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
        for (const NodeId source : sources) {
            ++holder_counts_[source];
        }
        if (!runs[id]) {
            continue;  // waits for a node that never runs
        }
        waits.assign(sources.begin(), sources.end());
        const Node& node = dag.nodes()[id];
        waits.insert(waits.end(), node.dependencies.begin(), node.dependencies.end());
        std::sort(waits.begin(), waits.end());
        waits.erase(std::unique(waits.begin(), waits.end()), waits.end());
        wait_counts_[id] = static_cast<std::uint32_t>(waits.size());
        for (const NodeId awaited : waits) {
            released[awaited].push_back(static_cast<NodeId>(id));
        }
    }
    flatten(released, released_, released_starts_);
    flatten(sources_of, source_nodes_, source_node_starts_);
}

// Here, where DataFlow is complete.
Dag::Dag() = default;
Dag::Dag(Dag&& other) noexcept = default;
Dag& Dag::operator=(Dag&& other) noexcept = default;
Dag::~Dag() = default;

const DataFlow& Dag::data_flow() const {
    // Once per DAG, so one lock for all of them is enough.
    static std::mutex making;
    std::lock_guard lock(making);
    if (!data_flow_) {
        data_flow_ = std::make_unique<const DataFlow>(*this);
    }
    return *data_flow_;
}

}  // namespace nodeweave
