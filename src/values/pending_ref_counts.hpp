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

// Whether the interpreter really has this thread's state current. It differs
// from the depth above only while the interpreter ends a thread at shutdown:
// the thread, waiting to take the lock back inside Python code, unwinds through
// the module's frames without it.
bool interpreter_lock_still_held() noexcept;

// Changes queued without the lock are collected per thread, then either applied
// by that thread when it takes the lock through the module, or handed to the
// process-wide queue in one piece (flush_this_thread) before the thread stops
// working for a run, so that the next thread to take the lock applies them:
//
//     worker A:  batch [+o1 +o2] [-o1]  --flush-->  shared [+o1 +o2 ...] [-o1 ...]
//     caller:    batch [+o3] [-o2]      --takes the lock--> applies batch and shared,
//                                                           all increments first
//
// A copy is always made before the release of the reference it was copied from,
// and a thread hands its batch over before any other thread can release such a
// reference, so applying every increment of a batch before its decrements never
// lets an object's count reach zero while a copy of it is alive.
class PendingRefCounts {
public:
    static PendingRefCounts& instance() noexcept;

    void defer_increment(PyObject* object);
    void defer_decrement(PyObject* object);

    // Hands this thread's batch to the shared queue. Engine threads call it when
    // they finish their part of a run; it also runs when a thread exits.
    void flush_this_thread();

    // Applies this thread's batch and the shared queue, all increments before
    // all decrements. The caller holds the interpreter lock.
    void apply();

private:
    PendingRefCounts() = default;

    std::mutex mutex_;
    std::vector<PyObject*> increments_;
    std::vector<PyObject*> decrements_;
    std::atomic<bool> pending_{false};
};

}  // namespace nodeweave
