// The data-flow analysis: sources of every read, what each node waits for.
#include "dag/data_flow.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "dag/dag.hpp"
#include "dag/group_by_node.hpp"
#include "dag/lean_order.hpp"

namespace nodeweave {
namespace {

constexpr std::uint32_t no_version = ~std::uint32_t{0};

// The nodes that may hold a variable's latest version: its generation (the
// writers since the last node that passed it on, oldest first) and the
// version its latest level of writers made.
struct Writers {
    std::uint32_t generation = 0;
    std::uint32_t version = no_version;
    bool reaches_inputs = true;  // until a node passes its read version on
};

// One level's writers of one variable: generation[begin, end), and the version before.
struct Version {
    std::uint32_t generation;
    std::uint32_t begin, end;
    std::uint32_t previous;
    std::uint32_t next = no_version;
    std::size_t level;
};

}  // namespace

DataFlow::DataFlow(const Dag& dag) {
    const std::size_t count = dag.nodes().size();
    first_version_ = count;
    ranks_.assign(count, 0);
    // Recorded node by node, then laid out by id: no list per node.
    std::vector<std::pair<std::size_t, std::size_t>> hold_entries;     // (holder, held)
    std::vector<std::pair<std::size_t, std::size_t>> release_entries;  // (awaited, waiting)
    std::vector<std::pair<NodeId, std::string_view>> passed_on_entries;
    std::vector<std::uint32_t> node_versions;
    std::vector<NodeId> waits;
    // A read's sources are the first `size` of its generation, laid out once all are known.
    struct PendingRead {
        std::string_view var, impl;
        std::uint32_t generation, size;
        bool reaches_inputs;
    };
    std::vector<std::pair<NodeId, PendingRead>> pending_reads;
    std::vector<std::pair<NodeId, NodeId>> same_level_entries;  // (reader, another writer of its level)
    std::vector<std::pair<NodeId, std::uint32_t>> input_read_entries;
    std::unordered_map<std::string_view, std::uint32_t> input_read_index;

    std::unordered_map<std::string_view, Writers> writers;
    std::vector<std::vector<NodeId>> generations;
    std::vector<Version> versions;
    std::vector<std::uint32_t> version_readers;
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
            PendingRead read{var, impl, 0, 0, true};
            if (found != writers.end()) {
                read.generation = found->second.generation;
                read.size = static_cast<std::uint32_t>(generations[read.generation].size());
                read.reaches_inputs = found->second.reaches_inputs;
                node_versions.push_back(found->second.version);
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
        const std::size_t level_reads_start = pending_reads.size();
        for (const NodeId id : members) {
            ranks_[id] = rank++;
            ++node_count_;
            const Node& node = dag.nodes()[id];
            node_versions.clear();
            if (!node.function.is_no_op()) {  // else it reads and writes nothing
                record_reads_and_writes(id, node);
            }
            // It waits for its dependencies and the versions it reads, and holds those.
            std::sort(node_versions.begin(), node_versions.end());
            node_versions.erase(std::unique(node_versions.begin(), node_versions.end()), node_versions.end());
            for (const std::uint32_t version : node_versions) {
                hold_entries.emplace_back(id, count + version);
                release_entries.emplace_back(count + version, id);
                ++version_readers[version];
            }
            waits.assign(node.dependencies.begin(), node.dependencies.end());
            std::sort(waits.begin(), waits.end());
            waits.erase(std::unique(waits.begin(), waits.end()), waits.end());
            for (const NodeId awaited : waits) {
                release_entries.emplace_back(awaited, id);
            }
        }
        // What a sequential run also shows a node: the writes of its level's
        // nodes before it. Rare (check() names each), so looked for by variable
        // and only then among the level's writes.
        for (std::size_t r = level_reads_start; r < pending_reads.size(); ++r) {
            const auto& [reader, read] = pending_reads[r];
            if (!level_vars.contains(read.var)) {
                continue;
            }
            for (const Write& write : level_writes) {
                if (write.var == read.var && write.node != reader &&
                    (same_level_entries.empty() || same_level_entries.back() != std::pair(reader, write.node))) {
                    same_level_entries.emplace_back(reader, write.node);
                }
            }
        }
        // ... and their writes land after it, in the level's order.
        for (const Write& write : level_writes) {
            auto [entry, inserted] = writers.try_emplace(write.var);
            Writers& current = entry->second;
            if (inserted) {
                first_written.push_back(write.var);
            }
            if (inserted || write.passes_on) {
                current.generation = static_cast<std::uint32_t>(generations.size());
                generations.emplace_back();
                current.version = no_version;
                current.reaches_inputs = current.reaches_inputs && !write.passes_on;
            }
            std::vector<NodeId>& generation = generations[current.generation];
            const auto position = static_cast<std::uint32_t>(generation.size());
            generation.push_back(write.node);
            if (current.version != no_version && versions[current.version].level == k) {
                versions[current.version].end = position + 1;  // another writer of this level
                continue;
            }
            const auto made = static_cast<std::uint32_t>(versions.size());
            versions.push_back({current.generation, position, position + 1, current.version, no_version, k});
            version_readers.push_back(0);
            if (current.version != no_version) {
                versions[current.version].next = made;
            }
            current.version = made;
        }
    }

    // Each generation laid out newest first: a read's sources, its first
    // `size` writers, are the last `size` ids of it.
    std::vector<std::size_t> generation_offsets;
    generation_offsets.reserve(generations.size());
    for (const std::vector<NodeId>& generation : generations) {
        generation_offsets.push_back(read_sources_.size());
        read_sources_.insert(read_sources_.end(), generation.rbegin(), generation.rend());
    }
    auto newest_first = [&](std::uint32_t generation, std::size_t begin, std::size_t end) {
        const std::size_t size = generations[generation].size();
        return std::span<const NodeId>(read_sources_.data() + generation_offsets[generation] + size - end,
                                       end - begin);
    };

    std::vector<PendingRead> grouped_reads;
    group_by_node(pending_reads, count, grouped_reads, read_starts_);
    reads_.reserve(grouped_reads.size());
    for (const PendingRead& read : grouped_reads) {
        reads_.push_back(Read{read.var, read.impl,
                              read.size == 0 ? std::span<const NodeId>() : newest_first(read.generation, 0, read.size),
                              read.reaches_inputs});
    }
    group_by_node(passed_on_entries, count, passed_on_, passed_on_starts_);
    group_by_node(same_level_entries, count, same_level_writers_, same_level_writer_starts_);

    for (const std::string_view var : first_written) {
        const Writers& entry = writers.at(var);
        final_.push_back({var, newest_first(entry.generation, 0, generations[entry.generation].size()),
                          entry.reaches_inputs});
    }

    // A version is held by its readers and by the next version while that one
    // is held; a held version holds its writers and the version before it, and
    // ends once they have. Later versions first, so that the next one's count is known.
    const std::size_t ids = count + versions.size();
    wait_counts_.assign(ids, 0);
    holder_counts_.assign(ids, 0);
    for (const auto& [awaited, waiting] : release_entries) {
        ++wait_counts_[waiting];
    }
    for (std::size_t v = versions.size(); v-- > 0;) {
        const Version& version = versions[v];
        const std::size_t id = count + v;
        const bool next_held = version.next != no_version && holder_counts_[count + version.next] > 0;
        holder_counts_[id] = version_readers[v] + (next_held ? 1 : 0);
        if (holder_counts_[id] == 0) {
            continue;
        }
        for (const NodeId writer : newest_first(version.generation, version.begin, version.end)) {
            hold_entries.emplace_back(id, writer);
            release_entries.emplace_back(writer, id);
            ++holder_counts_[writer];
        }
        if (version.previous != no_version) {
            hold_entries.emplace_back(id, count + version.previous);
            release_entries.emplace_back(count + version.previous, id);
        }
        wait_counts_[id] =
            static_cast<std::uint32_t>(version.end - version.begin) + (version.previous != no_version ? 1 : 0);
    }
    // A node that may hold a final version is held once more, however many
    // variables it may hold.
    holds_final_.assign(count, false);
    for (const FinalVariable& variable : final_) {
        for (const NodeId id : variable.sources) {
            if (!holds_final_[id]) {
                holds_final_[id] = true;
                ++holder_counts_[id];
            }
        }
    }
    group_by_node(release_entries, ids, released_, released_starts_);
    group_by_node(hold_entries, ids, holds_, holds_starts_);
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

// Here, where DataFlow and LeanOrder are complete.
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
