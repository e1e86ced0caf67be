// PendingRefCounts: reference-count changes made without the interpreter lock, applied later.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "interpreter/py_object_ref.hpp"

namespace nodeweave {

// Changes made without the lock (see interpreter_lock.hpp for who holds it) wait
// here until a thread takes the lock through the module, which applies every queued increment before any decrement, so a
// copy made on one thread and released on another always balances.
//
// Increments go to the process-wide queue at once: a copy may outlive the
// reference it was made from, so its increment must be visible to whichever
// thread applies the queue next. Decrements only delay a release, so each
// thread collects its own and hands them over in one piece when it takes the
// lock or when it ends (an engine worker ends with its node):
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

    // Hands this thread's decrements to the shared queue; runs when a thread exits.
    void flush_this_thread();

    // Applies the shared queue and this thread's decrements, all increments
    // before all decrements. The caller holds the interpreter lock.
    void apply();

private:
    PendingRefCounts();

    // Fork handlers: the queue is locked across fork(), so that the child's copy
    // is whole and its mutex free, whatever the parent's threads were doing.
    static void lock_before_fork() noexcept;
    static void unlock_after_fork_in_parent() noexcept;
    static void unlock_after_fork_in_child() noexcept;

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
