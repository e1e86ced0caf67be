// Deferred reference counting for Python objects held by values.
#include "values/pending_ref_counts.hpp"

#include <Python.h>

namespace nodeweave {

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

void PendingRefCounts::defer_decrement(PyObject* object) {
    {
        std::lock_guard lock(mutex_);
        decrements_.push_back(object);
    }
    pending_.store(true, std::memory_order_release);
}

void PendingRefCounts::apply() {
    if (!pending_.exchange(false, std::memory_order_acq_rel)) {
        return;
    }
    std::vector<PyObject*> increments;
    std::vector<PyObject*> decrements;
    {
        std::lock_guard lock(mutex_);
        increments.swap(increments_);
        decrements.swap(decrements_);
    }
    for (PyObject* object : increments) {
        Py_INCREF(object);
    }
    // A decrement may free an object and run arbitrary Python code, which may
    // re-enter the module and queue or apply more changes; the lists are ours now.
    for (PyObject* object : decrements) {
        Py_DECREF(object);
    }
}

void PyObjectRef::add_reference(PyObject* object) {
    if (this_thread_holds_interpreter_lock()) {
        Py_INCREF(object);
    } else {
        PendingRefCounts::instance().defer_increment(object);
    }
}

void PyObjectRef::give_back_reference(PyObject* object) noexcept {
    if (this_thread_holds_interpreter_lock()) {
        Py_DECREF(object);
    } else {
        PendingRefCounts::instance().defer_decrement(object);
    }
}

}  // namespace nodeweave
