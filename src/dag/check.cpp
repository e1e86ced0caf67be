// Dag::node_levels and Dag::check_data_flow: reading the built DAG for surprises.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dag/dag.hpp"
#include "dag/data_flow.hpp"
#include "dag/finding_text.hpp"
#include "dag/map_node.hpp"
#include "node_functions/map_items.hpp"
#include "values/keyed_hash.hpp"

namespace nodeweave {

std::string quoted(std::string_view text, char quote) {
    std::string result(1, quote);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == quote || c == '\\') {
            result += '\\';
            result += c;
        } else if (c == '\n') {
            result += "\\n";
        } else if (c == '\r') {
            result += "\\r";
        } else if (c == '\t') {
            result += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            result += escaped;
        } else {
            result += c;
        }
    }
    result += quote;
    return result;
}

std::string describe_node(const Node& node) {
    std::string text = "node " + std::to_string(node.id);
    if (node.label) {
        text += ' ';
        text += quoted(*node.label, '"');
    }
    return text;
}

std::vector<std::optional<std::size_t>> Dag::node_levels() const {
    std::vector<std::optional<std::size_t>> result(nodes_.size());
    for (std::size_t k = 0; k < level_count(); ++k) {
        for (const NodeId id : level(k)) {
            result[id] = k;
        }
    }
    return result;
}

namespace {

// A finding names this many nodes at most, and counts the rest: a fan-out of
// thousands of writers would otherwise give thousands of findings each naming
// all of them, the whole check's text growing with the square of the DAG.
constexpr std::size_t named_nodes = 3;

// "node 2 \"a\"", "nodes 2 \"a\" and 3 \"b\"", "nodes 2, 3 and 4", "nodes 2, 3, 4 and 497 more":
// the ascending `ids` without `excluded`. Lists a little past the cap in full,
// so that "and 1 more" never stands where the node itself fits.
std::string describe_nodes(const Dag& dag, std::span<const NodeId> ids, std::optional<NodeId> excluded = {}) {
    const bool excluded_present = excluded && std::binary_search(ids.begin(), ids.end(), *excluded);
    const std::size_t count = ids.size() - (excluded_present ? 1 : 0);
    const std::size_t named = count <= named_nodes + 2 ? count : named_nodes;
    std::string text = count == 1 ? "node " : "nodes ";
    std::size_t written = 0;
    for (auto id = ids.begin(); written < named; ++id) {
        if (excluded_present && *id == *excluded) {
            continue;
        }
        if (written > 0) {
            text += written + 1 == count ? " and " : ", ";
        }
        text += describe_node(*dag.find_node(*id)).substr(5);  // without "node "
        ++written;
    }
    if (named < count) {
        text += " and " + std::to_string(count - named) + " more";
    }
    return text;
}

// The node whose branch `id` belongs to (the branch's entry), or `no_branch` for
// a node of the outermost chain, by id. A chain node and a join are in the
// branch of their first dependency, the node added before them.
constexpr NodeId no_branch = ~NodeId{0};

std::vector<NodeId> branch_entries(const Dag& dag) {
    std::vector<NodeId> entry(dag.nodes().size(), no_branch);
    for (const NodeId id : dag.execution_order()) {
        const Node& node = dag.nodes()[id];
        if (node.is_branch_entry) {
            entry[id] = id;
        } else if (!node.dependencies.empty()) {
            entry[id] = entry[*node.dependencies.begin()];
        }
    }
    return entry;
}

// The forgotten join: a node reads a variable that only nodes of branches
// attached to its own chain write, none of which it waits for, so what it sees
// depends on levels it does not control (None, an input, or an older value).
// This finding takes the place of any other about the same read.
class UnjoinedBranchReads {
public:
    explicit UnjoinedBranchReads(const Dag& dag)
        : dag_(dag), levels_(dag.node_levels()), entry_(branch_entries(dag)) {
        for (const Node& node : dag.nodes()) {
            if (node.function.is_no_op() || !levels_[node.id]) {
                continue;
            }
            for (const auto& [impl_var, broadcast_var] : node.output_mapping) {
                Writers& writers = writers_[broadcast_var];
                if (writers.ids.empty() || writers.ids.back() != node.id) {
                    writers.ids.push_back(node.id);
                    writers.lowest = std::min(writers.lowest, *levels_[node.id]);
                }
            }
        }
    }

    std::optional<std::string> finding(const Node& reader, std::string_view variable) {
        const auto found = writers_.find(variable);
        if (found == writers_.end()) {
            return std::nullopt;
        }
        Writers& writers = found->second;
        // Most reads fail at their first other writer (a sibling branch's, in a
        // fan-out): the writers are listed only for a read that passes, so that
        // a fan-out of n readers costs n steps, not n * n.
        bool any_other = false;
        for (const NodeId writer : writers.ids) {
            if (writer == reader.id) {
                continue;
            }
            if (!in_branch_of_chain(writer, entry_[reader.id])) {
                return std::nullopt;
            }
            any_other = true;
        }
        if (!any_other) {
            return std::nullopt;
        }
        if (waits_for_writer(reader.id, writers)) {
            return std::nullopt;
        }
        std::vector<NodeId> others;
        std::copy_if(writers.ids.begin(), writers.ids.end(), std::back_inserter(others),
                     [&](NodeId writer) { return writer != reader.id; });
        return describe_node(reader) + " reads " + quoted(variable) + ", which only " + describe_nodes(dag_, others) +
               (others.size() == 1 ? " of a branch not joined before it writes: join that branch (PyGraph.join) "
                                     "to read its result"
                                   : " of branches not joined before it write: join those branches (PyGraph.join) "
                                     "to read their results");
    }

private:
    // A variable's writers, ascending, and what is known of which nodes wait for one of them.
    struct Writers {
        std::vector<NodeId> ids;
        std::size_t lowest = ~std::size_t{0};  // the lowest level among them
        // Settled by earlier walks: a pipeline of n steps that each read a
        // variable its branch wrote walks back to the join once, not n times.
        std::unordered_map<NodeId, bool> waits;
    };

    // Whether `writer` is in a branch attached, however deep, to the chain whose
    // branch entry is `chain`: one that chain's nodes could join.
    bool in_branch_of_chain(NodeId writer, NodeId chain) const {
        for (NodeId branch = entry_[writer]; branch != no_branch && branch != chain;) {
            const NodeId fork = *dag_.nodes()[branch].dependencies.begin();
            if (entry_[fork] == chain) {
                return true;
            }
            branch = entry_[fork];
        }
        return false;
    }

    // Whether `id` is one of the writers or waits, directly or not, for one;
    // nullopt when that takes a walk. Nothing at or below the writers' lowest
    // level can wait for one. The reader itself is never among its own
    // dependencies, so whether it writes the variable does not matter.
    std::optional<bool> settled(NodeId id, const Writers& writers) const {
        if (std::binary_search(writers.ids.begin(), writers.ids.end(), id)) {
            return true;
        }
        if (*levels_[id] <= writers.lowest) {
            return false;
        }
        if (const auto known = writers.waits.find(id); known != writers.waits.end()) {
            return known->second;
        }
        return std::nullopt;
    }

    // Whether `reader` waits, directly or not, for one of the writers: a walk up
    // its dependencies that settles each node it meets once per variable.
    bool waits_for_writer(NodeId reader, Writers& writers) {
        for (const NodeId dependency : dag_.nodes()[reader].dependencies) {
            std::optional<bool> waits = settled(dependency, writers);
            if (!waits) {
                waits = walk(dependency, writers);
            }
            if (*waits) {
                return true;
            }
        }
        return false;
    }

    // Settles `start` and the unsettled nodes above it that it needs, depth first.
    bool walk(NodeId start, Writers& writers) {
        struct Frame {
            NodeId id;
            std::size_t next;  // the next dependency to look at
        };
        std::vector<Frame> pending{{start, 0}};
        bool waits = false;
        while (!pending.empty()) {
            Frame& frame = pending.back();
            const auto& dependencies = dag_.nodes()[frame.id].dependencies;
            count_scanned_entry();  // so that the core tests see how far the walks go
            waits = false;
            bool descended = false;
            for (; frame.next < dependencies.size(); ++frame.next) {
                const NodeId dependency = dependencies[frame.next];
                const std::optional<bool> known = settled(dependency, writers);
                if (!known) {
                    pending.push_back({dependency, 0});  // `frame` goes stale here
                    descended = true;
                    break;
                }
                if (*known) {
                    waits = true;
                    break;
                }
            }
            if (descended) {
                continue;
            }
            writers.waits.emplace(pending.back().id, waits);
            pending.pop_back();
        }
        return waits;
    }

    const Dag& dag_;
    std::vector<std::optional<std::size_t>> levels_;
    std::vector<NodeId> entry_;
    std::map<std::string_view, Writers, std::less<>> writers_;
};

}  // namespace

namespace {

// What check_data_flow finds inside a map node: a gathered variable that its
// pipeline never writes nor an item's run starts from, an item name that the
// pipeline writes over, and the pipeline's own findings, where the item and
// the outer variables count as given. Each is about the map node, and fails
// every run as the finding inside does; a gathered variable that nothing
// writes fails it too: every item gives None for it.
void check_map(const Node& node, const MapNodeFunction& map, std::vector<WiringFinding>& findings) {
    ensure_stack_to_check_pipeline();
    const MapDefinition& definition = map.definition();
    const Dag& pipeline = *definition.pipeline;
    // What an item's run starts from: the item, and the outer variables the pipeline reads.
    std::vector<std::string> given = definition.outer_reads;
    given.push_back(definition.item);
    const auto writers_of = [&](std::string_view variable) {
        std::vector<NodeId> ids;
        for (const Node& inner : pipeline.nodes()) {
            if (inner.function.is_no_op()) {
                continue;
            }
            for (const auto& [impl_var, broadcast_var] : inner.output_mapping) {
                if (broadcast_var == variable) {
                    ids.push_back(inner.id);
                    break;
                }
            }
        }
        return ids;
    };
    for (const auto& [inner, outer] : definition.gather) {
        if (std::find(given.begin(), given.end(), inner) == given.end() && writers_of(inner).empty()) {
            findings.push_back({describe_node(node) + " gathers " + quoted(inner, '\'') +
                                    ", which no node of its pipeline writes: each item would give None",
                                node.id, true});
        }
    }
    if (const std::vector<NodeId> ids = writers_of(definition.item); !ids.empty()) {
        findings.push_back({describe_node(node) + " gives each item as " + quoted(definition.item, '\'') +
                                ", which " + describe_nodes(pipeline, ids) + " of its pipeline also " +
                                (ids.size() == 1 ? "writes" : "write") + ": later nodes see that value, not the item",
                            node.id, false});
    }
    for (WiringFinding& finding : pipeline.data_flow_findings(given)) {
        findings.push_back(
            {"in the pipeline of " + describe_node(node) + ": " + finding.text, node.id, finding.fails_every_run});
    }
}

// The node of a map's pipeline that reads `variable` from outside it, for
// the finding that names the read.
const Node* outside_reader(const Dag& pipeline, std::string_view variable) {
    const DataFlow& flow = pipeline.data_flow();
    for (const NodeId id : pipeline.execution_order()) {
        for (const DataFlow::Read& read : flow.reads(id)) {
            if (read.var == variable && read.sources.empty() &&
                !pipeline.nodes()[id].function.callable().reads_optionally(read.impl)) {
                return &pipeline.nodes()[id];
            }
        }
    }
    return nullptr;
}

}  // namespace

// Both engines run the levels in order, and the sequential order is level by
// level too (Kahn's queue releases a level while the one before it drains).
// So a node surely sees the writes of earlier levels; within its own level the
// sequential run shows it those of the nodes before it, the parallel run none,
// and of two writers the sequential run keeps the later, the parallel run the
// one that finished last.
//
// Of these findings, a read that its node needs (NodeCallable::needs) and that
// nothing may provide fails every run, as does what check_map says fails
// every item's; the others depend on the order the nodes finish in, or on
// what a node does without the read.
std::vector<WiringFinding> Dag::data_flow_findings(const std::vector<std::string>& provided) const {
    std::vector<WiringFinding> findings;
    std::set<std::string_view, std::less<>> written_before(provided.begin(), provided.end());
    UnjoinedBranchReads unjoined(*this);
    for (std::size_t k = 0; k < level_count(); ++k) {
        std::vector<NodeId> members(level(k).begin(), level(k).end());
        std::sort(members.begin(), members.end());
        std::map<std::string_view, std::vector<NodeId>> writers;  // sorted: findings come in a stable order
        // A node without a callable reads and writes nothing, whatever its mappings declare.
        std::erase_if(members, [this](NodeId id) { return nodes_[id].function.is_no_op(); });
        for (const NodeId id : members) {
            for (const auto& [impl_var, broadcast_var] : nodes_[id].output_mapping) {
                std::vector<NodeId>& ids = writers[broadcast_var];
                if (ids.empty() || ids.back() != id) {
                    ids.push_back(id);
                }
            }
        }
        for (const auto& [variable, ids] : writers) {
            if (ids.size() > 1) {
                findings.push_back({describe_nodes(*this, ids) + " of level " + std::to_string(k) +
                                        (ids.size() == 2 ? " both write " : " all write ") + quoted(variable) +
                                        ": which value is kept depends on the order they finish in",
                                    ids.front(), false});
            }
        }
        for (const NodeId id : members) {
            std::vector<std::pair<std::string_view, std::string_view>> reads;
            for (const auto& [broadcast_var, impl_var] : nodes_[id].input_mapping) {
                reads.emplace_back(broadcast_var, impl_var);
            }
            std::sort(reads.begin(), reads.end());
            for (const auto& [variable, impl_var] : reads) {
                if (std::optional<std::string> finding = unjoined.finding(nodes_[id], variable)) {
                    findings.push_back({std::move(*finding), id, false});
                    continue;
                }
                // Writers are listed in ascending order, the reader among them at most once.
                const auto found = writers.find(variable);
                const std::size_t others =
                    found == writers.end()
                        ? 0
                        : found->second.size() - static_cast<std::size_t>(
                                                 std::binary_search(found->second.begin(), found->second.end(), id));
                if (others > 0) {
                    findings.push_back({describe_node(nodes_[id]) + " reads " + quoted(variable) + ", which " +
                                            describe_nodes(*this, found->second, id) + " of the same level " +
                                            (others == 1 ? "writes" : "write") +
                                            ": sequential and parallel runs disagree on it",
                                        id, false});
                } else if (written_before.find(variable) == written_before.end() &&
                           !nodes_[id].function.callable().reads_optionally(impl_var)) {
                    const MapNodeFunction* const map = MapNodeFunction::of(nodes_[id]);
                    const Node* const inner =
                        map != nullptr && variable != map->definition().over
                            ? outside_reader(*map->definition().pipeline, variable)
                            : nullptr;
                    findings.push_back({(inner != nullptr ? describe_node(*inner) + " in the pipeline of " : "") +
                                            describe_node(nodes_[id]) + " reads " + quoted(variable) +
                                            ", which no node of an earlier level writes and no input provides",
                                        id, nodes_[id].function.callable().needs(impl_var)});
                }
            }
            if (const MapNodeFunction* const map = MapNodeFunction::of(nodes_[id])) {
                check_map(nodes_[id], *map, findings);
            }
        }
        for (const auto& [variable, ids] : writers) {
            written_before.insert(variable);
        }
    }
    return findings;
}

std::vector<std::string> Dag::check_data_flow(const std::vector<std::string>& provided) const {
    std::vector<std::string> texts;
    for (WiringFinding& finding : data_flow_findings(provided)) {
        texts.push_back(std::move(finding.text));
    }
    return texts;
}

Dag::RunVerdict Dag::run_verdict(std::vector<std::string> input_names,
                                 const std::function<Judge>& judge) const {
    // A DAG run with ever new sets of names is judged anew past this many,
    // rather than keep a verdict for each.
    constexpr std::size_t kept_verdicts = 32;
    // Each lookup is short, and judging happens outside: one lock for all DAGs.
    static std::mutex keeping;
    {
        std::lock_guard lock(keeping);
        if (const auto kept = run_verdicts_.find(input_names); kept != run_verdicts_.end()) {
            return kept->second;
        }
    }
    // Two threads asking at once may both judge: the same verdict, kept once.
    auto verdict = std::make_shared<const std::vector<WiringFinding>>(judge(input_names));
    std::lock_guard lock(keeping);
    if (run_verdicts_.size() >= kept_verdicts) {
        run_verdicts_.clear();
    }
    return run_verdicts_.try_emplace(std::move(input_names), std::move(verdict)).first->second;
}

}  // namespace nodeweave
