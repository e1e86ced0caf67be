// A map node's item failures as the tuples they travel as between processes.
#include "python_bindings/py_map_items.hpp"

#include <string>
#include <utility>
#include <vector>

#include "python_bindings/py_graph.hpp"
#include "python_bindings/state_tuples.hpp"
#include "values/conversion.hpp"

namespace nodeweave {
namespace {

PyObjectRef failure_state(NodeFailure& failure) {
    return state_tuple(state_number(failure.node_id()), state_label(failure.node_label()),
                       PyObjectRef(failure.exception(), PyObjectRef::borrow), state_text(failure.within()),
                       state_flag(failure.is_not_a_dict()));
}

NodeFailure failure_from_state(PyObject* state) {
    PyObject* const exception = state_item(state, 2);
    if (!PyExceptionInstance_Check(exception)) {
        not_a_state();
    }
    NodeFailure failure = NodeFailure::carried(PythonError::of(PyObjectRef(exception, PyObjectRef::borrow)),
                                               utf8_text(state_item(state, 3)), flag_of(state_item(state, 4)));
    const std::optional<std::string> label = label_of(state_item(state, 1));
    failure.set_node(number_of(state_item(state, 0)), label ? &*label : nullptr);
    return failure;
}

PyObjectRef failures_state(std::vector<NodeFailure>& failures) {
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

}  // namespace

PyObjectRef item_failures_state(PartlyFailed&& items) {
    return state_tuple(failures_state(items.failures), names_state(items.skipped),
                       state_number(items.skipped_unnamed));
}

void add_item_failures(RunFailed& failed, PyObject* state) {
    PartlyFailed items;
    read_item_failures(state, items);
    failed.add_item_outcomes(std::move(items.failures), items.skipped, items.skipped_unnamed);
}

}  // namespace nodeweave
