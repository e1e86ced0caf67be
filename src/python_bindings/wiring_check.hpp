// The wiring findings: what check() finds about which node reads what, which
// PyGraph.build(check=...) refuses a DAG for, and run() the findings among them
// that fail every run. check() adds the diagram's to them.
#pragma once

#include <Python.h>

#include <span>
#include <string>
#include <vector>

#include "dag/dag.hpp"
#include "dag/run_options.hpp"
#include "interpreter/python_error.hpp"

namespace nodeweave {

// The data flow's findings (Dag::data_flow_findings, with the names in
// `provided` given by the caller) and then the type findings: each read of a
// call node's parameter whose annotation does not take what the call node it
// reads from is annotated to return, or the list a map node gathers, in the
// DAG and in its maps' pipelines at any depth. The lock is held.
std::vector<WiringFinding> wiring_findings(const Dag& dag, const std::vector<std::string>& provided);

// nodeweave.WiringError listing the texts of `findings`, to throw. The lock is held.
[[nodiscard]] PythonError wiring_error(std::span<const WiringFinding> findings);

// What run() refuses to start: throws the WiringError of the findings that
// fail every run of `dag` given inputs of these names, judged once per set of
// names (Dag::run_verdict). A run pruned to outputs (`pruned_to`, else null)
// fails only on the nodes it calls, which needed_nodes gives for a
// `sequential` run or a parallel one. The lock is held.
void refuse_failing_run(const Dag& dag, std::vector<std::string> input_names, const KeptVariables* pruned_to,
                        bool sequential);

}  // namespace nodeweave
