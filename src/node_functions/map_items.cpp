// The interpreter's part of a map node: iterating its items, naming them, listing what it gathers.
#include "node_functions/map_items.hpp"

#include <Python.h>

#include "interpreter/interpreter_lock.hpp"
#include "interpreter/python_error.hpp"
#include "interpreter/run_interrupts.hpp"
#include "interpreter/stack_guard.hpp"
#include "node_functions/node_failure.hpp"
#include "values/conversion.hpp"

namespace nodeweave {
namespace {

// The pending exception, raised by Python code the map ran (an iterator's,
// the key's), as the node's failure. The lock is held.
[[gnu::cold]] NodeFailure raised_while_mapping() {
    PythonError error = PythonError::fetch();
    end_run_if_interrupted(error);
    return NodeFailure(std::move(error), NodeFailure::Source::callable);
}

// Fails the map node for a value that iterates, but whose items are surely
// not what the map was meant for: a str's characters (a single path given
// where a list of paths was meant), bytes' small integers (which open() takes
// for file descriptors), a mapping's keys alone.
void refuse_one_value_as_items(PyObject* over, std::string_view over_name) {
    const std::string name(over_name);
    const std::string type_name = Py_TYPE(over)->tp_name;
    if (PyUnicode_Check(over) || PyBytes_Check(over) || PyByteArray_Check(over)) {
        throw NodeFailure::of_node(PyExc_TypeError, " maps over '" + name + "', which is a " + type_name +
                                                        ", not a collection of items: pass a list of them, or [" +
                                                        name + "] to map over this one value");
    }
    if ((Py_TYPE(over)->tp_flags & Py_TPFLAGS_MAPPING) != 0) {
        throw NodeFailure::of_node(PyExc_TypeError, " maps over '" + name + "', which is a " + type_name +
                                                        " (a mapping): pass list(" + name + ") to map over its keys, "
                                                        "or list(" + name + ".items()) over its pairs");
    }
}

}  // namespace

std::vector<Value> map_items(const Value* over, std::string_view over_name) {
    if (over == nullptr) {
        throw NodeFailure::of_node(PyExc_TypeError,
                                   " maps over '" + std::string(over_name) + "', which is not in the context");
    }
    InterpreterLockGuard lock;
    PyObjectRef object = value_to_python(*over);
    if (Py_TYPE(object.get())->tp_iter == nullptr && !PySequence_Check(object.get())) {
        throw NodeFailure::of_node(PyExc_TypeError, " maps over '" + std::string(over_name) + "', which is " +
                                                        Py_TYPE(object.get())->tp_name + ", not an iterable");
    }
    refuse_one_value_as_items(object.get(), over_name);
    PyObjectRef iterator(PyObject_GetIter(object.get()), PyObjectRef::steal);
    if (!iterator) {
        throw raised_while_mapping();
    }
    std::vector<Value> items;
    if (const Py_ssize_t hint = PyObject_LengthHint(object.get(), 0); hint > 0) {
        items.reserve(static_cast<std::size_t>(hint));
    } else if (hint < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            throw raised_while_mapping();  // Ctrl-C, or an exit: never dropped with the hint
        }
        PyErr_Clear();  // only a hint
    }
    while (PyObject* next = PyIter_Next(iterator.get())) {
        items.emplace_back(PyObjectRef(next, PyObjectRef::steal));
    }
    if (PyErr_Occurred() != nullptr) {
        throw raised_while_mapping();
    }
    return items;
}

void ensure_stack_for_items() {
    if (remaining_stack_bytes() < execution_stack_reserve) {
        throw NodeFailure::of_node(PyExc_RecursionError,
                                   " cannot run its items: maximum recursion depth exceeded (the thread's stack is "
                                   "nearly full: maps nested too deep)");
    }
}

void ensure_stack_to_check_pipeline() {
    if (remaining_stack_bytes() < execution_stack_reserve) {
        throw PythonError(PyExc_RecursionError,
                          "maximum recursion depth exceeded while checking a DAG (the thread's stack is nearly full: "
                          "maps nested too deep)");
    }
}

MapItemKey map_item_key(const PyObjectRef& key, const Value& item) {
    InterpreterLockGuard lock;
    PyObjectRef object = value_to_python(item);
    PyObjectRef value(PyObject_CallOneArg(key.get(), object.get()), PyObjectRef::steal);
    PyObjectRef text = value ? PyObjectRef(PyObject_Str(value.get()), PyObjectRef::steal) : PyObjectRef();
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (utf8 != nullptr) {
        return {std::move(value), utf8};
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        // Ctrl-C or an exit in the key ends the run as in a node: only an
        // ordinary failure may become the item's text.
        throw raised_while_mapping();
    }
    PythonError error = PythonError::fetch();
    return {PyObjectRef(), "<key failed: " + describe_exception(error.exception()) + ">"};
}

std::string enclose_in_map_item(std::vector<NodeFailure>& failures, std::uint64_t index, const MapItemKey* key) {
    InterpreterLockGuard lock;  // a failure's exception may be made now
    const std::string* const named = key != nullptr ? &key->text : nullptr;
    const PyObjectRef no_value;
    for (NodeFailure& failure : failures) {
        failure.enclose_in_item(index, named, key != nullptr ? key->value : no_value);
    }
    return NodeFailure::item_text(index, named);
}

Value gathered_list(std::vector<Value>&& values) {
    InterpreterLockGuard lock;
    PyObjectRef list = checked_new_reference(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value_to_python(values[i]).release());
    }
    values.clear();
    return Value(std::move(list));
}

Value indices_of_set(std::span<const std::uint8_t> flags) {
    InterpreterLockGuard lock;
    PyObjectRef list = checked_new_reference(PyList_New(0));
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (flags[i] != 0 &&
            PyList_Append(list.get(), checked_new_reference(PyLong_FromSize_t(i)).get()) < 0) {
            python_api_call_failed();
        }
    }
    return Value(std::move(list));
}

}  // namespace nodeweave
