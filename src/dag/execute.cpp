// The node step, the merge and the sequential run.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "dag/dag.hpp"
#include "dag/data_flow.hpp"
#include "dag/run_plan.hpp"
#include "interpreter/lock_turns.hpp"
#include "interpreter/pending_ref_counts.hpp"

namespace nodeweave {
namespace {

// Calls the node's function through `call`; a failure it hands back learns
// which node it is. A run that prints failures has it reported here, where the
// node is known, and gets `call`'s result type's empty value.
template <class Call>
auto call_function_as(const Node& node, Call&& call) {
    try {
        return call();
    } catch (NodeFailure& failure) {
        failure.set_node(node.id, node.label.get());
        if (!node_failures_handed_back()) {
            failure.report();
            return decltype(call())();
        }
        throw;
    }
}

ValueMap call_function(const Node& node, const ValueMap& inputs) {
    return call_function_as(node, [&] { return node.function(inputs, node.variant_params()); });
}

// What a watched node step does after its call: tells the run's observer,
// and reports or passes on the node's failure as the run's options ask.
[[gnu::noinline]] void finish_watched(const Node& node, RunClock::Ticks start, unsigned thread,
                                      NodeFailure* failure, const RunOptions& options) {
    const RunClock& clock = *options.clock;
    const RunClock::Ticks end = clock.now();
    const bool handed_on = options.stop_at_first_failure || options.collect_failures;
    if (failure && !handed_on) {
        // Reported as execute reports it, before the observer hears of it.
        failure->report();
    }
    const NodeTiming timing{clock.seconds_since_start(start), clock.seconds_between(start, end), thread};
    options.observer->node_finished(node, timing, failure);
    if (failure && handed_on) {
        throw std::move(*failure);
    }
}

// Runs `step`, a node's call, timed, and tells the run's observer of it; on a
// failure the step's result is an empty one. Inline, so that the result is
// the step's own object, neither moved nor assigned on the way.
template <class Step>
auto run_watched(const Node& node, Step&& step, const RunOptions& options) {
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
    finish_watched(node, start, thread, failure.get(), options);
    return result;
}

// The node step of a run that owns its context alone: a function that reads and
// writes the context itself skips the maps of inputs and results, watched or not.
void step_in_context(const Node& node, ExecutionContext& context, const RunOptions& options) {
    if (node.function.calls_in_context()) {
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

// Other threads' turns at the interpreter lock, if a sequential run keeps it,
// come once a switch interval has passed, as between the calls of a Python
// loop: a node may take a few dozen nanoseconds or many milliseconds, so the
// time is read after each node, from the CPU's counter where it can be (a few
// nanoseconds), and a turn (about a call of a Python function) is taken only
// when it is due.
class InterpreterLockTurns {
public:
    InterpreterLockTurns() noexcept
        : next_turn_(ticker_.now() + ticks_between_turns.load(std::memory_order_relaxed)) {}

    void node_ended() {
        if (ticker_.now() >= next_turn_) [[unlikely]] {
            take_turn();
        }
    }

private:
    [[gnu::noinline]] void take_turn() {
        if (take_turns_at_interpreter_lock()) {
            // Read at each turn, so that a new sys.setswitchinterval counts from the next.
            ticks_between_turns.store(ticker_.ticks_in(interpreter_switch_interval()), std::memory_order_relaxed);
        }
        next_turn_ = ticker_.now() + ticks_between_turns.load(std::memory_order_relaxed);
    }

    // The switch interval in ticks as last read at a turn, for the runs that
    // follow too: a run starts without a call into the interpreter. Until the
    // first turn, the default interval's 5 ms in nanoseconds, which at any
    // counter's rate of a GHz or more lasts no longer.
    static inline std::atomic<Ticker::Ticks> ticks_between_turns{5'000'000};

    Ticker ticker_;
    Ticker::Ticks next_turn_;
};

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

ValueMap call_node_watched(const Node& node, const std::function<ValueMap()>& select, const RunOptions& options) {
    return run_watched(node, [&] { return call_node(node, select()); }, options);
}

ExecutionContext Dag::execute(bool parallel, std::optional<std::uint64_t> max_threads, RunOptions options) const {
    FailureHandlingScope failure_handling(options.failure_handling());
    // The engines hand the owner on to their nodes, whose last may let it go
    // before the result is made from the kept variables it holds.
    const std::shared_ptr<const void> owner = options.outputs != nullptr ? options.owner : nullptr;
    if (options.observer != nullptr) {
        options.clock = std::make_shared<const RunClock>();
    }
    try {
        ExecutionContext context;
        if (!parallel) {
            context = options.planned() ? execute_sequential_planned(options) : execute_sequential(options);
        } else if (options.data_flow != nullptr) {
            context = execute_dataflow(max_threads, options);
        } else {
            context = execute_parallel(max_threads, options);
        }
        if (options.outputs != nullptr) {
            return kept_only(std::move(context), *options.outputs);
        }
        return context;
    } catch (NodeFailure& failure) {
        // A node that ran on this thread: the run ends with it alone.
        std::vector<NodeFailure> failures;
        failures.push_back(std::move(failure));
        throw RunFailed(std::move(failures));
    }
}

ExecutionContext Dag::execute_sequential(RunOptions& options) const {
    ExecutionContext context = std::move(options.initial_context);
    InterpreterLockTurns turns;
    for (NodeId id : execution_order_) {
        if (const Node* node = find_node(id)) {
            step_in_context(*node, context, options);
            turns.node_ended();
        }
    }
    return context;
}

ExecutionContext Dag::execute_sequential_planned(RunOptions& options) const {
    RunPlan plan(nodes_, data_flow(), options);
    ExecutionContext context = std::move(options.initial_context);
    plan.release_unread(context);
    InterpreterLockTurns turns;
    for (NodeId id : execution_order_) {
        if (const Node* node = find_node(id)) {
            run_planned(plan, *node, options, [&] { step_in_context(*node, context, options); });
            plan.release(context, plan.flow().unread_after(id));
            turns.node_ended();
        }
    }
    plan.end();
    return context;
}

}  // namespace nodeweave
