// Deferred reference counting for Python objects held by values.
#include "interpreter/pending_ref_counts.hpp"

#include <Python.h>
#include <pthread.h>

#include "interpreter/interpreter_lock.hpp"

namespace nodeweave {
namespace {

struct ThreadBatch {
    std::vector<PyObject*> increments;  // only inside a ThreadLocalCopies scope
    std::vector<PyObject*> decrements;
    int local_copy_scopes = 0;

    bool empty() const noexcept { return increments.empty() && decrements.empty(); }

    // A thread that ends with changes still queued hands them over.
    ~ThreadBatch() { PendingRefCounts::instance().flush_this_thread(); }
};

thread_local ThreadBatch this_thread_batch;

void append(std::vector<PyObject*>& to, std::vector<PyObject*>& from) {
    to.insert(to.end(), from.begin(), from.end());
    from.clear();  // keeps its capacity for the next batch
}

}  // namespace

PendingRefCounts& PendingRefCounts::instance() noexcept {
    // Never destroyed: daemon threads may still queue changes while the process exits.
    static PendingRefCounts* const queue = new PendingRefCounts();
    return *queue;
}

// pthread_atfork rather than os.register_at_fork: it runs for every fork of the
// process, also one made by C code, and right around the fork itself, so that
// no thread can take the queue between the handler and the fork.
PendingRefCounts::PendingRefCounts() {
    pthread_atfork(lock_before_fork, unlock_after_fork_in_parent, unlock_after_fork_in_child);
}

void PendingRefCounts::lock_before_fork() noexcept { instance().mutex_.lock(); }

void PendingRefCounts::unlock_after_fork_in_parent() noexcept { instance().mutex_.unlock(); }

void PendingRefCounts::unlock_after_fork_in_child() noexcept {
    PendingRefCounts& queue = instance();
    // A parent's thread may have queued a change and not yet flagged it.
    queue.pending_.store(!queue.increments_.empty() || !queue.decrements_.empty(), std::memory_order_relaxed);
    queue.mutex_.unlock();
}

void PendingRefCounts::defer_increment(PyObject* object) {
    ThreadBatch& batch = this_thread_batch;
    if (batch.local_copy_scopes > 0) {
        batch.increments.push_back(object);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        increments_.push_back(object);
    }
    pending_.store(true, std::memory_order_release);
}

void PendingRefCounts::defer_decrement(PyObject* object) { this_thread_batch.decrements.push_back(object); }

void PendingRefCounts::flush_this_thread() {
    ThreadBatch& batch = this_thread_batch;
    if (batch.empty()) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        append(increments_, batch.increments);
        append(decrements_, batch.decrements);
    }
    pending_.store(true, std::memory_order_release);
}

void PendingRefCounts::apply() {
    ThreadBatch& batch = this_thread_batch;
    std::vector<PyObject*> increments;
    std::vector<PyObject*> decrements;
    const bool shared = pending_.exchange(false, std::memory_order_acq_rel);
    if (shared) {
        std::lock_guard lock(mutex_);
        increments.swap(increments_);
        decrements.swap(decrements_);
        append(increments, batch.increments);
        append(decrements, batch.decrements);
    } else if (batch.empty()) {
        return;
    } else {
        increments.swap(batch.increments);
        decrements.swap(batch.decrements);
    }
    // Taken out before anything runs: a decrement may free an object and run
    // Python code that re-enters the module and queues or applies more changes.
    for (PyObject* object : increments) {
        Py_INCREF(object);
    }
    for (PyObject* object : decrements) {
        Py_DECREF(object);
    }
    // Give the emptied buffers back where they came from, so that queueing does
    // not start from nothing after every application.
    increments.clear();
    decrements.clear();
    auto give_back = [](std::vector<PyObject*>& to, std::vector<PyObject*>& buffer) {
        if (to.empty() && to.capacity() < buffer.capacity()) {
            to.swap(buffer);
        }
    };
    if (shared) {
        std::lock_guard lock(mutex_);
        give_back(increments_, increments);
        give_back(decrements_, decrements);
    } else {
        give_back(batch.increments, increments);
        give_back(batch.decrements, decrements);
    }
}

ThreadLocalCopies::ThreadLocalCopies() noexcept { ++this_thread_batch.local_copy_scopes; }

ThreadLocalCopies::~ThreadLocalCopies() { --this_thread_batch.local_copy_scopes; }

void PyObjectRef::add_reference(PyObject* object) {
    if (this_thread_holds_interpreter_lock()) {
        Py_INCREF(object);
    } else {
        PendingRefCounts::instance().defer_increment(object);
    }
}

void PyObjectRef::give_back_reference(PyObject* object) noexcept {
    // Releases run in destructors, also while a thread unwinds at shutdown.
    if (this_thread_holds_interpreter_lock() && interpreter_lock_still_held()) {
        Py_DECREF(object);
    } else {
        PendingRefCounts::instance().defer_decrement(object);
    }
}

}  // namespace nodeweave
