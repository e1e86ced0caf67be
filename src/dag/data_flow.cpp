// The data-flow analysis: sources of every read, what each node waits for.
#include "dag/data_flow.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "dag/dag.hpp"

namespace nodeweave {
namespace {

// The nodes that may hold a variable's latest version, oldest first.
struct Writers {
    std::vector<NodeId> nodes;
    bool reaches_inputs = true;  // until a node passes its read version on
};

// Lays entries recorded as (node, item), in any node order, out by node id
// (CSR): node d's items are items[starts[d] .. starts[d + 1]), in recording order.
template <class T>
void group_by_node(const std::vector<std::pair<NodeId, T>>& entries, std::size_t count, std::vector<T>& items,
                   std::vector<std::size_t>& starts) {
    starts.assign(count + 1, 0);
    for (const auto& entry : entries) {
        ++starts[entry.first + 1];
    }
    for (std::size_t i = 0; i < count; ++i) {
        starts[i + 1] += starts[i];
    }
    items.resize(entries.size());
    std::vector<std::size_t> cursor(starts.begin(), starts.end() - 1);
    for (const auto& [node, item] : entries) {
        items[cursor[node]++] = item;
    }
}

}  // namespace

DataFlow::DataFlow(const Dag& dag) {
    const std::size_t count = dag.nodes().size();
    ranks_.assign(count, 0);
    wait_counts_.assign(count, 0);
    holder_counts_.assign(count, 0);
    // Recorded node by node, then laid out by id: no list per node.
    std::vector<std::pair<NodeId, NodeId>> source_entries;  // distinct, for holding
    std::vector<std::pair<NodeId, NodeId>> release_entries;  // (awaited, waiting)
    std::vector<std::pair<NodeId, std::string_view>> passed_on_entries;
    std::vector<NodeId> node_sources;
    std::vector<NodeId> waits;
    // A read's sources are recorded as offsets first: read_sources_ grows meanwhile.
    struct PendingRead {
        std::string_view var, impl;
        std::size_t first, size;
        bool reaches_inputs;
    };
    std::vector<std::pair<NodeId, PendingRead>> pending_reads;
    std::vector<std::pair<NodeId, std::uint32_t>> input_read_entries;
    std::unordered_map<std::string_view, std::uint32_t> input_read_index;

    std::unordered_map<std::string_view, Writers> writers;
    std::vector<std::string_view> first_written;  // each variable once, in order of its first writer
    struct Write {
        NodeId node;
        std::string_view var;
        bool passes_on;
    };
    std::vector<Write> level_writes;
    std::unordered_map<std::string_view, NodeId> level_vars;  // the level's last writer of each

    // What a node with a callable reads, where from, and what it writes.
    auto record_reads_and_writes = [&](NodeId id, const Node& node) {
        for (const auto& [var, impl] : node.input_mapping) {
            const auto found = writers.find(var);
            PendingRead read{var, impl, read_sources_.size(), 0, true};
            if (found != writers.end()) {
                const auto& nodes = found->second.nodes;
                read_sources_.insert(read_sources_.end(), nodes.rbegin(), nodes.rend());
                read.size = nodes.size();
                read.reaches_inputs = found->second.reaches_inputs;
                node_sources.insert(node_sources.end(), nodes.begin(), nodes.end());
            }
            if (read.reaches_inputs) {
                const auto [entry, added] =
                    input_read_index.try_emplace(var, static_cast<std::uint32_t>(input_read_vars_.size()));
                if (added) {
                    input_read_vars_.push_back(var);
                    input_readers_.push_back(0);
                }
                // Once per node, however many of its names read the variable.
                if (input_read_entries.empty() || input_read_entries.back() != std::pair(id, entry->second)) {
                    ++input_readers_[entry->second];
                    input_read_entries.emplace_back(id, entry->second);
                }
            }
            pending_reads.emplace_back(id, read);
        }
        if (node.output_mapping.empty()) {
            return;
        }
        const MappingSide read_vars(node.input_mapping, MappingSide::Of::keys);
        for (const auto& [impl, var] : node.output_mapping) {
            const auto [last_writer, first_in_level] = level_vars.try_emplace(var, id);
            if (!first_in_level && last_writer->second == id) {
                continue;  // two of its names write one variable
            }
            last_writer->second = id;
            const bool passes_on = first_in_level && read_vars.contains(var);
            if (passes_on) {
                passed_on_entries.emplace_back(id, var);
            }
            level_writes.push_back({id, var, passes_on});
        }
    };

    std::uint32_t rank = 0;
    for (std::size_t k = 0; k < dag.level_count(); ++k) {
        const std::span<const NodeId> members = dag.level(k);
        widest_level_ = std::max(widest_level_, members.size());
        // Every node of a level reads the versions from before the level ...
        for (const Write& write : level_writes) {
            level_vars.erase(write.var);  // not clear(), which costs every bucket a wide level made
        }
        level_writes.clear();
        for (const NodeId id : members) {
            ranks_[id] = rank++;
            ++node_count_;
            const Node& node = dag.nodes()[id];
            node_sources.clear();
            if (!node.function.is_no_op()) {  // else it reads and writes nothing
                record_reads_and_writes(id, node);
            }
            // It waits for its dependencies and its reads' sources.
            std::sort(node_sources.begin(), node_sources.end());
            node_sources.erase(std::unique(node_sources.begin(), node_sources.end()), node_sources.end());
            for (const NodeId source : node_sources) {
                source_entries.emplace_back(id, source);
                ++holder_counts_[source];
            }
            waits.assign(node_sources.begin(), node_sources.end());
            waits.insert(waits.end(), node.dependencies.begin(), node.dependencies.end());
            std::sort(waits.begin(), waits.end());
            waits.erase(std::unique(waits.begin(), waits.end()), waits.end());
            wait_counts_[id] = static_cast<std::uint32_t>(waits.size());
            for (const NodeId awaited : waits) {
                release_entries.emplace_back(awaited, id);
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
    std::vector<PendingRead> grouped_reads;
    group_by_node(pending_reads, count, grouped_reads, read_starts_);
    reads_.reserve(grouped_reads.size());
    for (const PendingRead& read : grouped_reads) {
        reads_.push_back(
            Read{read.var, read.impl, {read_sources_.data() + read.first, read.size}, read.reaches_inputs});
    }
    group_by_node(passed_on_entries, count, passed_on_, passed_on_starts_);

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
    // A node that may hold a final version is held once more, however many
    // variables it may hold.
    holds_final_.assign(count, false);
    for (const NodeId id : final_sources_) {
        if (!holds_final_[id]) {
            holds_final_[id] = true;
            ++holder_counts_[id];
        }
    }
    group_by_node(release_entries, count, released_, released_starts_);
    group_by_node(source_entries, count, source_nodes_, source_node_starts_);
    group_by_node(input_read_entries, count, input_reads_, input_read_starts_);
    plan_releases(dag);
}

void DataFlow::plan_releases(const Dag& dag) {
    const std::vector<Node>& nodes = dag.nodes();
    auto reads_and_writes = [&](NodeId id, auto&& visit) {
        const Node& node = nodes[id];
        if (node.function.is_no_op()) {
            return;
        }
        for (const auto& [var, impl] : node.input_mapping) {
            visit(std::string_view(var), true);
        }
        for (const auto& [impl, var] : node.output_mapping) {
            visit(std::string_view(var), false);
        }
    };
    // Walked backwards: a variable is unread after a node when no node walked
    // so far reads it. A level's own reads count only for earlier levels.
    std::vector<std::pair<NodeId, std::string_view>> in_order;
    const std::vector<NodeId>& order = dag.execution_order();
    for (auto id = order.rbegin(); id != order.rend(); ++id) {
        reads_and_writes(*id, [&](std::string_view var, bool) {
            if (!read_vars_.contains(var)) {
                in_order.emplace_back(*id, var);
            }
        });
        reads_and_writes(*id, [&](std::string_view var, bool read) {
            if (read) {
                read_vars_.assign(var, true);
            }
        });
    }
    group_by_node(in_order, nodes.size(), unread_after_, unread_after_starts_);

    StringKeyedMap<bool> read_later;
    std::vector<std::pair<NodeId, std::string_view>> by_level;  // (level, variable)
    for (std::size_t k = dag.level_count(); k-- > 0;) {
        for (const NodeId id : dag.level(k)) {
            reads_and_writes(id, [&](std::string_view var, bool) {
                if (!read_later.contains(var)) {
                    by_level.emplace_back(static_cast<NodeId>(k), var);
                }
            });
        }
        for (const NodeId id : dag.level(k)) {
            reads_and_writes(id, [&](std::string_view var, bool read) {
                if (read) {
                    read_later.assign(var, true);
                }
            });
        }
    }
    group_by_node(by_level, dag.level_count(), unread_after_level_, unread_after_level_starts_);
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
