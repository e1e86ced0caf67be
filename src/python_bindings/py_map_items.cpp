// A map node's items on another scheduler: their outcomes and failures as the
// tuples they travel as between processes, and the runner that hands them on.
#include "python_bindings/py_map_items.hpp"

#include <string>
#include <utility>
#include <vector>

#include "interpreter/interpreter_lock.hpp"
#include "node_functions/map_items.hpp"
#include "python_bindings/py_dag_run.hpp"
#include "python_bindings/py_graph.hpp"
#include "python_bindings/state_tuples.hpp"
#include "values/conversion.hpp"

namespace nodeweave {
namespace {

// An item a failure was in as (node id, label, index, key text, key); the key
// text is None for a map without a key, the key None too when it failed.
PyObjectRef enclosing_state(const EnclosingItem& item) {
    // Lays the item out as (node id, label, index, key text, key), the positions
    // enclosing_from_state reads back. A missing label or key text becomes None through
    // state_label, and a null key becomes None here.
    return state_tuple(state_number(item.node_id), state_label(item.node_label ? &*item.node_label : nullptr),
                       state_number(item.index), state_label(item.key_text ? &*item.key_text : nullptr),
                       PyObjectRef(item.key ? item.key.get() : Py_None, PyObjectRef::borrow));
}

// Reads positions 0 to 4 in enclosing_state's order. A None key comes back as an empty
// PyObjectRef, so an item that had no key goes round unchanged.
EnclosingItem enclosing_from_state(PyObject* state) {
    PyObject* const key = state_item(state, 4);
    return EnclosingItem{number_of(state_item(state, 0)), label_of(state_item(state, 1)),
                         number_of(state_item(state, 2)), label_of(state_item(state, 3)),
                         key != Py_None ? PyObjectRef(key, PyObjectRef::borrow) : PyObjectRef()};
}

// Lays the failure out as (node id, label, exception, within, not_a_dict). Within is converted
// entry by entry with enclosing_state, keeping the failure's order.
PyObjectRef failure_state(NodeFailure& failure) {
    return state_tuple(state_number(failure.node_id()), state_label(failure.node_label()),
                       PyObjectRef(failure.exception(), PyObjectRef::borrow),
                       state_tuple_of(failure.within(), enclosing_state), state_flag(failure.is_not_a_dict()));
}

NodeFailure failure_from_state(PyObject* state) {
    // The exception at position 2 is checked before anything else is read. A tuple whose third
    // entry is not an exception instance is rejected as no state at all.
    PyObject* const exception = state_item(state, 2);
    if (!PyExceptionInstance_Check(exception)) {
        not_a_state();
    }
    std::vector<EnclosingItem> within;
    PyObject* const within_state = state_item(state, 3);
    for (Py_ssize_t i = 0; i < state_size(within_state); ++i) {
        within.push_back(enclosing_from_state(state_item(within_state, i)));
    }
    // carried builds the failure without its node, so the node id and label from positions 0 and 1
    // are set afterwards.
    NodeFailure failure = NodeFailure::carried(PythonError::of(PyObjectRef(exception, PyObjectRef::borrow)),
                                               std::move(within), flag_of(state_item(state, 4)));
    const std::optional<std::string> label = label_of(state_item(state, 1));
    failure.set_node(number_of(state_item(state, 0)), label ? &*label : nullptr);
    return failure;
}

PyObjectRef failures_state(std::vector<NodeFailure>& failures) {
    // PyTuple_SET_ITEM takes over the reference it is given, so each element's ref is released
    // into its slot rather than dropped.
    PyObjectRef tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(failures.size())));
    for (std::size_t i = 0; i < failures.size(); ++i) {
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), failure_state(failures[i]).release());
    }
    return tuple;
}

PyObjectRef names_state(const std::vector<std::string>& names) {
    PyObjectRef tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    for (std::size_t i = 0; i < names.size(); ++i) {
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), state_text(names[i]).release());
    }
    return tuple;
}

// The failures, skipped nodes and count of unnamed skipped nodes of a state
// made by item_failures_state, into `items`.
void read_item_failures(PyObject* state, PartlyFailed& items) {
    // Appends to what `items` already holds; nothing is cleared. Skipped names are read as UTF-8
    // text, and the count is read from position 2.
    PyObject* const failures = state_item(state, 0);
    for (Py_ssize_t i = 0; i < state_size(failures); ++i) {
        items.failures.push_back(failure_from_state(state_item(failures, i)));
    }
    PyObject* const skipped = state_item(state, 1);
    for (Py_ssize_t i = 0; i < state_size(skipped); ++i) {
        items.skipped.push_back(utf8_text(state_item(skipped, i)));
    }
    items.skipped_unnamed = number_of(state_item(state, 2));
}

PyObjectRef failed_state(std::vector<NodeFailure>& failures, const std::vector<std::string>& skipped,
                         std::size_t skipped_unnamed) {
    return state_tuple(failures_state(failures), names_state(skipped), state_number(skipped_unnamed));
}

PyObjectRef item_outcome_state(MapItemOutcome&& outcome) {
    // A gathered item travels as a plain dict and a failed one as a three-tuple.
    // item_outcome_from_state tells the two apart only with PyDict_Check. A dict conversion error
    // is thrown rather than returned.
    if (outcome.gathered) {
        DictConversion gathered = map_to_dict(*outcome.gathered);
        if (gathered.error) {
            throw std::move(*gathered.error);
        }
        return std::move(gathered.dict);
    }
    return failed_state(outcome.failures, outcome.skipped, outcome.skipped_unnamed);
}

MapItemOutcome item_outcome_from_state(PyObject* state) {
    MapItemOutcome outcome;
    if (PyDict_Check(state)) {
        outcome.gathered = to_initial_context(state);
        return outcome;
    }
    PartlyFailed failed;
    read_item_failures(state, failed);
    // A tuple such as ((), ("a",), 0) lists skipped nodes but no failure, so it is rejected.
    if (failed.failures.empty()) {
        not_a_state();  // an item that neither succeeded nor failed
    }
    outcome.failures = std::move(failed.failures);
    outcome.skipped = std::move(failed.skipped);
    outcome.skipped_unnamed = failed.skipped_unnamed;
    return outcome;
}

}  // namespace

PyObjectRef item_failures_state(PartlyFailed&& items) {
    return failed_state(items.failures, items.skipped, items.skipped_unnamed);
}

// Reads the state into a fresh PartlyFailed, then hands its failures, skipped names and unnamed
// count to `failed` in one call.
void add_item_failures(RunFailed& failed, PyObject* state) {
    PartlyFailed items;
    read_item_failures(state, items);
    failed.add_item_outcomes(std::move(items.failures), items.skipped, items.skipped_unnamed);
}

PyObjectRef run_item_for_runner(const MapNodeFunction& map, std::uint64_t index, PyObject* item,
                                PyObject* outer_values) {
    // Checked before the item runs, so a non-dict is a conversion error rather than a failure of
    // the item.
    if (!PyDict_Check(outer_values)) {
        throw conversion_error(outer_values, "PyDict");
    }
    MapItemOutcome outcome;
    try {
        outcome = map.run_item(index, Value(PyObjectRef(item, PyObjectRef::borrow)), to_initial_context(outer_values));
    } catch (NodeFailure& failure) {
        // A run that stops at its first failure: the item's, which the map
        // node's own step raises once its outcome is back.
        outcome.failures.push_back(std::move(failure));
    }
    return item_outcome_state(std::move(outcome));
}

std::vector<MapItemOutcome> PythonItemRunner::run_items(const std::vector<Value>& items,
                                                        const ValueMap& outer_values) const {
    // The interpreter lock stays held for the whole exchange: building the list, converting the
    // dict, the Python call, and reading the outcomes.
    InterpreterLockGuard lock;
    PyObjectRef item_list = checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyList_SET_ITEM(item_list.get(), static_cast<Py_ssize_t>(i), value_to_python(items[i]).release());
    }
    DictConversion outer = map_to_dict(outer_values);
    if (outer.error) {
        throw std::move(*outer.error);
    }
    PyObjectRef returned =
        checked(PyObject_CallFunctionObjArgs(run_items_, step_, item_list.get(), outer.dict.get(), nullptr));
    // PySequence_List accepts any iterable that run_items returns. It gives a list that can then
    // be indexed by position.
    PyObjectRef states = checked(PySequence_List(returned.get()));
    std::vector<MapItemOutcome> outcomes;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(states.get()); ++i) {
        outcomes.push_back(item_outcome_from_state(PyList_GET_ITEM(states.get(), i)));
    }
    // Fewer outcomes than items are allowed only when the last outcome failed under raise
    // handling. For example, 5 items with 3 outcomes, the third failed, pass. 0 outcomes for 5
    // items never pass, because ends_at_a_failure needs at least one outcome. 6 outcomes for 5
    // items are always rejected.
    const bool ends_at_a_failure = !outcomes.empty() && !outcomes.back().gathered &&
                                   node_failure_handling() == FailureHandling::raise;
    if (outcomes.size() > items.size() || (outcomes.size() < items.size() && !ends_at_a_failure)) {
        throw PythonError(PyExc_ValueError, "the item runner gave " + std::to_string(outcomes.size()) +
                                                " outcomes for " + std::to_string(items.size()) + " items");
    }
    return outcomes;
}

}  // namespace nodeweave
