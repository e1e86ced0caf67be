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

// Creates a heap type from `spec`, whose name is dotted ("nodeweave.PyGraph") so
// that the class gets __module__ without a deprecation warning, then gives it
// back its bare name everywhere else.
PyTypeObject* create_class(PyType_Spec& spec, const char* bare_name);

// The PyGraph or PyDag that `self` must be; anything else is a conversion error.
template <class Object>
Object& checked_self(PyObject* self, PyTypeObject* type, const char* class_name) {
    if (!is_instance_of(self, type)) {
        throw conversion_error(self, class_name);
    }
    return *reinterpret_cast<Object*>(self);
}

}  // namespace nodeweave
