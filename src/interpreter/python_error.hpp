// PythonError: a Python exception carried through C++ code as an error result.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "interpreter/py_object_ref.hpp"

namespace nodeweave {

// Owns one raised exception object. Thrown by entry-point bodies and conversions;
// the entry-point wrapper restores it into the interpreter.
class PythonError {
public:
    // A new exception of `type` with a text message.
    PythonError(PyObject* type, std::string_view message);

    // Takes the interpreter's pending exception (a SystemError when there is none).
    // A pending PanicException is not an error result: it resumes the internal
    // failure that raised it, as an InternalFailure.
    [[nodiscard]] static PythonError fetch();

    // Carries `exception`, an exception instance, as it is.
    [[nodiscard]] static PythonError of(PyObjectRef exception) noexcept { return PythonError(std::move(exception)); }

    PyObject* exception() const noexcept { return exception_.get(); }
    bool is_exactly(PyObject* type) const noexcept;

    // Makes this the interpreter's pending exception; this object becomes empty.
    void restore() noexcept;

private:
    explicit PythonError(PyObjectRef exception) noexcept : exception_(std::move(exception)) {}
    PyObjectRef exception_;
};

// The new reference a C API call returned or, when it returned null, the error
// it set, thrown: for calls that fail for the caller's reasons (user code, a
// look-up), where checked_new_reference treats a failure as the module's own.
inline PyObjectRef checked(PyObject* made) {
    if (made == nullptr) {
        throw PythonError::fetch();
    }
    return PyObjectRef(made, PyObjectRef::steal);
}

// "'<type name>' object cannot be converted to '<target>'"
[[nodiscard]] PythonError conversion_error(PyObject* object, const char* target);

// Turns a failed conversion of argument `name` into the error the caller sees: a
// TypeError gains the "argument '<name>': " prefix and takes over the original's cause.
[[nodiscard]] PythonError argument_error(const char* name, PythonError error);

// Adds `note` to the exception's __notes__ (PEP 678) unless they hold it
// already: an exception raised again, e.g. by a node in several runs, gains
// each note once. A failure to add it is dropped, the exception mattering more;
// a PanicException resumes the internal failure.
void add_note_once(PyObject* exception, std::string_view note);
// The same for a note that is a str already (or a subclass of it).
void add_note_once(PyObject* exception, PyObject* note);

// "<type qualname>: <str(exception)>", for the reports written on sys.stderr.
std::string describe_exception(PyObject* exception);

// The type raised for internal failures: created once, derived from BaseException.
PyObject* panic_exception_type();

// Raises PanicException(message); aborts the process if even that fails.
void raise_panic(const std::string& message) noexcept;

// A C-API call that should not fail did: print the pending error and give up.
[[noreturn]] void python_api_call_failed();

}  // namespace nodeweave
