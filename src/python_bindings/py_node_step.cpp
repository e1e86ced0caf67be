// PyDag._node_step and the _NodeStep it gives: one node's step for a scheduler
// other than the engine's (the dask adapter), run by the engine's own node step
// so that arguments, results and failures follow run()'s rules; a map node's
// items, which that scheduler may run as tasks of its own (py_map_items.hpp);
// what a step pickles to on its way to another process (node_state.hpp); and
// the group a collecting run raises.
#include "python_bindings/py_node_step.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dag/dag.hpp"
#include "dag/map_node.hpp"
#include "dag/node_step.hpp"
#include "interpreter/python_object_traversal.hpp"
#include "node_functions/node_failure.hpp"
#include "python_bindings/classes.hpp"
#include "python_bindings/dag_runs.hpp"
#include "python_bindings/node_state.hpp"
#include "python_bindings/py_dag_run.hpp"
#include "python_bindings/py_graph.hpp"
#include "python_bindings/py_map_items.hpp"
#include "python_bindings/py_result_cache.hpp"
#include "python_bindings/state_tuples.hpp"
#include "values/conversion.hpp"

namespace nodeweave {
namespace {

constexpr Parameters<4> node_step_parameters{"PyDag._node_step()", {"node", "errors", "cache", "prune"}, 2};
constexpr Parameters<3> run_item_parameters{"_NodeStep.run_item()", {"index", "item", "outer_values"}, 3};
constexpr Parameters<4> failure_group_parameters{
    "PyDag._failure_group()", {"failures", "skipped", "result", "item_failures"}, 2, 3};

// One node of a built DAG, copied out of it (the copy shares the node's
// callable), what its run does with a failure, the nodeweave.Cache its
// results are looked up in and stored to (null: none), and whether its run
// prunes to its outputs, and so a map node's items to what it gathers.
struct NodeStep {
    Node node;
    OnFailure on_failure = OnFailure::raise;
    PyObjectRef cache;
    bool prune = false;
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

// ---- the step -------------------------------------------------------------------

// A task's own use of its step's cache, as a run's: each task (a node's step,
// or one item of a map node's) is one run of the cache. Ended by end() after
// a task that succeeded, else as it goes, keeping the task's own exception.
class TaskCache {
public:
    explicit TaskCache(const NodeStep& step)
        : cache_(step.cache ? std::make_unique<PythonResultCache>(step.cache.get()) : nullptr), end_(cache_.get()) {}
    TaskCache(const TaskCache&) = delete;
    TaskCache& operator=(const TaskCache&) = delete;

    // What the task's run options point at; null for a step without a cache.
    const ResultCache* cache() const noexcept { return cache_.get(); }
    void end() { end_.end(nullptr); }

private:
    // On the heap: an optional here on the stack of a task, with the virtual
    // cache in it, gets GCC's sanitizer builds warning it may be uninitialised.
    std::unique_ptr<PythonResultCache> cache_;
    CacheRunEnd end_;  // declared after the cache it ends, so it goes first
};

// The node's writes, under the names its output mapping gives them, from a dict
// of what it reads under the context's names. A failure is raised as run()
// raises it, with its note; a collecting step gives it back instead, and a map
// node's items that failed while others succeeded come back with its writes.
PyObjectRef run_step(const NodeStep& step, PyObject* reads, const MapItemRunner* item_runner) {
    if (!PyDict_Check(reads)) {
        throw conversion_error(reads, "PyDict");
    }
    const ExecutionContext context = to_initial_context(reads);
    // The run that a map node the step calls finds itself in: a collecting
    // step's keeps the items' failures, as run(errors="collect") keeps them;
    // with an item runner, the node hands its items to it.
    // The step's cache looks the node up, or the items' nodes of a map node
    // whose items run here.
    TaskCache task_cache(step);
    RunOptions step_run;
    if (step.on_failure == OnFailure::collect) {
        step_run.item_outcomes = std::make_shared<ItemOutcomes>();
    }
    step_run.item_runner = item_runner;
    step_run.cache = task_cache.cache();
    step_run.prune = step.prune;
    try {
        const ValueMap writes = [&] {
            FailureHandlingScope handling(failure_handling_of(step.on_failure));
            const CurrentRunScope current_run(step_run);
            return run_node(step.node, context, step_run);
        }();
        task_cache.end();
        DictConversion result = map_to_dict(writes);
        if (result.error) {
            throw std::move(*result.error);
        }
        if (step_run.item_outcomes && !step_run.item_outcomes->empty()) {
            return state_tuple(std::move(result.dict), item_failures_state(step_run.item_outcomes->take()));
        }
        return std::move(result.dict);
    } catch (NodeFailure& failure) {
        if (failure.source() == NodeFailure::Source::items) {
            // A map node none of whose items succeeded: it wrote nothing, its items' failures are its outcome.
            return state_tuple(PyObjectRef(Py_None, PyObjectRef::borrow),
                               item_failures_state(step_run.item_outcomes->take()));
        }
        PyObjectRef exception = failure.exception_with_note();
        if (step.on_failure == OnFailure::collect) {
            return exception;
        }
        throw PythonError::of(std::move(exception));
    } catch (PythonExit& exit) {
        throw exit.end_process();
    }
}

// step(reads, *, run_items=None): run_items, for a map node, runs its items
// elsewhere (PythonItemRunner).
PyObject* node_step_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return run_entry_point([&] {
        NodeStepObject& object = node_step_self(self);
        SharedBorrow borrow(object.borrow_counter);
        PyObject* run_items = kwargs != nullptr ? PyDict_GetItemString(kwargs, "run_items") : nullptr;
        const Py_ssize_t keywords = kwargs != nullptr ? PyDict_GET_SIZE(kwargs) : 0;
        if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 1 || keywords != (run_items != nullptr ? 1 : 0)) {
            throw PythonError(PyExc_TypeError,
                              "_NodeStep() takes exactly one argument, the dict of what it reads, and run_items");
        }
        if (run_items == nullptr || run_items == Py_None) {
            return run_step(object.step, PyTuple_GET_ITEM(args, 0), nullptr);
        }
        const PythonItemRunner runner(self, run_items);
        return run_step(object.step, PyTuple_GET_ITEM(args, 0), &runner);
    });
}

// step.run_item(index, item, outer_values): one item of a map node's call, as
// its runner's task runs it.
PyObject* node_step_run_item(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return run_entry_point([&] {
        NodeStepObject& object = node_step_self(self);
        SharedBorrow borrow(object.borrow_counter);
        auto [index_argument, item, outer_values] = extract_arguments(run_item_parameters, args, nargsf, kwnames);
        const MapNodeFunction* const map = MapNodeFunction::of(object.step.node);
        if (map == nullptr) {
            throw PythonError(PyExc_TypeError, NodeFailure::node_text(object.step.node.id, object.step.node.label.get()) +
                                                   " maps nothing");
        }
        const std::uint64_t index = number_of(index_argument);
        // The item's nodes are looked up in the step's cache, as the node's own call looks them up.
        TaskCache task_cache(object.step);
        RunOptions item_run;
        item_run.cache = task_cache.cache();
        item_run.prune = object.step.prune;
        try {
            FailureHandlingScope handling(failure_handling_of(object.step.on_failure));
            const CurrentRunScope current_run(item_run);
            PyObjectRef outcome = run_item_for_runner(*map, index, item, outer_values);
            task_cache.end();
            return outcome;
        } catch (PythonExit& exit) {
            throw exit.end_process();
        }
    });
}

// ---- pickling -----------------------------------------------------------------

const char* errors_text(OnFailure on_failure) {
    switch (on_failure) {
        case OnFailure::raise: return "raise";
        case OnFailure::collect: return "collect";
        default: return "print";
    }
}

// (errors, node state, cache or None, prune): node_state.hpp. The cache travels
// as the nodeweave.Cache pickles: a worker that shares its folder uses it.
PyObject* node_step_reduce(PyObject* self, PyObject* /*unused*/) {
    return run_entry_point([&] {
        NodeStepObject& object = node_step_self(self);
        SharedBorrow borrow(object.borrow_counter);
        PyObjectRef restore = checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(dag_type()),
                                                             "_restore_node_step"));
        const NodeStep& step = object.step;
        PyObjectRef cache(step.cache ? step.cache.get() : Py_None, PyObjectRef::borrow);
        PyObjectRef state =
            state_tuple(state_text(errors_text(step.on_failure)), node_state(step.node), std::move(cache),
                        state_flag(step.prune));
        return state_tuple(std::move(restore), state_tuple(std::move(state)));
    });
}

NodeStep step_from_state(PyObject* state) {
    NodeStep step{node_from_state(state_item(state, 1)), to_failure_handling(state_item(state, 0)), PyObjectRef()};
    if (PyObject* const cache = state_item(state, 2); cache != Py_None) {
        step.cache = PyObjectRef(to_cache_argument(cache), PyObjectRef::borrow);
    }
    step.prune = flag_of(state_item(state, 3));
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

PyObject* node_step_maps(PyObject* self, void* /*unused*/) {
    return run_entry_point(
        [&] { return state_flag(MapNodeFunction::of(node_step_self(self).step.node) != nullptr); });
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
    return PythonObjectTraversal::walk(step.node, visit, argument);
}

PyObject* node_step_new(PyTypeObject* /*type*/, PyObject* /*args*/, PyObject* /*kwargs*/) {
    return run_entry_point([]() -> PyObjectRef {
        throw PythonError(PyExc_TypeError, "a node step is made by PyDag._node_step");
    });
}

PyMethodDef node_step_methods[] = {
    {"__reduce__", node_step_reduce, METH_NOARGS, nullptr},
    {"run_item", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(node_step_run_item)),
     METH_FASTCALL | METH_KEYWORDS,
     "run_item($self, index, item, outer_values)\n--\n\n"
     "Item index of a map node's call, whose value is item, run from the dict outer_values as the\n"
     "node's own call runs it: gives the dict of what the map gathers from it, or the item's failures."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef node_step_getset[] = {
    {"id", node_step_id, nullptr, const_cast<char*>("the node's id in its DAG"), nullptr},
    {"label", node_step_label, nullptr, const_cast<char*>("the node's label, or None"), nullptr},
    {"name", node_step_name, nullptr, const_cast<char*>("how run()'s messages name the node"), nullptr},
    {"maps", node_step_maps, nullptr, const_cast<char*>("whether the node runs a pipeline per item (PyGraph.map)"),
     nullptr},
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
    return {number_of(state_item(entry, 0)), label_of(state_item(entry, 1))};
}

}  // namespace

PyObject* dag_node_step(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return run_entry_point([&] {
        PyDagObject& dag = dag_self(self);
        SharedBorrow borrow(dag.borrow_counter);
        auto [node_argument, errors_argument, cache_argument, prune_argument] =
            extract_arguments(node_step_parameters, args, nargsf, kwnames);
        const std::uint64_t id = PyLong_AsUnsignedLongLong(node_argument);
        if (PyErr_Occurred()) {
            throw PythonError::fetch();
        }
        if (id >= dag.dag.nodes().size() || dag.dag.nodes()[id].function.is_no_op()) {
            throw PythonError(PyExc_ValueError, "no node " + std::to_string(id) + " with a callable");
        }
        PyObject* const cache = convert_argument("cache", [&] { return to_cache_argument(cache_argument); });
        const bool prune = prune_argument != nullptr &&
                           convert_argument("prune", [&] { return to_parallel_flag(prune_argument); });
        return new_node_step(NodeStep{dag.dag.nodes()[id], to_failure_handling(errors_argument),
                                      PyObjectRef(cache, PyObjectRef::borrow), prune});
    });
}

PyObject* dag_restore_node_step(PyObject* /*type*/, PyObject* state) {
    return run_entry_point([&] { return new_node_step(step_from_state(state)); });
}

PyObject* dag_failure_group(PyObject* /*unused*/, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return run_entry_point([&] {
        auto [failures_argument, skipped_argument, result_argument, item_failures_argument] =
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
            PyObject* const exception = state_item(entry, 2);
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
        RunFailed failed = RunFailed::collected(std::move(failures), std::move(skipped));
        if (item_failures_argument != nullptr) {
            PyObjectRef item_failures = checked(PySequence_List(item_failures_argument));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(item_failures.get()); ++i) {
                add_item_failures(failed, PyList_GET_ITEM(item_failures.get(), i));
            }
        }
        PythonError group = failed.to_python_error(result_argument);
        return PyObjectRef(group.exception(), PyObjectRef::borrow);
    });
}

const char dag_node_step_doc[] =
    "_node_step($self, node, errors, cache=None, prune=False)\n--\n\n"
    "One node's step, for running the DAG on another scheduler: a picklable callable that takes the\n"
    "dict of the variables the node reads (under the context's names) and gives the dict of what it\n"
    "writes, as run(errors=errors, cache=cache) runs the node, a map node's items included wherever\n"
    "they run; with prune, as a run pruned to its outputs runs it (a map node's items call only what\n"
    "it gathers needs). A failure is raised with run()'s note; with errors='collect' it is given back instead\n"
    "of raised (KeyboardInterrupt and SystemExit are raised), and a map node some of whose items\n"
    "failed gives back (writes, item_failures), the second for _failure_group, and (None,\n"
    "item_failures) when none succeeded: the node failed, and its readers are skipped. A map node's\n"
    "step(reads, run_items=f) has f(step, items, outer_values) run its items, each as\n"
    "step.run_item(index, item, outer_values), and give their outcomes back in order.";

const char dag_restore_node_step_doc[] =
    "_restore_node_step($type, state)\n--\n\n"
    "The node step a pickled one stands for.";

const char dag_failure_group_doc[] =
    "_failure_group(failures, skipped, result=None, *, item_failures=())\n--\n\n"
    "The exception group run(errors='collect') raises, for running the DAG on another scheduler:\n"
    "failures holds (id, label, exception) of each failed node, skipped (id, label) of each skipped one,\n"
    "result the dict the group's result holds (an empty one when None), item_failures the failed\n"
    "items of each map node whose other items succeeded, as its collecting step gave them back.";

}  // namespace nodeweave
