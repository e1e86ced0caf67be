// Module initialisation: the nodeweave module with its two classes.
#include <atomic>
#include <string>

#include "interpreter/interpreter_lock.hpp"
#include "interpreter/shutdown_gate.hpp"
#include "python_bindings/classes.hpp"
#include "python_bindings/entry_point.hpp"
#include "python_bindings/py_dag_inspection.hpp"
#include "python_bindings/py_dag_run.hpp"
#include "workers/worker_pool.hpp"

namespace nodeweave {
namespace {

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
            // Idle pool threads release their thread states before the
            // interpreter deletes them.
            WorkerPool::retire_idle_workers();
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

// Classes written in Python that ship beside the extension, each an attribute
// outside __all__: Timeline, an on_node callable that only formats text;
// WiringError, which build(check=True) raises; RunErrors, the group a
// collecting run raises, and Failure, the record of a failure a run raised;
// Cache, a folder of node results that run(cache=...) looks up, CacheWarning,
// what it says of a run it could not cache wholly, and File, a path that the
// cache keys by the file's content.
void add_companion_class(PyObject* module, const char* companion_name, const char* name) {
    PyObjectRef companion(PyImport_ImportModule(companion_name), PyObjectRef::steal);
    PyObjectRef type(companion ? PyObject_GetAttrString(companion.get(), name) : nullptr, PyObjectRef::steal);
    if (!type || PyModule_AddObjectRef(module, name, type.get()) < 0) {
        throw PythonError::fetch();
    }
}

void initialize_module(PyObject* module) {
    // Worker threads take the lock of the main interpreter, and the shutdown gate
    // follows its exit: in any other interpreter, callables would run in the
    // wrong one. Refused before anything changes, so that the main interpreter
    // can still import the module afterwards.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        throw PythonError(PyExc_ImportError, "nodeweave does not support sub-interpreters");
    }
    if (initialized.exchange(true)) {
        throw PythonError(PyExc_ImportError,
                          "nodeweave may only be initialized once per interpreter process");
    }
    register_class(module, "PyGraph", graph_type());
    register_class(module, "PyDag", dag_type());
    register_node_info(module);
    // The record type of PyDag.run's callback: an attribute, outside __all__.
    if (PyModule_AddObjectRef(module, "NodeEvent", reinterpret_cast<PyObject*>(node_event_type())) < 0) {
        throw PythonError::fetch();
    }
    add_companion_class(module, "_nodeweave_timeline", "Timeline");
    add_companion_class(module, "_nodeweave_wiring", "WiringError");
    add_companion_class(module, "_nodeweave_errors", "RunErrors");
    add_companion_class(module, "_nodeweave_errors", "Failure");
    add_companion_class(module, "_nodeweave_cache", "Cache");
    add_companion_class(module, "_nodeweave_cache", "CacheWarning");
    add_companion_class(module, "_nodeweave_cache", "File");
    if (PyModule_AddStringConstant(module, "__version__", NODEWEAVE_VERSION) < 0) {
        throw PythonError::fetch();
    }
    install_shutdown_hook();
}

int execute_module(PyObject* module) {
    PyObject* const done = run_entry_point([&] {
        initialize_module(module);
        return PyObjectRef(Py_None, PyObjectRef::borrow);
    });
    if (done == nullptr) {
        return -1;
    }
    Py_DECREF(done);
    return 0;
}

// Multi-phase initialisation: the interpreter runs execute_module in the
// interpreter that imports. A single-phase module would be initialised in the
// main interpreter on behalf of a sub-interpreter's import, using up the one
// initialisation before the main interpreter's own import.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(execute_module)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "nodeweave",
    "Initialize the Python module",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace nodeweave

PyMODINIT_FUNC PyInit_nodeweave() { return PyModuleDef_Init(&nodeweave::module_definition); }
