// PyDag.run and NodeEvent, the record its on_node callback receives.
#pragma once

#include <Python.h>

#include "dag/dag.hpp"

namespace nodeweave {

// The method, for PyDag's method table (METH_FASTCALL | METH_KEYWORDS).
PyObject* dag_run(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
extern const char dag_run_doc[];

// PyDag.needed: the nodes a run pruned to some outputs calls.
PyObject* dag_needed(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
extern const char dag_needed_doc[];

// PyDag._check_run: run()'s refusal of a run that certainly fails, for the dask adapter.
PyObject* dag_check_run(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
extern const char dag_check_run_doc[];

// `inputs`: None, a dict, or any mapping that dict() takes, read as dict()
// reads it: its keys(), then the item of each. Values are kept as the very objects.
ExecutionContext to_initial_context(PyObject* argument);

// `errors`: what the run does with its nodes' failures.
enum class OnFailure { raise, print, collect };
OnFailure to_failure_handling(PyObject* argument);

// The NodeEvent type: created on the first call, kept for the life of the
// process. A creation failure is thrown as the pending PythonError.
PyTypeObject* node_event_type();

}  // namespace nodeweave
