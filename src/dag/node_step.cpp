// The node step: the inputs selected, the call, the results kept and merged, watched or not.
#include "dag/node_step.hpp"

#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include "interpreter/failure_handling.hpp"
#include "interpreter/pending_ref_counts.hpp"

namespace nodeweave {
namespace {

// A map node some of whose items failed, in a run that goes on past failures:
// its items' failures, tagged with it, go to the run's end, or are reported
// now in a run that prints them; the items that succeeded give its results.
// When none did, in a run that collects failures, the node failed: its
// readers are skipped rather than fed empty lists.
[[gnu::noinline, gnu::cold]] ValueMap hand_on_item_failures(const Node& node, PartlyFailed& outcome) {
    const std::string node_text = NodeFailure::node_text(node.id, node.label.get());
    for (NodeFailure& failure : outcome.failures) {
        failure.set_node(node.id, node.label.get());
    }
    for (std::string& skipped : outcome.skipped) {
        skipped += node_text;
    }
    const RunOptions* const run = current_run_options;
    if (run != nullptr && run->item_outcomes) {
        std::optional<NodeFailure> failed;
        if (outcome.none_succeeded) {
            failed.emplace(NodeFailure::of_failed_items(outcome.failures.front()));
            failed->set_node(node.id, node.label.get());
        }
        run->item_outcomes->add(outcome);
        if (failed) {
            throw std::move(*failed);
        }
    } else {
        for (NodeFailure& failure : outcome.failures) {
            failure.report();
        }
    }
    return std::move(outcome.results);
}

// Calls the node's function through `call`; a failure it hands back learns
// which node it is. A run that prints failures has it reported here, where the
// node is known, and gets `call`'s result type's empty value.
template <class Call>
auto call_function_as(const Node& node, Call&& call) {
    try {
        return call();
    } catch (NodeFailure& failure) {
        failure.set_node(node.id, node.label.get());
        // On_node's failure for a node inside a map node's items ends the run,
        // as it does for any node, whatever the run does with failures.
        if (!node_failures_handed_back() && failure.source() == NodeFailure::Source::callable) {
            failure.report();
            return decltype(call())();
        }
        throw;
    } catch (PartlyFailed& outcome) {
        // Only a map node's call throws it, and a map node is called for its results.
        if constexpr (std::is_same_v<decltype(call()), ValueMap>) {
            return hand_on_item_failures(node, outcome);
        } else {
            throw;
        }
    }
}

ValueMap call_function(const Node& node, const ValueMap& inputs) {
    return call_function_as(node, [&] { return node.function(inputs, node.variant_params()); });
}

// What a watched node step does after its call: tells the run's observer,
// and reports or passes on the node's failure as the run's options ask.
[[gnu::noinline]] void finish_watched(const Node& node, RunClock::Ticks start, unsigned thread,
                                      NodeFailure* failure, bool from_cache, const RunOptions& options) {
    const RunClock& clock = *options.clock;
    const RunClock::Ticks end = clock.now();
    // On_node's failure for a node inside a map node's items ends the run, as
    // it does for any node, whatever the run does with failures.
    const bool handed_on = options.stop_at_first_failure || options.collect_failures ||
                           (failure && failure->source() == NodeFailure::Source::observer);
    if (failure && !handed_on) {
        // Reported as execute reports it, before the observer hears of it.
        failure->report();
    }
    const NodeTiming timing{clock.seconds_since_start(start), clock.seconds_between(start, end), thread};
    options.observer->node_finished(node, timing, failure, from_cache);
    if (failure && handed_on) {
        throw std::move(*failure);
    }
}

// Runs `step`, a node's call, timed, and tells the run's observer of it (and
// whether `from_cache` was set by the step); on a failure the step's result is
// an empty one. Inline, so that the result is the step's own object, neither
// moved nor assigned on the way.
template <class Step>
auto run_watched(const Node& node, Step&& step, const RunOptions& options, const bool& from_cache = false) {
    const RunClock::Ticks start = options.clock->now();
    const unsigned thread = options.clock->thread_number();  // numbered as it starts its first node
    // On the heap, made only when the node fails: a failure held in place
    // would be cleared on every node's way in.
    std::unique_ptr<NodeFailure> failure;
    auto result = [&] {
        try {
            return step();
        } catch (NodeFailure& caught) {
            failure = std::make_unique<NodeFailure>(std::move(caught));
            return decltype(step())();
        }
    }();
    finish_watched(node, start, thread, failure.get(), from_cache, options);
    return result;
}

// The node's call on `inputs` through the run's cache: a hit gives the stored
// writes, and sets `from_cache`, without calling it; a miss calls it and
// stores what it wrote, unless it failed.
ValueMap call_node_cached(const Node& node, const ValueMap& inputs, const ResultCache& cache, bool& from_cache) {
    CachedResults found = cache.look_up(node, inputs);
    if (found.outcome == CachedResults::Outcome::hit) {
        from_cache = true;
        return std::move(found.writes);
    }
    if (found.outcome == CachedResults::Outcome::uncached) {
        return call_node(node, inputs);
    }
    // A run that prints failures has the call hand its failure back, so that a
    // failed call is told from one that wrote nothing, and prints it here.
    const bool printed = !node_failures_handed_back();
    ValueMap writes;
    try {
        std::optional<FailureHandlingScope> handed_back;
        if (printed) {
            handed_back.emplace(FailureHandling::hand_back);
        }
        writes = call_node(node, inputs);
    } catch (NodeFailure& failure) {
        if (printed) {
            failure.report();
            return ValueMap();
        }
        throw;
    }
    cache.store(node, found.key, writes);
    return writes;
}

}  // namespace

ValueMap select_inputs(const Node& node, const ExecutionContext& context) {
    // The copies live in the inputs alone, which are released on this thread.
    ValueMap inputs;
    ThreadLocalCopies local_copies;
    for (const auto& [broadcast_var, impl_var] : node.input_mapping) {
        if (const Value* value = context.find(broadcast_var)) {
            inputs.assign(impl_var, *value);
        }
    }
    return inputs;
}

ValueMap execute_node(const Node& node, const ExecutionContext& context) {
    return call_node(node, select_inputs(node, context));
}

ValueMap call_node(const Node& node, const ValueMap& inputs) {
    ValueMap returned = call_function(node, inputs);
    // Each impl_var is a key of the output mapping, so each returned value is
    // taken at most once and can be moved rather than copied.
    ValueMap outputs;
    for (const auto& [impl_var, broadcast_var] : node.output_mapping) {
        if (Value* value = returned.find(impl_var)) {
            outputs.assign(broadcast_var, std::move(*value));
        }
    }
    return outputs;
}

void merge_outputs(ExecutionContext& context, ValueMap&& outputs) {
    for (auto& [broadcast_var, value] : outputs.take_entries()) {
        context.assign(broadcast_var, std::move(value));
    }
}

ValueMap call_node_with_options(const Node& node, const std::function<ValueMap()>& select,
                                const RunOptions& options) {
    bool from_cache = false;
    if (options.observer == nullptr) {
        return call_node_cached(node, select(), *options.cache, from_cache);
    }
    return run_watched(
        node,
        [&] {
            return options.cache == nullptr ? call_node(node, select())
                                            : call_node_cached(node, select(), *options.cache, from_cache);
        },
        options, from_cache);
}

// The node step of a run that owns its context alone: a function that reads and
// writes the context itself skips the maps of inputs and results, watched or
// not; a cached run looks its results up by the inputs it selects.
void step_in_context(const Node& node, ExecutionContext& context, const RunOptions& options) {
    if (node.function.calls_in_context() && options.cache == nullptr) {
        const auto call = [&] {
            call_function_as(node, [&] { node.function.call_in_context(context, node.variant_params()); });
        };
        if (options.observer == nullptr) [[likely]] {
            call();
        } else {
            run_watched(node, [&] { return call(), std::monostate(); }, options);
        }
        return;
    }
    merge_outputs(context, run_node(node, context, options));
}

}  // namespace nodeweave
