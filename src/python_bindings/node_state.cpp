// A node as the tuple it travels as, and back: its mappings, parameters and
// dependencies, and its function, by the kind of node that made it.
#include "python_bindings/node_state.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dag/dag.hpp"
#include "dag/map_node.hpp"
#include "node_functions/call_node_function.hpp"
#include "node_functions/python_node_function.hpp"
#include "python_bindings/py_dag_run.hpp"
#include "python_bindings/py_graph.hpp"
#include "python_bindings/state_tuples.hpp"
#include "values/conversion.hpp"

namespace nodeweave {
namespace {

// The kinds of function a node's state names, as PyGraph's methods made them.
constexpr std::string_view added_function = "add";
// function_state writes these tags as the first item of a function state and function_of compares
// against the same constants, so both directions depend on the exact text.
constexpr std::string_view called_function = "call";
constexpr std::string_view mapped_pipeline = "map";

// Wraps an object the state tuples refer to but do not create, in PyObjectRef's borrow mode.
PyObjectRef borrowed(PyObject* object) { return PyObjectRef(object, PyObjectRef::borrow); }

// Each item of the state is a tuple whose first two items are read as text: for example (("x",
// "a"),) gives the single pair ("x", "a").
VariablePairs pairs_of(PyObject* state) {
    VariablePairs pairs;
    for (Py_ssize_t i = 0; i < state_size(state); ++i) {
        PyObject* const pair = state_item(state, i);
        pairs.emplace_back(utf8_text(state_item(pair, 0)), utf8_text(state_item(pair, 1)));
    }
    return pairs;
}

// The state is a flat tuple of str, read in order and kept in that order.
std::vector<std::string> names_of(PyObject* state) {
    std::vector<std::string> names;
    for (Py_ssize_t i = 0; i < state_size(state); ++i) {
        names.push_back(utf8_text(state_item(state, i)));
    }
    return names;
}

// ---- PyGraph.call's plan ------------------------------------------------------

// How a node made by PyGraph.call calls its function and what a run's cache
// makes of it: (parameters, results, unpacks, cached, cache version or None),
// each parameter (name, key, variable, has_default, default, positional_only,
// bound).
PyObjectRef call_plan_state(const CallNodeFunction& call) {
    // Each parameter becomes the 7-tuple described above; a missing default is stored as None with
    // has_default False, so a real default of None stays distinguishable.
    PyObjectRef parameters = state_tuple_of(call.parameters(), [](const CallNodeFunction::Parameter& parameter) {
        PyObject* const default_value = parameter.default_value ? parameter.default_value.get() : Py_None;
        return state_tuple(borrowed(parameter.name.get()), state_text(parameter.key), state_text(parameter.variable),
                           state_flag(static_cast<bool>(parameter.default_value)), borrowed(default_value),
                           state_flag(parameter.positional_only), state_flag(parameter.bound));
    });
    PyObjectRef results = state_tuple_of(call.results(), [](const std::string& name) { return state_text(name); });
    const CallNodeFunction::Caching& caching = call.caching();
    // An unversioned cache setting travels as None, and call_function_of reads None back as no
    // version.
    PyObjectRef version = caching.version ? state_text(*caching.version) : borrowed(Py_None);
    return state_tuple(std::move(parameters), std::move(results), state_flag(call.unpacks()),
                       state_flag(caching.cached), std::move(version));
}

NodeFunction call_function_of(PyObject* function, PyObject* plan) {
    PyObject* const parameter_states = state_item(plan, 0);
    std::vector<CallNodeFunction::Parameter> parameters;
    for (Py_ssize_t i = 0; i < state_size(parameter_states); ++i) {
        PyObject* const state = state_item(parameter_states, i);
        // A new reference is taken first because PyUnicode_InternInPlace may swap the pointer for
        // the interned string and release the old one; steal then owns whatever name ends up
        // pointing to.
        PyObject* name = Py_NewRef(state_item(state, 0));
        PyUnicode_InternInPlace(&name);
        // Fields are read at the indices call_plan_state writes them: name 0, key 1, variable 2,
        // the default at 4 only when has_default at 3 is true, positional_only 5 and bound 6.
        CallNodeFunction::Parameter parameter{PyObjectRef(name, PyObjectRef::steal),
                                              utf8_text(state_item(state, 1)),
                                              utf8_text(state_item(state, 2)),
                                              flag_of(state_item(state, 3)) ? borrowed(state_item(state, 4))
                                                                            : PyObjectRef(),
                                              flag_of(state_item(state, 5)),
                                              flag_of(state_item(state, 6))};
        parameters.push_back(std::move(parameter));
    }
    CallNodeFunction::Caching caching;
    caching.cached = flag_of(state_item(plan, 3));
    // Only a non-None version sets caching.version, which otherwise stays empty.
    if (PyObject* const version = state_item(plan, 4); version != Py_None) {
        caching.version = utf8_text(version);
    }
    // Result names come from plan item 1 and the unpacks flag from item 2, matching
    // call_plan_state's order.
    return NodeFunction(std::make_shared<const CallNodeFunction>(borrowed(function), std::move(parameters),
                                                                 names_of(state_item(plan, 1)),
                                                                 flag_of(state_item(plan, 2)), std::nullopt,
                                                                 std::move(caching)));
}

// ---- PyGraph.add's function -----------------------------------------------------

// As PyGraph.add makes it: its arguments and kept results named by the node's mappings.
NodeFunction added_function_of(PyObject* function, const Node& node) {
    // Argument names are the function-side names of the input mapping, in mapping order: an input
    // pair (broadcast "x", impl "a") gives the argument "a".
    std::vector<std::string_view> argument_names;
    for (const auto& [broadcast_var, impl_var] : node.input_mapping) {
        argument_names.push_back(impl_var);
    }
    std::vector<std::string_view> result_names;
    // Result names come the same way from the function-side names of the output mapping.
    for (const auto& [impl_var, broadcast_var] : node.output_mapping) {
        result_names.push_back(impl_var);
    }
    // The string views point into the node's mappings, so node must already hold its decoded
    // mappings when this runs.
    return NodeFunction(std::make_shared<const PythonNodeFunction>(borrowed(function), InternedNames(argument_names),
                                                                   InternedNames(result_names)));
}

// ---- PyGraph.map's definition --------------------------------------------------

// (pipeline's node states, over, item, gather, outer_reads, key or None,
// succeeded or None).
PyObjectRef map_state(const MapDefinition& definition) {
    // Each pipeline node is encoded with node_state itself, so a map inside the pipeline travels
    // whole, recursively.
    PyObjectRef pipeline =
        state_tuple_of(definition.pipeline->nodes(), [](const Node& node) { return node_state(node); });
    PyObjectRef outer_reads =
        state_tuple_of(definition.outer_reads, [](const std::string& name) { return state_text(name); });
    return state_tuple(std::move(pipeline), state_text(definition.over), state_text(definition.item),
                       state_pairs(definition.gather), std::move(outer_reads),
                       borrowed(definition.key ? definition.key.get() : Py_None),
                       definition.succeeded ? state_text(*definition.succeeded) : borrowed(Py_None));
}

NodeFunction map_function_of(PyObject* state) {
    MapDefinition definition;
    PyObject* const node_states = state_item(state, 0);
    std::vector<Node> pipeline;
    for (Py_ssize_t i = 0; i < state_size(node_states); ++i) {
        // Pipeline nodes are decoded with node_from_state, so nested maps are rebuilt recursively.
        pipeline.push_back(node_from_state(state_item(node_states, i)));
    }
    // The pipeline is rebuilt into a Dag from its decoded nodes instead of travelling as a built
    // DAG.
    definition.pipeline = std::make_shared<const Dag>(Dag::build_dag(std::move(pipeline)));
    definition.over = utf8_text(state_item(state, 1));
    definition.item = utf8_text(state_item(state, 2));
    definition.gather = pairs_of(state_item(state, 3));
    definition.outer_reads = names_of(state_item(state, 4));
    if (PyObject* const key = state_item(state, 5); key != Py_None) {
        definition.key = borrowed(key);
    }
    if (PyObject* const succeeded = state_item(state, 6); succeeded != Py_None) {
        definition.succeeded = utf8_text(succeeded);
    }
    return NodeFunction(std::make_shared<const MapNodeFunction>(std::move(definition)));
}

// ---- the function, by kind -------------------------------------------------------

PyObjectRef function_state(const Node& node) {
    const NodeCallable& callable = node.function.callable();
    // A node without a function travels as None, which function_of turns back into
    // NodeFunction::no_op.
    if (node.function.is_no_op()) {
        return borrowed(Py_None);
    }
    // The kind is found by the callable's dynamic type; a callable that matches none of the three
    // kinds raises InternalFailure naming the node's id.
    if (const auto* python = dynamic_cast<const PythonNodeFunction*>(&callable)) {
        return state_tuple(state_text(added_function), borrowed(python->function()));
    }
    if (const auto* call = dynamic_cast<const CallNodeFunction*>(&callable)) {
        return state_tuple(state_text(called_function), borrowed(call->function()), call_plan_state(*call));
    }
    if (const MapNodeFunction* const map = MapNodeFunction::of(node)) {
        return state_tuple(state_text(mapped_pipeline), map_state(map->definition()));
    }
    throw InternalFailure("a node whose function cannot travel: " + std::to_string(node.id));
}

NodeFunction function_of(PyObject* state, const Node& node) {
    if (state == Py_None) {
        return NodeFunction::no_op();
    }
    // Item 0 is the kind tag; an unknown tag falls through to not_a_state, which the header says
    // raises TypeError.
    const std::string kind = utf8_text(state_item(state, 0));
    if (kind == added_function) {
        // The node is passed along because an added function takes its names from the node's
        // mappings, which node_from_state has already filled in.
        return added_function_of(state_item(state, 1), node);
    }
    if (kind == called_function) {
        return call_function_of(state_item(state, 1), state_item(state, 2));
    }
    if (kind == mapped_pipeline) {
        return map_function_of(state_item(state, 1));
    }
    not_a_state();
}

}  // namespace

PyObjectRef node_state(const Node& node) {
    // Parameters travel as a dict; if one cannot be converted, the conversion error is thrown and
    // no state is made.
    DictConversion params = map_to_dict(node.variant_params());
    if (params.error) {
        throw std::move(*params.error);
    }
    PyObjectRef dependencies =
        state_tuple_of(node.dependencies, [](NodeId dependency) { return state_number(dependency); });
    // The item order here (id, label, inputs, outputs, params, dependencies, branch entry,
    // function) must match the indices node_from_state reads, 0 to 7.
    return state_tuple(state_number(node.id), state_label(node.label.get()), state_pairs(node.input_mapping),
                       state_pairs(node.output_mapping), std::move(params.dict), std::move(dependencies),
                       state_flag(node.is_branch_entry), function_state(node));
}

Node node_from_state(PyObject* state) {
    Node node;
    node.id = number_of(state_item(state, 0));
    node.label = label_of(state_item(state, 1));
    node.input_mapping = VariableMapping::from_pairs(pairs_of(state_item(state, 2)));
    node.output_mapping = VariableMapping::from_pairs(pairs_of(state_item(state, 3)));
    PyObject* const params = state_item(state, 4);
    // Params must be a real dict; anything else is refused as not a state.
    if (!PyDict_Check(params)) {
        not_a_state();
    }
    // An empty dict leaves the node's variant untouched, so edit_variant runs only when there are
    // parameters to store.
    if (PyDict_GET_SIZE(params) > 0) {
        node.edit_variant().params = to_initial_context(params);
    }
    PyObject* const dependencies = state_item(state, 5);
    std::vector<NodeId> ids;
    for (Py_ssize_t i = 0; i < state_size(dependencies); ++i) {
        ids.push_back(number_of(state_item(dependencies, i)));
    }
    node.dependencies = ids;
    node.is_branch_entry = flag_of(state_item(state, 6));
    // The function is decoded last because added_function_of reads the input and output mappings
    // set just above.
    node.function = function_of(state_item(state, 7), node);
    return node;
}

}  // namespace nodeweave
