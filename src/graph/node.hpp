// Node: one unit of work of a graph or a built DAG.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/variable_mapping.hpp"
#include "values/node_function.hpp"
#include "values/value.hpp"

namespace nodeweave {

using NodeId = std::uint64_t;


struct Node {
    NodeId id = 0;
    std::optional<std::string> label;
    NodeFunction function = NodeFunction::no_op();
    VariableMapping input_mapping;   // broadcast_var -> impl_var
    VariableMapping output_mapping;  // impl_var -> broadcast_var
    // In the graph's own numbering, except in a branch entry: its single
    // dependency is the fork node, numbered in the graph the branch was attached to.
    std::vector<NodeId> dependencies;
    bool is_branch_entry = false;
    std::optional<std::uint64_t> variant_index;  // never assigned by the builder
    ValueMap variant_params;                     // never filled by the builder
};

}  // namespace nodeweave
