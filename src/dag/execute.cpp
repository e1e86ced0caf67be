// The node step, the merge and the sequential run.
#include "dag/dag.hpp"
#include "values/pending_ref_counts.hpp"

namespace nodeweave {

ValueMap execute_node(const Node& node, const ExecutionContext& context) {
    // The copies live in `inputs` alone, which is released on this thread.
    ValueMap inputs;
    {
        ThreadLocalCopies local_copies;
        for (const auto& [broadcast_var, impl_var] : node.input_mapping) {
            if (const Value* value = context.find(broadcast_var)) {
                inputs.assign(impl_var, *value);
            }
        }
    }
    ValueMap returned = node.function(inputs, node.variant_params());
    // Each impl_var is a key of the output mapping, so each returned value is
    // taken at most once and can be moved rather than copied.
    ValueMap outputs;
    for (const auto& [impl_var, broadcast_var] : node.output_mapping) {
        if (Value* value = returned.find(impl_var)) {
            outputs.assign(broadcast_var, std::move(*value));
        }
    }
    return outputs;
}

void merge_outputs(ExecutionContext& context, ValueMap&& outputs) {
    for (auto& [broadcast_var, value] : outputs.take_entries()) {
        context.assign(broadcast_var, std::move(value));
    }
}

ExecutionContext Dag::execute(bool parallel, std::optional<std::uint64_t> max_threads) const {
    return parallel ? execute_parallel(max_threads) : execute_sequential();
}

ExecutionContext Dag::execute_sequential() const {
    ExecutionContext context;
    for (NodeId id : execution_order_) {
        if (const Node* node = find_node(id)) {
            merge_outputs(context, execute_node(*node, context));
        }
    }
    return context;
}

}  // namespace nodeweave
