// Running Python's signal handlers for a waiting thread.
#include "interpreter/pending_signals.hpp"

#include <Python.h>

#include "interpreter/interpreter_lock.hpp"
#include "interpreter/run_interrupts.hpp"

namespace nodeweave {

void handle_pending_signals() {
    InterpreterLockGuard lock;
    if (PyErr_CheckSignals() < 0) {
        throw PythonInterrupt(PythonError::fetch());
    }
}

}  // namespace nodeweave
