// Python exceptions as error results, the conversion error texts, and PanicException.
#include "interpreter/python_error.hpp"

#include <cstdio>
#include <cstdlib>

#include "interpreter/internal_failure.hpp"

namespace nodeweave {
namespace {

// Stays null until panic_exception_type first succeeds; while it is null no PanicException can
// exist, so fetch skips the panic check.
PyObject* panic_type = nullptr;  // created once under the lock, then only read

// Makes `message` the str argument of a newly raised `type`.
void set_error_text(PyObject* type, std::string_view message) {
    // A failure to build the str counts as the module's own, not the caller's:
    // python_api_call_failed prints it and throws InternalFailure. PyErr_SetObject keeps its own
    // reference, so releasing text on return is balanced.
    PyObjectRef text(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())),
                     PyObjectRef::steal);
    if (!text) {
        python_api_call_failed();
    }
    PyErr_SetObject(type, text.get());
}

// Gives the UTF-8 text of a str, or `fallback` for null, a non-str, or a str that cannot be
// encoded. The encoding error is cleared so that none stays pending. The bytes are copied because
// the buffer belongs to `text`.
std::string utf8_or(PyObject* text, const char* fallback) {
    if (text != nullptr && PyUnicode_Check(text)) {
        Py_ssize_t size = 0;
        if (const char* data = PyUnicode_AsUTF8AndSize(text, &size)) {
            return std::string(data, static_cast<std::size_t>(size));
        }
        PyErr_Clear();
    }
    return fallback;
}

// A failed look-up is cleared and leaves name null, which utf8_or turns into the fallback text.
std::string type_qualname(PyObject* type) {
    PyObjectRef name(PyObject_GetAttrString(type, "__qualname__"), PyObjectRef::steal);
    if (!name) {
        PyErr_Clear();
    }
    return utf8_or(name.get(), "<failed to extract type name>");
}

// The message a PanicException carries back: its first argument when that is text.
std::string panic_message(PyObject* exception) {
    // Empty args or a non-str first argument fall back to the generic message.
    PyObjectRef args(PyException_GetArgs(exception), PyObjectRef::steal);
    if (args && PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) > 0) {
        PyObject* first = PyTuple_GET_ITEM(args.get(), 0);
        if (PyUnicode_Check(first)) {
            return utf8_or(first, "Unwrapped panic from Python code");
        }
    }
    return "Unwrapped panic from Python code";
}

[[noreturn]] void resume_internal_failure(PyObjectRef exception) {
    std::fputs(
        "nodeweave: resuming an internal failure after a PanicException was fetched from Python\n"
        "nodeweave: the Python stack trace follows\n",
        stderr);
    // The message is read first, because release() hands the only reference to the interpreter.
    // PyErr_PrintEx then prints and clears the exception, leaving nothing pending when the
    // InternalFailure is thrown.
    std::string message = panic_message(exception.get());
    PyErr_SetRaisedException(exception.release());
    PyErr_PrintEx(0);
    throw InternalFailure(std::move(message));
}

}  // namespace

PythonError::PythonError(PyObject* type, std::string_view message) {
    set_error_text(type, message);
    // Raising and at once taking the exception back yields an exception instance and leaves no
    // error pending.
    exception_ = PyObjectRef(PyErr_GetRaisedException(), PyObjectRef::steal);
}

PythonError PythonError::fetch() {
    PyObjectRef exception(PyErr_GetRaisedException(), PyObjectRef::steal);
    if (!exception) {
        return PythonError(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    // The panic check comes before wrapping, so a PanicException never becomes an ordinary error
    // result.
    if (panic_type != nullptr && PyErr_GivenExceptionMatches(exception.get(), panic_type)) {
        resume_internal_failure(std::move(exception));
    }
    return PythonError(std::move(exception));
}

bool PythonError::is_exactly(PyObject* type) const noexcept {
    // Compares the exact type, so an instance of a TypeError subclass does not match; an empty
    // error gives false.
    return exception_ && reinterpret_cast<PyObject*>(Py_TYPE(exception_.get())) == type;
}

void PythonError::restore() noexcept { PyErr_SetRaisedException(exception_.release()); }

PythonError conversion_error(PyObject* object, const char* target) {
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on chained operator+.
    std::string message = "'";
    // For an int converted to "float", the message reads: 'int' object cannot be converted to
    // 'float'.
    message += type_qualname(reinterpret_cast<PyObject*>(Py_TYPE(object)));
    message += "' object cannot be converted to '";
    message += target;
    message += "'";
    return PythonError(PyExc_TypeError, message);
}

PythonError argument_error(const char* name, PythonError error) {
    // Only an exact TypeError is rewritten; other errors, subclasses included, pass through
    // unchanged.
    if (!error.is_exactly(PyExc_TypeError)) {
        return error;
    }
    PyObjectRef text(PyObject_Str(error.exception()), PyObjectRef::steal);
    if (!text) {
        PyErr_Clear();
    }
    // For name "x" and text "expected int", the new text is "argument 'x': expected int". If str()
    // failed, the prefix stands alone.
    PythonError prefixed(PyExc_TypeError,
                         std::string("argument '") + name + "': " + utf8_or(text.get(), ""));
    // The new error takes over the original's cause, as the interpreter's own
    // argument conversions do.
    PyException_SetCause(prefixed.exception(), PyException_GetCause(error.exception()));
    return prefixed;
}

void add_note_once(PyObject* exception, std::string_view note) {
    PyObjectRef text(PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size())),
                     PyObjectRef::steal);
    if (!text) {
        python_api_call_failed();
    }
    add_note_once(exception, text.get());
}

void add_note_once(PyObject* exception, PyObject* note) {
    PyObjectRef notes(PyObject_GetAttrString(exception, "__notes__"), PyObjectRef::steal);
    // Three cases. An AttributeError means there are no notes yet, so the note is added. Any other
    // look-up failure is fetched and dropped (fetch resumes a PanicException). A note already
    // present returns at once.
    if (!notes) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            (void)PythonError::fetch();
            return;
        }
        PyErr_Clear();  // none yet
    } else if (const int present = PySequence_Contains(notes.get(), note); present != 0) {
        if (present < 0) {
            (void)PythonError::fetch();  // __notes__ replaced by something add_note refuses too
        }
        return;
    }
    // A failed add_note is fetched and dropped, so the original exception stays the one reported.
    PyObjectRef added(PyObject_CallMethod(exception, "add_note", "O", note), PyObjectRef::steal);
    if (!added) {
        (void)PythonError::fetch();
    }
}

std::string describe_exception(PyObject* exception) {
    // A ValueError("bad") gives "ValueError: bad".
    std::string description = type_qualname(reinterpret_cast<PyObject*>(Py_TYPE(exception))) + ": ";
    PyObjectRef text(PyObject_Str(exception), PyObjectRef::steal);
    if (!text) {
        PyErr_Clear();
        return description + "<exception str() failed>";
    }
    // Lone surrogates cannot be encoded; they become U+FFFD rather than failing.
    PyObjectRef bytes(PyUnicode_AsEncodedString(text.get(), "utf-8", "replace"), PyObjectRef::steal);
    if (!bytes) {
        PyErr_Clear();
        return description + "<exception str() failed>";
    }
    return description + std::string(PyBytes_AS_STRING(bytes.get()),
                                      static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

PyObject* panic_exception_type() {
    if (panic_type == nullptr) {
        panic_type = PyErr_NewExceptionWithDoc(
            "nodeweave.PanicException",
            "Raised when the native code of nodeweave fails unexpectedly.\n\n"
            "Like SystemExit, it derives from BaseException rather than Exception, so that\n"
            "ordinary handlers do not catch it and it typically ends the interpreter.",
            PyExc_BaseException, nullptr);
        // panic_type is still null here, so this fetch cannot mistake the failure for a panic.
        if (panic_type == nullptr) {
            throw PythonError::fetch();
        }
    }
    return panic_type;
}

void raise_panic(const std::string& message) noexcept {
    // Any exception from making the type or setting the text is swallowed here, since this
    // function is noexcept. The panic is then reported on stderr and the process aborts.
    try {
        set_error_text(panic_exception_type(), message);
        return;
    } catch (...) {
    }
    std::fprintf(stderr, "nodeweave: uncaught panic at ffi boundary: %s\n", message.c_str());
    std::abort();
}

void python_api_call_failed() {
    // PyErr_Print prints and clears the pending error, so none is left when InternalFailure
    // propagates.
    PyErr_Print();
    throw InternalFailure("Python API call failed");
}

}  // namespace nodeweave
