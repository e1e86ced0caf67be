// How a node of a built DAG travels to another process (a node step pickled
// for a dask worker): as a tuple of plain Python objects, and back.
#pragma once

#include <Python.h>

#include "graph/node.hpp"
#include "interpreter/py_object_ref.hpp"

namespace nodeweave {

// (id, label, inputs, outputs, params, dependencies, is_branch_entry,
// function), the function as PyGraph.add, call or map made it, or None for a
// node without one; a map node's pipeline travels whole, node by node. What
// only drawings read (a variant's index) stays behind. The lock must be held.
PyObjectRef node_state(const Node& node);

// The node a state made by node_state stands for; a TypeError for any other object.
Node node_from_state(PyObject* state);

}  // namespace nodeweave
