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
// process-wide objects are. The function is made from its compiled code
// directly: running the module code that defines it would evaluate bytecode
// too, and a signal pending at the first turn would have its handler run (and
// a KeyboardInterrupt or SystemExit raised) where nothing expects one.
PyObject* new_function_between_nodes() {
    PyObjectRef globals(PyDict_New(), PyObjectRef::steal);
    PyObjectRef module_code(Py_CompileString("def between_nodes():\n    pass\n", "<nodeweave>", Py_file_input),
                            PyObjectRef::steal);
    if (!globals || !module_code) {
        python_api_call_failed();
    }
    PyObjectRef constants(PyObject_GetAttrString(module_code.get(), "co_consts"), PyObjectRef::steal);
    if (!constants || !PyTuple_Check(constants.get())) {
        python_api_call_failed();
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(constants.get()); ++i) {
        PyObject* const constant = PyTuple_GET_ITEM(constants.get(), i);
        if (PyCode_Check(constant)) {
            PyObject* const function = PyFunction_New(constant, globals.get());
            if (function == nullptr) {
                python_api_call_failed();
            }
            return function;
        }
    }
    python_api_call_failed();
}

}  // namespace

bool take_turns_at_interpreter_lock() {
    // A run that let the lock go (execute) runs here with no lock at all.
    if (!this_thread_holds_interpreter_lock()) {
        return false;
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
    return true;
}

double interpreter_switch_interval() {
    constexpr double default_interval = 0.005;
    // sys.getswitchinterval, a C function: no bytecode, so no signal handler, runs.
    PyObject* const get_interval = PySys_GetObject("getswitchinterval");
    if (get_interval == nullptr) {
        return default_interval;
    }
    PyObjectRef interval(PyObject_CallNoArgs(get_interval), PyObjectRef::steal);
    const double seconds = interval ? PyFloat_AsDouble(interval.get()) : -1.0;
    if (seconds <= 0.0) {
        // Only a sys module that someone rewrote fails here: the default serves.
        PyErr_Clear();
        return default_interval;
    }
    return seconds;
}

}  // namespace nodeweave
