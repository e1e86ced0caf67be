// The wiring findings: what check() finds about which node reads what, which
// PyGraph.build(check=...) refuses a DAG for. check() adds the diagram's to them.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "dag/dag.hpp"
#include "interpreter/python_error.hpp"

namespace nodeweave {

// The data flow's findings (Dag::check_data_flow, with the names in `provided`
// given by the caller) and then the type findings: each read of a call node's
// parameter whose annotation does not take what the call node it reads from
// is annotated to return, or the list a map node gathers, in the DAG and in
// its maps' pipelines at any depth. The lock is held.
std::vector<std::string> wiring_findings(const Dag& dag, const std::vector<std::string>& provided);

// nodeweave.WiringError listing `findings`, to throw. The lock is held.
[[nodiscard]] PythonError wiring_error(const std::vector<std::string>& findings);

}  // namespace nodeweave
