// Conversions between values and Python objects, run with the interpreter lock.
#include <doctest/doctest.h>

#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "values/conversion.hpp"
#include "interpreter/interpreter_lock.hpp"
#include "values/value.hpp"

using nodeweave::InterpreterLockGuard;
using nodeweave::PyObjectRef;
using nodeweave::Value;
using nodeweave::ValueMap;

namespace {

using Entries = std::initializer_list<std::pair<const char*, Value>>;

// Inserts the pairs in the order given, so a later test can rely on the sequence of the
// initializer list.
ValueMap map_of(Entries entries) {
    ValueMap map;
    for (const auto& [key, value] : entries) {
        map.insert(key, value);
    }
    return map;
}

// Wrapping the map as a Value makes value_to_python apply the nested-map rules to it, such as
// index keys becoming a list, which map_to_dict does not apply to its own top level.
Value nested(Entries entries) { return Value::Map(map_of(entries)); }

// Evaluates in the globals of __main__ with Py_eval_input, so only an expression is accepted.
// PyRun_String returns a new reference, which the PyObjectRef steals rather than adds to. On
// failure the traceback is printed, which also clears the error, before REQUIRE ends the test. The
// interpreter lock must already be held.
PyObjectRef evaluate(const char* expression) {
    PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
    PyObject* result = PyRun_String(expression, Py_eval_input, globals, globals);
    if (result == nullptr) {
        PyErr_Print();
    }
    REQUIRE(result != nullptr);
    return PyObjectRef(result, PyObjectRef::steal);
}

// Falls back to a placeholder and clears the error, so building a failure message never leaves a
// Python error set. The UTF-8 buffer belongs to text and is copied into the returned std::string
// before text is released.
std::string repr(PyObject* object) {
    PyObjectRef text(PyObject_Repr(object), PyObjectRef::steal);
    if (!text) {
        PyErr_Clear();
        return "<repr failed>";
    }
    return PyUnicode_AsUTF8(text.get());
}

// Equal and of the very same types all the way down, so that 1 differs from 1.0
// and a tuple from a list.
bool strictly_equal(PyObject* actual, PyObject* expected) {
    // Comparing the exact types first is what makes 1 differ from 1.0, and True from 1, even
    // though Python's == treats each pair as equal.
    if (Py_TYPE(actual) != Py_TYPE(expected)) {
        return false;
    }
    // Lists and tuples are walked element by element so that the strict type check applies inside
    // them; a plain == on the containers would accept [1] against [1.0].
    if (PyList_CheckExact(actual) || PyTuple_CheckExact(actual)) {
        const bool list = PyList_CheckExact(actual);
        const Py_ssize_t size = list ? PyList_GET_SIZE(actual) : PyTuple_GET_SIZE(actual);
        if (size != (list ? PyList_GET_SIZE(expected) : PyTuple_GET_SIZE(expected))) {
            return false;
        }
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject* left = list ? PyList_GET_ITEM(actual, i) : PyTuple_GET_ITEM(actual, i);
            PyObject* right = list ? PyList_GET_ITEM(expected, i) : PyTuple_GET_ITEM(expected, i);
            if (!strictly_equal(left, right)) {
                return false;
            }
        }
        return true;
    }
    // Equal sizes plus every key of actual being found in expected means both dicts have the same
    // keys. Keys are matched by ordinary dict lookup, and only the values are compared strictly.
    if (PyDict_CheckExact(actual)) {
        if (PyDict_GET_SIZE(actual) != PyDict_GET_SIZE(expected)) {
            return false;
        }
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(actual, &position, &key, &value)) {
            // This is a borrowed reference and is nullptr both when the key is missing and on
            // error; the PyErr_Clear below covers both cases.
            PyObject* other = PyDict_GetItemWithError(expected, key);
            if (other == nullptr || !strictly_equal(value, other)) {
                PyErr_Clear();
                return false;
            }
        }
        return true;
    }
    // For leaves, RichCompareBool returns -1 on error; the error is cleared and the pair counts as
    // unequal.
    const int equal = PyObject_RichCompareBool(actual, expected, Py_EQ);
    PyErr_Clear();
    return equal == 1;
}

void check_python(PyObject* actual, const char* expected_expression) {
    // The expected object comes from evaluating Python source, so each case states its expectation
    // as a Python literal, for example "[(1.0, 2.5)]".
    PyObjectRef expected = evaluate(expected_expression);
    INFO("actual:   ", repr(actual));
    INFO("expected: ", repr(expected.get()));
    CHECK(strictly_equal(actual, expected.get()));
}

}  // namespace

TEST_CASE("value_to_python converts every variant") {
    // Every Python C API call in the test needs the lock, so the guard lasts for the whole test.
    InterpreterLockGuard lock;
    struct Case {
        Value value;
        const char* expected;
    };
    // The int64 bounds show that the full range survives. The five-byte string holds a two-byte
    // UTF-8 character and an embedded NUL, and it must become a str of four code points, which
    // shows the explicit length is used rather than a NUL terminator.
    const Case cases[] = {
        {Value::Int{42}, "42"},
        {Value::Int{std::numeric_limits<std::int64_t>::min()}, "-2**63"},
        {Value::Int{std::numeric_limits<std::int64_t>::max()}, "2**63 - 1"},
        {Value::Float{-0.25}, "-0.25"},
        {Value::String("plain"), "'plain'"},
        {Value::String(std::string("h\xc3\xa9\0x", 5)), "'h\\u00e9\\x00x'"},
        {Value::String(), "''"},
        {Value::FloatList{1.5, -2.0, 0.0}, "[1.5, -2.0, 0.0]"},
        {Value::FloatList{}, "[]"},
        {Value::IntList{3, -4, 0}, "[3, -4, 0]"},
        {Value::IntList{}, "[]"},
        {nested({{"a", Value::Int{1}}, {"b", Value::String("x")}}), "{'a': 1, 'b': 'x'}"},
        {Value::None{}, "None"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.expected);
        PyObjectRef converted = value_to_python(c.value);
        REQUIRE(converted);
        check_python(converted.get(), c.expected);
    }

    // None is also checked by identity: the conversion must return the Py_None singleton itself,
    // not merely an object equal to it.
    PyObjectRef none = value_to_python(Value(Value::None{}));
    CHECK(none.get() == Py_None);
}

TEST_CASE("value_to_python hands back the very object of a Value::PyObject") {
    InterpreterLockGuard lock;
    PyObjectRef object = evaluate("[1, 'two']");
    // The count is taken before the Value is built, so the check below sees every reference that
    // the Value and the conversion add.
    const Py_ssize_t before = Py_REFCNT(object.get());
    Value held = Value::PyObject(object);
    PyObjectRef converted = value_to_python(held);
    CHECK(converted.get() == object.get());
    // The two extra references belong to held, which keeps the object, and to converted, which is
    // the same object handed back rather than a copy.
    CHECK(Py_REFCNT(object.get()) == before + 2);
}

TEST_CASE("nested maps with index keys become lists") {
    InterpreterLockGuard lock;
    struct Case {
        const char* name;
        Value value;
        const char* expected;
    };
    // A nested map whose keys read as indices 0 to n-1 becomes a list ordered by index. If every
    // element is a map holding both re and im, the list instead holds (re, im) float tuples, with
    // ints widened. Otherwise it stays a dict. With "largest index too big", the single key is 1
    // but the size is 1, so 1 ≥ 1 and a dict results. With "gap", the keys 0 and 2 in a map of
    // size 2 fail the same way.
    const Case cases[] = {
        {"pairs",
         nested({{"0", nested({{"re", Value::Int{1}}, {"im", Value::Float{2.5}}})},
                 {"1", nested({{"re", Value::Float{0.5}}, {"im", Value::Int{7}}})}}),
         "[(1.0, 2.5), (0.5, 7.0)]"},
        {"non-numeric part reads as 0.0",
         nested({{"0", nested({{"re", Value::String("x")}, {"im", Value::Int{1}}})}}), "[(0.0, 1.0)]"},
        {"other parts of a pair are ignored",
         nested({{"0", nested({{"re", Value::None{}}, {"im", Value::FloatList{1.0}}, {"note", Value::Int{3}}})}}),
         "[(0.0, 0.0)]"},
        {"no im: a plain list", nested({{"0", nested({{"re", Value::Int{1}}})}}), "[{'re': 1}]"},
        {"not every element a pair: a plain list",
         nested({{"0", nested({{"re", Value::Int{1}}, {"im", Value::Int{2}}})}, {"1", Value::Int{3}}}),
         "[{'re': 1, 'im': 2}, 3]"},
        {"elements convert recursively",
         nested({{"1", Value::String("x")}, {"0", nested({{"0", Value::Int{1}}, {"1", Value::IntList{2}}})}}),
         "[[1, [2]], 'x']"},
        {"largest index too big", nested({{"1", Value::Int{5}}}), "{'1': 5}"},
        {"gap", nested({{"0", Value::Int{5}}, {"2", Value::Int{6}}}), "{'0': 5, '2': 6}"},
        {"+0 is looked up as 0", nested({{"+0", Value::Int{5}}}), "[]"},
        {"00 is looked up as 0", nested({{"00", Value::Int{5}}}), "[]"},
        {"01 is looked up as 1", nested({{"1", Value::Int{5}}, {"01", Value::Int{6}}}), "[5]"},
        {"+1 is looked up as 1", nested({{"0", Value::Int{5}}, {"+1", Value::Int{6}}}), "[5]"},
        {"-0 is no index", nested({{"-0", Value::Int{5}}}), "{'-0': 5}"},
        {"empty key is no index", nested({{"", Value::Int{5}}}), "{'': 5}"},
        {"empty map", nested({}), "{}"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        // Each case is checked twice, through value_to_python and through nested_map_to_python
        // directly, and both must give the same object.
        PyObjectRef converted = value_to_python(c.value);
        REQUIRE(converted);
        check_python(converted.get(), c.expected);
        PyObjectRef direct = nested_map_to_python(**c.value.get_if<Value::Map>());
        check_python(direct.get(), c.expected);
    }
    // None of the conversions above, including the ones that fall back to a dict, may leave a
    // Python error set.
    CHECK(PyErr_Occurred() == nullptr);
}

TEST_CASE("map_to_dict keeps the top level a dict whatever its keys") {
    InterpreterLockGuard lock;
    const ValueMap map = map_of({{"0", Value::Int{5}}, {"1", Value::Int{6}}});

    // At the top level the keys stay str even though "0" and "1" read as indices; the same map
    // wrapped as a Value becomes [5, 6] just below.
    nodeweave::DictConversion conversion = map_to_dict(map);
    REQUIRE_FALSE(conversion.error.has_value());
    REQUIRE(conversion.dict);
    check_python(conversion.dict.get(), "{'0': 5, '1': 6}");

    PyObjectRef as_value = value_to_python(Value(Value::Map(map)));
    check_python(as_value.get(), "[5, 6]");

    // Values inside the top-level dict still follow the nested rules: the pair map becomes [(1.0,
    // 2.0)], and the empty nested map becomes {}, not [].
    const ValueMap holding_nested = map_of({{"pairs", nested({{"0", nested({{"re", Value::Int{1}}, {"im", Value::Int{2}}})}})},
                                            {"empty", nested({})}});
    nodeweave::DictConversion nested_conversion = map_to_dict(holding_nested);
    REQUIRE(nested_conversion.dict);
    check_python(nested_conversion.dict.get(), "{'pairs': [(1.0, 2.0)], 'empty': {}}");

    nodeweave::DictConversion empty = map_to_dict(ValueMap());
    REQUIRE(empty.dict);
    check_python(empty.dict.get(), "{}");
}

TEST_CASE("python_result_to_map keeps str keys and the very objects") {
    InterpreterLockGuard lock;
    // The dict mixes str keys with an int key, a str subclass key, a lone surrogate that cannot be
    // encoded as UTF-8, a key with an embedded NUL and a tuple key. Only four entries survive,
    // namely a, the subclass key b, the accented key and the NUL key, so non-str keys and
    // unencodable keys are dropped.
    PyObjectRef dict = evaluate(
        "{1: 'int key', 'a': [1], '\\ud800': 'lone surrogate', type('Text', (str,), {})('b'): None,"
        " '\\u00e9': 2.5, 'n\\x00l': 3, (2,): 'tuple key'}");

    const ValueMap map = nodeweave::python_result_to_map(dict.get());
    CHECK(PyErr_Occurred() == nullptr);
    CHECK(map.size() == 4);
    for (const char* key : {"a", "b", "\xc3\xa9"}) {
        CAPTURE(key);
        const Value* value = map.find(key);
        REQUIRE(value != nullptr);
        REQUIRE(value->get_if<Value::PyObject>() != nullptr);
        // The value is compared by identity with the object stored in the dict (a borrowed
        // reference), so the map wraps the object itself.
        CHECK(value->get_if<Value::PyObject>()->get() == PyDict_GetItemString(dict.get(), key));
    }
    // None stays the Python object: it does not become Value::None.
    CHECK(map.find("b")->get_if<Value::PyObject>()->get() == Py_None);

    // The explicit length of 3 is needed because a C string would end at the NUL and look up just
    // "n".
    const Value* with_nul = map.find(std::string_view("n\0l", 3));
    REQUIRE(with_nul != nullptr);
    REQUIRE(with_nul->get_if<Value::PyObject>() != nullptr);
    check_python(with_nul->get_if<Value::PyObject>()->get(), "3");
}

TEST_CASE("python_result_to_map reads a dict subclass's own storage") {
    InterpreterLockGuard lock;
    // The subclass overrides items, __iter__ and keys so that each of them reports only 'z'.
    // Finding 'a' and not 'z' shows the conversion reads the dict's own storage and bypasses those
    // methods.
    PyObjectRef dict = evaluate(
        "type('Tricky', (dict,), {'items': lambda self: [('z', 0)], '__iter__': lambda self: iter(['z']),"
        " 'keys': lambda self: ['z']})({'a': 1})");
    const ValueMap map = nodeweave::python_result_to_map(dict.get());
    CHECK(map.size() == 1);
    CHECK(map.contains("a"));
}

TEST_CASE("python_results_named keeps what python_result_to_map gives under the names, and no more") {
    InterpreterLockGuard lock;
    // The names include a duplicate "a", a name with an embedded NUL and a name that is absent
    // from the dict. The key built with ''.join is a fresh str object and not the literal, so
    // matching must go by text and not by object identity.
    const std::string_view names[] = {"a", "b", "c", std::string_view("n\0l", 3), "absent", "a"};
    const nodeweave::InternedNames interned(names);
    PyObjectRef dict = evaluate(
        "{'a': 1, ''.join(['b']): 2, type('Text', (str,), {})('c'): 3, 'n\\x00l': 4, 'other': 5, 7: 6,"
        " '\\ud800': 7}");

    const ValueMap all = nodeweave::python_result_to_map(dict.get());
    const ValueMap named = nodeweave::python_results_named(dict.get(), interned);
    CHECK(PyErr_Occurred() == nullptr);
    // Four names match: a, b, the str subclass c, and the NUL name. The keys 'other', 7 and the
    // surrogate are left out because they are not among the names or are not usable str keys.
    CHECK(named.size() == 4);
    for (const auto& [key, value] : named) {
        CAPTURE(key);
        CHECK(interned.find(key) != nullptr);
        REQUIRE(all.find(key) != nullptr);
        // Each kept value must be the very object that python_result_to_map stores under the same
        // key.
        CHECK(value.get_if<Value::PyObject>()->get() == all.find(key)->get_if<Value::PyObject>()->get());
    }
    // An empty name set selects nothing, even though the dict is not empty.
    CHECK(nodeweave::python_results_named(dict.get(), nodeweave::InternedNames()).empty());

    // The arguments' keys are the interned names themselves, the very objects of
    // the callable's own literals; other keys are new str of their text.
    const nodeweave::DictConversion conversion =
        map_to_dict(map_of({{"a", Value::Int{1}}, {"z", Value::Int{2}}}), interned);
    REQUIRE(conversion.dict);
    check_python(conversion.dict.get(), "{'a': 1, 'z': 2}");
    // Evaluating the literal 'a' returns the same object as the interned name, so identity with it
    // marks a key taken from the names.
    PyObjectRef literal = evaluate("'a'");
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(conversion.dict.get(), &position, &key, &item)) {
        // Identity with the literal must hold exactly when the key's text is "a"; the key "z" is
        // not among the names and so must be a separate new str.
        CHECK((key == literal.get()) == (PyUnicode_CompareWithASCIIString(key, "a") == 0));
    }
}

TEST_CASE("parse_index_key accepts unsigned decimal indices only") {
    // The cases show the accepted form: at most one leading '+', then ASCII digits only, leading
    // zeros allowed, with the value fitting in uint64. Signs other than a single plus, spaces,
    // underscores, a decimal point, hex, non-ASCII digits and an embedded NUL all yield nullopt.
    // "18446744073709551616" is 2^64, one past the largest value, so it must be rejected rather
    // than wrap to 0.
    constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::string_view key;
        std::optional<std::uint64_t> index;
    };
    const Case cases[] = {
        {"0", 0},
        {"7", 7},
        {"007", 7},
        {"+0", 0},
        {"+12", 12},
        {"18446744073709551615", largest},
        {"+000018446744073709551615", largest},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"+-1", std::nullopt},
        {"-0", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1_000", std::nullopt},
        {"1.0", std::nullopt},
        {"0x1", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
        {std::string_view("1\0", 2), std::nullopt},
    };
    for (const Case& c : cases) {
        CAPTURE(c.key);
        CHECK(nodeweave::parse_index_key(c.key) == c.index);
    }
}
