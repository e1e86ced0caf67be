// What a worker thread takes over from the run it serves, and hands back.
#pragma once

#include <cstddef>

#include "interpreter/failure_handling.hpp"
#include "interpreter/py_object_ref.hpp"
#include "interpreter/shutdown_gate.hpp"

namespace nodeweave {

// Taken on the thread that starts a parallel level, shared by the level's
// workers:
//  - the run's origin, which the shutdown gate asks for;
//  - a copy of that thread's context variables (contextvars), in which each
//    worker's node runs, so that a node sees the same decimal context, request
//    ids or tracing spans on a worker as on the calling thread;
//  - the stack that thread uses, which the stack guard adds to the worker's;
//  - what the run's nodes do with their failures (failure_handling.hpp).
class RunInheritance {
public:
    // Takes the interpreter lock for the copy unless this thread holds it.
    static RunInheritance of_this_thread();

    // The calling thread gives the run up and no longer waits for its workers
    // still running: the shutdown gate treats them as a daemon's from now on.
    void disown_workers() const noexcept { origin_.disown(); }

private:
    friend class WorkerScope;
    friend class RunContextScope;
    RunInheritance(RunOrigin origin, PyObjectRef context, std::size_t stack_in_use,
                   FailureHandling failure_handling) noexcept
        : origin_(origin),
          context_(std::move(context)),
          stack_in_use_(stack_in_use),
          failure_handling_(failure_handling) {}

    RunOrigin origin_;
    PyObjectRef context_;
    std::size_t stack_in_use_;
    FailureHandling failure_handling_;
};

// Makes the nodes this thread runs, while it lives, run in copies of the
// run's context variables, as its workers' nodes do: for the calling thread of
// a run that shares its nodes with pool threads, so that where a node runs
// changes nothing it sees.
class RunContextScope {
public:
    explicit RunContextScope(const RunInheritance& inheritance) noexcept;
    ~RunContextScope();
    RunContextScope(const RunContextScope&) = delete;
    RunContextScope& operator=(const RunContextScope&) = delete;

private:
    PyObject* outer_;
};

// Entered first thing on a thread started for a worker's task, for the whole
// task. Its queued reference changes need no hand-over here: the thread hands
// them over as it ends, before the thread that joins it can see it done.
//
//     void* run_worker(void* task) { WorkerScope scope(task->inheritance); ... }
class WorkerScope {
public:
    explicit WorkerScope(const RunInheritance& inheritance) noexcept;
    WorkerScope(const WorkerScope&) = delete;
    WorkerScope& operator=(const WorkerScope&) = delete;

private:
    FailureHandlingScope failure_handling_;
    RunContextScope context_;
};

// The same for a pool thread, which outlives its tasks: as it leaves a task it
// hands the task's queued reference changes over, so that the thread the task
// reports back to applies them the next time it takes the interpreter lock.
// Leave the task only after this scope has ended.
class PoolWorkerScope {
public:
    explicit PoolWorkerScope(const RunInheritance& inheritance) noexcept : scope_(inheritance) {}
    ~PoolWorkerScope();
    PoolWorkerScope(const PoolWorkerScope&) = delete;
    PoolWorkerScope& operator=(const PoolWorkerScope&) = delete;

private:
    WorkerScope scope_;
};

// The context variables a node runs in on this thread: a worker's inherited
// copy (borrowed; each node call copies it again), or null on any other thread,
// where nodes run in the thread's own context.
PyObject* inherited_context() noexcept;

}  // namespace nodeweave
