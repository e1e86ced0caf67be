// A map node's items for a scheduler other than the engine's (the dask
// adapter): what an item's outcome, and the failures of a map node's items,
// travel between processes as, and the runner that hands a map node's items
// to that scheduler.
#pragma once

#include <Python.h>

#include <cstdint>

#include "dag/map_node.hpp"
#include "interpreter/py_object_ref.hpp"
#include "node_functions/node_failure.hpp"

namespace nodeweave {

// The failures of a map node's items and the nodes they skipped, tagged with
// the map node, as a tuple (failures, skipped, skipped_unnamed): each failure
// (node id, label, exception, within, not_a_dict) (NodeFailure::carried), with
// within the items it was in, innermost first; each skipped node named as a
// collecting run's note names it. The lock must be held.
PyObjectRef item_failures_state(PartlyFailed&& items);

// Adds the failures and skipped nodes of such a state to `failed`, as a
// collecting run adds its map nodes' at its end.
void add_item_failures(RunFailed& failed, PyObject* state);

// One item's run, as an item runner's task runs it: map.run_item on the
// outer values in `outer_values` (a dict), its outcome as it travels back,
// the dict of what the map gathers from the item or, when the item failed,
// its failures as item_failures_state gives them (tagged with the item's
// nodes). The current failure handling is the step's.
PyObjectRef run_item_for_runner(const MapNodeFunction& map, std::uint64_t index, PyObject* item,
                                PyObject* outer_values);

// Hands a map node's items to `run_items`, a Python callable called as
// run_items(step, items, outer_values), which runs each where it likes as
// step.run_item(index, item, outer_values) and gives their outcomes back in
// item order; in a run that stops at the first failure, it may stop after
// the first failed one. `step` and `run_items` are borrowed: they outlive it.
class PythonItemRunner final : public MapItemRunner {
public:
    PythonItemRunner(PyObject* step, PyObject* run_items) noexcept : step_(step), run_items_(run_items) {}

    std::vector<MapItemOutcome> run_items(const std::vector<Value>& items, const ValueMap& outer_values) const override;

private:
    PyObject* step_;
    PyObject* run_items_;
};

}  // namespace nodeweave
