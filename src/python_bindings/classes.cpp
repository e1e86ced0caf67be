// Heap type creation shared by both classes.
#include "python_bindings/classes.hpp"

#include <string>

#include "values/internal_failure.hpp"

namespace nodeweave {

PyTypeObject* create_class(PyType_Spec& spec, const char* bare_name) {
    PyObjectRef type(PyType_FromSpec(&spec), PyObjectRef::steal);
    if (!type) {
        throw PythonError::fetch();
    }
    // Setting __name__ is how the interpreter itself renames a heap type: it
    // also points tp_name at the bare name, so messages and reprs show "PyGraph".
    PyObjectRef name(PyUnicode_FromString(bare_name), PyObjectRef::steal);
    if (!name || PyObject_SetAttrString(type.get(), "__name__", name.get()) < 0) {
        throw PythonError::fetch();
    }
    return reinterpret_cast<PyTypeObject*>(type.release());
}

namespace {

PyTypeObject* type_for_call(PyTypeObject* (*get_type)(), const char* class_name) {
    try {
        return get_type();
    } catch (PythonError& error) {
        error.restore();
        PyErr_Print();
        throw InternalFailure(std::string("failed to create type object for ") + class_name);
    }
}

}  // namespace

PyTypeObject* graph_type_for_call() { return type_for_call(graph_type, "PyGraph"); }
PyTypeObject* dag_type_for_call() { return type_for_call(dag_type, "PyDag"); }

}  // namespace nodeweave
