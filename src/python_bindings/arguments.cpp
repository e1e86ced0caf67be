// The TypeError texts of argument extraction.
#include "python_bindings/arguments.hpp"

#include <cstring>

namespace nodeweave::detail {

void too_many_positional(const char* full_name, std::size_t count, std::size_t required, std::size_t given) {
    std::string message = full_name;
    if (required == count) {
        message += " takes " + std::to_string(count) + " positional arguments";
    } else {
        message += " takes from " + std::to_string(required) + " to " + std::to_string(count) +
                   " positional arguments";
    }
    message += " but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
    throw PythonError(PyExc_TypeError, message);
}

void unexpected_keyword(const char* full_name, PyObject* keyword) {
    throw PythonError(PyExc_TypeError, std::string(full_name) + " got an unexpected keyword argument '" +
                                           PyUnicode_AsUTF8(keyword) + "'");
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
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(keyword, &size);
    if (text == nullptr) {
        throw PythonError::fetch();
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strlen(names[i]) == static_cast<std::size_t>(size) && std::memcmp(names[i], text, size) == 0) {
            return static_cast<std::ptrdiff_t>(i);
        }
    }
    return -1;
}

}  // namespace nodeweave::detail
