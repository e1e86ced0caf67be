// PyDag._node_step and the _NodeStep it gives: one node's step for a scheduler
// other than the engine's (the dask adapter), run by the engine's own node step
// so that arguments, results and failures follow run()'s rules; what a step
// pickles to on its way to another process; and the group a collecting run raises.
#include "python_bindings/py_node_step.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dag/dag.hpp"
#include "dag/node_step.hpp"
#include "node_functions/call_node_function.hpp"
#include "node_functions/node_failure.hpp"
#include "node_functions/python_node_function.hpp"
#include "python_bindings/classes.hpp"
#include "python_bindings/py_dag_run.hpp"
#include "python_bindings/py_graph.hpp"
#include "python_bindings/py_result_cache.hpp"
#include "values/conversion.hpp"

namespace nodeweave {
namespace {

constexpr Parameters<3> node_step_parameters{"PyDag._node_step()", {"node", "errors", "cache"}, 2};
constexpr Parameters<3> failure_group_parameters{"PyDag._failure_group()", {"failures", "skipped", "result"}, 2};

// One node of a built DAG, copied out of it (the copy shares the node's
// callable), what its run does with a failure, and the nodeweave.Cache its
// results are looked up in and stored to (null: none).
struct NodeStep {
    Node node;
    OnFailure on_failure = OnFailure::raise;
    PyObjectRef cache;
};

struct NodeStepObject {
    PyObject_HEAD
    NodeStep step;
    BorrowCounter borrow_counter;
};

PyTypeObject* node_step_type_cache = nullptr;  // created under the lock, then only read
PyTypeObject* node_step_type();

PyObjectRef new_node_step(NodeStep step) {
    PyObjectRef object = checked(allocate_instance(node_step_type()));
    auto* instance = reinterpret_cast<NodeStepObject*>(object.get());
    new (&instance->step) NodeStep(std::move(step));
    instance->borrow_counter = 0;
    return object;
}

NodeStepObject& node_step_self(PyObject* self) {
    return checked_instance<NodeStepObject>(self, node_step_type(), "_NodeStep");
}

FailureHandling failure_handling_of(OnFailure on_failure) {
    switch (on_failure) {
        case OnFailure::raise: return FailureHandling::raise;
        case OnFailure::collect: return FailureHandling::collect;
        default: return FailureHandling::print;
    }
}

PyObjectRef flag(bool value) { return PyObjectRef(value ? Py_True : Py_False, PyObjectRef::borrow); }

// ---- the step -------------------------------------------------------------------

// The node's writes, under the names its output mapping gives them, from a dict
// of what it reads under the context's names. A failure is raised as run()
// raises it, with its note; a collecting step gives it back instead.
PyObjectRef run_step(const NodeStep& step, PyObject* reads) {
    if (!PyDict_Check(reads)) {
        throw conversion_error(reads, "PyDict");
    }
    const ExecutionContext context = to_initial_context(reads);
    // The step's own use of the cache, as a run's: each task is one node's run.
    std::optional<PythonResultCache> cache;
    if (step.cache) {
        cache.emplace(step.cache.get());
    }
    CacheRunEnd cache_end(cache);
    try {
        const ValueMap writes = [&] {
            FailureHandlingScope handling(failure_handling_of(step.on_failure));
            if (!cache) {
                return execute_node(step.node, context);
            }
            RunOptions options;
            options.cache = &*cache;
            return run_node(step.node, context, options);
        }();
        cache_end.end(nullptr);
        DictConversion result = map_to_dict(writes);
        if (result.error) {
            throw std::move(*result.error);
        }
        return std::move(result.dict);
    } catch (NodeFailure& failure) {
        PyObjectRef exception = failure.exception_with_note();
        if (step.on_failure == OnFailure::collect) {
            return exception;
        }
        throw PythonError::of(std::move(exception));
    } catch (PythonExit& exit) {
        throw exit.end_process();
    }
}

PyObject* node_step_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return run_entry_point([&] {
        NodeStepObject& object = node_step_self(self);
        SharedBorrow borrow(object.borrow_counter);
        if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 1 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
            throw PythonError(PyExc_TypeError, "_NodeStep() takes exactly one argument, the dict of what it reads");
        }
        return run_step(object.step, PyTuple_GET_ITEM(args, 0));
    });
}

// ---- pickling -----------------------------------------------------------------

PyObjectRef text(std::string_view value) { return make_str(value); }

// How a node made by PyGraph.call calls its function: (parameters, results,
// unpacks, cached, cache version or None), each parameter (name, key,
// variable, has_default, default, positional_only, bound).
PyObjectRef call_plan_state(const CallNodeFunction& call) {
    const auto& parameters = call.parameters();
    PyObjectRef parameter_states = checked(PyTuple_New(static_cast<Py_ssize_t>(parameters.size())));
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        const CallNodeFunction::Parameter& parameter = parameters[i];
        PyObject* const default_value = parameter.default_value ? parameter.default_value.get() : Py_None;
        PyObjectRef state = checked(PyTuple_Pack(7, parameter.name.get(), text(parameter.key).get(),
                                                 text(parameter.variable).get(),
                                                 flag(static_cast<bool>(parameter.default_value)).get(), default_value,
                                                 flag(parameter.positional_only).get(), flag(parameter.bound).get()));
        PyTuple_SET_ITEM(parameter_states.get(), static_cast<Py_ssize_t>(i), state.release());
    }
    const auto& results = call.results();
    PyObjectRef result_names = checked(PyTuple_New(static_cast<Py_ssize_t>(results.size())));
    for (std::size_t i = 0; i < results.size(); ++i) {
        PyTuple_SET_ITEM(result_names.get(), static_cast<Py_ssize_t>(i), text(results[i]).release());
    }
    const CallNodeFunction::Caching& caching = call.caching();
    PyObjectRef version = caching.version ? text(*caching.version) : PyObjectRef(Py_None, PyObjectRef::borrow);
    return checked(PyTuple_Pack(5, parameter_states.get(), result_names.get(), flag(call.unpacks()).get(),
                                flag(caching.cached).get(), version.get()));
}

// (id, label, errors, inputs, outputs, params, function, call plan or None, cache or None).
PyObjectRef step_state(const NodeStep& step) {
    const Node& node = step.node;
    PyObjectRef function(Py_None, PyObjectRef::borrow);
    PyObjectRef plan(Py_None, PyObjectRef::borrow);
    if (const auto* python = dynamic_cast<const PythonNodeFunction*>(&node.function.callable())) {
        function = PyObjectRef(python->function(), PyObjectRef::borrow);
    } else if (const auto* call = dynamic_cast<const CallNodeFunction*>(&node.function.callable())) {
        function = PyObjectRef(call->function(), PyObjectRef::borrow);
        plan = call_plan_state(*call);
    } else {
        throw InternalFailure("a node step of a node without a callable: " + std::to_string(node.id));
    }
    DictConversion params = map_to_dict(node.variant_params());
    if (params.error) {
        throw std::move(*params.error);
    }
    const char* const errors = step.on_failure == OnFailure::raise     ? "raise"
                               : step.on_failure == OnFailure::collect ? "collect"
                                                                       : "print";
    PyObjectRef id = checked(PyLong_FromUnsignedLongLong(node.id));
    PyObjectRef label = node.label ? text(*node.label) : PyObjectRef(Py_None, PyObjectRef::borrow);
    PyObject* const cache = step.cache ? step.cache.get() : Py_None;
    return checked(PyTuple_Pack(9, id.get(), label.get(), text(errors).get(), mapping_pairs(node.input_mapping).get(),
                                mapping_pairs(node.output_mapping).get(), params.dict.get(), function.get(),
                                plan.get(), cache));
}

PyObject* node_step_reduce(PyObject* self, PyObject* /*unused*/) {
    return run_entry_point([&] {
        NodeStepObject& object = node_step_self(self);
        SharedBorrow borrow(object.borrow_counter);
        PyObjectRef restore = checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(dag_type()),
                                                             "_restore_node_step"));
        PyObjectRef state = step_state(object.step);
        PyObjectRef arguments = checked(PyTuple_Pack(1, state.get()));
        return checked(PyTuple_Pack(2, restore.get(), arguments.get()));
    });
}

[[noreturn]] void not_a_state() { throw PythonError(PyExc_TypeError, "not the state of a node step"); }

// The size of `state`, which must be a tuple.
Py_ssize_t tuple_size(PyObject* state) {
    if (!PyTuple_Check(state)) {
        not_a_state();
    }
    return PyTuple_GET_SIZE(state);
}

// The item `i` of the tuple `state`, which must have one.
PyObject* item(PyObject* state, Py_ssize_t i) {
    if (tuple_size(state) <= i) {
        not_a_state();
    }
    return PyTuple_GET_ITEM(state, i);
}

bool truth(PyObject* object) {
    const int value = PyObject_IsTrue(object);
    if (value < 0) {
        throw PythonError::fetch();
    }
    return value != 0;
}

VariablePairs pairs_of(PyObject* tuple) {
    VariablePairs pairs;
    for (Py_ssize_t i = 0; i < tuple_size(tuple); ++i) {
        PyObject* const pair = item(tuple, i);
        pairs.emplace_back(utf8_text(item(pair, 0)), utf8_text(item(pair, 1)));
    }
    return pairs;
}

NodeFunction call_function_of(PyObject* function, PyObject* plan) {
    PyObject* const parameter_states = item(plan, 0);
    std::vector<CallNodeFunction::Parameter> parameters;
    for (Py_ssize_t i = 0; i < tuple_size(parameter_states); ++i) {
        PyObject* const state = item(parameter_states, i);
        PyObject* name = Py_NewRef(item(state, 0));
        PyUnicode_InternInPlace(&name);
        CallNodeFunction::Parameter parameter{PyObjectRef(name, PyObjectRef::steal),
                                              utf8_text(item(state, 1)),
                                              utf8_text(item(state, 2)),
                                              truth(item(state, 3)) ? PyObjectRef(item(state, 4), PyObjectRef::borrow)
                                                                    : PyObjectRef(),
                                              truth(item(state, 5)),
                                              truth(item(state, 6))};
        parameters.push_back(std::move(parameter));
    }
    std::vector<std::string> results;
    PyObject* const result_names = item(plan, 1);
    for (Py_ssize_t i = 0; i < tuple_size(result_names); ++i) {
        results.push_back(utf8_text(item(result_names, i)));
    }
    CallNodeFunction::Caching caching;
    caching.cached = truth(item(plan, 3));
    if (item(plan, 4) != Py_None) {
        caching.version = utf8_text(item(plan, 4));
    }
    return NodeFunction(std::make_shared<const CallNodeFunction>(PyObjectRef(function, PyObjectRef::borrow),
                                                                 std::move(parameters), std::move(results),
                                                                 truth(item(plan, 2)), std::nullopt,
                                                                 std::move(caching)));
}

// The node's callable as PyGraph.add or PyGraph.call made it.
NodeFunction function_of(PyObject* function, PyObject* plan, const Node& node) {
    if (plan != Py_None) {
        return call_function_of(function, plan);
    }
    std::vector<std::string_view> argument_names;
    for (const auto& [broadcast_var, impl_var] : node.input_mapping) {
        argument_names.push_back(impl_var);
    }
    std::vector<std::string_view> result_names;
    for (const auto& [impl_var, broadcast_var] : node.output_mapping) {
        result_names.push_back(impl_var);
    }
    return NodeFunction(std::make_shared<const PythonNodeFunction>(
        PyObjectRef(function, PyObjectRef::borrow), InternedNames(argument_names), InternedNames(result_names)));
}

NodeStep step_from_state(PyObject* state) {
    NodeStep step;
    Node& node = step.node;
    node.id = PyLong_AsUnsignedLongLong(item(state, 0));
    if (PyErr_Occurred()) {
        throw PythonError::fetch();
    }
    if (item(state, 1) != Py_None) {
        node.label = NodeLabel(utf8_text(item(state, 1)));
    }
    step.on_failure = to_failure_handling(item(state, 2));
    node.input_mapping = VariableMapping::from_pairs(pairs_of(item(state, 3)));
    node.output_mapping = VariableMapping::from_pairs(pairs_of(item(state, 4)));
    PyObject* const params = item(state, 5);
    if (!PyDict_Check(params)) {
        not_a_state();
    }
    if (PyDict_GET_SIZE(params) > 0) {
        node.edit_variant().params = to_initial_context(params);
    }
    node.function = function_of(item(state, 6), item(state, 7), node);
    if (item(state, 8) != Py_None) {
        step.cache = PyObjectRef(to_cache_argument(item(state, 8)), PyObjectRef::borrow);
    }
    return step;
}

PyObject* node_step_name(PyObject* self, void* /*unused*/) {
    return run_entry_point([&] {
        const Node& node = node_step_self(self).step.node;
        return make_str(NodeFailure::node_text(node.id, node.label.get()));
    });
}

PyObject* node_step_id(PyObject* self, void* /*unused*/) {
    return run_entry_point([&] { return checked(PyLong_FromUnsignedLongLong(node_step_self(self).step.node.id)); });
}

PyObject* node_step_label(PyObject* self, void* /*unused*/) {
    return run_entry_point([&] {
        const Node& node = node_step_self(self).step.node;
        return node.label ? make_str(*node.label) : PyObjectRef(Py_None, PyObjectRef::borrow);
    });
}

PyObject* node_step_repr(PyObject* self) {
    return run_entry_point([&] {
        const Node& node = node_step_self(self).step.node;
        // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on chained operator+.
        std::string text = "<";
        text += NodeFailure::node_text(node.id, node.label.get());
        text += '>';
        return make_str(text);
    });
}

int node_step_traverse(PyObject* self, visitproc visit, void* argument) {
    if (const int result = visit(reinterpret_cast<PyObject*>(Py_TYPE(self)), argument)) {
        return result;
    }
    const NodeStep& step = reinterpret_cast<NodeStepObject*>(self)->step;
    if (step.cache) {
        if (const int result = visit(step.cache.get(), argument)) {
            return result;
        }
    }
    return step.node.visit_python_objects(visit, argument);
}

PyObject* node_step_new(PyTypeObject* /*type*/, PyObject* /*args*/, PyObject* /*kwargs*/) {
    return run_entry_point([]() -> PyObjectRef {
        throw PythonError(PyExc_TypeError, "a node step is made by PyDag._node_step");
    });
}

PyMethodDef node_step_methods[] = {
    {"__reduce__", node_step_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef node_step_getset[] = {
    {"id", node_step_id, nullptr, const_cast<char*>("the node's id in its DAG"), nullptr},
    {"label", node_step_label, nullptr, const_cast<char*>("the node's label, or None"), nullptr},
    {"name", node_step_name, nullptr, const_cast<char*>("how run()'s messages name the node"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot node_step_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(node_step_call)},
    {Py_tp_getset, node_step_getset},
    {Py_tp_repr, reinterpret_cast<void*>(node_step_repr)},
    {0, nullptr},
};

const ClassDefinition node_step_class = {
    "_NodeStep",
    "One node of a PyDag, called with the dict of what it reads as run() calls it: gives the dict of\n"
    "what it writes, raises its failure with run()'s note, or (errors='collect') gives that failure back",
    static_cast<int>(sizeof(NodeStepObject)),
    dealloc_instance<NodeStepObject, &NodeStepObject::step>,
    node_step_traverse,
    clear_instance<NodeStepObject, &NodeStepObject::step>,
    node_step_methods,
    node_step_new,
    node_step_slots,
};

PyTypeObject* node_step_type() { return class_type(node_step_type_cache, node_step_class); }

// ---- the collecting run's group ---------------------------------------------------

// (id, label) of a tuple `entry`.
std::pair<std::uint64_t, std::optional<std::string>> node_of(PyObject* entry) {
    const std::uint64_t id = PyLong_AsUnsignedLongLong(item(entry, 0));
    if (PyErr_Occurred()) {
        throw PythonError::fetch();
    }
    PyObject* const label = item(entry, 1);
    return {id, label == Py_None ? std::nullopt : std::optional<std::string>(utf8_text(label))};
}

}  // namespace

PyObject* dag_node_step(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return run_entry_point([&] {
        PyDagObject& dag = dag_self(self);
        SharedBorrow borrow(dag.borrow_counter);
        auto [node_argument, errors_argument, cache_argument] =
            extract_arguments(node_step_parameters, args, nargsf, kwnames);
        const std::uint64_t id = PyLong_AsUnsignedLongLong(node_argument);
        if (PyErr_Occurred()) {
            throw PythonError::fetch();
        }
        if (id >= dag.dag.nodes().size() || dag.dag.nodes()[id].function.is_no_op()) {
            throw PythonError(PyExc_ValueError, "no node " + std::to_string(id) + " with a callable");
        }
        PyObject* const cache = convert_argument("cache", [&] { return to_cache_argument(cache_argument); });
        return new_node_step(NodeStep{dag.dag.nodes()[id], to_failure_handling(errors_argument),
                                      PyObjectRef(cache, PyObjectRef::borrow)});
    });
}

PyObject* dag_restore_node_step(PyObject* /*type*/, PyObject* state) {
    return run_entry_point([&] { return new_node_step(step_from_state(state)); });
}

PyObject* dag_failure_group(PyObject* /*unused*/, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return run_entry_point([&] {
        auto [failures_argument, skipped_argument, result_argument] =
            extract_arguments(failure_group_parameters, args, nargsf, kwnames);
        if (result_argument == Py_None) {
            result_argument = nullptr;
        }
        if (result_argument != nullptr && !PyDict_Check(result_argument)) {
            throw conversion_error(result_argument, "PyDict");
        }
        std::vector<NodeFailure> failures;
        PyObjectRef failure_list = checked(PySequence_List(failures_argument));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(failure_list.get()); ++i) {
            PyObject* const entry = PyList_GET_ITEM(failure_list.get(), i);
            auto [id, label] = node_of(entry);
            PyObject* const exception = item(entry, 2);
            if (!PyExceptionInstance_Check(exception)) {
                throw conversion_error(exception, "BaseException");
            }
            NodeFailure failure(PythonError::of(PyObjectRef(exception, PyObjectRef::borrow)),
                                NodeFailure::Source::callable);
            failure.set_node(id, label ? &*label : nullptr);
            failures.push_back(std::move(failure));
        }
        std::vector<RunFailed::SkippedNode> skipped;
        std::vector<std::optional<std::string>> labels;  // what the skipped nodes' entries point at
        PyObjectRef skipped_list = checked(PySequence_List(skipped_argument));
        labels.reserve(static_cast<std::size_t>(PyList_GET_SIZE(skipped_list.get())));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(skipped_list.get()); ++i) {
            auto [id, label] = node_of(PyList_GET_ITEM(skipped_list.get(), i));
            labels.push_back(std::move(label));
            skipped.push_back({id, labels.back() ? &*labels.back() : nullptr});
        }
        PythonError group =
            RunFailed::collected(std::move(failures), std::move(skipped)).to_python_error(result_argument);
        return PyObjectRef(group.exception(), PyObjectRef::borrow);
    });
}

const char dag_node_step_doc[] =
    "_node_step($self, node, errors, cache=None)\n--\n\n"
    "One node's step, for running the DAG on another scheduler: a picklable callable that takes the\n"
    "dict of the variables the node reads (under the context's names) and gives the dict of what it\n"
    "writes, as run(errors=errors, cache=cache) runs the node. A failure is raised with run()'s note; with\n"
    "errors='collect' it is given back instead of raised (KeyboardInterrupt and SystemExit are raised).";

const char dag_restore_node_step_doc[] =
    "_restore_node_step($type, state)\n--\n\n"
    "The node step a pickled one stands for.";

const char dag_failure_group_doc[] =
    "_failure_group(failures, skipped, result=None)\n--\n\n"
    "The exception group run(errors='collect') raises, for running the DAG on another scheduler:\n"
    "failures holds (id, label, exception) of each failed node, skipped (id, label) of each skipped one,\n"
    "result the dict the group's result holds (an empty one when None).";

}  // namespace nodeweave
