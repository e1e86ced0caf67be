// Node: one unit of work of a graph or a built DAG.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/dependency_list.hpp"
#include "graph/node_label.hpp"
#include "graph/variable_mapping.hpp"
#include "node_functions/node_function.hpp"
#include "values/value.hpp"

namespace nodeweave {

// What only some nodes carry: the builder sets the parameters of a node made
// by PyGraph.call, never the index.
struct NodeVariant {
    std::optional<std::uint64_t> index;
    ValueMap params;
};

// A million-node DAG holds a million of these, so what most nodes leave empty
// costs a pointer: the label, the variant fields, a second dependency.
struct Node {
    Node() = default;
    Node(const Node& other);
    Node(Node&& other) noexcept = default;
    Node& operator=(const Node& other);
    Node& operator=(Node&& other) noexcept = default;
    ~Node() = default;

    NodeId id = 0;
    NodeLabel label;
    NodeFunction function = NodeFunction::no_op();
    VariableMapping input_mapping;   // broadcast_var -> impl_var
    VariableMapping output_mapping;  // impl_var -> broadcast_var
    // In the graph's own numbering, except in a branch entry: its single
    // dependency is the fork node, numbered in the graph the branch was attached to.
    DependencyList dependencies;
    bool is_branch_entry = false;

    // Visits the Python objects of its function and its parameters, for the
    // cyclic garbage collector; stops at the first non-zero result.
    int visit_python_objects(PythonObjectTraversal& traversal) const {
        if (const int result = function.visit_python_objects(traversal)) {
            return result;
        }
        for (const auto& [name, value] : variant_params()) {
            if (const auto* object = value.get_if<Value::PyObject>()) {
                if (const int result = traversal.visit(object->get())) {
                    return result;
                }
            }
        }
        return 0;
    }

    const std::optional<std::uint64_t>& variant_index() const noexcept { return variant().index; }
    const ValueMap& variant_params() const noexcept { return variant().params; }
    const NodeVariant& variant() const noexcept { return variant_ ? *variant_ : no_variant; }
    // The variant fields, made on first use, for the rare writer.
    NodeVariant& edit_variant() {
        if (!variant_) {
            variant_ = std::make_unique<NodeVariant>();
        }
        return *variant_;
    }

private:
    static const NodeVariant no_variant;
    std::unique_ptr<NodeVariant> variant_;
};

inline const NodeVariant Node::no_variant{};

inline Node::Node(const Node& other)
    : id(other.id),
      label(other.label),
      function(other.function),
      input_mapping(other.input_mapping),
      output_mapping(other.output_mapping),
      dependencies(other.dependencies),
      is_branch_entry(other.is_branch_entry),
      variant_(other.variant_ ? std::make_unique<NodeVariant>(*other.variant_) : nullptr) {}

inline Node& Node::operator=(const Node& other) {
    if (this != &other) {
        Node copy(other);
        *this = std::move(copy);
    }
    return *this;
}

}  // namespace nodeweave
