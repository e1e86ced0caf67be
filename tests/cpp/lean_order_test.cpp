// The lean order: a branch finished before the next starts, on execution order's constraints.
#include <doctest/doctest.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dag/dag.hpp"
#include "dag/lean_order.hpp"
#include "graph/graph.hpp"

using nodeweave::Dag;
using nodeweave::Graph;
using nodeweave::NodeId;

namespace {

// The nodes have no function and follow one another.
Graph chain(const std::vector<std::string>& labels) {
    Graph graph;
    for (const std::string& label : labels) {
        graph.add(std::nullopt, label, {}, {});
    }
    return graph;
}

// Indexes nodes by id and dereferences the label, so every id passed must name a node that has a
// label.
std::vector<std::string> labels_of(const Dag& dag, std::span<const NodeId> ids) {
    std::vector<std::string> labels;
    for (const NodeId id : ids) {
        labels.push_back(*dag.nodes()[id].label);
    }
    return labels;
}

}  // namespace

// The lean order runs a1..a3 through before b1, while the execution order goes level by level: a1
// and b1, then a2 and b2, then a3. Both end with the join.
TEST_CASE("a branch is finished before the next starts, and the join comes last") {
    Graph graph;
    graph.add(std::nullopt, std::string("root"), {}, {});
    graph.branch(chain({"a1", "a2", "a3"}));
    graph.branch(chain({"b1", "b2"}));
    graph.join(std::nullopt, std::string("join"), {}, {}, std::nullopt);
    const Dag dag = std::move(graph).build();

    const nodeweave::LeanOrder& lean = dag.lean_order();
    CHECK(labels_of(dag, lean.order()) == std::vector<std::string>{"root", "a1", "a2", "a3", "b1", "b2", "join"});
    CHECK(labels_of(dag, dag.execution_order()) ==
          std::vector<std::string>{"root", "a1", "b1", "a2", "b2", "a3", "join"});
    // position maps an id back to its place in the lean order, and position_in_execution_order
    // does the same for the execution order; the loop checks both against each list.
    for (std::size_t position = 0; position < lean.order().size(); ++position) {
        CHECK(lean.position(lean.order()[position]) == position);
        CHECK(lean.position_in_execution_order(dag.execution_order()[position]) == position);
    }
    // Worked out once and kept.
    CHECK(&dag.lean_order() == &lean);
}
