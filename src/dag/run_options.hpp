// RunOptions: what a run does besides running its nodes, and the context it runs in.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dag/result_cache.hpp"
#include "dag/run_clock.hpp"
#include "graph/node.hpp"
#include "interpreter/failure_handling.hpp"
#include "node_functions/node_failure.hpp"
#include "values/string_keyed_map.hpp"
#include "values/value.hpp"

namespace nodeweave {

// The named variables of one run: broadcast_var name to value.
using ExecutionContext = ValueMap;

// Told of every node a run finishes, on the thread that ran it, right after it
// ended: when it started and how long it ran, on which of the run's threads
// (run_clock.hpp). `failure` is null when the node succeeded; `from_cache`
// says that its results came from the run's cache and it was not called.
// Throwing a NodeFailure (tagged with the node) ends the run as a failing node
// does when the run stops at the first failure.
class NodeObserver {
public:
    virtual ~NodeObserver() = default;
    virtual void node_finished(const Node& node, const NodeTiming& timing, NodeFailure* failure,
                               bool from_cache) const = 0;
    // Told of a node that a run collecting failures skips (it is not called):
    // on the thread that would have run it, when it would have started (it ran
    // for no time). Throws as node_finished does.
    virtual void node_skipped(const Node& /*node*/, const NodeTiming& /*timing*/) const {}
};

// The variables whose values a run hands back (run(outputs=...)): every other
// value may go as soon as no node that may still run reads it.
class KeptVariables {
public:
    explicit KeptVariables(std::vector<std::string> names) {
        for (std::string& name : names) {
            lookup_.assign(name, true);
        }
    }
    bool contains(std::string_view var) const noexcept { return lookup_.contains(var); }

private:
    StringKeyedMap<bool> lookup_;
};

// What a run's map nodes collected from their failed items, in a run that
// goes on past failures: the items' failures and skipped nodes, added to the
// run's own at its end. Map nodes on several threads add at once.
class ItemOutcomes {
public:
    // Takes a map node's failed items' outcomes, tagged with the node by now.
    void add(PartlyFailed& outcome) {
        std::lock_guard lock(mutex_);
        for (NodeFailure& failure : outcome.failures) {
            failures_.push_back(std::move(failure));
        }
        skipped_.insert(skipped_.end(), outcome.skipped.begin(), outcome.skipped.end());
        skipped_unnamed_ += outcome.skipped_unnamed;
    }
    bool empty() {
        std::lock_guard lock(mutex_);
        return failures_.empty() && skipped_.empty();
    }
    // Moves them out, for a node step that another scheduler runs, which hands
    // them on to the end of its own run (the results are left empty).
    PartlyFailed take() {
        std::lock_guard lock(mutex_);
        PartlyFailed taken;
        taken.failures = std::move(failures_);
        taken.skipped = std::move(skipped_);
        taken.skipped_unnamed = skipped_unnamed_;
        failures_.clear();
        skipped_.clear();
        skipped_unnamed_ = 0;
        return taken;
    }
    // Moves them into the failure the run ends with.
    void add_to(RunFailed& failed) {
        std::lock_guard lock(mutex_);
        failed.add_item_outcomes(std::move(failures_), skipped_, skipped_unnamed_);
        failures_.clear();
        skipped_.clear();
        skipped_unnamed_ = 0;
    }

private:
    std::mutex mutex_;
    std::vector<NodeFailure> failures_;
    std::vector<std::string> skipped_;
    std::size_t skipped_unnamed_ = 0;
};

// A run that bounds how many of its nodes run at once lends a node some of
// that bound for work of its own (a map node's items), and starts no node
// in its place until the loan comes back: the bound holds for both together.
class ThreadLender {
public:
    // Lends at most `wanted` of the run's free places; how many it lent.
    virtual std::uint64_t lend(std::uint64_t wanted) noexcept = 0;
    // Takes back places that lend lent.
    virtual void take_back(std::uint64_t lent) noexcept = 0;

protected:
    ThreadLender() = default;
    ~ThreadLender() = default;
    ThreadLender(const ThreadLender&) = default;
    ThreadLender& operator=(const ThreadLender&) = default;
};

// What a run does besides running its nodes. The default is what execute does:
// an empty context at the start, failures printed, nobody told.
//
//     dag.execute(false, std::nullopt, RunOptions{std::move(inputs), true, &observer});
class DataFlow;
class MapItemRunner;

struct RunOptions {
    ExecutionContext initial_context;
    // The first failing node ends the run with RunFailed; no node that has not
    // started by then starts.
    bool stop_at_first_failure = false;
    const NodeObserver* observer = nullptr;  // outlives the run (see owner)
    // When set (the DAG's own, data_flow.hpp), a parallel run has no level
    // barriers: each node starts on a pooled thread as soon as the nodes it
    // waits for have ended, with the same result as the level-by-level run.
    const DataFlow* data_flow = nullptr;
    // Holds the DAG and the observer alive for as long as a node of the run
    // still runs: a parallel run given up at a second interruption returns while
    // its running nodes finish on their threads (null: they outlive the run).
    std::shared_ptr<const void> owner = nullptr;
    // A failing node neither stops the run nor is printed: the run goes on
    // without the nodes that read what a failed or skipped node may write, and
    // then ends with RunFailed naming both (when a node failed).
    bool collect_failures = false;
    // When set, the result holds only these variables, and every other value
    // goes once no node that may still run reads it (outlives the run: see owner).
    const KeptVariables* outputs = nullptr;
    // Set by Dag::execute when the run is watched, for as long as its nodes may run.
    std::shared_ptr<const RunClock> clock = nullptr;
    // A sequential run may take the DAG's lean order (lean_order.hpp),
    // which lets values go sooner with the same result, rather than execute's
    // execution order. When a node fails and the run stops at the first
    // failure, the nodes before it in execution order that have not run still
    // run, and the run ends with the failure earliest in execution order: the
    // one a run in execution order ends with.
    bool lean_order = false;
    // run()'s rule rather than execute's: a result dict's key that is not a str
    // fails the node when failures are printed too.
    bool checks_results = false;
    // With outputs: only the nodes the kept variables need run (needed_nodes,
    // run_plan.hpp); the others are neither called nor told to the observer.
    // Its map nodes' items, likewise, call only what the map gathers needs.
    // Without it, every node of every item runs, as every node of the run.
    bool prune = false;
    // When set, each node's results are looked up there before it is called,
    // and stored there after a call that succeeded (outlives the run: see owner).
    const ResultCache* cache = nullptr;

    // Set by Dag::execute, for the run's map nodes to run their items alike:
    // how the run runs its nodes; the items this run is one of, outermost
    // first (empty outside maps); and, in a run that goes on past failures,
    // where its map nodes leave their items' failures.
    bool parallel = false;
    std::optional<std::uint64_t> max_threads{};
    std::vector<std::uint64_t> item_path{};
    // In a watched run, beside each of those items: the text its map's key
    // names it by (map_item_key), computed once as its run starts, or none
    // where the map has no key.
    std::vector<std::optional<std::string>> item_keys{};
    std::shared_ptr<ItemOutcomes> item_outcomes = nullptr;
    // The run that lends places to its nodes' own work, where it does (the
    // parallel run without level barriers), for as long as they run.
    ThreadLender* thread_lender = nullptr;
    // Set once a run starts no more nodes (a failure it stops at, Ctrl-C): a
    // parallel run gives its nodes its own flag, and a run given one (a map
    // node's items) stops starting as soon as it is set, as for a failure of
    // its own. What such a run made is dropped with its node's.
    const std::atomic<bool>* run_stopping = nullptr;
    // Set by a node step that another scheduler runs (map_node.hpp): the map
    // node it calls hands its items to it. Runs of the engine have none.
    const MapItemRunner* item_runner = nullptr;

    // Whether the run needs a RunPlan (run_plan.hpp) around its node steps.
    bool planned() const noexcept { return outputs != nullptr || collect_failures; }

    FailureHandling failure_handling() const noexcept {
        if (stop_at_first_failure) {
            return FailureHandling::raise;
        }
        if (collect_failures) {
            return FailureHandling::collect;
        }
        if (observer != nullptr) {
            return FailureHandling::hand_back;
        }
        return checks_results ? FailureHandling::print : FailureHandling::print_as_execute;
    }
};

// The options of the run whose node this thread runs, or null outside runs:
// set on every thread of a run for as long as it serves it.
inline thread_local const RunOptions* current_run_options = nullptr;

class CurrentRunScope {
public:
    explicit CurrentRunScope(const RunOptions& options) noexcept : outer_(current_run_options) {
        current_run_options = &options;
    }
    ~CurrentRunScope() { current_run_options = outer_; }
    CurrentRunScope(const CurrentRunScope&) = delete;
    CurrentRunScope& operator=(const CurrentRunScope&) = delete;

private:
    const RunOptions* outer_;
};

}  // namespace nodeweave
