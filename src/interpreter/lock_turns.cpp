// A call into bytecode between nodes, where the interpreter gives other threads their turn.
#include "interpreter/lock_turns.hpp"

#include <Python.h>

#include "interpreter/interpreter_lock.hpp"
#include "interpreter/python_error.hpp"
#include "interpreter/run_interrupts.hpp"

namespace nodeweave {
namespace {

// A Python function that does nothing: calling a C function would not do, as
// only the evaluation of bytecode looks at the interpreter's pending requests.
// Made once and kept for the life of the process, as the module's other
// process-wide objects are.
PyObject* new_function_between_nodes() {
    PyObjectRef names(PyDict_New(), PyObjectRef::steal);
    PyObjectRef code(Py_CompileString("def between_nodes():\n    pass\n", "<nodeweave>", Py_file_input),
                     PyObjectRef::steal);
    if (!names || !code) {
        python_api_call_failed();
    }
    PyObjectRef defined(PyEval_EvalCode(code.get(), names.get(), names.get()), PyObjectRef::steal);
    PyObject* const function = defined ? PyDict_GetItemString(names.get(), "between_nodes") : nullptr;
    if (function == nullptr) {
        python_api_call_failed();
    }
    return Py_NewRef(function);
}

}  // namespace

void take_turns_at_interpreter_lock() {
    // A run that let the lock go (execute) runs here with no lock at all.
    if (!this_thread_holds_interpreter_lock()) {
        return;
    }
    static PyObject* const between_nodes = new_function_between_nodes();
    PyObjectRef result(PyObject_CallNoArgs(between_nodes), PyObjectRef::steal);
    if (!result) {
        // A signal handler raised (Ctrl-C, most often): raised by the run, without
        // a frame of the function that gave it the chance.
        PyObject* const raised = PyErr_GetRaisedException();
        PyException_SetTraceback(raised, Py_None);
        PyErr_SetRaisedException(raised);
        throw PythonInterrupt(PythonError::fetch());
    }
}

}  // namespace nodeweave
