// Argument extraction, self checks and borrow guards shared by every method.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <string>

#include "interpreter/python_error.hpp"

namespace nodeweave {

// The parameters of one method: the first `positional` are positional-or-keyword
// (all of them unless given), the rest keyword-only. Extraction fills one
// borrowed slot per parameter, null when the caller omitted it.
//
//     constexpr Parameters<1> branch_parameters{"PyGraph.branch()", {"subgraph"}, 1};
//     constexpr Parameters<2> run_parameters{"PyDag.run()", {"inputs", "errors"}, 0, 1};  // run(inputs, *, errors)
template <std::size_t N>
struct Parameters {
    const char* full_name;
    std::array<const char*, N> names;
    std::size_t required;
    std::size_t positional = N;
};

template <std::size_t N>
using ArgumentSlots = std::array<PyObject*, N>;

namespace detail {

[[noreturn]] void too_many_positional(const char* full_name, std::size_t count, std::size_t required,
                                      std::size_t given, std::size_t keyword_only_given);
[[noreturn]] void unexpected_keyword(const char* full_name, PyObject* keyword);
[[noreturn]] void multiple_values(const char* full_name, const char* name);
[[noreturn]] void missing_required(const char* full_name, const char* name);
// Index of the parameter that `keyword` names, or -1; non-str keywords are refused.
std::ptrdiff_t keyword_index(PyObject* keyword, const char* const* names, std::size_t count);

template <std::size_t N>
void fill_keyword(const Parameters<N>& parameters, ArgumentSlots<N>& slots, PyObject* keyword, PyObject* value) {
    const std::ptrdiff_t index = keyword_index(keyword, parameters.names.data(), N);
    if (index < 0) {
        unexpected_keyword(parameters.full_name, keyword);
    }
    if (slots[static_cast<std::size_t>(index)] != nullptr) {
        multiple_values(parameters.full_name, parameters.names[static_cast<std::size_t>(index)]);
    }
    slots[static_cast<std::size_t>(index)] = value;
}

// How many of `kwnames` name keyword-only parameters: the interpreter counts them
// in its message about too many positional arguments.
template <std::size_t N>
std::size_t keyword_only_given(const Parameters<N>& parameters, PyObject* kwnames) {
    std::size_t count = 0;
    const Py_ssize_t keywords = kwnames == nullptr || parameters.positional == N ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* const keyword = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(keyword)) {
            continue;  // refused later, once this message is out of the way
        }
        const std::ptrdiff_t index = keyword_index(keyword, parameters.names.data(), N);
        count += index >= 0 && static_cast<std::size_t>(index) >= parameters.positional;
    }
    return count;
}

template <std::size_t N>
void check_required(const Parameters<N>& parameters, const ArgumentSlots<N>& slots) {
    for (std::size_t i = 0; i < parameters.required; ++i) {
        if (slots[i] == nullptr) {
            missing_required(parameters.full_name, parameters.names[i]);
        }
    }
}

}  // namespace detail

// METH_FASTCALL | METH_KEYWORDS calling convention.
template <std::size_t N>
ArgumentSlots<N> extract_arguments(const Parameters<N>& parameters, PyObject* const* args, Py_ssize_t nargsf,
                                   PyObject* kwnames) {
    ArgumentSlots<N> slots{};
    const auto positional = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
    if (positional > parameters.positional) {
        detail::too_many_positional(parameters.full_name, parameters.positional, parameters.required, positional,
                                    detail::keyword_only_given(parameters, kwnames));
    }
    for (std::size_t i = 0; i < positional; ++i) {
        slots[i] = args[i];
    }
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        detail::fill_keyword(parameters, slots, PyTuple_GET_ITEM(kwnames, k),
                             args[positional + static_cast<std::size_t>(k)]);
    }
    detail::check_required(parameters, slots);
    return slots;
}

// tp_new calling convention: an argument tuple and an optional keyword dict.
template <std::size_t N>
ArgumentSlots<N> extract_arguments(const Parameters<N>& parameters, PyObject* args, PyObject* kwargs) {
    ArgumentSlots<N> slots{};
    const auto positional = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
    if (positional > parameters.positional) {
        // Constructors take no keyword-only parameters: none can have been given.
        detail::too_many_positional(parameters.full_name, parameters.positional, parameters.required, positional, 0);
    }
    for (std::size_t i = 0; i < positional; ++i) {
        slots[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
    }
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* keyword = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &keyword, &value)) {
            detail::fill_keyword(parameters, slots, keyword, value);
        }
    }
    detail::check_required(parameters, slots);
    return slots;
}

// Converts one argument; a TypeError from `convert` gains the argument's prefix.
template <class Convert>
auto convert_argument(const char* name, Convert&& convert) -> decltype(convert()) {
    try {
        return convert();
    } catch (PythonError& error) {
        throw argument_error(name, std::move(error));
    }
}

// An optional argument left out, or given as None.
inline bool is_absent(PyObject* argument) noexcept { return argument == nullptr || argument == Py_None; }

// Whether `object` is an instance of `type` (or of a subtype).
inline bool is_instance_of(PyObject* object, PyTypeObject* type) noexcept {
    return Py_IS_TYPE(object, type) || PyType_IsSubtype(Py_TYPE(object), type);
}

// Per-instance borrow counter: 0 free, n > 0 shared borrows, -1 one exclusive.
// Read and written only under the interpreter lock.
using BorrowCounter = Py_ssize_t;

class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowCounter& counter) : counter_(counter) {
        if (counter_ != 0) {
            throw PythonError(PyExc_RuntimeError, "Already borrowed");
        }
        counter_ = -1;
    }
    ~ExclusiveBorrow() { counter_ = 0; }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    BorrowCounter& counter_;
};

class SharedBorrow {
public:
    explicit SharedBorrow(BorrowCounter& counter) : counter_(counter) {
        if (counter_ == -1) {
            throw PythonError(PyExc_RuntimeError, "Already mutably borrowed");
        }
        ++counter_;
    }
    ~SharedBorrow() { --counter_; }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
    BorrowCounter& counter_;
};

}  // namespace nodeweave
