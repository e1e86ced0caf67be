// The parallel run: level by level, one new thread per node, in bounded chunks.
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dag/dag.hpp"
#include "dag/node_step.hpp"
#include "dag/data_flow.hpp"
#include "dag/run_plan.hpp"
#include "interpreter/internal_failure.hpp"
#include "interpreter/pending_signals.hpp"
#include "interpreter/shutdown_gate.hpp"
#include "interpreter/stack_guard.hpp"
#include "interpreter/thread_unwind.hpp"
#include "workers/worker_scope.hpp"

namespace nodeweave {
namespace {

// How often the calling thread, while it waits for a chunk, lets the
// interpreter handle signals: Ctrl-C must not wait for the whole run.
constexpr long signal_poll_interval_ns = 50'000'000;

// Outputs of a level's finished nodes, in finishing order.
struct LevelResults {
    std::mutex mutex;
    std::vector<ValueMap> outputs;
};

// What one worker thread is given, shared by the worker and the calling thread:
// a run given up at a second interruption leaves its running workers behind,
// which then hold all they use. `failure` is written by the worker and read by
// the calling thread only after joining it.
struct WorkerTask {
    const Node* node;  // options->owner holds the DAG
    std::shared_ptr<const ExecutionContext> snapshot;
    std::shared_ptr<LevelResults> results;
    std::shared_ptr<const RunInheritance> inheritance;
    std::shared_ptr<const RunOptions> options;
    std::exception_ptr failure;
};

void* run_worker(void* argument) {
    // The worker's share, let go however the thread ends.
    const std::unique_ptr<std::shared_ptr<WorkerTask>> share(static_cast<std::shared_ptr<WorkerTask>*>(argument));
    WorkerTask& task = **share;
    WorkerScope scope(*task.inheritance);
    CurrentRunScope current_run(*task.options);
    try {
        ValueMap outputs = run_node(*task.node, *task.snapshot, *task.options);
        std::lock_guard lock(task.results->mutex);
        task.results->outputs.push_back(std::move(outputs));
    } catch (...) {
        if (unwinding_to_end_this_thread()) {
            // The interpreter is ending this thread at shutdown: let it go.
            task.failure = std::make_exception_ptr(InterpreterShutdown());
            throw;
        }
        task.failure = std::current_exception();
    }
    task.snapshot.reset();
    task.results.reset();
    return nullptr;
}

std::string describe_system_error(int code) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in `buffer`.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

// The worker threads of one chunk. Every started worker is joined however the
// wait ends (an interruption, or the interpreter ending this thread while it
// handles signals), but when a second interruption gives the run up: those
// still running are then detached, with their tasks.
class ChunkThreads {
public:
    explicit ChunkThreads(std::size_t count) { threads_.reserve(count); }
    ~ChunkThreads() {
        for (; joined_ < threads_.size(); ++joined_) {
            pthread_join(threads_[joined_], nullptr);
        }
    }
    ChunkThreads(const ChunkThreads&) = delete;
    ChunkThreads& operator=(const ChunkThreads&) = delete;

    // Starts a worker for `task`; an error code when the system refuses.
    int start(const std::shared_ptr<WorkerTask>& task, const pthread_attr_t& attributes) {
        auto share = std::make_unique<std::shared_ptr<WorkerTask>>(task);
        pthread_t thread;
        const int error = pthread_create(&thread, &attributes, run_worker, share.get());
        if (error == 0) {
            (void)share.release();  // the worker's now
            threads_.push_back(thread);
        }
        return error;
    }

    // Waits for every worker, letting the interpreter handle signals meanwhile.
    // The first exception a signal handler raises is returned after the wait.
    // A second one gives the run up: it is thrown at once, the workers still
    // running detached and disowned.
    std::exception_ptr join_all_handling_signals(const RunInheritance& inheritance) {
        std::exception_ptr interruption;
        for (; joined_ < threads_.size(); ++joined_) {
            while (!join_within_poll_interval(threads_[joined_])) {
                try {
                    handle_pending_signals();
                } catch (RunInterrupted&) {
                    if (!interruption) {
                        interruption = std::current_exception();
                        continue;
                    }
                    // Their lock acquisitions meet the shutdown gate as a
                    // daemon's do: this thread may end the interpreter
                    // without waiting for them.
                    inheritance.disown_workers();
                    for (; joined_ < threads_.size(); ++joined_) {
                        pthread_detach(threads_[joined_]);
                    }
                    throw;
                }
            }
        }
        return interruption;
    }

private:
    static bool join_within_poll_interval(pthread_t thread) {
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_nsec += signal_poll_interval_ns;
        if (deadline.tv_nsec >= 1'000'000'000) {
            deadline.tv_nsec -= 1'000'000'000;
            ++deadline.tv_sec;
        }
        return pthread_timedjoin_np(thread, nullptr, &deadline) != ETIMEDOUT;
    }

    std::vector<pthread_t> threads_;
    std::size_t joined_ = 0;
};

// Runs `node` on the calling thread, as its plan says if it has one.
void run_on_caller(const Node& node, const ExecutionContext& snapshot, LevelResults& results,
                   const RunOptions& options, RunPlan* plan) {
    auto step = [&] {
        ValueMap outputs = run_node(node, snapshot, options);
        std::lock_guard lock(results.mutex);
        results.outputs.push_back(std::move(outputs));
    };
    if (plan == nullptr) {
        step();
    } else {
        run_planned(*plan, node, options, step);
    }
}

// Ends the run if a worker of the chunk failed, most severe first: an internal
// failure, then the first interruption (a node's, or a signal handler's while the
// calling thread waited), then a worker the interpreter ended, then the nodes
// that failed in a run that stops at the first failure (a run that collects
// them records them in its plan). Otherwise runs the nodes of the workers the
// shutdown gate turned back on this thread.
void finish_chunk(const std::vector<std::shared_ptr<WorkerTask>>& tasks, std::exception_ptr signal_interruption,
                  const ExecutionContext& snapshot, LevelResults& results, const RunOptions& options,
                  RunPlan* plan) {
    std::exception_ptr interruption = signal_interruption;
    std::exception_ptr shutdown;
    std::vector<NodeFailure> node_failures;
    std::vector<const Node*> turned_back;
    for (const std::shared_ptr<WorkerTask>& shared_task : tasks) {
        const WorkerTask& task = *shared_task;
        if (!task.failure) {
            continue;
        }
        try {
            std::rethrow_exception(task.failure);
        } catch (WorkerTurnedBack&) {
            turned_back.push_back(task.node);
        } catch (InterpreterShutdown&) {
            shutdown = task.failure;
        } catch (RunInterrupted&) {
            if (!interruption || interruption == signal_interruption) {
                interruption = task.failure;
            }
        } catch (NodeFailure& failure) {
            if (plan != nullptr && plan->collects(failure)) {
                plan->record_failure(task.node->id, std::move(failure));
            } else {
                node_failures.push_back(std::move(failure));
            }
        } catch (...) {
            throw InternalFailure("a scoped thread panicked");
        }
    }
    for (const std::exception_ptr& failure : {interruption, shutdown}) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
    if (!node_failures.empty()) {
        throw RunFailed(std::move(node_failures));
    }
    for (const Node* node : turned_back) {
        run_on_caller(*node, snapshot, results, options, plan);
    }
}

// Runs every task of a chunk on its own thread and waits for all of them.
void run_chunk(const std::vector<std::shared_ptr<WorkerTask>>& tasks, const RunInheritance& inheritance,
               const ExecutionContext& snapshot, LevelResults& results, const RunOptions& options,
               RunPlan* plan) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, worker_stack_bytes());

    int spawn_error = 0;
    std::exception_ptr signal_interruption;
    {
        ChunkThreads threads(tasks.size());
        for (const std::shared_ptr<WorkerTask>& task : tasks) {
            spawn_error = threads.start(task, attributes);
            if (spawn_error != 0) {
                break;
            }
        }
        pthread_attr_destroy(&attributes);
        signal_interruption = threads.join_all_handling_signals(inheritance);
    }
    if (spawn_error != 0) {
        throw InternalFailure("failed to spawn thread: " + describe_system_error(spawn_error));
    }
    finish_chunk(tasks, signal_interruption, snapshot, results, options, plan);
}

}  // namespace

ExecutionContext Dag::execute_parallel(std::optional<std::uint64_t> max_threads, RunOptions& options) const {
    ExecutionContext context = std::move(options.initial_context);
    std::shared_ptr<const RunOptions> worker_options;  // made for the first worker
    std::optional<RunPlan> plan;
    if (options.planned()) {
        plan.emplace(nodes_, data_flow(), options);
        plan->release_unread(context);
    }
    RunPlan* const planned = plan ? &*plan : nullptr;

    for (std::size_t k = 0; k < level_count(); ++k) {
        const std::span<const NodeId> members = level(k);
        if (members.size() == 1) {
            // Runs inline against the live context: no thread, no snapshot.
            if (const Node* node = find_node(members.front())) {
                auto step = [&] { merge_outputs(context, run_node(*node, context, options)); };
                if (planned == nullptr) {
                    step();
                } else {
                    run_planned(*planned, *node, options, step);
                    planned->release(context, planned->flow().unread_after_level(k));
                }
            }
            continue;
        }

        auto snapshot = std::make_shared<const ExecutionContext>(context);
        std::vector<const Node*> level_nodes;
        level_nodes.reserve(members.size());
        for (NodeId id : members) {
            if (const Node* node = find_node(id)) {
                if (planned != nullptr && !planned->needed(id)) {
                    continue;
                }
                // Every source of a level's reads is in an earlier level: its skips are known now.
                if (planned != nullptr && planned->collects() && planned->must_skip(id)) {
                    run_planned(*planned, *node, options, [] {});
                    continue;
                }
                level_nodes.push_back(node);
            }
        }
        // 0 counts as 1; no limit means the level runs as one chunk (of none,
        // when a run that collects failures skips the whole level).
        const std::size_t chunk_size = max_threads ? std::max<std::uint64_t>(*max_threads, 1)
                                                   : std::max<std::size_t>(level_nodes.size(), 1);
        if (chunk_size == 0) {
            throw InternalFailure("chunk size must be non-zero");
        }

        auto results = std::make_shared<LevelResults>();
        std::shared_ptr<const RunInheritance> inheritance;
        for (std::size_t start = 0; start < level_nodes.size(); start += chunk_size) {
            const std::size_t end = std::min(level_nodes.size(), start + chunk_size);
            if (!ShutdownGate::workers_may_start()) {
                // The interpreter is ending and lets no new thread in: this
                // thread, which has a thread state of its own, runs the chunk.
                for (std::size_t i = start; i < end; ++i) {
                    run_on_caller(*level_nodes[i], *snapshot, *results, options, planned);
                }
                continue;
            }
            if (!inheritance) {
                inheritance = std::make_shared<const RunInheritance>(RunInheritance::of_this_thread());
            }
            if (!worker_options) {
                // Its context moved out already; a worker's node keeps nothing itself.
                RunOptions copy = options;
                copy.outputs = nullptr;
                worker_options = std::make_shared<const RunOptions>(std::move(copy));
            }
            std::vector<std::shared_ptr<WorkerTask>> tasks;
            tasks.reserve(end - start);
            for (std::size_t i = start; i < end; ++i) {
                tasks.push_back(std::make_shared<WorkerTask>(
                    WorkerTask{level_nodes[i], snapshot, results, inheritance, worker_options, nullptr}));
            }
            run_chunk(tasks, *inheritance, *snapshot, *results, options, planned);
        }

        std::lock_guard lock(results->mutex);
        for (ValueMap& outputs : results->outputs) {
            merge_outputs(context, std::move(outputs));
        }
        if (planned != nullptr) {
            planned->release(context, planned->flow().unread_after_level(k));
        }
    }
    if (planned != nullptr) {
        planned->end(context);
    }
    return context;
}

}  // namespace nodeweave
