// The tuples that the module's objects travel to another process as (a node
// step, a map item's outcome), and that a run's cache is told of a node in:
// made of plain Python objects, so that any pickler takes them, and read back
// with a TypeError for any other object.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interpreter/py_object_ref.hpp"
#include "interpreter/python_error.hpp"

namespace nodeweave {

// A new tuple of `items`, each taken over; none may be null.
template <class... Items>
PyObjectRef state_tuple(Items&&... items) {
    PyObjectRef owned[] = {std::forward<Items>(items)...};
    PyObjectRef tuple = checked(PyTuple_New(sizeof...(Items)));
    for (std::size_t i = 0; i < sizeof...(Items); ++i) {
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), owned[i].release());
    }
    return tuple;
}

// A tuple of one state per element of `elements`, `state_of(element)` each.
template <class Elements, class StateOf>
PyObjectRef state_tuple_of(const Elements& elements, StateOf&& state_of) {
    std::vector<PyObjectRef> states;
    for (const auto& element : elements) {
        states.push_back(state_of(element));
    }
    PyObjectRef tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(states.size())));
    for (std::size_t i = 0; i < states.size(); ++i) {
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), states[i].release());
    }
    return tuple;
}

PyObjectRef state_text(std::string_view text);

// Pairs of names (a VariableMapping, what a map gathers) as a tuple of
// (str, str), in their order: the form add's `inputs` and `outputs` take.
template <class Pairs>
PyObjectRef state_pairs(const Pairs& pairs) {
    return state_tuple_of(pairs, [](const auto& pair) {
        return state_tuple(state_text(pair.first), state_text(pair.second));
    });
}

PyObjectRef state_flag(bool value);
PyObjectRef state_number(std::uint64_t value);
// A label, or None for a node without one.
PyObjectRef state_label(const std::string* label);

[[noreturn]] void not_a_state();
// The size of `state`, which must be a tuple.
Py_ssize_t state_size(PyObject* state);
// The item `i` of the tuple `state`, which must have one; borrowed.
PyObject* state_item(PyObject* state, Py_ssize_t i);
bool flag_of(PyObject* object);
std::uint64_t number_of(PyObject* object);
// A label: a str, or None.
std::optional<std::string> label_of(PyObject* object);

}  // namespace nodeweave
