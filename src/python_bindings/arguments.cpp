// The TypeError texts of argument extraction.
#include "python_bindings/arguments.hpp"


namespace nodeweave::detail {

void too_many_positional(const char* full_name, std::size_t count, std::size_t required, std::size_t given,
                         std::size_t keyword_only_given) {
    std::string message = full_name;
    if (required == count) {
        message += " takes " + std::to_string(count) + " positional arguments";
    } else {
        message += " takes from " + std::to_string(required) + " to " + std::to_string(count) +
                   " positional arguments";
    }
    message += " but " + std::to_string(given);
    if (keyword_only_given == 0) {
        message += given == 1 ? " was" : " were";
    } else {
        // As the interpreter says it of a function with keyword-only parameters.
        message += given == 1 ? " positional argument" : " positional arguments";
        message += " (and " + std::to_string(keyword_only_given) +
                   (keyword_only_given == 1 ? " keyword-only argument)" : " keyword-only arguments)") + " were";
    }
    message += " given";
    throw PythonError(PyExc_TypeError, message);
}

void unexpected_keyword(const char* full_name, PyObject* keyword) {
    // Formatted by the interpreter, as its own functions do: the whole name, even
    // past a NUL or with a lone surrogate, which UTF-8 could not carry.
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", full_name, keyword);
    throw PythonError::fetch();
}

void multiple_values(const char* full_name, const char* name) {
    throw PythonError(PyExc_TypeError, std::string(full_name) + " got multiple values for argument '" + name + "'");
}

void missing_required(const char* full_name, const char* name) {
    throw PythonError(PyExc_TypeError,
                      std::string(full_name) + " missing 1 required positional argument: '" + name + "'");
}

std::ptrdiff_t keyword_index(PyObject* keyword, const char* const* names, std::size_t count) {
    if (!PyUnicode_Check(keyword)) {
        throw conversion_error(keyword, "PyString");
    }
    // Compared as code points, never encoded: any str is a valid keyword to refuse.
    for (std::size_t i = 0; i < count; ++i) {
        if (PyUnicode_CompareWithASCIIString(keyword, names[i]) == 0) {
            return static_cast<std::ptrdiff_t>(i);
        }
    }
    return -1;
}

}  // namespace nodeweave::detail
