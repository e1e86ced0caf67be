// NodeFunction: the shared, immutable, thread-safe callable that a node runs.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "interpreter/internal_failure.hpp"
#include "interpreter/python_object_traversal.hpp"
#include "values/value.hpp"

namespace nodeweave {


// What a node runs: function(inputs, variant_params) -> results. Implementations
// are immutable and may be called from any thread, by several at once, without
// the interpreter lock. There is no error result: failures are reported by the
// implementation and give an empty map, except in a run that hands them back,
// where they are thrown as NodeFailure (node_failure.hpp). An implementation may
// also throw a NodeFailure in a run that prints failures: the node step, which
// knows the node, reports it and goes on with an empty map.
class NodeCallable {
public:
    virtual ~NodeCallable() = default;
    virtual ValueMap call(const ValueMap& inputs, const ValueMap& variant_params) const = 0;

    // Whether call_in_context may stand in for call in a node step: the callable
    // reads and writes the context itself, under the names its node's mappings
    // give, sparing the step its maps of inputs and results. A run that owns its
    // context alone (a sequential one) lets it.
    virtual bool calls_in_context() const noexcept { return false; }
    // Reads its inputs from `context` and writes its results into it, all of
    // them or, when it fails, none. Only where calls_in_context().
    virtual void call_in_context(ValueMap& /*context*/, const ValueMap& /*variant_params*/) const {
        throw InternalFailure("call_in_context on a node function that does not call in the context");
    }

    // Visits every Python object the callable owns, for the cyclic garbage
    // collector, and queues what it nests; stops at, and returns, the first
    // non-zero result.
    virtual int visit_python_objects(PythonObjectTraversal& /*traversal*/) const { return 0; }

    // Whether the input it knows as `input` may be missing without harm (a
    // parameter with a default): check() then does not ask where it comes from.
    virtual bool reads_optionally(std::string_view /*input*/) const noexcept { return false; }
    // Whether a call without that input surely fails (a parameter without a
    // default): run() then refuses to start a run that cannot give it. A
    // callable of two dicts may well do without any input.
    virtual bool needs(std::string_view /*input*/) const noexcept { return false; }

    // Whether it runs a pipeline of its own per item (a map node's, which
    // MapNodeFunction::of finds): asked of every node wherever a DAG is drawn
    // or checked, so a flag rather than a cast.
    virtual bool runs_a_pipeline() const noexcept { return false; }
};

// Ignores its arguments and returns an empty map; never touches the interpreter.
class NoOpNodeFunction final : public NodeCallable {
public:
    ValueMap call(const ValueMap&, const ValueMap&) const override { return ValueMap(); }
};

// Shared handle to a NodeCallable: copies share the callable, which is released
// with the last handle.
class NodeFunction {
public:
    explicit NodeFunction(std::shared_ptr<const NodeCallable> callable) noexcept : callable_(std::move(callable)) {}

    // All function-less nodes share one no-op callable.
    static NodeFunction no_op() { return NodeFunction(shared_no_op()); }

    // Whether this is a function-less node's: it reads and writes nothing.
    bool is_no_op() const noexcept { return callable_ == shared_no_op(); }

    ValueMap operator()(const ValueMap& inputs, const ValueMap& variant_params) const {
        return callable_->call(inputs, variant_params);
    }

    bool calls_in_context() const noexcept { return callable_->calls_in_context(); }
    void call_in_context(ValueMap& context, const ValueMap& variant_params) const {
        callable_->call_in_context(context, variant_params);
    }

    const NodeCallable& callable() const noexcept { return *callable_; }

    // Only the callable's one handle reports what it holds. Copies of a node
    // in another DAG (a map's pipeline made from a PyDag, a dask task's step)
    // share it, and two holders reporting one reference would have the
    // collector count it twice, take a live object for garbage and clear it.
    // While it is shared nobody reports it, and the collector keeps what it
    // holds, as it keeps what any object it cannot see into holds.
    int visit_python_objects(PythonObjectTraversal& traversal) const {
        if (callable_.use_count() != 1) {
            return 0;
        }
        return callable_->visit_python_objects(traversal);
    }

private:
    static const std::shared_ptr<const NodeCallable>& shared_no_op() {
        static const std::shared_ptr<const NodeCallable> shared = std::make_shared<const NoOpNodeFunction>();
        return shared;
    }

    std::shared_ptr<const NodeCallable> callable_;
};

}  // namespace nodeweave
