// The two Python classes: instance layouts and their process-wide type objects.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>

#include "dag/dag.hpp"
#include "graph/graph.hpp"
#include "interpreter/py_object_ref.hpp"
#include "python_bindings/arguments.hpp"
#include "python_bindings/entry_point.hpp"

namespace nodeweave {

// PyGraph: wraps a Graph being built. `graph` is absent once built or consumed.
struct LastCallPlan;  // py_graph_call.cpp

struct PyGraphObject {
    PyObject_HEAD
    std::optional<Graph> graph;
    BorrowCounter borrow_counter;
    // How call wired the function of its last node, for the next node that calls
    // it the same way; it owns no Python object.
    std::shared_ptr<LastCallPlan> last_call;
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

// What makes one of the two classes. No base-type flag: the classes can't be
// subclassed. Both take part in cyclic garbage collection: a callable that
// refers to its own graph or DAG (to draw it, or to run it again) makes a cycle.
struct ClassDefinition {
    const char* name;  // bare: "PyGraph"
    const char* doc;
    int basic_size;
    destructor dealloc;
    traverseproc traverse;
    inquiry clear;
    PyMethodDef* methods;  // static: the type keeps pointing at it
    newfunc tp_new;
    const PyType_Slot* extra_slots = nullptr;  // static, ended by {0, nullptr}: repr, len
};

// The class's type object, created on the first call and kept in `cache` for
// the life of the process. A creation failure is thrown as a PythonError.
PyTypeObject* class_type(PyTypeObject*& cache, const ClassDefinition& definition);

// Memory for a new instance of `type`, zero-filled and tracked by the garbage
// collector; null with the error set when the interpreter cannot allocate.
inline PyObject* allocate_instance(PyTypeObject* type) {
    allocfunc allocate = type->tp_alloc != nullptr ? type->tp_alloc : PyType_GenericAlloc;
    return allocate(type, 0);
}

// tp_dealloc of both classes, for the instance layout `Object` whose payload is
// the member `payload`. The payload's destructor may release Python objects and
// so run Python code: it runs as an entry point, and if it fails the failure is
// reported as unraisable and the object is not freed.
template <class Object, auto payload>
void dealloc_instance(PyObject* self) {
    PyObject_GC_UnTrack(self);
    PyTypeObject* type = Py_TYPE(self);
    bool destroyed = false;
    run_unraisable_entry_point([&] {
        auto& member = reinterpret_cast<Object*>(self)->*payload;
        using Payload = std::remove_reference_t<decltype(member)>;
        member.~Payload();
        destroyed = true;
    });
    if (!destroyed) {
        return;
    }
    type->tp_free(self);
    Py_DECREF(type);  // instances of heap types own a reference to their type
}

// tp_clear of both classes: moves the payload out, leaving an empty one in
// place, before its callables are released (which may run Python code that
// sees the object). An instance that a method is using is not garbage.
template <class Object, auto payload>
int clear_instance(PyObject* self) {
    auto& object = *reinterpret_cast<Object*>(self);
    if (object.borrow_counter != 0) {
        return 0;
    }
    run_unraisable_entry_point([&] {
        auto released = std::move(object.*payload);
        object.*payload = {};
    });
    return 0;
}

// The PyGraph or PyDag that `object` must be (the method's self, or an argument
// such as a subgraph); anything else is a conversion error.
template <class Object>
Object& checked_instance(PyObject* object, PyTypeObject* type, const char* class_name) {
    if (!is_instance_of(object, type)) {
        throw conversion_error(object, class_name);
    }
    return *reinterpret_cast<Object*>(object);
}

// The instance a method of each class was called on.
inline PyGraphObject& graph_self(PyObject* self) {
    return checked_instance<PyGraphObject>(self, graph_type_for_call(), "PyGraph");
}
inline PyDagObject& dag_self(PyObject* self) { return checked_instance<PyDagObject>(self, dag_type_for_call(), "PyDag"); }

}  // namespace nodeweave
