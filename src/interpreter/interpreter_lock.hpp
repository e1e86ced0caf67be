// Scopes that take the interpreter lock through the module, or mark that it is held.
#pragma once

#include <Python.h>

#include <new>

#include "interpreter/pending_ref_counts.hpp"
#include "interpreter/shutdown_gate.hpp"
#include "interpreter/thread_unwind.hpp"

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
inline bool interpreter_lock_still_held() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#else
    return _PyThreadState_UncheckedGet() != nullptr;
#endif
}

// This thread has just come to hold the lock through the module, at `depth`:
// the reference changes queued meanwhile are applied at once.
inline void hold_interpreter_lock_at_depth(int depth) {
    interpreter_lock_depth = depth;
    PendingRefCounts::instance().apply();
}

// Marks a call that the interpreter made into the module (it holds the lock):
// raises this thread's lock depth and applies the queued reference changes.
class ModuleEntryScope {
public:
    ModuleEntryScope() { hold_interpreter_lock_at_depth(interpreter_lock_depth + 1); }
    ~ModuleEntryScope() { --interpreter_lock_depth; }
    ModuleEntryScope(const ModuleEntryScope&) = delete;
    ModuleEntryScope& operator=(const ModuleEntryScope&) = delete;
};

// The thread state that with_interpreter_lock_released let go on this thread,
// while its body runs; null elsewhere, and on engine worker threads.
inline thread_local PyThreadState* released_thread_state = nullptr;

// Set on a pool thread, whose released_thread_state is its own for its whole
// life: it still passes the shutdown gate each time it takes the lock, as a
// worker that gets a thread state for the occasion does.
inline thread_local bool thread_passes_shutdown_gate = false;

// A thread state made for a thread that has none: make() makes it and takes the
// interpreter lock on it; release() (under the lock) deletes it and lets the
// lock go. Its owner calls both, as the interpreter's state allows.
//
// Up to CPython 3.14 it is PyGILState_Ensure's. From 3.15 on, PyGILState_Ensure
// also takes a finalization guard for the thread state it makes, and a fork in
// another thread between the two (or between their undoing) leaves the child a
// guard that no thread of its own will close: the child's exit then waits for it
// forever. So there the thread state is made directly, which holds no guard
// (the shutdown gate keeps such threads out of an ending interpreter), and is
// bound to the thread as PyGILState_Ensure's would be, so that code on the
// thread that asks for the lock that way still finds it.
class MadeThreadState {
public:
    void make() {
#if PY_VERSION_HEX >= 0x030F0000
        thread_state_ = PyThreadState_New(PyInterpreterState_Main());
        if (thread_state_ == nullptr) {
            throw std::bad_alloc();
        }
        PyEval_RestoreThread(thread_state_);
#else
        state_ = PyGILState_Ensure();
#endif
    }

    void release() noexcept {
#if PY_VERSION_HEX >= 0x030F0000
        PyThreadState_Clear(thread_state_);
        PyThreadState_DeleteCurrent();
#else
        PyGILState_Release(state_);
#endif
    }

private:
#if PY_VERSION_HEX >= 0x030F0000
    PyThreadState* thread_state_ = nullptr;
#else
    PyGILState_STATE state_{};
#endif
};

// Takes the interpreter lock unless this thread already holds it through the module.
//
// A thread that let the lock go for a run takes it back with its own thread
// state, as the interpreter's own code does around a blocking call; so does a
// pool thread, which keeps one for its life. Any other worker thread has none:
// one is made for it (MadeThreadState), which is safe only while the
// interpreter lives, so it first passes the shutdown gate.
//
// Construction may not return on a thread that the interpreter ends at shutdown:
// it unwinds or waits at the shutdown gate instead, which is why this is not noexcept.
class InterpreterLockGuard {
public:
    InterpreterLockGuard() {
        if (this_thread_holds_interpreter_lock()) {
            return;
        }
        if (released_thread_state != nullptr) {
            if (thread_passes_shutdown_gate) {
                ShutdownGate::Passage passage;
                PyEval_RestoreThread(released_thread_state);
            } else {
                PyEval_RestoreThread(released_thread_state);
            }
            how_ = Acquisition::own_thread_state;
        } else {
            ShutdownGate::Passage passage;
            made_thread_state_.make();
            how_ = Acquisition::made_thread_state;
        }
        hold_interpreter_lock_at_depth(interpreter_lock_depth + 1);
    }
    ~InterpreterLockGuard() {
        if (how_ == Acquisition::none) {
            return;
        }
        --interpreter_lock_depth;
        // Not held any more only when the interpreter is ending this thread.
        if (!interpreter_lock_still_held()) {
            return;
        }
        if (how_ == Acquisition::own_thread_state) {
            PyEval_SaveThread();
        } else {
            made_thread_state_.release();
        }
    }
    InterpreterLockGuard(const InterpreterLockGuard&) = delete;
    InterpreterLockGuard& operator=(const InterpreterLockGuard&) = delete;

private:
    enum class Acquisition { none, own_thread_state, made_thread_state };

    MadeThreadState made_thread_state_;
    Acquisition how_ = Acquisition::none;
};

// Lets the interpreter lock go for a stretch of code that touches no Python object
// directly, then takes it back even when that code throws.
//
//     auto context = with_interpreter_lock_released([&] { return dag.execute(...); });
template <class Body>
auto with_interpreter_lock_released(Body&& body) {
    const int saved_depth = interpreter_lock_depth;
    interpreter_lock_depth = 0;
    PyThreadState* const thread_state = PyEval_SaveThread();
    PyThreadState* const outer_released_state = released_thread_state;
    released_thread_state = thread_state;
    // Not a destructor: re-acquiring may end this thread at interpreter shutdown,
    // and that unwind must not start inside a noexcept destructor.
    auto reacquire = [&] {
        released_thread_state = outer_released_state;
        PyEval_RestoreThread(thread_state);
        hold_interpreter_lock_at_depth(saved_depth);
    };
    try {
        auto result = body();
        reacquire();
        return result;
    } catch (...) {
        // A thread the interpreter ends at shutdown would only be ended again.
        if (!unwinding_to_end_this_thread()) {
            reacquire();
        }
        throw;
    }
}

}  // namespace nodeweave
