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
#include "values/internal_failure.hpp"
#include "values/pending_signals.hpp"
#include "values/shutdown_gate.hpp"
#include "values/stack_guard.hpp"
#include "values/thread_unwind.hpp"
#include "values/worker_scope.hpp"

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

// What one worker thread is given. `failure` is written by the worker and read
// by the calling thread only after joining it.
struct WorkerTask {
    const Node* node;
    std::shared_ptr<const ExecutionContext> snapshot;
    std::shared_ptr<LevelResults> results;
    const RunInheritance* inheritance;  // lives until the chunk's workers are joined
    const RunOptions* options;          // lives until the run ends
    std::exception_ptr failure;
};

void* run_worker(void* argument) {
    auto& task = *static_cast<WorkerTask*>(argument);
    WorkerScope scope(*task.inheritance);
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
// handles signals): the workers read tasks that live on this thread's stack.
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
    int start(WorkerTask& task, const pthread_attr_t& attributes) {
        pthread_t thread;
        const int error = pthread_create(&thread, &attributes, run_worker, &task);
        if (error == 0) {
            threads_.push_back(thread);
        }
        return error;
    }

    // Waits for every worker, letting the interpreter handle signals meanwhile.
    // The first exception a signal handler raises is returned after the wait;
    // later signals wait for the interpreter.
    std::exception_ptr join_all_handling_signals() {
        std::exception_ptr interruption;
        for (; joined_ < threads_.size(); ++joined_) {
            while (!interruption && !join_within_poll_interval(threads_[joined_])) {
                try {
                    handle_pending_signals();
                } catch (RunInterrupted&) {
                    interruption = std::current_exception();
                }
            }
            if (interruption) {
                pthread_join(threads_[joined_], nullptr);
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

// Ends the run if a worker of the chunk failed, most severe first: an internal
// failure, then the first interruption (a node's, or a signal handler's while the
// calling thread waited), then a worker the interpreter ended, then the nodes
// that failed in a run that stops at the first failure. Otherwise runs the nodes
// of the workers the shutdown gate turned back on this thread.
void finish_chunk(const std::vector<WorkerTask>& tasks, std::exception_ptr signal_interruption,
                  const ExecutionContext& snapshot, LevelResults& results, const RunOptions& options) {
    std::exception_ptr interruption = signal_interruption;
    std::exception_ptr shutdown;
    std::vector<NodeFailure> node_failures;
    std::vector<const Node*> turned_back;
    for (const WorkerTask& task : tasks) {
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
            node_failures.push_back(std::move(failure));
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
        ValueMap outputs = run_node(*node, snapshot, options);
        std::lock_guard lock(results.mutex);
        results.outputs.push_back(std::move(outputs));
    }
}

// Runs every task of a chunk on its own thread and waits for all of them.
void run_chunk(std::vector<WorkerTask>& tasks, const ExecutionContext& snapshot, LevelResults& results,
               const RunOptions& options) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, worker_stack_bytes());

    int spawn_error = 0;
    std::exception_ptr signal_interruption;
    {
        ChunkThreads threads(tasks.size());
        for (WorkerTask& task : tasks) {
            spawn_error = threads.start(task, attributes);
            if (spawn_error != 0) {
                break;
            }
        }
        pthread_attr_destroy(&attributes);
        signal_interruption = threads.join_all_handling_signals();
    }
    if (spawn_error != 0) {
        throw InternalFailure("failed to spawn thread: " + describe_system_error(spawn_error));
    }
    finish_chunk(tasks, signal_interruption, snapshot, results, options);
}

}  // namespace

ExecutionContext Dag::execute_parallel(std::optional<std::uint64_t> max_threads, RunOptions& options) const {
    ExecutionContext context = std::move(options.initial_context);

    for (std::size_t k = 0; k < level_count(); ++k) {
        const std::span<const NodeId> members = level(k);
        if (members.size() == 1) {
            // Runs inline against the live context: no thread, no snapshot.
            if (const Node* node = find_node(members.front())) {
                merge_outputs(context, run_node(*node, context, options));
            }
            continue;
        }

        auto snapshot = std::make_shared<const ExecutionContext>(context);
        std::vector<const Node*> level_nodes;
        level_nodes.reserve(members.size());
        for (NodeId id : members) {
            if (const Node* node = find_node(id)) {
                level_nodes.push_back(node);
            }
        }
        // 0 counts as 1; no limit means the level runs as one chunk.
        const std::size_t chunk_size = max_threads ? std::max<std::uint64_t>(*max_threads, 1) : level_nodes.size();
        if (chunk_size == 0) {
            throw InternalFailure("chunk size must be non-zero");
        }

        auto results = std::make_shared<LevelResults>();
        std::optional<RunInheritance> inheritance;
        for (std::size_t start = 0; start < level_nodes.size(); start += chunk_size) {
            const std::size_t end = std::min(level_nodes.size(), start + chunk_size);
            if (!ShutdownGate::workers_may_start()) {
                // The interpreter is ending and lets no new thread in: this
                // thread, which has a thread state of its own, runs the chunk.
                for (std::size_t i = start; i < end; ++i) {
                    results->outputs.push_back(run_node(*level_nodes[i], *snapshot, options));
                }
                continue;
            }
            if (!inheritance) {
                inheritance.emplace(RunInheritance::of_this_thread());
            }
            std::vector<WorkerTask> tasks;
            tasks.reserve(end - start);
            for (std::size_t i = start; i < end; ++i) {
                tasks.push_back(WorkerTask{level_nodes[i], snapshot, results, &*inheritance, &options, nullptr});
            }
            run_chunk(tasks, *snapshot, *results, options);
        }

        std::lock_guard lock(results->mutex);
        for (ValueMap& outputs : results->outputs) {
            merge_outputs(context, std::move(outputs));
        }
    }
    return context;
}

}  // namespace nodeweave
