// The conversions and the engine call that PyDag.execute and PyDag.run share.
#include "python_bindings/dag_runs.hpp"

#include "python_bindings/classes.hpp"
#include "values/conversion.hpp"
#include "values/interpreter_lock.hpp"
#include "values/python_error.hpp"
#include "values/python_node_function.hpp"
#include "values/stack_guard.hpp"

namespace nodeweave {

// Only the objects True and False: truthiness is not enough.
bool to_parallel_flag(PyObject* argument) {
    if (argument == nullptr) {
        return false;
    }
    if (!PyBool_Check(argument)) {
        throw conversion_error(argument, "PyBool");
    }
    return argument == Py_True;
}

std::optional<std::uint64_t> to_thread_limit(PyObject* argument) {
    if (argument == nullptr || argument == Py_None) {
        return std::nullopt;
    }
    PyObjectRef index(PyNumber_Index(argument), PyObjectRef::steal);
    if (!index) {
        throw PythonError::fetch();
    }
    const unsigned long long limit = PyLong_AsUnsignedLongLong(index.get());
    if (limit == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        throw PythonError::fetch();  // OverflowError, passed on unchanged
    }
    return limit;
}

PyObjectRef reference_to(const PyDagObject& dag) {
    return PyObjectRef(reinterpret_cast<PyObject*>(const_cast<PyDagObject*>(&dag)), PyObjectRef::borrow);
}

PyObjectRef run_dag(const Dag& dag, bool parallel, std::optional<std::uint64_t> max_threads, RunOptions options,
                    LockDuringRun lock) {
    if (remaining_stack_bytes() < execution_stack_reserve) {
        throw PythonError(PyExc_RecursionError,
                          "maximum recursion depth exceeded while executing a DAG (the thread's stack is nearly full)");
    }
    ExecutionContext context = [&] {
        try {
            if (lock == LockDuringRun::kept && !parallel) {
                return dag.execute(parallel, max_threads, std::move(options));  // with its turns between nodes
            }
            return with_interpreter_lock_released(
                [&] { return dag.execute(parallel, max_threads, std::move(options)); });
        } catch (PythonExit& exit) {
            throw exit.end_process();
        }
    }();
    DictConversion result = map_to_dict(context);
    if (result.error) {
        throw std::move(*result.error);
    }
    return std::move(result.dict);
}

}  // namespace nodeweave
