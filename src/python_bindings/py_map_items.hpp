// A map node's items for a scheduler other than the engine's (the dask
// adapter): what their failures travel to the end of that scheduler's run as.
#pragma once

#include <Python.h>

#include "interpreter/py_object_ref.hpp"
#include "node_functions/node_failure.hpp"

namespace nodeweave {

// The failures of a map node's items and the nodes they skipped, tagged with
// the map node, as a tuple (failures, skipped, skipped_unnamed): each failure
// (node id, label, exception, within, not_a_dict) (NodeFailure::carried),
// each skipped node named as a collecting run's note names it. The lock must be held.
PyObjectRef item_failures_state(PartlyFailed&& items);

// Adds the failures and skipped nodes of such a state to `failed`, as a
// collecting run adds its map nodes' at its end.
void add_item_failures(RunFailed& failed, PyObject* state);

}  // namespace nodeweave
