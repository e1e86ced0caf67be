// Heap type creation shared by both classes.
#include "python_bindings/classes.hpp"

#include <string>
#include <vector>

#include "interpreter/internal_failure.hpp"

namespace nodeweave {

PyTypeObject* class_type(PyTypeObject*& cache, const ClassDefinition& definition) {
    if (cache != nullptr) {
        return cache;  // created under the lock, then only read
    }
    std::vector<PyType_Slot> slots = {
        {Py_tp_doc, const_cast<char*>(definition.doc)},
        {Py_tp_base, &PyBaseObject_Type},
        {Py_tp_dealloc, reinterpret_cast<void*>(definition.dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(definition.traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(definition.clear)},
        {Py_tp_methods, definition.methods},
        {Py_tp_new, reinterpret_cast<void*>(definition.tp_new)},
    };
    for (const PyType_Slot* extra = definition.extra_slots; extra != nullptr && extra->slot != 0; ++extra) {
        slots.push_back(*extra);
    }
    slots.push_back({0, nullptr});
    // A dotted name gives the class its __module__ without the deprecation
    // warning a bare one raises; the bare name is set back right after.
    const std::string dotted_name = std::string("nodeweave.") + definition.name;
    PyType_Spec spec = {dotted_name.c_str(), definition.basic_size, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                        slots.data()};
    PyObjectRef type(PyType_FromSpec(&spec), PyObjectRef::steal);
    if (!type) {
        throw PythonError::fetch();
    }
    // Setting __name__ is how the interpreter itself renames a heap type: it
    // also points tp_name at the bare name, so messages and reprs show "PyGraph".
    PyObjectRef name(PyUnicode_FromString(definition.name), PyObjectRef::steal);
    if (!name || PyObject_SetAttrString(type.get(), "__name__", name.get()) < 0) {
        throw PythonError::fetch();
    }
    cache = reinterpret_cast<PyTypeObject*>(type.release());
    return cache;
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
