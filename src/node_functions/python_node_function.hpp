// PythonNodeFunction: a node function that calls a Python object.
#pragma once

#include <Python.h>

#include <optional>
#include <string_view>

#include "interpreter/internal_failure.hpp"
#include "interpreter/py_object_ref.hpp"
#include "interpreter/python_error.hpp"
#include "interpreter/run_interrupts.hpp"
#include "node_functions/node_function.hpp"
#include "values/conversion.hpp"

namespace nodeweave {

// Calls its object as function(inputs_dict, variant_params_dict) under the
// interpreter lock, taken for the call. Every failure of the callable is written
// to sys.stderr and gives an empty result, and the run goes on; in a run that
// hands failures back (failure_handling.hpp) it is thrown as a NodeFailure instead.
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

    int visit_python_objects(PythonObjectTraversal& traversal) const override {
        return traversal.visit(function_.get());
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

// What a node whose callable returned something other than a dict reports.
inline constexpr std::string_view not_a_dict_report = "Error: Python function did not return a dict\n";

// Writes `text` with sys.stderr.write; any failure loses the report silently.
void report_to_stderr(std::string_view text);

}  // namespace nodeweave
