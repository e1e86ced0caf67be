// Running Python's signal handlers for a waiting thread.
#include "values/pending_signals.hpp"

#include <Python.h>

#include "values/interpreter_lock.hpp"
#include "values/python_node_function.hpp"

namespace nodeweave {

void handle_pending_signals() {
    InterpreterLockGuard lock;
    if (PyErr_CheckSignals() < 0) {
        throw PythonInterrupt(PythonError::fetch());
    }
}

}  // namespace nodeweave
