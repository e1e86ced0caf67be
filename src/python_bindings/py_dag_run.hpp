// PyDag.run and NodeEvent, the record its on_node callback receives.
#pragma once

#include <Python.h>

namespace nodeweave {

// The method, for PyDag's method table (METH_FASTCALL | METH_KEYWORDS).
PyObject* dag_run(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
extern const char dag_run_doc[];

// The NodeEvent type: created on the first call, kept for the life of the
// process. A creation failure is thrown as the pending PythonError.
PyTypeObject* node_event_type();

}  // namespace nodeweave
