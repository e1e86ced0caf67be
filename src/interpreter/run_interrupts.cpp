// Interrupts of a run: a KeyboardInterrupt raised through, a SystemExit that ends the process.
#include "interpreter/run_interrupts.hpp"

#include <Python.h>

#include "interpreter/failure_handling.hpp"

namespace nodeweave {

void end_run_if_interrupted(PythonError& error) {
    if (PyErr_GivenExceptionMatches(error.exception(), PyExc_KeyboardInterrupt)) {
        // Reporting it and going on would make a long run impossible to stop.
        throw PythonInterrupt(std::move(error));
    }
    if (PyErr_GivenExceptionMatches(error.exception(), PyExc_SystemExit)) {
        throw PythonExit(std::move(error));
    }
}

namespace {

// Whether threading calls this thread the main one. Ending the process on any
// other thread waits, on 3.12, for that one to end first (and it may be waiting
// for this one), and on 3.13 leaves it running while the interpreter is torn
// down. When threading cannot tell, this thread is taken for it.
bool on_main_thread() {
    PyObjectRef threading(PyImport_ImportModule("threading"), PyObjectRef::steal);
    PyObjectRef main(threading ? PyObject_CallMethod(threading.get(), "main_thread", nullptr) : nullptr,
                     PyObjectRef::steal);
    PyObjectRef ident(main ? PyObject_GetAttrString(main.get(), "ident") : nullptr, PyObjectRef::steal);
    const unsigned long main_ident = ident ? PyLong_AsUnsignedLong(ident.get()) : static_cast<unsigned long>(-1);
    if (PyErr_Occurred()) {
        (void)PythonError::fetch();  // a PanicException resumes here
        return true;
    }
    return main_ident == PyThread_get_thread_ident();
}

}  // namespace

PythonError PythonExit::end_process() {
    if (!this_thread_serves_a_run() && on_main_thread()) {
        PythonError::of(PyObjectRef(error_.exception(), PyObjectRef::borrow)).restore();
        PyErr_PrintEx(0);
    }
    return std::move(error_);
}

}  // namespace nodeweave
