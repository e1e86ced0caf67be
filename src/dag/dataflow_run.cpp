// The parallel run without level barriers: each node starts on a pooled thread
// as soon as the nodes it waits for have ended.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <queue>
#include <span>
#include <utility>
#include <vector>

#include "dag/dag.hpp"
#include "dag/node_step.hpp"
#include "dag/data_flow.hpp"
#include "dag/lean_order.hpp"
#include "dag/run_plan.hpp"
#include "interpreter/internal_failure.hpp"
#include "interpreter/pending_ref_counts.hpp"
#include "interpreter/pending_signals.hpp"
#include "interpreter/shutdown_gate.hpp"
#include "interpreter/thread_unwind.hpp"
#include "workers/untimed_wait.hpp"
#include "workers/worker_pool.hpp"
#include "workers/worker_scope.hpp"

namespace nodeweave {
namespace {

// How often the calling thread, while it waits, lets the interpreter handle
// signals: Ctrl-C must not wait for the whole run.
constexpr auto signal_poll_interval = std::chrono::milliseconds(50);

// How many requests for pool threads one run keeps queued at most.
constexpr std::uint64_t max_pool_requests = 2;

// How far each node of a run has come, counted up from zero so that a large
// DAG's counts need no pass to set them up.
struct Counts {
    std::atomic<std::uint32_t> arrived;   // ends of nodes it waits for
    std::atomic<std::uint32_t> released;  // readers that have let its results go
};

// The results a run keeps for the nodes that read them: written once, by the
// thread that ran the node, before it counts its dependents up; a dependent reads
// them only after its own count is complete, so the counts order every access.
// A node's place is made when it ends, in storage not touched before, so that a
// large DAG's run writes it once rather than setting up every place first.
class HeldResults {
public:
    explicit HeldResults(std::size_t count)
        : storage_(new std::byte[count * sizeof(ValueMap)]), made_(std::make_unique<std::uint8_t[]>(count)),
          count_(count) {}
    ~HeldResults() {
        for (NodeId id = 0; id < count_; ++id) {
            release(id);
        }
    }
    HeldResults(const HeldResults&) = delete;
    HeldResults& operator=(const HeldResults&) = delete;

    void keep(NodeId id, ValueMap results) {
        new (storage_.get() + id * sizeof(ValueMap)) ValueMap(std::move(results));
        made_[id] = 1;
    }
    ValueMap* find(NodeId id) const noexcept { return made_[id] != 0 ? at(id) : nullptr; }
    void release(NodeId id) noexcept {
        if (made_[id] != 0) {
            made_[id] = 0;
            at(id)->~ValueMap();
        }
    }

private:
    ValueMap* at(NodeId id) const noexcept {
        return std::launder(reinterpret_cast<ValueMap*>(storage_.get() + id * sizeof(ValueMap)));
    }

    std::unique_ptr<std::byte[]> storage_;
    std::unique_ptr<std::uint8_t[]> made_;
    std::size_t count_;
};

// For a run that stops at the first failure: stops it as soon as a node has
// failed, before its observer hears of it. The observer may take a while (a
// Python callback that writes a log), and no node may start meanwhile.
class StoppingObserver final : public NodeObserver {
public:
    StoppingObserver(const NodeObserver& observer, std::atomic<bool>& stopping)
        : observer_(observer), stopping_(stopping) {}

    void node_finished(const Node& node, const NodeTiming& timing, NodeFailure* failure,
                       bool from_cache) const override {
        if (failure != nullptr) {
            stopping_.store(true, std::memory_order_release);
        }
        observer_.node_finished(node, timing, failure, from_cache);
    }
    void node_skipped(const Node& node, const NodeTiming& timing) const override {
        observer_.node_skipped(node, timing);
    }

private:
    const NodeObserver& observer_;
    std::atomic<bool>& stopping_;
};

// What a run that keeps only some variables holds for the others, and lets go
// as soon as their last reader has ended: a node's results, held by its
// readers and, when it may hold a kept variable's final version, by the run's
// end; and each input its readers read.
class Releases {
public:
    Releases(const DataFlow& flow, const KeptVariables& outputs, ExecutionContext& inputs, std::size_t count)
        : outputs_(outputs),
          holders_(flow.id_count()),
          holds_kept_final_(count, false),
          input_slots_(flow.input_read_vars().size(), nullptr),
          input_reads_done_(std::make_unique<std::atomic<std::uint32_t>[]>(flow.input_read_vars().size())) {
        for (const DataFlow::FinalVariable& variable : flow.final_variables()) {
            if (outputs.contains(variable.var)) {
                for (const NodeId source : variable.sources) {
                    holds_kept_final_[source] = true;
                }
            }
        }
        // The run's end holds a node's results only if they may hold a kept variable's final version.
        for (NodeId id = 0; id < count; ++id) {
            holders_[id] = flow.holder_count(id) - (flow.holds_final(id) ? 1 : 0) + (holds_kept_final_[id] ? 1 : 0);
        }
        for (std::size_t id = count; id < holders_.size(); ++id) {
            holders_[id] = flow.holder_count(id);
        }
        std::vector<const Value*> read;
        for (std::size_t i = 0; i < input_slots_.size(); ++i) {
            const std::string_view var = flow.input_read_vars()[i];
            if (Value* value = inputs.find(var)) {
                read.push_back(value);
                input_slots_[i] = outputs.contains(var) ? nullptr : value;
            }
        }
        std::sort(read.begin(), read.end());
        inputs.for_each_entry([&](std::string_view var, Value& value) {
            if (!outputs.contains(var) && !std::binary_search(read.begin(), read.end(), &value)) {
                value = Value();  // no node reads it: the entry stays, its value goes
            }
        });
    }

    std::uint32_t holders(std::size_t id) const noexcept { return holders_[id]; }
    bool holds_kept_final(NodeId id) const noexcept { return holds_kept_final_[id]; }

    // Lets go of what `results` holds but the kept variables, once only the
    // run's end holds them.
    void keep_only_outputs(ValueMap& results) const {
        results.for_each_entry([&](std::string_view var, Value& value) {
            if (!outputs_.contains(var)) {
                value = Value();
            }
        });
    }

    // After `id` has ended: lets go of the inputs whose last reader it was.
    void inputs_read(const DataFlow& flow, NodeId id) noexcept {
        for (const std::uint32_t index : flow.input_reads(id)) {
            Value* const slot = input_slots_[index];
            const std::uint32_t readers = flow.input_readers(index);
            if (slot != nullptr &&
                (readers == 1 || input_reads_done_[index].fetch_add(1, std::memory_order_acq_rel) + 1 == readers)) {
                *slot = Value();
            }
        }
    }

private:
    const KeptVariables& outputs_;
    std::vector<std::uint32_t> holders_;
    std::vector<bool> holds_kept_final_;
    std::vector<Value*> input_slots_;  // null for a kept variable, or one not among the inputs
    std::unique_ptr<std::atomic<std::uint32_t>[]> input_reads_done_;
};

// The nodes ready to start, earliest in the lean order first (LeanOrder::position):
// a branch already started goes on before a new one starts, and its values go.
using ReadyQueue = std::priority_queue<std::pair<std::uint32_t, NodeId>, std::vector<std::pair<std::uint32_t, NodeId>>,
                                       std::greater<>>;

// What each node of a run runs with: the run's options, less its context,
// which the run keeps, and its outputs, which the run's end applies.
RunOptions node_options_of(RunOptions& options) {
    RunOptions node_options;
    node_options.stop_at_first_failure = options.stop_at_first_failure;
    node_options.observer = options.observer;
    node_options.owner = std::move(options.owner);
    node_options.collect_failures = options.collect_failures;
    node_options.clock = std::move(options.clock);
    node_options.parallel = options.parallel;
    node_options.max_threads = options.max_threads;
    node_options.item_path = options.item_path;
    node_options.item_keys = options.item_keys;
    node_options.item_outcomes = options.item_outcomes;
    node_options.cache = options.cache;
    return node_options;
}

// One run. The calling thread runs nodes itself whenever one is ready and the
// thread limit allows, which saves a hand-over on a chain and keeps a run that a
// node started going when every pool thread is busy. While ready nodes are left
// over it asks the pool for threads, a couple at a time, and each thread that
// arrives asks for more; a thread that ends a node goes on with one it made
// ready, without a hand-over, and queues the rest. When nothing can run at once
// (a chain, or one thread allowed) the pool is never asked and the nodes run
// in the calling thread's own context variables, as a sequential run's do.
//
//     caller:   take node --> run --> dependents ready: keep one, queue the rest --> ...
//     pool:     arrive --> take queued node --> run --> ... --> queue empty: leave
//     caller:   nothing ready --> wait (signals every 50 ms) --> all done --> withdraw, wait for leavers
//
// An interruption (Ctrl-C) stops the run: nothing more starts, and the caller
// waits for the nodes still running, which may be writing a file. A second one
// while it waits gives the run up: the caller returns at once, leaving the run
// to the pool threads still inside it, the last of which deletes it; their
// nodes' results are dropped.
class DataflowRun final : public PoolJob, public ThreadLender {
public:
    DataflowRun(const Dag& dag, const DataFlow& flow, std::optional<std::uint64_t> max_threads,
                RunOptions& options)
        : dag_(dag),
          flow_(flow),
          lean_(dag.lean_order()),
          node_options_(node_options_of(options)),
          inputs_(std::move(options.initial_context)),
          counts_(std::make_unique<Counts[]>(flow.id_count())),
          held_(dag.nodes().size()),
          limit_(max_threads ? std::max<std::uint64_t>(*max_threads, 1) : std::numeric_limits<std::uint64_t>::max()),
          remaining_(flow.node_count()) {
        node_options_.thread_lender = this;
        outer_stopping_ = options.run_stopping;
        node_options_.run_stopping = &stopping_;
        if (options.stop_at_first_failure && options.observer != nullptr) {
            node_options_.observer = &stopping_observer_.emplace(*options.observer, stopping_);
        }
        if (options.planned()) {
            plan_.emplace(dag.nodes(), flow, options);
        }
        if (options.outputs != nullptr) {
            releases_.emplace(flow, *options.outputs, inputs_, dag.nodes().size());
        }
        if (dag.level_count() > 0) {
            for (const NodeId id : dag.level(0)) {
                ready_.emplace(lean_.position(id), id);
            }
        }
        // Only a DAG with a level of two nodes has nodes that may run at once.
        if (limit_ > 1 && flow.widest_level() > 1 && ShutdownGate::workers_may_start()) {
            inheritance_.emplace(RunInheritance::of_this_thread());
        }
    }

    // Also on the unwind that ends the calling thread at interpreter shutdown:
    // pool threads may still be inside.
    ~DataflowRun() { wait_for_pool_threads(); }

    // Runs `run` on the calling thread; a run given up is left to its pool
    // threads, which delete it.
    static ExecutionContext run(std::unique_ptr<DataflowRun> owner);

    // A lent place counts as a running node: none starts in its place.
    std::uint64_t lend(std::uint64_t wanted) noexcept override {
        std::lock_guard lock(mutex_);
        const std::uint64_t lent = std::min(wanted, limit_ - running_);
        running_ += lent;
        return lent;
    }
    void take_back(std::uint64_t lent) noexcept override {
        std::size_t ask = 0;
        {
            std::lock_guard lock(mutex_);
            running_ -= lent;
            if (!ready_.empty()) {
                ask = invite_locked();
            }
        }
        ask_pool(ask);
    }

private:
    void serve() override;

    // Runs `id`, then, without a hand-over, a node its end made ready, and so on.
    void run_from(NodeId id, bool on_caller);
    // Stores a node's results, lets its sources go and counts its dependents
    // down; the node to go on with on this thread, if any.
    // `ends_unreported` counts the nodes this thread ended without taking the
    // lock; they are taken off remaining_ the next time it does.
    std::optional<NodeId> finish(NodeId id, ValueMap results, std::size_t& ends_unreported);
    void fail(NodeId id, std::exception_ptr failure, bool on_caller, std::size_t ends_unreported);
    // For a run that collects failures: whether `id` must be skipped, and if
    // so skips it (its observer hears of it); a failure the run collects is
    // recorded. Under no lock.
    bool skip(NodeId id);
    void record_failure(NodeId id, NodeFailure failure);
    std::uint32_t holders(std::size_t id) const noexcept {
        return releases_ ? releases_->holders(id) : flow_.holder_count(id);
    }
    // Whether this was the last of `id`'s holders to let it go.
    bool last_holder_gone(std::size_t id) noexcept {
        const std::uint32_t holders = this->holders(id);
        const std::uint32_t released =
            holders == 1 ? 1 : counts_[id].released.fetch_add(1, std::memory_order_acq_rel) + 1;
        if (released == holders) {
            return true;
        }
        if (releases_ && released + 1 == holders && !flow_.is_version(id) && releases_->holds_kept_final(id)) {
            // Its last reader has ended: only the run's end holds it now.
            releases_->keep_only_outputs(*held_.find(id));
        }
        return false;
    }
    // Lets go of a version a node held, and of what that was the last to hold:
    // its writers' results and, in turn, the version before it.
    void let_go(std::size_t version) noexcept;
    const Value* latest(const DataFlow::Read& read) const noexcept;
    ValueMap select_inputs(NodeId id) const;

    // Under mutex_: whether a thread may start a queued node now.
    bool may_start_locked() noexcept { return !stopped_locked() && !ready_.empty() && running_ < limit_; }
    // Under mutex_: whether the run starts nothing more, for a failure or an
    // interruption of its own or because the run it serves stops (a map
    // node's items stop with the run of their node).
    bool stopped_locked() noexcept {
        if (outer_stopping_ != nullptr && outer_stopping_->load(std::memory_order_acquire)) {
            stopping_.store(true, std::memory_order_release);
        }
        return stopping_.load(std::memory_order_relaxed);
    }
    NodeId start_locked() {
        const NodeId id = ready_.top().second;
        ready_.pop();
        ++running_;
        return id;
    }
    // Under mutex_, which it lets go meanwhile: takes a queued node, asks for
    // threads for what is left, and runs it and what follows it on this thread.
    void run_queued_node(std::unique_lock<std::mutex>& lock, bool on_caller);
    // Under mutex_: after ready nodes were queued, wakes the caller for them or
    // decides to ask the pool for a thread (the caller of this asks, unlocked).
    std::size_t invite_locked();
    void ask_pool(std::size_t threads);
    bool done_locked() noexcept { return running_ == 0 && (remaining_ == 0 || stopped_locked()); }
    // No thread arrives once the requests are withdrawn; then waits for those inside.
    void wait_for_pool_threads() noexcept;
    // After a second interruption: leaves the run to the pool threads still in
    // it, unless none is. Takes `owner` (this run) when it does.
    bool leave_to_pool_threads(std::unique_ptr<DataflowRun>& owner) noexcept;
    ExecutionContext finish_run();

    const Dag& dag_;
    const DataFlow& flow_;
    const LeanOrder& lean_;
    // What each node runs with: the run's failure handling and observer, which
    // for a run that stops at the first failure is wrapped in stopping_observer_.
    RunOptions node_options_;
    ExecutionContext inputs_;  // only read until the run ends
    std::unique_ptr<Counts[]> counts_;
    HeldResults held_;
    const std::uint64_t limit_;
    std::optional<RunInheritance> inheritance_;  // set when the pool may help

    std::mutex mutex_;
    std::condition_variable caller_wakeup_;
    // Guarded by mutex_:
    ReadyQueue ready_;
    std::uint64_t running_ = 0;
    std::size_t remaining_;  // nodes not yet ended, but for those a thread has yet to report
    // Also read without mutex_, on the step from one node to the next.
    std::atomic<bool> stopping_{false};  // a failure or an interruption: start nothing more
    const std::atomic<bool>* outer_stopping_ = nullptr;  // the stop of the run this one serves, if any
    bool caller_waiting_ = false;
    bool caller_woken_ = false;
    std::size_t pool_requests_ = 0;  // queued requests that no thread has taken yet
    bool pool_refused_ = false;   // the pool can send no thread: the caller does it all
    bool left_to_pool_threads_ = false;  // given up: the last pool thread out deletes it
    std::vector<NodeFailure> node_failures_;
    std::exception_ptr interruption_;
    std::exception_ptr shutdown_;
    std::exception_ptr internal_;
    std::optional<StoppingObserver> stopping_observer_;
    std::optional<RunPlan> plan_;        // set when the run keeps some variables or collects failures
    std::optional<Releases> releases_;  // set when it keeps some variables
};

const Value* DataflowRun::latest(const DataFlow::Read& read) const noexcept {
    for (const NodeId source : read.sources) {
        if (const ValueMap* results = held_.find(source)) {
            if (const Value* value = results->find(read.var)) {
                return value;
            }
        }
    }
    return read.reaches_inputs ? inputs_.find(read.var) : nullptr;
}

ValueMap DataflowRun::select_inputs(NodeId id) const {
    // The copies live in the inputs alone, which are released on this thread.
    ValueMap inputs;
    ThreadLocalCopies local_copies;
    for (const DataFlow::Read& read : flow_.reads(id)) {
        if (const Value* value = latest(read)) {
            inputs.assign(read.impl, *value);
        }
    }
    return inputs;
}

bool DataflowRun::skip(NodeId id) {
    if (!plan_->must_skip(id)) {
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        plan_->record_skipped(id);
    }
    if (node_options_.observer != nullptr) {
        tell_skipped(dag_.nodes()[id], node_options_);
    }
    return true;
}

void DataflowRun::record_failure(NodeId id, NodeFailure failure) {
    std::lock_guard lock(mutex_);
    plan_->record_failure(id, std::move(failure));
}

void DataflowRun::run_from(NodeId id, bool on_caller) {
    std::size_t ends_unreported = 0;
    const bool collects = plan_ && plan_->collects();
    for (;;) {
        ValueMap results;
        try {
            // A node the run does not need ends at once, uncalled and untold:
            // no needed node reads what it would write.
            if ((!plan_ || plan_->needed(id)) && (!collects || !skip(id))) {
                results = run_node_on(dag_.nodes()[id], [&] { return select_inputs(id); }, node_options_);
            }
        } catch (NodeFailure& failure) {
            if (!collects || !plan_->collects(failure)) {
                fail(id, std::current_exception(), on_caller, ends_unreported);
                return;
            }
            record_failure(id, std::move(failure));
        } catch (...) {
            if (unwinding_to_end_this_thread()) {
                // The interpreter ends this thread at shutdown: let it go.
                fail(id, std::make_exception_ptr(InterpreterShutdown()), on_caller, ends_unreported);
                throw;
            }
            fail(id, std::current_exception(), on_caller, ends_unreported);
            return;
        }
        const std::optional<NodeId> next = finish(id, std::move(results), ends_unreported);
        if (!next) {
            return;
        }
        id = *next;
    }
}

std::optional<NodeId> DataflowRun::finish(NodeId id, ValueMap results, std::size_t& ends_unreported) {
    // A node that passes a variable on holds the version it read when it did
    // not write one: later readers look no further back.
    for (const std::string_view var : flow_.passes_on(id)) {
        if (results.contains(var)) {
            continue;
        }
        for (const DataFlow::Read& read : flow_.reads(id)) {
            if (read.var == var) {
                if (const Value* value = latest(read)) {
                    results.assign(var, *value);
                }
                break;
            }
        }
    }
    if (releases_) {
        if (holders(id) == 1 && releases_->holds_kept_final(id)) {
            releases_->keep_only_outputs(results);  // no reader: only the run's end holds them
        }
        releases_->inputs_read(flow_, id);
    }
    if (holders(id) > 0) {
        held_.keep(id, std::move(results));
    }
    for (const std::size_t version : flow_.holds(id)) {
        let_go(version);
    }

    // A version that ends with this node counts its own dependents down in turn.
    // In a chain of read-modify-write nodes every node ends one: the first waits
    // in place, so the common step allocates nothing.
    std::optional<NodeId> next;
    std::vector<NodeId> more;
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    std::size_t version_ended = none;
    std::vector<std::size_t> more_versions_ended;
    std::span<const std::size_t> released = flow_.released_by(id);
    for (;;) {
        for (const std::size_t dependent : released) {
            // A count of one is this node's alone: no other thread to agree with.
            const std::uint32_t waits = flow_.wait_count(dependent);
            if (waits == 1 || counts_[dependent].arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == waits) {
                if (!flow_.is_version(dependent)) {
                    // Goes on with the one earliest in the lean order: the
                    // branch's next node rather than a new branch's first.
                    if (!next) {
                        next = dependent;
                    } else if (lean_.position(dependent) < lean_.position(*next)) {
                        more.push_back(*next);
                        next = dependent;
                    } else {
                        more.push_back(dependent);
                    }
                } else if (version_ended == none) {
                    version_ended = dependent;
                } else {
                    more_versions_ended.push_back(dependent);
                }
            }
        }
        if (version_ended != none) {
            released = flow_.released_by(version_ended);
            version_ended = none;
        } else if (!more_versions_ended.empty()) {
            released = flow_.released_by(more_versions_ended.back());
            more_versions_ended.pop_back();
        } else {
            break;
        }
    }

    // The common step of a chain: one node made ready, nothing else to share.
    if (next && more.empty() && !stopping_.load(std::memory_order_acquire)) {
        ++ends_unreported;
        return next;
    }

    std::size_t ask = 0;
    {
        std::lock_guard lock(mutex_);
        remaining_ -= ends_unreported + 1;
        ends_unreported = 0;
        --running_;
        for (const NodeId dependent : more) {
            ready_.emplace(lean_.position(dependent), dependent);
        }
        if (next && !stopping_.load(std::memory_order_relaxed)) {
            ++running_;  // goes on with it on this thread
        } else {
            if (next) {
                ready_.emplace(lean_.position(*next), *next);
                next.reset();
            }
            if (may_start_locked()) {
                next = start_locked();
            }
        }
        if (!ready_.empty()) {
            ask = invite_locked();
        }
        if (done_locked()) {
            caller_wakeup_.notify_all();
        }
    }
    ask_pool(ask);
    return next;
}

void DataflowRun::let_go(std::size_t version) noexcept {
    // A version holds at most one other, the one before it: a walk, not a tree.
    while (last_holder_gone(version)) {
        std::optional<std::size_t> previous;
        for (const std::size_t held : flow_.holds(version)) {
            if (flow_.is_version(held)) {
                previous = held;
            } else if (last_holder_gone(held)) {
                held_.release(held);
            }
        }
        if (!previous) {
            return;
        }
        version = *previous;
    }
}

void DataflowRun::fail(NodeId id, std::exception_ptr failure, bool on_caller, std::size_t ends_unreported) {
    std::lock_guard lock(mutex_);
    remaining_ -= ends_unreported;
    --running_;
    try {
        std::rethrow_exception(failure);
    } catch (WorkerTurnedBack&) {
        if (!on_caller) {
            // The interpreter is ending and shut this pool thread out before
            // the node started: the calling thread runs it.
            ready_.emplace(lean_.position(id), id);
            pool_refused_ = true;
            caller_wakeup_.notify_all();
            return;
        }
        shutdown_ = failure;
    } catch (InterpreterShutdown&) {
        shutdown_ = failure;
    } catch (RunInterrupted&) {
        if (!interruption_) {
            interruption_ = failure;
        }
    } catch (NodeFailure& node_failure) {
        node_failures_.push_back(std::move(node_failure));
    } catch (...) {
        if (!internal_) {
            internal_ = failure;
        }
    }
    stopping_.store(true, std::memory_order_release);
    caller_wakeup_.notify_all();
}

std::size_t DataflowRun::invite_locked() {
    if (stopped_locked() || ready_.empty() || running_ >= limit_) {
        return 0;
    }
    std::size_t waiting = ready_.size();
    std::uint64_t room = limit_ - running_;
    if (caller_waiting_ && !caller_woken_) {
        caller_woken_ = true;
        caller_wakeup_.notify_all();
        --waiting;
        --room;
    }
    if (!inheritance_ || pool_refused_) {
        return 0;
    }
    // A few requests at a time, each arriving thread asking for more while
    // nodes are left over: threads come as fast as ready nodes need them,
    // without waking a crowd for nodes that one thread gets through first.
    const std::size_t wanted = std::min<std::uint64_t>({waiting, room, max_pool_requests});
    if (wanted <= pool_requests_) {
        return 0;
    }
    const std::size_t more = wanted - pool_requests_;
    pool_requests_ = wanted;
    return more;
}

void DataflowRun::ask_pool(std::size_t threads) {
    for (std::size_t asked = 0; asked < threads; ++asked) {
        if (!WorkerPool::request(*this)) {
            std::lock_guard lock(mutex_);
            pool_requests_ -= threads - asked;
            pool_refused_ = true;
            return;
        }
    }
}

void DataflowRun::serve() {
    // Counts this thread out however it leaves, the unwind that ends it at
    // interpreter shutdown included; the job is not touched after that.
    struct Leave {
        DataflowRun& run;
        ~Leave() {
            bool last_of_given_up_run = false;
            {
                std::lock_guard lock(run.mutex_);
                if (run.leave()) {
                    run.caller_wakeup_.notify_all();
                    // No thread arrives once the run has withdrawn its
                    // requests, so the last one out is the last for good;
                    // taken all the same, so that nothing deletes it twice.
                    last_of_given_up_run = std::exchange(run.left_to_pool_threads_, false);
                }
            }
            if (last_of_given_up_run) {
                delete &run;
                // What the run held goes with this thread's next hand-over,
                // not with its next task.
                PendingRefCounts::instance().flush_this_thread();
            }
        }
    } leave{*this};
    PoolWorkerScope scope(*inheritance_);  // ends first, handing over what this thread released
    CurrentRunScope current_run(node_options_);

    std::unique_lock lock(mutex_);
    if (pool_requests_ > 0) {
        --pool_requests_;  // this thread's
    }
    while (!pool_refused_ && may_start_locked()) {
        run_queued_node(lock, false);
    }
}

void DataflowRun::run_queued_node(std::unique_lock<std::mutex>& lock, bool on_caller) {
    const NodeId id = start_locked();
    const std::size_t ask = invite_locked();
    lock.unlock();
    ask_pool(ask);
    run_from(id, on_caller);
    lock.lock();
}

ExecutionContext DataflowRun::run(std::unique_ptr<DataflowRun> owner) {
    DataflowRun& self = *owner;
    const CurrentRunScope current_run(self.node_options_);
    std::optional<RunContextScope> shared_context;
    if (self.inheritance_) {
        shared_context.emplace(*self.inheritance_);
    }
    std::unique_lock lock(self.mutex_);
    auto next_signal_poll = std::chrono::steady_clock::now() + signal_poll_interval;
    while (!self.done_locked()) {
        if (self.may_start_locked()) {
            self.run_queued_node(lock, true);
            continue;
        }
        self.caller_waiting_ = true;
        self.caller_woken_ = false;
        self.caller_wakeup_.wait_until(lock, next_signal_poll);
        self.caller_waiting_ = false;
        if (std::chrono::steady_clock::now() >= next_signal_poll) {
            lock.unlock();
            try {
                handle_pending_signals();
            } catch (RunInterrupted&) {
                lock.lock();
                if (!self.interruption_) {
                    self.interruption_ = std::current_exception();
                    self.stopping_.store(true, std::memory_order_release);
                } else {
                    // A second interruption: the user wants out now, not
                    // when the nodes still running return, if they ever do.
                    lock.unlock();
                    if (self.leave_to_pool_threads(owner)) {
                        throw;  // the run is no longer this thread's to touch
                    }
                    lock.lock();
                    self.interruption_ = std::current_exception();
                }
                lock.unlock();
            }
            lock.lock();
            next_signal_poll = std::chrono::steady_clock::now() + signal_poll_interval;
        }
    }
    lock.unlock();
    self.wait_for_pool_threads();
    return self.finish_run();
}

bool DataflowRun::leave_to_pool_threads(std::unique_ptr<DataflowRun>& owner) noexcept {
    if (!inheritance_) {
        return false;  // every node runs on the calling thread
    }
    WorkerPool::withdraw(*this);  // no thread arrives from now on
    std::lock_guard lock(mutex_);
    if (workers_inside() == 0) {
        return false;
    }
    // Their nodes' lock acquisitions meet the shutdown gate as a daemon's do:
    // this thread may end the interpreter without waiting for them.
    inheritance_->disown_workers();
    left_to_pool_threads_ = true;
    (void)owner.release();
    return true;
}

void DataflowRun::wait_for_pool_threads() noexcept {
    if (!inheritance_) {
        return;
    }
    WorkerPool::withdraw(*this);
    std::unique_lock lock(mutex_);
    wait_until_done(caller_wakeup_, lock, [&] { return workers_inside() == 0; });
}

ExecutionContext DataflowRun::finish_run() {
    // Most severe first, as the level-by-level run reports them.
    for (const std::exception_ptr& failure : {internal_, interruption_, shutdown_}) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
    if (!node_failures_.empty()) {
        throw RunFailed(std::move(node_failures_));
    }
    ExecutionContext context = std::move(inputs_);
    for (const DataFlow::FinalVariable& variable : flow_.final_variables()) {
        for (const NodeId source : variable.sources) {
            ValueMap* results = held_.find(source);
            if (Value* value = results != nullptr ? results->find(variable.var) : nullptr) {
                context.assign(variable.var, std::move(*value));
                break;
            }
        }
    }
    if (plan_) {
        plan_->end(context);
    }
    return context;
}

}  // namespace

ExecutionContext Dag::execute_dataflow(std::optional<std::uint64_t> max_threads, RunOptions& options) const {
    // On the heap: a run given up at a second interruption outlives this call.
    return DataflowRun::run(std::make_unique<DataflowRun>(*this, *options.data_flow, max_threads, options));
}

}  // namespace nodeweave
