// How findings about a DAG name its nodes and variables, on one line each.
#pragma once

#include <string>
#include <string_view>

#include "graph/node.hpp"

namespace nodeweave {

// `text` in the given quotes, with quotes, backslashes and control characters
// escaped, so that a finding stays one line whatever the name holds.
std::string quoted(std::string_view text, char quote = '\'');

// "node 3 \"merge\"", or "node 3" for a node without a label.
std::string describe_node(const Node& node);

}  // namespace nodeweave
