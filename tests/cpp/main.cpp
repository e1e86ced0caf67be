// Test runner: an embedded interpreter, released while the tests run, as the
// engine runs without the interpreter lock.
#define DOCTEST_CONFIG_IMPLEMENT
#include <Python.h>
#include <doctest/doctest.h>

int main(int argc, char** argv) {
    Py_InitializeEx(0);
    PyThreadState* main_thread = PyEval_SaveThread();
    doctest::Context context(argc, argv);
    const int result = context.run();
    PyEval_RestoreThread(main_thread);
    return result;
}
