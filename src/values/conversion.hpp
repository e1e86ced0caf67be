// Conversions between values and Python objects. The interpreter lock must be held.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "interpreter/py_object_ref.hpp"
#include "interpreter/python_error.hpp"
#include "values/keyed_hash.hpp"
#include "values/string_keyed_map.hpp"
#include "values/value.hpp"

namespace nodeweave {

// Takes the new reference a C-API call returned, which can be null only when
// the interpreter cannot allocate: that ends with an internal failure.
PyObjectRef checked_new_reference(PyObject* created);

// A new str of the UTF-8 `text`; ends as checked_new_reference does.
PyObjectRef make_str(std::string_view text);

// Names known before the calls that use them, such as the names a node's
// mappings give its callable, each made once into an interned str: a call then
// neither makes nor hashes a str for them, and the callable's own literals are
// the very same objects. Read-only once made, so any thread may read it.
class InternedNames {
public:
    InternedNames() noexcept = default;
    // The lock is held; a name given twice is kept once.
    explicit InternedNames(std::span<const std::string_view> names);

    // The interned str of `name`, borrowed, or null when it is not one of them.
    PyObject* find(std::string_view name) const noexcept;
    // The name that `key` spells: `key` itself is the str looked at first, then its text.
    std::optional<std::string_view> name_of(PyObject* key) const noexcept;
    bool empty() const noexcept { return names_.empty(); }

private:
    // A node holds these for its life: the str alone, its UTF-8 text made at
    // construction and kept by the str itself.
    static std::string_view text_of(PyObject* str) noexcept;

    // Past linear_scan_limit names, each name's text to its str: a node that
    // reads thousands of variables would otherwise scan them all for each one.
    using Index = std::unordered_map<std::string_view, PyObject*, KeyedStringHash>;

    FirstInPlaceVector<PyObjectRef> names_;  // most mappings name one variable
    std::unique_ptr<Index> index_;
};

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

// A top-level map always becomes a dict; the first failed store ends it. A key
// that is one of `known` is stored as its interned str, any other as a new str.
DictConversion map_to_dict(const ValueMap& map, const InternedNames& known = {});

// The entries of a dict returned by a node's callable, each kept as the very
// object. Keys that are not str, or cannot be encoded, are skipped silently.
ValueMap python_result_to_map(PyObject* dict);

// The entries of python_result_to_map(dict) whose keys are among `names`, read
// without converting the other keys.
ValueMap python_results_named(PyObject* dict, const InternedNames& names);

// Parses an index key: optional single '+', then ASCII digits, at most 2^64 - 1.
std::optional<std::uint64_t> parse_index_key(std::string_view key) noexcept;

}  // namespace nodeweave
