// Conversions between values and Python objects. The interpreter lock must be held.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "values/py_object_ref.hpp"
#include "values/python_error.hpp"
#include "values/value.hpp"

namespace nodeweave {

// Takes the new reference a C-API call returned, which can be null only when
// the interpreter cannot allocate: that ends with an internal failure.
PyObjectRef checked_new_reference(PyObject* created);

// A new str of the UTF-8 `text`; ends as checked_new_reference does.
PyObjectRef make_str(std::string_view text);

// A new reference to the Python form of `value`; a Value::PyObject gives back its
// very object. Ends with an internal failure only if the interpreter cannot
// allocate.
PyObjectRef value_to_python(const Value& value);

// The Python form of a nested map: a list when its keys spell the indices
// 0..n-1 (a list of (re, im) float pairs when every entry holds both), else a dict.
PyObjectRef nested_map_to_python(const ValueMap& map);

// Outcome of map_to_dict: the dict, or the key whose store failed and its error.
struct DictConversion {
    PyObjectRef dict;
    std::string failed_key;
    std::optional<PythonError> error;
};

// A top-level map always becomes a dict; the first failed store ends it.
DictConversion map_to_dict(const ValueMap& map);

// The entries of a dict returned by a node's callable, each kept as the very
// object. Keys that are not str, or cannot be encoded, are skipped silently.
ValueMap python_result_to_map(PyObject* dict);

// Parses an index key: optional single '+', then ASCII digits, at most 2^64 - 1.
std::optional<std::uint64_t> parse_index_key(std::string_view key) noexcept;

}  // namespace nodeweave
