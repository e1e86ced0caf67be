// PyDag's methods for running one node at a time on another scheduler: the
// node step, its unpickling, and the group a collecting run raises.
#pragma once

#include <Python.h>

namespace nodeweave {

// PyDag._node_step (METH_FASTCALL | METH_KEYWORDS), _restore_node_step
// (METH_CLASS | METH_O) and _failure_group (METH_STATIC | METH_FASTCALL | METH_KEYWORDS).
PyObject* dag_node_step(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
PyObject* dag_restore_node_step(PyObject* type, PyObject* state);
PyObject* dag_failure_group(PyObject* unused, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);

extern const char dag_node_step_doc[];
extern const char dag_restore_node_step_doc[];
extern const char dag_failure_group_doc[];

}  // namespace nodeweave
