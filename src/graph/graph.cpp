// Graph::add and Graph::branch, and the iterative teardown of nested graphs.
#include "graph/graph.hpp"

#include <utility>

#include "values/internal_failure.hpp"

namespace nodeweave {
Graph::Graph() = default;
Graph::Graph(Graph&& other) noexcept = default;
Graph& Graph::operator=(Graph&& other) noexcept = default;

Graph::~Graph() {
    // Unnest before destroying, so that no destructor recurses into a subgraph.
    std::vector<Graph> doomed;
    for (Branch& branch : branches_) {
        doomed.push_back(std::move(branch.subgraph));
    }
    branches_.clear();
    while (!doomed.empty()) {
        Graph graph = std::move(doomed.back());
        doomed.pop_back();
        for (Branch& branch : graph.branches_) {
            doomed.push_back(std::move(branch.subgraph));
        }
        graph.branches_.clear();
    }
}

int Graph::visit_python_objects(PythonObjectVisitor visit, void* argument) const {
    std::vector<const Graph*> pending{this};
    while (!pending.empty()) {
        const Graph* graph = pending.back();
        pending.pop_back();
        for (const Node& node : graph->nodes_) {
            if (const int result = node.function.visit_python_objects(visit, argument)) {
                return result;
            }
        }
        for (const Branch& branch : graph->branches_) {
            pending.push_back(&branch.subgraph);
        }
    }
    return 0;
}

void Graph::add(std::optional<NodeFunction> function, std::optional<std::string> label,
                const VariablePairs& inputs, const VariablePairs& outputs) {
    Node node;
    node.id = next_node_id_++;
    node.input_mapping = VariableMapping::from_pairs(inputs);
    node.output_mapping = VariableMapping::from_pairs(outputs);
    if (function) {
        node.function = std::move(*function);
    }
    node.label = std::move(label);
    if (last_node_) {
        node.dependencies.push_back(*last_node_);
    }
    nodes_.push_back(std::move(node));
    last_node_ = nodes_.back().id;
    branch_point_.reset();
    first_open_branch_ = branches_.size();
}

void Graph::join(std::optional<NodeFunction> function, std::optional<std::string> label,
                 const VariablePairs& inputs, const VariablePairs& outputs,
                 const std::optional<std::vector<std::uint64_t>>& branch_ids) {
    if (branch_ids) {
        for (const std::uint64_t branch_id : *branch_ids) {
            if (!has_branch(branch_id)) {
                throw InternalFailure("Graph::join: unknown branch id " + std::to_string(branch_id));
            }
        }
    }
    const std::size_t first_open = first_open_branch_;
    add(std::move(function), std::move(label), inputs, outputs);
    const NodeId joining = *last_node_;
    auto wait_for = [joining](Branch& branch) {
        if (branch.joined_by.empty() || branch.joined_by.back() != joining) {  // a repeated id joins once
            branch.joined_by.push_back(joining);
        }
    };
    if (branch_ids) {
        for (const std::uint64_t branch_id : *branch_ids) {
            wait_for(branches_[branch_id - 1]);  // ids are handed out 1, 2, ... as branches are appended
        }
    } else {
        for (std::size_t i = first_open; i < branches_.size(); ++i) {
            wait_for(branches_[i]);
        }
    }
}

std::uint64_t Graph::branch(Graph subgraph) {
    const std::uint64_t branch_id = next_branch_id_++;
    std::optional<NodeId> fork = branch_point_;
    if (!fork && last_node_) {
        fork = branch_point_ = last_node_;
    }
    if (fork && !subgraph.nodes_.empty()) {
        Node& entry = subgraph.nodes_.front();
        entry.dependencies.push_back(*fork);
        entry.is_branch_entry = true;
    }
    branches_.push_back(Branch{branch_id, std::move(subgraph), {}});
    return branch_id;
}

}  // namespace nodeweave
