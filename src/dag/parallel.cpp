// The parallel run: level by level, one new thread per node, in bounded chunks.
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dag/dag.hpp"
#include "values/internal_failure.hpp"
#include "values/pending_ref_counts.hpp"
#include "values/shutdown_gate.hpp"

namespace nodeweave {
namespace {

constexpr std::size_t worker_stack_bytes = 2 * 1024 * 1024;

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
    RunOrigin origin;  // the workers serve the thread that started the run
    std::exception_ptr failure;
};

bool is_interruption(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (RunInterrupted&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Hands the worker's queued reference changes over however the worker ends.
struct FlushOnExit {
    ~FlushOnExit() { PendingRefCounts::instance().flush_this_thread(); }
};

void* run_worker(void* argument) {
    auto& task = *static_cast<WorkerTask*>(argument);
    task.origin.adopt();
    FlushOnExit flush;
    try {
        ValueMap outputs = execute_node(*task.node, *task.snapshot);
        std::lock_guard lock(task.results->mutex);
        task.results->outputs.push_back(std::move(outputs));
    } catch (abi::__forced_unwind&) {
        // The interpreter is ending this thread at shutdown: let it go.
        task.failure = std::make_exception_ptr(InternalFailure("worker thread ended at interpreter shutdown"));
        throw;
    } catch (...) {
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

// Runs every task of a chunk on its own thread and waits for all of them.
void run_chunk(std::vector<WorkerTask>& tasks) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, worker_stack_bytes);

    std::vector<pthread_t> started;
    started.reserve(tasks.size());
    int spawn_error = 0;
    for (WorkerTask& task : tasks) {
        pthread_t thread;
        spawn_error = pthread_create(&thread, &attributes, run_worker, &task);
        if (spawn_error != 0) {
            break;
        }
        started.push_back(thread);
    }
    pthread_attr_destroy(&attributes);

    // Every started worker ends before any failure leaves the chunk.
    for (pthread_t thread : started) {
        pthread_join(thread, nullptr);
    }
    if (spawn_error != 0) {
        throw InternalFailure("failed to spawn thread: " + describe_system_error(spawn_error));
    }
    // An internal failure outweighs an interruption; an interruption ends the
    // run with what the interrupted node raised.
    std::exception_ptr interruption;
    for (const WorkerTask& task : tasks) {
        if (!task.failure) {
            continue;
        }
        if (!is_interruption(task.failure)) {
            throw InternalFailure("a scoped thread panicked");
        }
        if (!interruption) {
            interruption = task.failure;
        }
    }
    if (interruption) {
        std::rethrow_exception(interruption);
    }
}

}  // namespace

ExecutionContext Dag::execute_parallel(std::optional<std::uint64_t> max_threads) const {
    ExecutionContext context;
    const std::uint64_t chunk_limit = max_threads ? std::max<std::uint64_t>(*max_threads, 1) : 0;

    for (std::size_t k = 0; k < level_count(); ++k) {
        const std::span<const NodeId> members = level(k);
        if (members.size() == 1) {
            // Runs inline against the live context: no thread, no snapshot.
            if (const Node* node = find_node(members.front())) {
                merge_outputs(context, execute_node(*node, context));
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
        const std::uint64_t chunk_size = max_threads ? chunk_limit : level_nodes.size();
        if (chunk_size == 0) {
            throw InternalFailure("chunk size must be non-zero");
        }

        auto results = std::make_shared<LevelResults>();
        const RunOrigin origin = RunOrigin::of_this_thread();
        for (std::size_t start = 0; start < level_nodes.size(); start += chunk_size) {
            const std::size_t end = std::min<std::size_t>(level_nodes.size(), start + chunk_size);
            std::vector<WorkerTask> tasks;
            tasks.reserve(end - start);
            for (std::size_t i = start; i < end; ++i) {
                tasks.push_back(WorkerTask{level_nodes[i], snapshot, results, origin, nullptr});
            }
            run_chunk(tasks);
        }

        std::lock_guard lock(results->mutex);
        for (ValueMap& outputs : results->outputs) {
            merge_outputs(context, std::move(outputs));
        }
    }
    return context;
}

}  // namespace nodeweave
