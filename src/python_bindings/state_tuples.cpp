// Making and reading the tuples that the module's objects travel as.
#include "python_bindings/state_tuples.hpp"

#include "python_bindings/py_graph.hpp"
#include "values/conversion.hpp"

namespace nodeweave {

PyObjectRef state_text(std::string_view text) { return make_str(text); }

// Uses the interpreter's True and False singletons instead of making a new object.
PyObjectRef state_flag(bool value) { return PyObjectRef(value ? Py_True : Py_False, PyObjectRef::borrow); }

PyObjectRef state_number(std::uint64_t value) { return checked(PyLong_FromUnsignedLongLong(value)); }

PyObjectRef state_label(const std::string* label) {
    return label != nullptr ? make_str(*label) : PyObjectRef(Py_None, PyObjectRef::borrow);
}

// Every read of a malformed state ends here, so a wrong state always surfaces as this TypeError.
void not_a_state() { throw PythonError(PyExc_TypeError, "not a state that nodeweave made"); }

Py_ssize_t state_size(PyObject* state) {
    if (!PyTuple_Check(state)) {
        not_a_state();
    }
    return PyTuple_GET_SIZE(state);
}

// A non-tuple and a tuple too short for `i` both raise not_a_state's TypeError; for example, i = 2
// on a pair raises.
PyObject* state_item(PyObject* state, Py_ssize_t i) {
    if (state_size(state) <= i) {
        not_a_state();
    }
    return PyTuple_GET_ITEM(state, i);
}

// Any object with a truth value passes; a __bool__ that raises turns the result into -1, which is
// rethrown.
bool flag_of(PyObject* object) {
    const int value = PyObject_IsTrue(object);
    if (value < 0) {
        throw PythonError::fetch();
    }
    return value != 0;
}

// The error return, (unsigned long long)-1, is also a valid value, so only PyErr_Occurred tells
// them apart; negative or non-int objects raise.
std::uint64_t number_of(PyObject* object) {
    const std::uint64_t value = PyLong_AsUnsignedLongLong(object);
    if (PyErr_Occurred()) {
        throw PythonError::fetch();
    }
    return value;
}

std::optional<std::string> label_of(PyObject* object) {
    return object == Py_None ? std::nullopt : std::optional<std::string>(utf8_text(object));
}

}  // namespace nodeweave
