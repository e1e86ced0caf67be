// PyGraph: the builder class and its methods add, branch and build.
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interpreter/python_object_traversal.hpp"
#include "node_functions/python_node_function.hpp"
#include "python_bindings/classes.hpp"
#include "python_bindings/dag_runs.hpp"
#include "python_bindings/entry_point.hpp"
#include "python_bindings/py_graph.hpp"
#include "python_bindings/wiring_check.hpp"

namespace nodeweave {
namespace {

// Each list gives the keyword names in order, and callers unpack the extracted arguments in that
// same order by structured binding; `new_parameters` has no names, so `__new__` refuses any
// argument.
constexpr Parameters<0> new_parameters{"PyGraph.__new__()", {}, 0};
constexpr Parameters<4> add_parameters{"PyGraph.add()", {"function", "label", "inputs", "outputs"}, 0};
constexpr Parameters<1> branch_parameters{"PyGraph.branch()", {"subgraph"}, 1};
constexpr Parameters<1> build_parameters{"PyGraph.build()", {"check"}, 0, 0};

}  // namespace

// Copies the str's UTF-8 buffer using its explicit size, so an embedded NUL is kept and the result
// does not depend on the Python object's lifetime; a non-str raises the conversion error naming
// PyString.
std::string utf8_text(PyObject* object) {
    if (!PyUnicode_Check(object)) {
        throw conversion_error(object, "PyString");
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (text == nullptr) {
        throw PythonError::fetch();  // lone surrogates: UnicodeEncodeError, unchanged
    }
    return std::string(text, static_cast<std::size_t>(size));
}

namespace {

// `inputs` or `outputs`: a dict, or a list of 2-tuples, of str. The first bad
// entry ends the parse.
VariablePairs parse_mapping(PyObject* mapping) {
    VariablePairs pairs;
    // An absent `inputs` or `outputs` gives an empty mapping rather than an error.
    if (is_absent(mapping)) {
        return pairs;
    }
    if (PyDict_Check(mapping)) {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(mapping, &position, &key, &value)) {
            // The key is converted into its own variable first because the evaluation order of
            // emplace_back's arguments is unspecified; this way a bad key is always reported
            // before its value.
            std::string first = utf8_text(key);
            pairs.emplace_back(std::move(first), utf8_text(value));
        }
        return pairs;
    }
    if (PyList_Check(mapping)) {
        // The length is read afresh each time round.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(mapping); ++i) {
            PyObjectRef item(PyList_GET_ITEM(mapping, i), PyObjectRef::borrow);
            if (!PyTuple_Check(item.get())) {
                throw conversion_error(item.get(), "PyTuple");
            }
            const Py_ssize_t length = PyTuple_GET_SIZE(item.get());
            // Only exact pairs are accepted: a 3-tuple such as ("a", "b", "c") raises "expected
            // tuple of length 2, but got tuple of length 3".
            if (length != 2) {
                throw PythonError(PyExc_ValueError,
                                  "expected tuple of length 2, but got tuple of length " + std::to_string(length));
            }
            // The first element is converted before the second, for the same reason as the dict
            // branch.
            std::string first = utf8_text(PyTuple_GET_ITEM(item.get(), 0));
            pairs.emplace_back(std::move(first), utf8_text(PyTuple_GET_ITEM(item.get(), 1)));
        }
        return pairs;
    }
    // Any other type, such as a tuple of tuples or a set, ends here.
    throw PythonError(PyExc_ValueError, "inputs/outputs must be a dict or list of tuples");
}

// One side of every pair: the names the callable sees of an input mapping
// (its values) or of an output mapping (its keys).
std::vector<std::string_view> pair_parts(const VariablePairs& pairs, std::string VariablePairs::value_type::*part) {
    // The string_views point into the pairs' own strings, so they stay valid only while `pairs` is
    // alive and unchanged.
    std::vector<std::string_view> names;
    names.reserve(pairs.size());
    for (const auto& pair : pairs) {
        names.emplace_back(pair.*part);
    }
    return names;
}

}  // namespace

// Checks run in a fixed order: a bad label is reported before a consumed builder, and that before
// bad inputs or outputs. For inputs {"x": "a"} and outputs {"r": "y"}, the callable is given the
// names "a" and "r".
NodeArguments convert_node_arguments(const PyGraphObject& builder, PyObject* function, PyObject* label,
                                     PyObject* inputs, PyObject* outputs) {
    NodeArguments node;
    std::optional<PyObjectRef> callable;
    if (!is_absent(function)) {
        callable.emplace(function, PyObjectRef::borrow);
    }
    if (!is_absent(label)) {
        node.label = convert_argument("label", [&] { return utf8_text(label); });
    }
    if (!builder.graph) {
        throw PythonError(PyExc_ValueError, "Graph has already been built or consumed");
    }
    node.inputs = parse_mapping(inputs);
    node.outputs = parse_mapping(outputs);
    // With no callable, `node.function` is left empty; this is the no-op node described in add's
    // docstring.
    if (callable) {
        node.function.emplace(std::make_shared<const PythonNodeFunction>(
            std::move(*callable), InternedNames(pair_parts(node.inputs, &VariablePairs::value_type::second)),
            InternedNames(pair_parts(node.outputs, &VariablePairs::value_type::first))));
    }
    return node;
}

namespace {

PyObjectRef add_impl(PyGraphObject& builder, PyObject* function, PyObject* label, PyObject* inputs,
                     PyObject* outputs) {
    NodeArguments node = convert_node_arguments(builder, function, label, inputs, outputs);
    // The function and label are moved into the graph, while the input and output pairs are passed
    // as they are.
    builder.graph->add(std::move(node.function), std::move(node.label), node.inputs, node.outputs);
    return PyObjectRef(Py_None, PyObjectRef::borrow);
}

PyObjectRef branch_impl(PyGraphObject& builder, PyObject* subgraph_argument) {
    PyGraphObject& subgraph = convert_argument("subgraph", [&]() -> PyGraphObject& {
        return checked_instance<PyGraphObject>(subgraph_argument, graph_type_for_call(), "PyGraph");
    });
    // The caller already holds the builder's borrow, so borrowing the same object as the subgraph
    // is refused before anything is consumed.
    ExclusiveBorrow subgraph_borrow(subgraph.borrow_counter);  // g.branch(g) fails here
    if (!builder.graph) {
        throw PythonError(PyExc_ValueError, "Graph has already been built or consumed");
    }
    if (!subgraph.graph) {
        throw PythonError(PyExc_ValueError, "Subgraph has already been built or consumed");
    }
    // A moved-from optional is still engaged, so the reset is what makes later uses of the
    // subgraph raise "Subgraph has already been built or consumed".
    Graph taken = std::move(*subgraph.graph);
    subgraph.graph.reset();
    const std::uint64_t branch_id = builder.graph->branch(std::move(taken));
    // PyLong_FromUnsignedLongLong returns a new reference, which is stolen; on null the pending
    // Python error is fetched and thrown.
    PyObjectRef result(PyLong_FromUnsignedLongLong(branch_id), PyObjectRef::steal);
    if (!result) {
        throw PythonError::fetch();
    }
    return result;
}

// build's `check`: absent, None or False for none; True to check with no
// inputs given; else the names of the inputs a run is given, as check()'s
// `inputs` takes them, so that a DAG that reads its run's inputs can be checked too.
std::optional<std::vector<std::string>> to_provided_inputs(PyObject* argument) {
    // Examples: check=True checks the DAG as if the run were given no inputs, and check=["x"]
    // checks it as if the run were given "x".
    if (is_absent(argument) || argument == Py_False) {
        return std::nullopt;
    }
    if (argument == Py_True) {
        return std::vector<std::string>{};
    }
    return to_variable_names(argument);
}

PyObjectRef build_impl(PyGraphObject& builder, PyObject* check_argument) {
    // `check` is converted before the builder is touched, so a bad `check` value leaves the
    // builder usable.
    const auto provided = convert_argument("check", [&] { return to_provided_inputs(check_argument); });
    if (!builder.graph) {
        throw PythonError(PyExc_ValueError, "Graph has already been built");
    }
    Graph graph = std::move(*builder.graph);
    builder.graph.reset();
    // build() is called on an rvalue, so the Graph is consumed. From here on, the builder is empty
    // whatever the wiring check finds.
    Dag dag = std::move(graph).build();
    if (provided) {
        // The builder is consumed either way, as by any build: the error holds all there is to fix.
        if (const std::vector<WiringFinding> findings = wiring_findings(dag, *provided); !findings.empty()) {
            throw wiring_error(findings);
        }
    }
    return new_dag_object(std::move(dag));
}

PyObject* graph_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return run_entry_point([&] {
        // Any argument at all is refused here, before the instance is allocated.
        extract_arguments(new_parameters, args, kwargs);
        // The Graph is built before allocation, so a failed allocation only destroys this local.
        Graph graph;
        PyObject* object = allocate_instance(type);
        if (object == nullptr) {
            throw PythonError::fetch();
        }
        auto* builder = reinterpret_cast<PyGraphObject*>(object);
        // The optional member is constructed in place, because it exists only as raw memory until
        // this line.
        new (&builder->graph) std::optional<Graph>(std::move(graph));
        builder->borrow_counter = 0;
        return PyObjectRef(object, PyObjectRef::steal);
    });
}

PyObject* graph_add(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return run_entry_point([&] {
        PyGraphObject& builder = graph_self(self);
        // The borrow lasts for the whole call, so any nested use of the same builder during it is
        // refused.
        ExclusiveBorrow borrow(builder.borrow_counter);
        auto [function, label, inputs, outputs] = extract_arguments(add_parameters, args, nargsf, kwnames);
        return add_impl(builder, function, label, inputs, outputs);
    });
}

PyObject* graph_branch(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return run_entry_point([&] {
        PyGraphObject& builder = graph_self(self);
        ExclusiveBorrow borrow(builder.borrow_counter);
        auto [subgraph] = extract_arguments(branch_parameters, args, nargsf, kwnames);
        return branch_impl(builder, subgraph);
    });
}

// build stays the no-argument method its docstring shows; `check`, a keyword of
// ours, is the one argument it also takes. Anything else is refused, before the
// self check as the interpreter does for such a method, in the interpreter's words.
void refuse_all_but_check(Py_ssize_t nargsf, PyObject* kwnames) {
    // Keywords pass only when they are exactly the one name "check": build(check=True) passes,
    // while build(x=1) and build(check=True, x=1) both get the no-keyword message.
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0 &&
        (PyTuple_GET_SIZE(kwnames) != 1 || PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "check") != 0)) {
        throw PythonError(PyExc_TypeError, "PyGraph.build() takes no keyword arguments");
    }
    // PyVectorcall_NARGS masks the offset flag out of `nargsf`, so `given` counts only positional
    // arguments.
    if (const Py_ssize_t given = PyVectorcall_NARGS(nargsf); given != 0) {
        throw PythonError(PyExc_TypeError,
                          "PyGraph.build() takes no arguments (" + std::to_string(given) + " given)");
    }
}

PyObject* graph_build(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return run_entry_point([&] {
        refuse_all_but_check(nargsf, kwnames);
        PyGraphObject& builder = graph_self(self);
        ExclusiveBorrow borrow(builder.borrow_counter);
        auto [check] = extract_arguments(build_parameters, args, nargsf, kwnames);
        return build_impl(builder, check);
    });
}

// Used by the garbage collector: visits the type first, then every Python object held inside the
// graph. A built or consumed builder reports only its type.
int graph_traverse(PyObject* self, visitproc visit, void* argument) {
    // Instances of heap types own a reference to their type.
    if (const int result = visit(reinterpret_cast<PyObject*>(Py_TYPE(self)), argument)) {
        return result;
    }
    const std::optional<Graph>& graph = reinterpret_cast<PyGraphObject*>(self)->graph;
    // A nonzero result from a visit is returned at once, which stops the walk.
    return graph ? PythonObjectTraversal::walk(*graph, visit, argument) : 0;
}

// The fastcall handlers do not have PyCFunction's signature, so each is cast through a plain
// function-pointer type. The all-null entry marks the end of the table.
PyMethodDef graph_methods[] = {
    {"add", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(graph_add)), METH_FASTCALL | METH_KEYWORDS,
     "add($self, function=..., label=..., inputs=..., outputs=...)\n--\n\n"
     "Add a node to the graph\n\n"
     "Args:\n"
     "    function: Optional Python callable. If None, creates a no-op node.\n"
     "    label: Optional string label for the node\n"
     "    inputs: Optional list of (broadcast_var, impl_var) tuples or dict\n"
     "    outputs: Optional list of (impl_var, broadcast_var) tuples or dict\n\n"
     "Returns:\n"
     "    Self for method chaining"},
    {"branch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(graph_branch)),
     METH_FASTCALL | METH_KEYWORDS,
     "branch($self, subgraph)\n--\n\n"
     "Create a branch in the graph\n\n"
     "Args:\n"
     "    subgraph: PyGraph instance representing the branch\n\n"
     "Returns:\n"
     "    Branch ID (usize)"},
    // check=, kept out of the docstring and its signature line, is told by the stubs and the docs.
    {"build", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(graph_build)),
     METH_FASTCALL | METH_KEYWORDS,
     "build($self)\n--\n\n"
     "Build the DAG from the graph\n\n"
     "Returns:\n"
     "    PyDag instance ready for execution"},
    {"call", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(graph_call)), METH_FASTCALL | METH_KEYWORDS,
     graph_call_doc},
    {"join", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(graph_join)), METH_FASTCALL | METH_KEYWORDS,
     graph_join_doc},
    {"map", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(graph_map)), METH_FASTCALL | METH_KEYWORDS,
     graph_map_doc},
    {nullptr, nullptr, 0, nullptr},
};

// Deallocation and clearing are both parametrized by the `graph` member, so they act on the same
// optional that `graph_traverse` walks.
const ClassDefinition graph_class = {
    "PyGraph",
    "Python wrapper for Graph builder",
    static_cast<int>(sizeof(PyGraphObject)),
    dealloc_instance<PyGraphObject, &PyGraphObject::graph>,
    graph_traverse,
    clear_instance<PyGraphObject, &PyGraphObject::graph>,
    graph_methods,
    graph_new,
};

}  // namespace

PyTypeObject* graph_type() {
    // There is one slot per process, and it is handed to class_type together with the class
    // definition on every call.
    static PyTypeObject* type = nullptr;
    return class_type(type, graph_class);
}

}  // namespace nodeweave
