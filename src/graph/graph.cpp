// Graph::add, Graph::branch and Graph::join, and the iterative teardown of nested graphs.
#include "graph/graph.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "interpreter/internal_failure.hpp"

namespace nodeweave {

namespace {

// Up to this many nodes, a branch is moved into the tail even when it is
// bigger than the graph so far: a graph's first branches, or a nesting's
// first levels. Past it, only a branch no bigger than the graph is; each node
// then moves once per doubling of the graph that holds it.
constexpr std::size_t small_branch = 64;

// `dependencies` with `first` before them: the fork comes before the joins
// the entry already waits for, as build would have listed them.
void put_first(DependencyList& dependencies, NodeId first) {
    if (dependencies.empty()) {
        dependencies.push_back(first);
        return;
    }
    DependencyList listed{first};
    for (const NodeId dependency : dependencies) {
        listed.push_back(dependency);
    }
    dependencies = std::move(listed);
}

}  // namespace

Graph::Graph() = default;
Graph::Graph(Graph&& other) noexcept = default;
Graph& Graph::operator=(Graph&& other) noexcept = default;

Graph::~Graph() {
    // Unnest before destroying, so that no destructor recurses into a subgraph.
    std::vector<Graph> doomed;
    for (NestedBranch& branch : nested_) {
        doomed.push_back(std::move(branch.subgraph));
    }
    nested_.clear();
    while (!doomed.empty()) {
        Graph graph = std::move(doomed.back());
        doomed.pop_back();
        for (NestedBranch& branch : graph.nested_) {
            doomed.push_back(std::move(branch.subgraph));
        }
        graph.nested_.clear();
    }
}

int Graph::visit_python_objects(PythonObjectTraversal& traversal) const {
    for (const NestedBranch& branch : nested_) {
        traversal.queue(branch.subgraph);
    }
    for (const std::vector<Node>* nodes : {&nodes_, &tail_}) {
        for (const Node& node : *nodes) {
            if (const int result = node.visit_python_objects(traversal)) {
                return result;
            }
        }
    }
    return 0;
}

const Node* Graph::branch_entry(std::uint64_t branch_id) const noexcept {
    if (!has_branch(branch_id)) {
        return nullptr;
    }
    const Place& place = branches_[branch_id - 1];
    if (place.first == no_node) {
        return nullptr;
    }
    if (place.first & nested_bit) {
        const Graph& subgraph = nested_[place.first & ~nested_bit].subgraph;
        return subgraph.own_count_ > 0 ? &subgraph.nodes_.front() : nullptr;
    }
    return tail_.empty() ? &nodes_[own_count_ + place.first] : &tail_[place.first];
}

// An own node after the tail: the tail moves out of its way, keeping the
// array (and the positions its references name); the few own nodes move.
void Graph::detach_tail() {
    std::vector<Node> own(std::make_move_iterator(nodes_.begin()),
                          std::make_move_iterator(nodes_.begin() + static_cast<std::ptrdiff_t>(own_count_)));
    nodes_.erase(nodes_.begin(), nodes_.begin() + static_cast<std::ptrdiff_t>(own_count_));
    tail_ = std::move(nodes_);
    nodes_ = std::move(own);
}

void Graph::add(std::optional<NodeFunction> function, std::optional<std::string> label,
                const VariablePairs& inputs, const VariablePairs& outputs, ValueMap params) {
    if (nodes_.size() > own_count_) {
        detach_tail();
    }
    Node node;
    node.id = own_count_;
    node.input_mapping = VariableMapping::from_pairs(inputs);
    node.output_mapping = VariableMapping::from_pairs(outputs);
    if (function) {
        node.function = std::move(*function);
    }
    node.label = std::move(label);
    if (!params.empty()) {
        node.edit_variant().params = std::move(params);
    }
    if (last_node_) {
        node.dependencies.push_back(*last_node_);
    }
    nodes_.push_back(std::move(node));
    last_node_ = own_count_++;
    branch_point_.reset();
    first_open_branch_ = branches_.size();
}

void Graph::join(std::optional<NodeFunction> function, std::optional<std::string> label,
                 const VariablePairs& inputs, const VariablePairs& outputs,
                 const std::optional<std::vector<std::uint64_t>>& branch_ids) {
    std::vector<std::size_t> joined;  // branch indices, ascending, each once: the order build lists them in
    if (branch_ids) {
        for (const std::uint64_t branch_id : *branch_ids) {
            if (!has_branch(branch_id)) {
                throw InternalFailure("Graph::join: unknown branch id " + std::to_string(branch_id));
            }
            joined.push_back(branch_id - 1);  // ids are handed out 1, 2, ... as branches are appended
        }
        std::sort(joined.begin(), joined.end());
        joined.erase(std::unique(joined.begin(), joined.end()), joined.end());
    } else {
        for (std::size_t i = first_open_branch_; i < branches_.size(); ++i) {
            joined.push_back(i);
        }
    }
    add(std::move(function), std::move(label), inputs, outputs);
    const NodeId joining = *last_node_;
    for (const std::size_t i : joined) {
        const Place& place = branches_[i];
        if (place.first != no_node && (place.first & nested_bit)) {
            nested_[place.first & ~nested_bit].joined_by.push_back(joining);
        } else if (place.last != no_node) {
            // Moved branches all come before kept ones, so the ids stay ascending.
            nodes_.back().dependencies.push_back(tail_reference(place.last));
        }
    }
}

// The subgraph's nodes in build's order (its own, then its tail) join the
// tail; references within it become tail references, except the entry's
// fork, which is in this graph's own numbering.
void Graph::append_to_tail(Graph& subgraph, std::optional<NodeId> fork) {
    const NodeId base = tail_size();
    const NodeId own = subgraph.own_count_;
    std::vector<Node>& tail = tail_.empty() ? nodes_ : tail_;
    const std::size_t entry_index = tail.size();
    NodeId position = base;
    for (std::vector<Node>* nodes : {&subgraph.nodes_, &subgraph.tail_}) {
        for (Node& node : *nodes) {
            node.id = tail_reference(position++);
            for (NodeId& dependency : node.dependencies) {
                dependency = dependency & tail_bit ? tail_reference(base + own + (dependency & ~tail_bit))
                                                   : tail_reference(base + dependency);
            }
            tail.push_back(std::move(node));
        }
    }
    subgraph.nodes_.clear();
    subgraph.tail_.clear();
    if (own == 0) {
        branches_.push_back(Place{no_node, no_node});
        return;
    }
    if (fork) {
        Node& entry = tail[entry_index];
        put_first(entry.dependencies, *fork);
        entry.is_branch_entry = true;
    }
    branches_.push_back(Place{base, base + own - 1});
}

std::uint64_t Graph::branch(Graph subgraph) {
    std::optional<NodeId> fork = branch_point_;
    if (!fork && last_node_) {
        fork = branch_point_ = last_node_;
    }
    const std::size_t size = subgraph.total_in_place();
    if (nested_.empty() && subgraph.nested_.empty() && size <= std::max(total_in_place(), small_branch)) {
        append_to_tail(subgraph, fork);
    } else {
        if (fork && subgraph.own_count_ > 0) {
            Node& entry = subgraph.nodes_.front();
            put_first(entry.dependencies, *fork);
            entry.is_branch_entry = true;
        }
        branches_.push_back(Place{nested_bit | nested_.size(), no_node});
        nested_.push_back(NestedBranch{std::move(subgraph), {}});
    }
    return branches_.size();
}

}  // namespace nodeweave
