// Scopes that take the interpreter lock through the module, or mark that it is held.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include "values/pending_ref_counts.hpp"
#include "values/shutdown_gate.hpp"

namespace nodeweave {

// Marks a call that the interpreter made into the module (it holds the lock):
// raises this thread's lock depth and applies the queued reference changes.
class ModuleEntryScope {
public:
    ModuleEntryScope() {
        ++interpreter_lock_depth;
        PendingRefCounts::instance().apply();
    }
    ~ModuleEntryScope() { --interpreter_lock_depth; }
    ModuleEntryScope(const ModuleEntryScope&) = delete;
    ModuleEntryScope& operator=(const ModuleEntryScope&) = delete;
};

// Takes the interpreter lock unless this thread already holds it through the module.
// Construction may not return on a thread that the interpreter ends at shutdown:
// it unwinds or waits at the shutdown gate instead, which is why this is not noexcept.
class InterpreterLockGuard {
public:
    InterpreterLockGuard() {
        if (this_thread_holds_interpreter_lock()) {
            return;
        }
        {
            ShutdownGate::Passage passage;
            state_ = PyGILState_Ensure();
        }
        acquired_ = true;
        ++interpreter_lock_depth;
        PendingRefCounts::instance().apply();
    }
    ~InterpreterLockGuard() {
        if (acquired_) {
            --interpreter_lock_depth;
            // Not held any more only when the interpreter is ending this thread.
            if (interpreter_lock_still_held()) {
                PyGILState_Release(state_);
            }
        }
    }
    InterpreterLockGuard(const InterpreterLockGuard&) = delete;
    InterpreterLockGuard& operator=(const InterpreterLockGuard&) = delete;

private:
    PyGILState_STATE state_{};
    bool acquired_ = false;
};

// Lets the interpreter lock go for a stretch of code that touches no Python object
// directly, then takes it back even when that code throws.
//
//     auto context = with_interpreter_lock_released([&] { return dag.execute(...); });
template <class Body>
auto with_interpreter_lock_released(Body&& body) {
    const int saved_depth = interpreter_lock_depth;
    interpreter_lock_depth = 0;
    PyThreadState* thread_state = PyEval_SaveThread();
    // Not a destructor: re-acquiring may end this thread at interpreter shutdown,
    // and that unwind must not start inside a noexcept destructor.
    auto reacquire = [&] {
        {
            ShutdownGate::Passage passage;
            PyEval_RestoreThread(thread_state);
        }
        interpreter_lock_depth = saved_depth;
        PendingRefCounts::instance().apply();
    };
    try {
        auto result = body();
        reacquire();
        return result;
    } catch (abi::__forced_unwind&) {
        // The interpreter is ending this thread at shutdown; taking the lock
        // back would only end it again.
        throw;
    } catch (...) {
        reacquire();
        throw;
    }
}

}  // namespace nodeweave
