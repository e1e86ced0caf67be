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

// Changes made without the lock wait here until a thread takes the lock through
// the module, which applies every queued increment before any decrement, so a
// copy made on one thread and released on another always balances.
//
// Increments go to the process-wide queue at once: a copy may outlive the
// reference it was made from, so its increment must be visible to whichever
// thread applies the queue next. Decrements only delay a release, so each
// thread collects its own and hands them over in one piece when it takes the
// lock, when it finishes its part of a run (flush_this_thread) or when it ends:
//
//     worker:  copies --> shared [+o1 +o2]     releases --> own batch [-o1]
//     caller:  takes the lock --> applies shared increments, then shared and
//              own decrements
//
// Copies that are made and released on one thread and never reach another
// (the inputs the engine selects for a node) may go to the thread's own batch
// as well, inside a ThreadLocalCopies scope, which spares the shared queue's
// mutex on the hottest path.
class PendingRefCounts {
public:
    static PendingRefCounts& instance() noexcept;

    void defer_increment(PyObject* object);
    void defer_decrement(PyObject* object);

    // Hands this thread's decrements to the shared queue. Engine threads call it
    // when they finish their part of a run; it also runs when a thread exits.
    void flush_this_thread();

    // Applies the shared queue and this thread's decrements, all increments
    // before all decrements. The caller holds the interpreter lock.
    void apply();

private:
    PendingRefCounts() = default;

    std::mutex mutex_;
    std::vector<PyObject*> increments_;
    std::vector<PyObject*> decrements_;
    std::atomic<bool> pending_{false};
};

// Marks a stretch of code whose copies stay on this thread until they are
// released there (see above).
class ThreadLocalCopies {
public:
    ThreadLocalCopies() noexcept;
    ~ThreadLocalCopies();
    ThreadLocalCopies(const ThreadLocalCopies&) = delete;
    ThreadLocalCopies& operator=(const ThreadLocalCopies&) = delete;
};

}  // namespace nodeweave
