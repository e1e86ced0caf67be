// The one frame every call from the interpreter runs in.
#pragma once

#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "interpreter/internal_failure.hpp"
#include "interpreter/interpreter_lock.hpp"
#include "interpreter/py_object_ref.hpp"
#include "interpreter/python_error.hpp"
#include "interpreter/thread_unwind.hpp"
#include "node_functions/python_node_function.hpp"

namespace nodeweave {

// Turns the exception in flight into the interpreter's pending exception: an
// error result is restored as it is; an internal failure becomes PanicException.
inline void set_python_exception_from_current() noexcept {
    try {
        throw;
    } catch (PythonError& error) {
        error.restore();
    } catch (PythonInterrupt& interrupt) {
        interrupt.error().restore();
    } catch (InterpreterShutdown& shutdown) {
        PyErr_SetString(PyExc_RuntimeError, shutdown.what());
    } catch (InternalFailure& failure) {
        raise_panic(failure.message());
    } catch (std::bad_alloc&) {
        std::fputs("nodeweave: out of memory\n", stderr);
        std::abort();
    } catch (std::exception& unexpected) {
        raise_panic(unexpected.what());
    } catch (...) {
        raise_panic("unknown C++ exception");
    }
}

// Runs `body` (returning an owned PyObjectRef) for the interpreter: a result, or
// NULL with the exception set. C++ exceptions never reach the interpreter, with
// one exception: a thread that the interpreter ends at shutdown unwinds through
// here and must keep unwinding, so this is deliberately not noexcept.
template <class Body>
PyObject* run_entry_point(Body&& body) {
    ModuleEntryScope entry;
    try {
        return body().release();
    } catch (...) {
        if (unwinding_to_end_this_thread()) {
            throw;
        }
        set_python_exception_from_current();
        return nullptr;
    }
}

// The variant for deallocation, where nothing can be returned: a failure is
// reported as unraisable.
template <class Body>
void run_unraisable_entry_point(Body&& body) {
    ModuleEntryScope entry;
    try {
        body();
    } catch (...) {
        if (unwinding_to_end_this_thread()) {
            throw;
        }
        set_python_exception_from_current();
        PyErr_WriteUnraisable(nullptr);
    }
}

}  // namespace nodeweave
