// The node step: what every engine does to run one node, watched or not.
#pragma once

#include <functional>

#include "dag/run_options.hpp"
#include "graph/node.hpp"
#include "values/value.hpp"

namespace nodeweave {

// One node step: select the inputs from `context`, call the node's function,
// keep the results its output mapping names, under their context names.
ValueMap execute_node(const Node& node, const ExecutionContext& context);

// The node step's halves: the inputs its input mapping selects from `context`,
// under the callable's names; and the call with inputs selected by any means.
ValueMap select_inputs(const Node& node, const ExecutionContext& context);
ValueMap call_node(const Node& node, const ValueMap& inputs);

// Moves every entry of `outputs` into `context`, replacing what was there.
void merge_outputs(ExecutionContext& context, ValueMap&& outputs);

// The node step with what the run's options add around it: its cache, its
// observer, and the report of a failure that a watched run does not stop at.
[[gnu::noinline]] ValueMap call_node_with_options(const Node& node, const std::function<ValueMap()>& select,
                                                  const RunOptions& options);

// The node step on inputs that `select()` makes, as the run's options ask.
template <class SelectInputs>
ValueMap run_node_on(const Node& node, SelectInputs&& select, const RunOptions& options) {
    if (options.observer == nullptr && options.cache == nullptr) [[likely]] {
        return call_node(node, select());
    }
    return call_node_with_options(node, select, options);
}

inline ValueMap run_node(const Node& node, const ExecutionContext& context, const RunOptions& options) {
    return run_node_on(node, [&] { return select_inputs(node, context); }, options);
}

// The node step of a run that owns its context alone: a function that reads and
// writes the context itself skips the maps of inputs and results, watched or not.
void step_in_context(const Node& node, ExecutionContext& context, const RunOptions& options);

}  // namespace nodeweave
