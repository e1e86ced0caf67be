// PendingRefCounts: reference-count changes made without the interpreter lock, applied later.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "values/py_object_ref.hpp"

namespace nodeweave {

// How many module-level acquisitions of the interpreter lock this thread holds.
// Zero on engine worker threads and on the caller of execute while the lock is
// released; reference counts may be touched directly only while it is positive.
inline thread_local int interpreter_lock_depth = 0;

inline bool this_thread_holds_interpreter_lock() noexcept { return interpreter_lock_depth > 0; }

// Process-wide queue of increments and decrements. Its mutex is held only to
// append or to swap the lists out, never while Python code runs.
class PendingRefCounts {
public:
    static PendingRefCounts& instance() noexcept;

    void defer_increment(PyObject* object);
    void defer_decrement(PyObject* object);

    // Applies every queued change, increments first so that an object whose net
    // count stays positive is never freed in between. The caller holds the lock.
    void apply();

private:
    PendingRefCounts() = default;

    std::mutex mutex_;
    std::vector<PyObject*> increments_;
    std::vector<PyObject*> decrements_;
    std::atomic<bool> pending_{false};
};

}  // namespace nodeweave
