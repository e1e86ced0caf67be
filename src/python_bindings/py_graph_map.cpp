// PyGraph.map: one node that runs a pipeline once per item of a variable.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dag/map_node.hpp"
#include "python_bindings/entry_point.hpp"
#include "python_bindings/py_graph.hpp"

namespace nodeweave {

// The bare "*" makes over, item, gather, label, key and succeeded keyword-only in the exposed
// signature.
const char graph_map_doc[] =
    "map($self, pipeline, *, over, item, gather, label=None, key=None, succeeded=None)\n--\n\n"
    "Add a node that runs a pipeline once per item of a variable and gathers\n"
    "what each item's run wrote into lists, in item order\n\n"
    "Args:\n"
    "    pipeline: PyGraph (taken over, as branch takes a subgraph), PyDag, or\n"
    "        a list of functions, each added as call adds it, in order\n"
    "    over: The variable whose value (any iterable) gives the items\n"
    "    item: The name each item has inside the pipeline\n"
    "    gather: Dict of pipeline variable -> outer variable, which gets the\n"
    "        list of that variable's values; or an iterable of names gathered\n"
    "        under their own names\n"
    "    label: Optional string label for the node\n"
    "    key: Optional callable turning an item into the key failures name it\n"
    "        by: its str() in their notes (default: its index), the key itself\n"
    "        in their Failure records (default: None)\n"
    "    succeeded: Optional outer variable that gets the list of the indices of\n"
    "        the items that succeeded, in item order: with errors='collect' the\n"
    "        gathered lists leave failed items out, and entry i of each is item\n"
    "        succeeded[i]'s\n\n"
    "Returns:\n"
    "    None";

namespace {

// The seven names follow the order of map's structured binding and of map_impl's parameters.
constexpr Parameters<7> map_parameters{
    "PyGraph.map()", {"pipeline", "over", "item", "gather", "label", "key", "succeeded"}, 4, 1};

// This is used for every name-like argument, label included. A non-str raises TypeError through
// convert_argument under that argument's name.
std::string variable_name(const char* argument, PyObject* value) {
    return convert_argument(argument, [&] { return utf8_text(value); });
}

// gather: a dict of pipeline variable -> outer variable, or names gathered as
// they are; no two gathered into one outer variable.
std::vector<std::pair<std::string, std::string>> to_gather(PyObject* argument) {
    std::vector<std::pair<std::string, std::string>> gather;
    // PyDict_Next walks the dict in insertion order, so the node's outputs keep the order the
    // caller wrote.
    if (PyDict_Check(argument)) {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(argument, &position, &key, &value)) {
            // The key is converted into a local first because the two arguments of emplace_back
            // have no fixed evaluation order. This way a bad key is always reported before a bad
            // value.
            std::string inner = variable_name("gather", key);
            gather.emplace_back(std::move(inner), variable_name("gather", value));
        }
    } else {
        // A str is iterable and would be taken as one-character names, so "ab" would gather "a"
        // and "b"; it is refused here instead.
        if (PyUnicode_Check(argument)) {
            throw PythonError(PyExc_TypeError,
                              "gather must be a dict of pipeline variable -> outer variable or an iterable of "
                              "names, not a str: put the one name in a list");
        }
        PyObjectRef iterator = convert_argument("gather", [&] {
            PyObjectRef made(PyObject_GetIter(argument), PyObjectRef::steal);
            if (!made) {
                throw PythonError::fetch();
            }
            return made;
        });
        // Each name is gathered under itself: ["x", "y"] gives the pairs (x, x) and (y, y).
        while (PyObjectRef name{PyIter_Next(iterator.get()), PyObjectRef::steal}) {
            std::string text = variable_name("gather", name.get());
            gather.emplace_back(text, text);
        }
        // This separates an iteration failure from a normal end, since PyIter_Next returned null
        // for both.
        if (PyErr_Occurred()) {
            throw PythonError::fetch();
        }
    }
    // The views point into gather's strings, which are not changed while the set is in use. {"a":
    // "out", "b": "out"} fails on the second insert and raises ValueError.
    std::set<std::string_view> outer;
    for (const auto& [inner, into] : gather) {
        if (!outer.insert(into).second) {
            throw PythonError(PyExc_ValueError,
                              "gather: two pipeline variables are gathered into '" + into + "'; give each its own");
        }
    }
    return gather;
}

// A list or tuple of functions as the PyGraph that calls them in order, each
// added with call: a pipeline written inline.
PyObjectRef pipeline_of_functions(PyObject* functions) {
    // A fresh PyGraph is created, and each function goes through its Python-level call method.
    // Every function thus gets call's checks and may share the previous function's plan.
    PyObjectRef graph = checked(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(graph_type())));
    PyObjectRef call = checked(PyObject_GetAttrString(graph.get(), "call"));
    // The length is read afresh each time round: inspecting a function runs
    // Python code, which may change the list.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(functions); ++i) {
        PyObjectRef function(PySequence_Fast_GET_ITEM(functions, i), PyObjectRef::borrow);
        // The message names the position: [f, 3] gives "pipeline: item 1 is int, not a callable".
        if (PyCallable_Check(function.get()) == 0) {
            throw PythonError(PyExc_TypeError, "pipeline: item " + std::to_string(i) + " is " +
                                                   Py_TYPE(function.get())->tp_name + ", not a callable");
        }
        // The None that call returns is discarded. Any error call raises propagates through
        // checked, which stops the loop.
        PyObjectRef added = checked(PyObject_CallOneArg(call.get(), function.get()));
    }
    return graph;
}

// The pipeline as a DAG of its own: a PyGraph is taken over and built, a
// PyDag's nodes are copied (it stays usable, and the map needs no Python
// object to reach them).
std::shared_ptr<const Dag> take_pipeline(PyGraphObject& builder, PyObject* argument) {
    // A PyDag is checked first. Its nodes are copied under a SharedBorrow, so the PyDag itself
    // keeps them.
    if (is_instance_of(argument, dag_type_for_call())) {
        PyDagObject& dag = *reinterpret_cast<PyDagObject*>(argument);
        SharedBorrow borrow(dag.borrow_counter);
        std::vector<Node> nodes(dag.dag.nodes().begin(), dag.dag.nodes().end());
        return std::make_shared<const Dag>(Dag::build_dag(std::move(nodes)));
    }
    // Anything else must be a PyGraph. The TypeError is raised inside convert_argument under
    // 'pipeline'.
    PyGraphObject& subgraph = convert_argument("pipeline", [&]() -> PyGraphObject& {
        if (!is_instance_of(argument, graph_type_for_call())) {
            throw PythonError(PyExc_TypeError, std::string("pipeline must be a PyGraph, a PyDag or a list of "
                                                           "functions, not ") + Py_TYPE(argument)->tp_name);
        }
        return *reinterpret_cast<PyGraphObject*>(argument);
    });
    // Taking over the builder's own graph would empty the graph the map node is about to join. The
    // check comes before the ExclusiveBorrow below, which would hit the builder's counter, already
    // borrowed by graph_map.
    if (&subgraph == &builder) {
        throw PythonError(PyExc_ValueError, "pipeline: a graph cannot map itself");
    }
    ExclusiveBorrow borrow(subgraph.borrow_counter);
    // An earlier map, a build or a branch may already have emptied this PyGraph.
    if (!subgraph.graph) {
        throw PythonError(PyExc_ValueError, "pipeline: the PyGraph has already been built or consumed");
    }
    // The optional is reset after the move so that the PyGraph reads as consumed, and later calls
    // on it meet the "already built or consumed" error.
    Graph taken = std::move(*subgraph.graph);
    subgraph.graph.reset();
    return std::make_shared<const Dag>(std::move(taken).build());
}

PyObjectRef map_impl(PyGraphObject& builder, PyObject* pipeline, PyObject* over, PyObject* item, PyObject* gather,
                     PyObject* label, PyObject* key, PyObject* succeeded) {
    // Every name, the key and the pipeline's type are checked before any graph is touched.
    MapDefinition definition;
    definition.over = variable_name("over", over);
    definition.item = variable_name("item", item);
    definition.gather = to_gather(gather);
    // succeeded must differ from every outer gather variable: gather={"x": "ok"} with
    // succeeded="ok" raises ValueError.
    if (!is_absent(succeeded)) {
        definition.succeeded = variable_name("succeeded", succeeded);
        for (const auto& [inner, outer] : definition.gather) {
            if (outer == *definition.succeeded) {
                throw PythonError(PyExc_ValueError, "succeeded: '" + outer +
                                                        "' is a gathered variable too; give each its own");
            }
        }
    }
    std::optional<std::string> node_label;
    if (!is_absent(label)) {
        node_label = variable_name("label", label);
    }
    if (!is_absent(key)) {
        if (PyCallable_Check(key) == 0) {
            throw PythonError(PyExc_TypeError, std::string("key must be a callable or None, not ") +
                                                   Py_TYPE(key)->tp_name);
        }
        definition.key = PyObjectRef(key, PyObjectRef::borrow);
    }
    PyObjectRef functions_graph;
    // A list or tuple becomes a new PyGraph. functions_graph keeps it alive while take_pipeline
    // takes its graph, because pipeline then only borrows it.
    if (PyList_Check(pipeline) || PyTuple_Check(pipeline)) {
        functions_graph = pipeline_of_functions(pipeline);
        pipeline = functions_graph.get();
    } else if (!is_instance_of(pipeline, dag_type_for_call()) && !is_instance_of(pipeline, graph_type_for_call())) {
        throw PythonError(PyExc_TypeError, std::string("pipeline must be a PyGraph, a PyDag or a list of functions, "
                                                       "not ") + Py_TYPE(pipeline)->tp_name);
    }
    if (!builder.graph) {
        throw PythonError(PyExc_ValueError, "Graph has already been built or consumed");
    }
    // Taken last: a refused argument leaves the pipeline's graph as it was.
    definition.pipeline = take_pipeline(builder, pipeline);
    // The names reads_from_outside returns, given the pipeline and the item's name, become extra
    // inputs of the map node below.
    definition.outer_reads = reads_from_outside(*definition.pipeline, definition.item);

    // over always comes first, and an outer read equal to it is skipped so the pair is not
    // repeated. With over "files" and reads {"files", "root"}, the inputs are (files, files) and
    // (root, root).
    VariablePairs inputs{{definition.over, definition.over}};
    for (const std::string& name : definition.outer_reads) {
        if (name != definition.over) {
            inputs.emplace_back(name, name);
        }
    }
    // The outputs are the outer gather variables in gather's order, then succeeded last when
    // given.
    VariablePairs outputs;
    for (const auto& [inner, outer] : definition.gather) {
        outputs.emplace_back(outer, outer);
    }
    if (definition.succeeded) {
        outputs.emplace_back(*definition.succeeded, *definition.succeeded);
    }
    // The definition is moved into the map node's function; inputs and outputs are passed as they
    // are.
    builder.graph->add(NodeFunction(std::make_shared<const MapNodeFunction>(std::move(definition))),
                       std::move(node_label), inputs, outputs);
    return PyObjectRef(Py_None, PyObjectRef::borrow);
}

}  // namespace

PyObject* graph_map(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return run_entry_point([&] {
        PyGraphObject& builder = graph_self(self);
        // The builder stays borrowed for the whole call, including pipeline_of_functions and
        // take_pipeline.
        ExclusiveBorrow borrow(builder.borrow_counter);
        auto [pipeline, over, item, gather, label, key, succeeded] =
            extract_arguments(map_parameters, args, nargsf, kwnames);
        return map_impl(builder, pipeline, over, item, gather, label, key, succeeded);
    });
}

}  // namespace nodeweave
