// PythonNodeFunction: a node function that calls a Python object.
#pragma once

#include <Python.h>

#include <optional>
#include <string_view>

#include "values/conversion.hpp"
#include "values/internal_failure.hpp"
#include "values/node_function.hpp"
#include "values/py_object_ref.hpp"
#include "values/python_error.hpp"

namespace nodeweave {

// Calls its object as function(inputs_dict, variant_params_dict) under the
// interpreter lock, taken for the call. Every failure of the callable is written
// to sys.stderr and gives an empty result, and the run goes on; in a run that
// hands failures back (node_failure.hpp) it is thrown as a NodeFailure instead.
// KeyboardInterrupt and SystemExit are never handed back: each ends the run.
class PythonNodeFunction final : public NodeCallable {
public:
    // Makes every key a new str and gives back every str-keyed result: for a
    // callable that several nodes with other mappings share.
    explicit PythonNodeFunction(PyObjectRef function) noexcept : function_(std::move(function)) {}
    // For the one node whose mappings name what the callable reads
    // (`argument_names`) and what of its results is kept (`result_names`): those
    // names are made into str once, here, and no other result is read. The lock is held.
    PythonNodeFunction(PyObjectRef function, InternedNames argument_names, InternedNames result_names) noexcept
        : function_(std::move(function)),
          argument_names_(std::move(argument_names)),
          result_names_(std::move(result_names)) {}

    ValueMap call(const ValueMap& inputs, const ValueMap& variant_params) const override;

    int visit_python_objects(PythonObjectVisitor visit, void* argument) const override {
        return visit(function_.get(), argument);
    }

    // The very object the node calls, borrowed.
    PyObject* function() const noexcept { return function_.get(); }

private:
    PyObjectRef function_;
    InternedNames argument_names_;
    std::optional<InternedNames> result_names_;
};

// Runs a worker's node in its own copy of the inherited context variables, as
// contextvars.copy_context().run does: what the node sets stays in its call.
// The lock is held.
class InheritedContextScope {
public:
    InheritedContextScope();
    ~InheritedContextScope();
    InheritedContextScope(const InheritedContextScope&) = delete;
    InheritedContextScope& operator=(const InheritedContextScope&) = delete;

private:
    PyObjectRef context_;
};

// Carries a KeyboardInterrupt or SystemExit that a node's callable raised out of
// the run (PythonInterrupt, PythonExit); returns for any other error.
void end_run_if_interrupted(PythonError& error);

// A KeyboardInterrupt raised by a node's callable, carried out of the run so that
// execute raises it instead of the run going on.
class PythonInterrupt final : public RunInterrupted {
public:
    explicit PythonInterrupt(PythonError error) noexcept : error_(std::move(error)) {}
    PythonError& error() noexcept { return error_; }

private:
    PythonError error_;
};

// A SystemExit raised by a node's callable, carried out of the run: the thread
// that started the run ends the process with it once the nodes still running
// have finished. A worker thread that ended the process would end those nodes
// half-way, and on 3.12, once threading is imported, it would wait for the main
// thread to end while the main thread waits for the worker.
class PythonExit final : public RunInterrupted {
public:
    explicit PythonExit(PythonError error) noexcept : error_(std::move(error)) {}

    // With the lock held, after the run: ends the process as PyErr_PrintEx does
    // for a SystemExit, on the main thread, unless it still serves an outer run
    // (a node or an on_node callback started this one). The error it gives back
    // is for the run to raise: in an outer run, the SystemExit, which that run
    // carries on in turn; on another thread, the SystemExit too, as sys.exit
    // only raises there; on the main thread, only if the interpreter goes on
    // after a SystemExit, as under `python -i`.
    [[nodiscard]] PythonError end_process();

private:
    PythonError error_;
};

// What a node whose callable returned something other than a dict reports.
inline constexpr std::string_view not_a_dict_report = "Error: Python function did not return a dict\n";

// Writes `text` with sys.stderr.write; any failure loses the report silently.
void report_to_stderr(std::string_view text);

}  // namespace nodeweave
