// Looking into a PyDag: the methods and slots that only read its Dag, and the
// NodeInfo record type they hand out.
#pragma once

#include <Python.h>

namespace nodeweave {

// PyDag methods, each with its documentation string for the method table.
PyObject* dag_nodes(PyObject* self, PyObject* unused);
PyObject* dag_levels(PyObject* self, PyObject* unused);
PyObject* dag_execution_order(PyObject* self, PyObject* unused);
PyObject* dag_check(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
PyObject* dag_data_flow(PyObject* self, PyObject* unused);
PyObject* dag_repr_mimebundle(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
extern const char dag_nodes_doc[];
extern const char dag_levels_doc[];
extern const char dag_execution_order_doc[];
extern const char dag_check_doc[];
extern const char dag_data_flow_doc[];
extern const char dag_repr_mimebundle_doc[];

// PyDag's __repr__ and __len__ slots, ended by {0, nullptr}.
extern const PyType_Slot dag_inspection_slots[];

// The NodeInfo record type, created once per process on first need. A
// creation failure is thrown as the pending PythonError.
PyTypeObject* node_info_type();

// Makes NodeInfo an attribute of the module. It stays out of __all__, which
// names the two classes a program builds and runs with.
void register_node_info(PyObject* module);

}  // namespace nodeweave
