// What PyDag.execute and PyDag.run share: two argument conversions and the engine call.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dag/dag.hpp"
#include "interpreter/py_object_ref.hpp"
#include "interpreter/python_error.hpp"

namespace nodeweave {

// A flag such as `parallel`: only the objects True and False (absent is False).
bool to_parallel_flag(PyObject* argument);

// `max_threads`: None or absent for no limit, else any integer (__index__) that
// fits in 64 unsigned bits.
std::optional<std::uint64_t> to_thread_limit(PyObject* argument);

// Any iterable of str but a str itself, whose letters would pass for names.
std::vector<std::string> to_variable_names(PyObject* argument);

// `outputs`: None or absent for the whole context, else an iterable of names
// (to_variable_names), each written by a node of `dag` or given in `inputs`:
// a ValueError names the first that is neither.
std::optional<KeptVariables> to_kept_variables(PyObject* argument, const Dag& dag, const ExecutionContext& inputs);

struct PyDagObject;

// A new reference to the PyDag `dag`: for RunOptions::owner, so that nodes a
// given-up parallel run leaves running keep its DAG alive.
PyObjectRef reference_to(const PyDagObject& dag);

// What the calling thread does with the interpreter lock while a run goes on:
// lets it go (execute's promise), or, for a sequential run, keeps it and takes
// turns with other threads between nodes (take_turns_at_interpreter_lock),
// which spares every node taking it back.
enum class LockDuringRun { released, kept };

// What a failed run raises: a collecting run's group carries its context as
// it ended, as a dict, in RunErrors.result. The lock must be held.
[[nodiscard]] PythonError run_failure_error(RunFailed& failed);

// Runs `dag` and returns its final context as a dict.
PyObjectRef run_dag(const Dag& dag, bool parallel, std::optional<std::uint64_t> max_threads, RunOptions options,
                    LockDuringRun lock = LockDuringRun::released);

}  // namespace nodeweave
