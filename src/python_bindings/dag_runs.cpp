// The conversions and the engine call that PyDag.execute and PyDag.run share.
#include "python_bindings/dag_runs.hpp"

#include "dag/data_flow.hpp"
#include "interpreter/interpreter_lock.hpp"
#include "interpreter/python_error.hpp"
#include "interpreter/stack_guard.hpp"
#include "node_functions/python_node_function.hpp"
#include "python_bindings/classes.hpp"
#include "values/conversion.hpp"

namespace nodeweave {

// Only the objects True and False: truthiness is not enough.
bool to_parallel_flag(PyObject* argument) {
    // An omitted argument arrives as null and counts as False, the same as passing False.
    if (argument == nullptr) {
        return false;
    }
    // Anything but a bool is refused here, so 1, 0 or None raise conversion_error instead of being
    // read for their truth value.
    if (!PyBool_Check(argument)) {
        throw conversion_error(argument, "PyBool");
    }
    return argument == Py_True;
}

std::optional<std::uint64_t> to_thread_limit(PyObject* argument) {
    // An omitted argument and None both mean no limit, and neither reaches the integer conversion.
    if (argument == nullptr || argument == Py_None) {
        return std::nullopt;
    }
    // PyNumber_Index accepts any object with __index__ and raises TypeError for others, such as
    // 2.5; the new reference it returns is taken over with steal.
    PyObjectRef index(PyNumber_Index(argument), PyObjectRef::steal);
    if (!index) {
        throw PythonError::fetch();
    }
    const unsigned long long limit = PyLong_AsUnsignedLongLong(index.get());
    // -1 cast to unsigned is also a legal value (2**64 - 1), so only a pending error tells a
    // failure apart; negative or too-large integers end up here.
    if (limit == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        throw PythonError::fetch();  // OverflowError, passed on unchanged
    }
    return limit;
}

std::vector<std::string> to_variable_names(PyObject* argument) {
    std::vector<std::string> names;
    if (argument == nullptr) {
        return names;
    }
    // A str is itself iterable, so "ab" would otherwise yield the two names "a" and "b".
    if (PyUnicode_Check(argument)) {
        throw PythonError(PyExc_TypeError, "expected an iterable of variable names, not a single str");
    }
    PyObjectRef iterator = checked(PyObject_GetIter(argument));
    // PyIter_Next returns null both at the end and on error, which ends the loop either way; the
    // PyErr_Occurred check after the loop tells the two apart.
    while (PyObjectRef item{PyIter_Next(iterator.get()), PyObjectRef::steal}) {
        if (!PyUnicode_Check(item.get())) {
            throw conversion_error(item.get(), "PyString");
        }
        Py_ssize_t size = 0;
        // The size is taken along with the data, so a name with an embedded NUL keeps its full
        // length.
        const char* data = PyUnicode_AsUTF8AndSize(item.get(), &size);
        if (data == nullptr) {
            throw PythonError::fetch();
        }
        names.emplace_back(data, static_cast<std::size_t>(size));
    }
    if (PyErr_Occurred()) {
        throw PythonError::fetch();
    }
    return names;
}

std::optional<KeptVariables> to_kept_variables(PyObject* argument, const Dag& dag, const ExecutionContext& inputs) {
    if (argument == nullptr || argument == Py_None) {
        return std::nullopt;
    }
    std::vector<std::string> names = to_variable_names(argument);
    // Unknown names are refused before any node runs: a typo must not cost a whole run.
    StringKeyedMap<bool> written;
    for (const DataFlow::FinalVariable& variable : dag.data_flow().final_variables()) {
        written.assign(variable.var, true);
    }
    for (const std::string& name : names) {
        // A name is accepted when a node writes it or the inputs provide it; the first name that
        // is neither raises, and later names are not checked.
        if (!written.contains(name) && !inputs.contains(name)) {
            PyErr_Format(PyExc_ValueError,
                         "argument 'outputs': no node writes %R and the inputs do not provide it",
                         make_str(name).get());
            throw PythonError::fetch();
        }
    }
    return KeptVariables(std::move(names));
}

PyObjectRef reference_to(const PyDagObject& dag) {
    return PyObjectRef(reinterpret_cast<PyObject*>(const_cast<PyDagObject*>(&dag)), PyObjectRef::borrow);
}

PythonError run_failure_error(RunFailed& failed) {
    // Only a collecting run has an ended context to attach; any other failure is raised without
    // one.
    if (!failed.collected()) {
        return failed.to_python_error();
    }
    // If the ended context cannot become a dict, that conversion error is returned in place of the
    // run's own failure.
    DictConversion result = map_to_dict(failed.ended_context());
    if (result.error) {
        return std::move(*result.error);
    }
    return failed.to_python_error(result.dict.get());
}

PyObjectRef run_dag(const Dag& dag, bool parallel, std::optional<std::uint64_t> max_threads, RunOptions options,
                    LockDuringRun lock) {
    // The stack is checked before the run starts, so a nearly full stack raises RecursionError
    // instead of running nodes on it.
    if (remaining_stack_bytes() < execution_stack_reserve) {
        throw PythonError(PyExc_RecursionError,
                          "maximum recursion depth exceeded while executing a DAG (the thread's stack is nearly full)");
    }
    ExecutionContext context = [&] {
        try {
            // Only a sequential run may keep the lock; a parallel run releases it even when kept
            // is asked for, because worker threads take the interpreter lock themselves.
            if (lock == LockDuringRun::kept && !parallel) {
                return dag.execute(parallel, max_threads, std::move(options));  // with its turns between nodes
            }
            return with_interpreter_lock_released(
                [&] { return dag.execute(parallel, max_threads, std::move(options)); });
        } catch (PythonExit& exit) {
            throw exit.end_process();
        }
    }();
    // The context becomes a dict only after the run has ended, and a failed conversion throws its
    // own error instead of returning a partial dict.
    DictConversion result = map_to_dict(context);
    if (result.error) {
        throw std::move(*result.error);
    }
    return std::move(result.dict);
}

}  // namespace nodeweave
