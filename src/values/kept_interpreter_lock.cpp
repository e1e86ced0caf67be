// Turns at the interpreter lock for a run that keeps it.
#include "values/kept_interpreter_lock.hpp"

#include <Python.h>

#include "values/interpreter_lock.hpp"

namespace nodeweave {
namespace {

// The run that keeps the lock on this thread, if any.
thread_local KeptInterpreterLock* kept_lock = nullptr;

std::chrono::steady_clock::duration switch_interval() {
    // What sys.setswitchinterval set, as the interpreter's own threads use it.
    double seconds = 0.005;
    if (PyObject* const getter = PySys_GetObject("getswitchinterval")) {  // borrowed
        PyObjectRef value(PyObject_CallNoArgs(getter), PyObjectRef::steal);
        if (value && PyFloat_Check(value.get())) {
            seconds = PyFloat_AS_DOUBLE(value.get());
        }
    }
    PyErr_Clear();  // any failure leaves the default
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

KeptInterpreterLock::KeptInterpreterLock()
    : outer_(kept_lock),
      switch_interval_(switch_interval()),
      turn_ends_(std::chrono::steady_clock::now() + switch_interval_) {
    kept_lock = this;
}

KeptInterpreterLock::~KeptInterpreterLock() { kept_lock = outer_; }

void take_turns_at_interpreter_lock() {
    KeptInterpreterLock* const kept = kept_lock;
    // Not held here while a node lets it go for a run of its own (execute).
    if (kept == nullptr || !this_thread_holds_interpreter_lock()) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < kept->turn_ends_) {
        return;
    }
    // A thread waiting for the lock takes it here; the interpreter makes this
    // one wait for its turn to come back.
    PyThreadState* const thread_state = PyEval_SaveThread();
    PyEval_RestoreThread(thread_state);
    hold_interpreter_lock_at_depth(interpreter_lock_depth);  // applies what others queued meanwhile
    kept->turn_ends_ = std::chrono::steady_clock::now() + kept->switch_interval_;
}

}  // namespace nodeweave
