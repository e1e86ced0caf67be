// Dag::execute: the engines chosen, and the sequential runs.
#include <atomic>
#include <memory>
#include <optional>
#include <span>

#include "dag/dag.hpp"
#include "dag/data_flow.hpp"
#include "dag/lean_order.hpp"
#include "dag/node_step.hpp"
#include "dag/run_plan.hpp"
#include "interpreter/lock_turns.hpp"
#include "interpreter/pending_ref_counts.hpp"

namespace nodeweave {
namespace {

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

// A collecting run whose only failures were its map nodes' items' still ends
// failed, with its context. Out of line: a run nested in a node's callable
// nests Dag::execute's frame once per level, on one stack.
[[noreturn, gnu::noinline, gnu::cold]] void end_with_item_failures(ExecutionContext&& context,
                                                                 ItemOutcomes& outcomes) {
    RunFailed failed(std::vector<NodeFailure>(), 0, {}, std::move(context));
    outcomes.add_to(failed);
    throw failed;
}

// A node that ran on the run's own thread failed: the run ends with it alone.
// Out of line, as end_with_item_failures.
[[noreturn, gnu::noinline, gnu::cold]] void end_with_node_failure(NodeFailure&& failure) {
    std::vector<NodeFailure> failures;
    failures.push_back(std::move(failure));
    throw RunFailed(std::move(failures));
}

}  // namespace

ExecutionContext Dag::execute(bool parallel, std::optional<std::uint64_t> max_threads, RunOptions options) const {
    FailureHandlingScope failure_handling(options.failure_handling());
    // The engines hand the owner on to their nodes, whose last may let it go
    // before the result is made from the kept variables it holds.
    const std::shared_ptr<const void> owner = options.outputs != nullptr ? options.owner : nullptr;
    if (options.observer != nullptr && options.clock == nullptr) {
        // A map node's item runs keep the clock of the run they are part of.
        options.clock = std::make_shared<const RunClock>();
    }
    options.parallel = parallel;
    options.max_threads = max_threads;
    if (options.collect_failures) {
        options.item_outcomes = std::make_shared<ItemOutcomes>();
    }
    const CurrentRunScope current_run(options);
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
            context = kept_only(std::move(context), *options.outputs);
        }
        if (options.item_outcomes && !options.item_outcomes->empty()) {
            end_with_item_failures(std::move(context), *options.item_outcomes);
        }
        return context;
    } catch (NodeFailure& failure) {
        end_with_node_failure(std::move(failure));
    } catch (RunFailed& failed) {
        if (options.item_outcomes && failed.collected()) {
            options.item_outcomes->add_to(failed);
        }
        throw;
    }
}

const LeanOrder* Dag::sequential_lean_order(const RunOptions& options) const {
    // With no level of two nodes (a chain), execution order is the only order.
    if (!options.lean_order || level_count() == execution_order_.size()) {
        return nullptr;
    }
    return &lean_order();
}

std::span<const NodeId> Dag::run_order() const {
    RunOptions options;
    options.lean_order = true;
    const LeanOrder* const lean = sequential_lean_order(options);
    return lean != nullptr ? lean->order() : std::span<const NodeId>(execution_order_);
}

template <class Step>
void Dag::run_in_sequence(const RunOptions& options, Step&& step) const {
    const LeanOrder* const lean = sequential_lean_order(options);
    const std::span<const NodeId> order = lean != nullptr ? lean->order() : execution_order_;
    InterpreterLockTurns turns;
    for (auto at = order.begin(); at != order.end(); ++at) {
        if (const Node* node = find_node(*at)) {
            try {
                step(*node);
            } catch (NodeFailure& failure) {
                if (lean == nullptr || failure.source() != NodeFailure::Source::callable) {
                    throw;  // an observer's failure ends the run at once
                }
                auto step_and_turn = [&](const Node& next) {
                    step(next);
                    turns.node_ended();
                };
                end_with_earliest_failure(*lean, {at + 1, order.end()}, std::move(failure), step_and_turn);
            }
            turns.node_ended();
        }
    }
}

template <class Step>
void Dag::end_with_earliest_failure(const LeanOrder& lean, std::span<const NodeId> rest, NodeFailure failure,
                                    Step& step) const {
    // A run in execution order would have stopped at the first failure in
    // it: the nodes before this one there still run (those they wait for come
    // before them in execution order too), and an earlier failure among them
    // takes its place.
    std::uint32_t limit = lean.position_in_execution_order(failure.node_id());
    for (const NodeId id : rest) {
        if (lean.position_in_execution_order(id) >= limit) {
            continue;
        }
        try {
            step(nodes_[id]);
        } catch (NodeFailure& earlier) {
            if (earlier.source() != NodeFailure::Source::callable) {
                throw;
            }
            limit = lean.position_in_execution_order(earlier.node_id());
            failure = std::move(earlier);
        }
    }
    throw std::move(failure);
}

ExecutionContext Dag::execute_sequential(RunOptions& options) const {
    ExecutionContext context = std::move(options.initial_context);
    run_in_sequence(options, [&](const Node& node) { step_in_context(node, context, options); });
    return context;
}

ExecutionContext Dag::execute_sequential_planned(RunOptions& options) const {
    RunPlan plan(nodes_, data_flow(), options);
    ExecutionContext context = std::move(options.initial_context);
    plan.release_unread(context);
    const LeanOrder* const lean = sequential_lean_order(options);
    run_in_sequence(options, [&](const Node& node) {
        run_planned(plan, node, options, [&] { step_in_context(node, context, options); });
        plan.release(context, lean != nullptr ? lean->unread_after(node.id) : plan.flow().unread_after(node.id));
    });
    plan.end(context);
    return context;
}

}  // namespace nodeweave
