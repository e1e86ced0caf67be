// Value to Python object, and node results from Python back to values.
#include "values/conversion.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace nodeweave {

// A null result means the C-API call failed and left its error pending, so it goes to
// python_api_call_failed before anything is wrapped; otherwise the PyObjectRef steals the new
// reference and the caller owns it.
PyObjectRef checked_new_reference(PyObject* created) {
    if (created == nullptr) {
        python_api_call_failed();
    }
    return PyObjectRef(created, PyObjectRef::steal);
}

PyObjectRef make_str(std::string_view text) {
    return checked_new_reference(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

namespace {

template <class Number, class MakeItem>
PyObjectRef make_list(const std::vector<Number>& numbers, MakeItem make_item) {
    // PyList_New leaves every slot null; if a later item fails to build, checked_new_reference
    // throws and the half-filled list is released along with its null slots.
    PyObjectRef list = checked_new_reference(PyList_New(static_cast<Py_ssize_t>(numbers.size())));
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        // PyList_SET_ITEM steals the reference, so release() hands ownership to the list instead
        // of adding a count.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), checked_new_reference(make_item(numbers[i])).release());
    }
    return list;
}

double number_or_zero(const ValueMap& pair, std::string_view part) {
    const Value* value = pair.find(part);
    if (value == nullptr) {
        return 0.0;
    }
    if (const auto* integer = value->get_if<Value::Int>()) {
        return static_cast<double>(*integer);
    }
    if (const auto* real = value->get_if<Value::Float>()) {
        return *real;
    }
    return 0.0;
}

// Whether every key is an index key and the largest index is n - 1. The look-ups
// that follow use the canonical spelling, so "007" passes here yet is not found.
bool keys_are_indices(const ValueMap& map) {
    std::uint64_t largest = 0;
    for (const auto& [key, value] : map) {
        auto index = parse_index_key(key);
        if (!index) {
            return false;
        }
        largest = std::max(largest, *index);
    }
    // The max test keeps largest + 1 from wrapping to 0. Keys "0","1","2" give largest 2 and size
    // 3, so they pass. Keys "0","2" give largest 2 and size 2, so they fail.
    return largest != std::numeric_limits<std::uint64_t>::max() && largest + 1 == map.size();
}

bool entries_are_pairs(const ValueMap& map) {
    // Each entry must itself be a nested map holding both "re" and "im". One entry without them
    // turns the whole list back into plain converted elements.
    return std::all_of(map.begin(), map.end(), [](const auto& entry) {
        const auto* inner = entry.second.template get_if<Value::Map>();
        return inner != nullptr && (*inner)->contains("re") && (*inner)->contains("im");
    });
}

// Sets dict[key] for every entry of `map`, a key among `known` as its interned
// str. When one cannot be set, calls `on_failure(key)` with the error still
// pending and stops if it says to.
template <class OnFailure>
void fill_dict(PyObject* dict, const ValueMap& map, const InternedNames& known, OnFailure on_failure) {
    for (const auto& [key, value] : map) {
        // The value is converted before its key is chosen. PyDict_SetItem takes its own
        // references, so `item` and a newly made key str are dropped at the end of each iteration.
        PyObjectRef item = value_to_python(value);
        PyObject* const interned = known.find(key);
        const bool stored = (interned != nullptr ? PyDict_SetItem(dict, interned, item.get())
                                                 : PyDict_SetItem(dict, make_str(key).get(), item.get())) == 0;
        if (!stored && !on_failure(key)) {
            return;
        }
    }
}

void append_ignoring_failure(PyObject* list, PyObject* item) {
    if (PyList_Append(list, item) < 0) {
        PyErr_Clear();
    }
}

}  // namespace

InternedNames::InternedNames(std::span<const std::string_view> names) {
    if (names.size() > linear_scan_limit) {
        index_ = std::make_unique<Index>(names.size(), KeyedStringHash::for_new_map());
    }
    for (const std::string_view text : names) {
        // Later names are looked up against the earlier ones, through the index once it exists. A
        // repeated name is therefore interned and stored only once.
        if (find(text) != nullptr) {
            continue;
        }
        // The reference is released because PyUnicode_InternInPlace may swap `str` for an already
        // interned object of the same text. The line below takes ownership of whichever object
        // comes back.
        PyObject* str = make_str(text).release();
        PyUnicode_InternInPlace(&str);
        PyObjectRef name(str, PyObjectRef::steal);
        // Makes the str keep its UTF-8 form now, under the lock, so that
        // reading it later changes nothing.
        if (PyUnicode_AsUTF8AndSize(name.get(), nullptr) == nullptr) {
            python_api_call_failed();
        }
        if (index_) {
            // The index key views the str's own cached UTF-8 buffer. That buffer lives as long as
            // names_ keeps the str.
            index_->emplace(text_of(name.get()), name.get());
        }
        names_.emplace_back(std::move(name));
    }
}

// There is no error check: only strs whose UTF-8 form the constructor already produced are passed
// here.
std::string_view InternedNames::text_of(PyObject* str) noexcept {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(str, &size);
    return {text, static_cast<std::size_t>(size)};
}

PyObject* InternedNames::find(std::string_view name) const noexcept {
    // When the index exists, lookup is a hash probe. Otherwise the texts of the few stored names
    // are compared one by one.
    if (index_) {
        const auto found = index_->find(name);
        return found != index_->end() ? found->second : nullptr;
    }
    for (const PyObjectRef& known : names_) {
        count_scanned_entry();
        if (text_of(known.get()) == name) {
            return known.get();
        }
    }
    return nullptr;
}

std::optional<std::string_view> InternedNames::name_of(PyObject* key) const noexcept {
    // The very str first, as a callable's literals usually are: while the names
    // are few, a scan for it is cheaper than looking its text up.
    if (!index_) {
        for (const PyObjectRef& known : names_) {
            count_scanned_entry();
            if (known.get() == key) {
                return text_of(key);
            }
        }
    }
    // By its text: another str of the same text (one built at run time, a
    // subclass), or any str once the names are indexed.
    if (!PyUnicode_Check(key)) {
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (text == nullptr) {
        PyErr_Clear();  // a str holding lone surrogates names nothing
        return std::nullopt;
    }
    const std::string_view spelled(text, static_cast<std::size_t>(size));
    if (PyObject* const known = find(spelled)) {
        // The returned view is the stored str's text, not the key's, so it stays valid as long as
        // this InternedNames lives.
        return text_of(known);
    }
    return std::nullopt;
}

// Examples: "+12" gives 12 and "007" gives 7. "", "+", "-1" and "1e3" give nullopt.
// "18446744073709551616" overflows, so from_chars reports an error and gives nullopt.
std::optional<std::uint64_t> parse_index_key(std::string_view key) noexcept {
    if (!key.empty() && key.front() == '+') {
        key.remove_prefix(1);
    }
    if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t index = 0;
    auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), index);
    if (error != std::errc() || end != key.data() + key.size()) {
        return std::nullopt;
    }
    return index;
}

PyObjectRef value_to_python(const Value& value) {
    // Scalars and flat lists become new int, float, str or list objects. A nested map is converted
    // recursively. Any other payload becomes None.
    return value.visit([](const auto& payload) -> PyObjectRef {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, Value::Int>) {
            return checked_new_reference(PyLong_FromLongLong(payload));
        } else if constexpr (std::is_same_v<T, Value::Float>) {
            return checked_new_reference(PyFloat_FromDouble(payload));
        } else if constexpr (std::is_same_v<T, Value::String>) {
            return make_str(payload);
        } else if constexpr (std::is_same_v<T, Value::FloatList>) {
            return make_list(payload, [](double number) { return PyFloat_FromDouble(number); });
        } else if constexpr (std::is_same_v<T, Value::IntList>) {
            return make_list(payload, [](std::int64_t number) { return PyLong_FromLongLong(number); });
        } else if constexpr (std::is_same_v<T, Value::Map>) {
            return nested_map_to_python(*payload);
        } else if constexpr (std::is_same_v<T, Value::PyObject>) {
            return PyObjectRef(payload.get(), PyObjectRef::borrow);
        } else {
            return PyObjectRef(Py_None, PyObjectRef::borrow);
        }
    });
}

PyObjectRef nested_map_to_python(const ValueMap& map) {
    // An empty map is always an empty dict, never an empty list.
    if (map.empty()) {
        return checked_new_reference(PyDict_New());
    }
    if (keys_are_indices(map)) {
        const bool pairs = entries_are_pairs(map);
        PyObjectRef list = checked_new_reference(PyList_New(0));
        // Only the canonical decimal spelling of each index is looked up. A key such as "+1"
        // passes keys_are_indices but is skipped here, so the list can come out shorter than the
        // map.
        for (std::uint64_t i = 0; i < map.size(); ++i) {
            const Value* element = map.find(std::to_string(i));
            if (element == nullptr) {
                continue;
            }
            if (!pairs) {
                append_ignoring_failure(list.get(), value_to_python(*element).get());
                continue;
            }
            const auto* inner = element->get_if<Value::Map>();
            if (inner == nullptr) {
                continue;
            }
            // Example: {"0": {"re": 1, "im": 2}} becomes [(1.0, 2.0)]. Py_BuildValue "(dd)" makes
            // a tuple of two floats.
            PyObjectRef pair = checked_new_reference(Py_BuildValue("(dd)", number_or_zero(**inner, "re"),
                                                     number_or_zero(**inner, "im")));
            append_ignoring_failure(list.get(), pair.get());
        }
        return list;
    }
    PyObjectRef dict = checked_new_reference(PyDict_New());
    // Nested dicts use no interned names. A store that fails has its error cleared and drops only
    // that entry, and filling goes on.
    fill_dict(dict.get(), map, InternedNames(), [](const std::string&) {
        PyErr_Clear();
        return true;
    });
    return dict;
}

DictConversion map_to_dict(const ValueMap& map, const InternedNames& known) {
    DictConversion result{checked_new_reference(PyDict_New()), {}, std::nullopt};
    // On the first failed store, the callback drops the partly filled dict and keeps the key and
    // the pending Python error. An empty result.dict is how the caller tells that the conversion
    // failed.
    fill_dict(result.dict.get(), map, known, [&result](const std::string& key) {
        result.dict = PyObjectRef();
        result.failed_key = key;
        result.error.emplace(PythonError::fetch());
        return false;
    });
    return result;
}

ValueMap python_result_to_map(PyObject* dict) {
    ValueMap result;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    // PyDict_Next yields borrowed key and item. Each item is wrapped with PyObjectRef::borrow
    // rather than steal, since this code owns no reference to it.
    while (PyDict_Next(dict, &position, &key, &item)) {
        if (!PyUnicode_Check(key)) {
            continue;
        }
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key, &size);
        if (text == nullptr) {
            PyErr_Clear();  // a str holding lone surrogates
            continue;
        }
        result.assign(std::string_view(text, static_cast<std::size_t>(size)),
                      Value(PyObjectRef(item, PyObjectRef::borrow)));
    }
    return result;
}

ValueMap python_results_named(PyObject* dict, const InternedNames& names) {
    ValueMap result;
    // With no names to match, no entry can be kept, so the dict is not walked at all.
    if (names.empty()) {
        return result;
    }
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(dict, &position, &key, &item)) {
        // name_of returns a name only for keys that spell one of `names`, so every other key is
        // skipped without being turned into a string.
        if (const std::optional<std::string_view> name = names.name_of(key)) {
            result.assign(*name, Value(PyObjectRef(item, PyObjectRef::borrow)));
        }
    }
    return result;
}

}  // namespace nodeweave
