// The two Python classes: instance layouts and their process-wide type objects.
#pragma once

#include <Python.h>

#include <optional>

#include "dag/dag.hpp"
#include "graph/graph.hpp"
#include "python_bindings/arguments.hpp"
#include "values/py_object_ref.hpp"

namespace nodeweave {

// PyGraph: wraps a Graph being built. `graph` is absent once built or consumed.
struct PyGraphObject {
    PyObject_HEAD
    std::optional<Graph> graph;
    BorrowCounter borrow_counter;
};

// PyDag: wraps a built Dag, immutable for its whole life.
struct PyDagObject {
    PyObject_HEAD
    Dag dag;
    BorrowCounter borrow_counter;
};

// The type objects, created on first use and kept for the life of the process.
// A creation failure is thrown as the pending PythonError.
PyTypeObject* graph_type();
PyTypeObject* dag_type();

// As above for a method that needs the type: a creation failure is printed and
// becomes an internal failure.
PyTypeObject* graph_type_for_call();
PyTypeObject* dag_type_for_call();

// A new PyDag owning `dag`.
PyObjectRef new_dag_object(Dag dag);

// What makes one of the two classes. No base-type or GC flag: the classes can't
// be subclassed and don't take part in cyclic garbage collection.
struct ClassDefinition {
    const char* name;  // bare: "PyGraph"
    const char* doc;
    int basic_size;
    destructor dealloc;
    PyMethodDef* methods;  // static: the type keeps pointing at it
    newfunc tp_new;
    const PyType_Slot* extra_slots = nullptr;  // static, ended by {0, nullptr}: repr, len
};

// The class's type object, created on the first call and kept in `cache` for
// the life of the process. A creation failure is thrown as a PythonError.
PyTypeObject* class_type(PyTypeObject*& cache, const ClassDefinition& definition);

// The PyGraph or PyDag that `self` must be; anything else is a conversion error.
template <class Object>
Object& checked_self(PyObject* self, PyTypeObject* type, const char* class_name) {
    if (!is_instance_of(self, type)) {
        throw conversion_error(self, class_name);
    }
    return *reinterpret_cast<Object*>(self);
}

}  // namespace nodeweave
