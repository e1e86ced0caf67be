// Deferred reference counting for Python objects held by values.
#include "values/pending_ref_counts.hpp"

#include <Python.h>

namespace nodeweave {
namespace {

struct ThreadBatch {
    std::vector<PyObject*> decrements;

    // A thread that ends with releases still queued hands them over.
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

void PendingRefCounts::defer_increment(PyObject* object) {
    {
        std::lock_guard lock(mutex_);
        increments_.push_back(object);
    }
    pending_.store(true, std::memory_order_release);
}

void PendingRefCounts::defer_decrement(PyObject* object) { this_thread_batch.decrements.push_back(object); }

void PendingRefCounts::flush_this_thread() {
    ThreadBatch& batch = this_thread_batch;
    if (batch.decrements.empty()) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        append(decrements_, batch.decrements);
    }
    pending_.store(true, std::memory_order_release);
}

void PendingRefCounts::apply() {
    ThreadBatch& batch = this_thread_batch;
    std::vector<PyObject*> increments;
    std::vector<PyObject*> decrements;
    if (pending_.exchange(false, std::memory_order_acq_rel)) {
        std::lock_guard lock(mutex_);
        increments.swap(increments_);
        decrements.swap(decrements_);
    }
    if (batch.decrements.empty() && increments.empty() && decrements.empty()) {
        return;
    }
    // Taken out before anything runs: a decrement may free an object and run
    // Python code that re-enters the module and queues or applies more changes.
    append(decrements, batch.decrements);
    for (PyObject* object : increments) {
        Py_INCREF(object);
    }
    for (PyObject* object : decrements) {
        Py_DECREF(object);
    }
    // Give the emptied buffers back, so that queueing does not start from
    // nothing after every application.
    increments.clear();
    decrements.clear();
    std::lock_guard lock(mutex_);
    if (increments_.empty() && increments_.capacity() < increments.capacity()) {
        increments_.swap(increments);
    }
    if (decrements_.empty() && decrements_.capacity() < decrements.capacity()) {
        decrements_.swap(decrements);
    }
}

void PyObjectRef::add_reference(PyObject* object) {
    if (this_thread_holds_interpreter_lock()) {
        Py_INCREF(object);
    } else {
        PendingRefCounts::instance().defer_increment(object);
    }
}

bool interpreter_lock_still_held() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#else
    return _PyThreadState_UncheckedGet() != nullptr;
#endif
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
