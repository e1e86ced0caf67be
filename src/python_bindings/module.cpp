// Module initialisation: the nodeweave module with its two classes.
#include <atomic>
#include <string>

#include "python_bindings/classes.hpp"
#include "python_bindings/entry_point.hpp"
#include "python_bindings/py_dag_run.hpp"
#include "values/interpreter_lock.hpp"
#include "values/shutdown_gate.hpp"

namespace nodeweave {
namespace {

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "nodeweave",
    "Initialize the Python module",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Set by the first initialisation; the module holds process-wide state and
// cannot be created twice.
std::atomic<bool> initialized{false};

PyObjectRef module_all_list(PyObject* module) {
    PyObjectRef all(PyObject_GetAttrString(module, "__all__"), PyObjectRef::steal);
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            throw PythonError::fetch();
        }
        PyErr_Clear();
        all = PyObjectRef(PyList_New(0), PyObjectRef::steal);
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) {
            throw PythonError::fetch();
        }
    }
    if (!PyList_Check(all.get())) {
        throw conversion_error(all.get(), "PyList");
    }
    return all;
}

void register_class(PyObject* module, const char* name, PyTypeObject* type) {
    PyObjectRef all = module_all_list(module);
    PyObjectRef name_text(PyUnicode_FromString(name), PyObjectRef::steal);
    if (!name_text || PyList_Append(all.get(), name_text.get()) < 0) {
        PythonError error = PythonError::fetch();
        throw InternalFailure("could not append __name__ to __all__: " + describe_exception(error.exception()));
    }
    if (PyObject_SetAttrString(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
        throw PythonError::fetch();
    }
}

PyObject* close_shutdown_gate(PyObject* /*unused*/, PyObject* /*unused*/) {
    return run_entry_point([] {
        ShutdownGate::close();
        with_interpreter_lock_released([] {
            ShutdownGate::wait_for_passages();
            return 0;
        });
        return PyObjectRef(Py_None, PyObjectRef::borrow);
    });
}

PyMethodDef shutdown_hook_definition = {"close_shutdown_gate", close_shutdown_gate, METH_NOARGS, nullptr};

// The interpreter runs its exit handlers on the thread that ends it, before it
// stops other threads and tears itself down: the moment to close the gate.
void install_shutdown_hook() {
    PyObjectRef hook(PyCFunction_New(&shutdown_hook_definition, nullptr), PyObjectRef::steal);
    PyObjectRef atexit(PyImport_ImportModule("atexit"), PyObjectRef::steal);
    if (!hook || !atexit) {
        throw PythonError::fetch();
    }
    PyObjectRef registered(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()), PyObjectRef::steal);
    if (!registered) {
        throw PythonError::fetch();
    }
}

PyObjectRef initialize_module() {
    // Worker threads take the lock of the main interpreter, and the shutdown gate
    // follows its exit: in any other interpreter, callables would run in the
    // wrong one. Refused before anything changes, so that the main interpreter
    // can still import the module afterwards.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        throw PythonError(PyExc_ImportError, "nodeweave does not support sub-interpreters");
    }
    PyObjectRef module(PyModule_Create2(&module_definition, PYTHON_API_VERSION), PyObjectRef::steal);
    if (!module) {
        throw PythonError::fetch();
    }
    if (initialized.exchange(true)) {
        throw PythonError(PyExc_ImportError,
                          "nodeweave may only be initialized once per interpreter process");
    }
    register_class(module.get(), "PyGraph", graph_type());
    register_class(module.get(), "PyDag", dag_type());
    // The record type of PyDag.run's callback: an attribute, outside __all__.
    if (PyModule_AddObjectRef(module.get(), "NodeEvent", reinterpret_cast<PyObject*>(node_event_type())) < 0) {
        throw PythonError::fetch();
    }
    install_shutdown_hook();
    return module;
}

}  // namespace
}  // namespace nodeweave

PyMODINIT_FUNC PyInit_nodeweave() {
    return nodeweave::run_entry_point(nodeweave::initialize_module);
}
