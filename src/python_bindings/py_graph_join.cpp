// PyGraph.join: add's node that also waits for the last node of named branches.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python_bindings/entry_point.hpp"
#include "python_bindings/py_graph.hpp"

namespace nodeweave {

// The text before "--" is the signature CPython exposes as the method's __text_signature__, so it
// must stay in that exact form.
const char graph_join_doc[] =
    "join($self, function=None, label=None, inputs=None, outputs=None, branches=None)\n--\n\n"
    "Add a node that joins branches: it depends on the node added last and on\n"
    "the last node of each branch\n\n"
    "Args:\n"
    "    function: Optional Python callable. If None, creates a no-op node.\n"
    "    label: Optional string label for the node\n"
    "    inputs: Optional list of (broadcast_var, impl_var) tuples or dict\n"
    "    outputs: Optional list of (impl_var, broadcast_var) tuples or dict\n"
    "    branches: Optional iterable of branch IDs returned by branch. None joins\n"
    "        every branch attached since the last add or join\n\n"
    "Returns:\n"
    "    None";

namespace {

// The five names are in the order that join's structured binding unpacks them. Reordering one side
// without the other would hand the wrong object to each parameter of join_impl.
constexpr Parameters<5> join_parameters{"PyGraph.join()", {"function", "label", "inputs", "outputs", "branches"}, 0};

// "unknown branch id: <n>" for an integer no branch call handed out.
[[gnu::cold]] PythonError unknown_branch(PyObject* index) {
    // The message is built from str() of the already converted index, so it shows the number the
    // caller gave: -3 gives "unknown branch id: -3". If str() or UTF-8 encoding fails, that
    // pending Python error is returned instead.
    PyObjectRef text(PyObject_Str(index), PyObjectRef::steal);
    if (!text) {
        return PythonError::fetch();
    }
    const char* digits = PyUnicode_AsUTF8(text.get());
    if (digits == nullptr) {
        return PythonError::fetch();
    }
    return PythonError(PyExc_ValueError, std::string("unknown branch id: ") + digits);
}

// Any iterable of integers (anything with __index__); ids that cannot be a
// branch id at all (negative, too large) are unknown ones.
std::optional<std::vector<std::uint64_t>> to_branch_ids(PyObject* argument, const Graph& graph) {
    // An argument that was not passed arrives as nullptr and is treated like None, so graph.join
    // gets no ids at all. An empty iterable instead yields an empty list, which is passed on as
    // given.
    if (argument == nullptr || argument == Py_None) {
        return std::nullopt;
    }
    PyObjectRef iterator = convert_argument("branches", [&] {
        PyObjectRef made(PyObject_GetIter(argument), PyObjectRef::steal);
        if (!made) {
            throw PythonError::fetch();
        }
        return made;
    });
    std::vector<std::uint64_t> ids;
    // PyIter_Next returns null both at the end and on failure. The check after the loop tells the
    // two apart.
    while (PyObjectRef item{PyIter_Next(iterator.get()), PyObjectRef::steal}) {
        PyObjectRef index = convert_argument("branches", [&] {
            // PyNumber_Index accepts ints and objects with __index__. A float or a str fails here
            // with the interpreter's TypeError, which convert_argument reports under 'branches'.
            PyObjectRef converted(PyNumber_Index(item.get()), PyObjectRef::steal);
            if (!converted) {
                throw PythonError::fetch();
            }
            return converted;
        });
        const unsigned long long id = PyLong_AsUnsignedLongLong(index.get());
        // The converted -1 is also a valid result (2^64-1), so only a pending error marks a
        // failure. An OverflowError for, say, -1 or 2**64 is cleared and reported as an unknown
        // id.
        if (id == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();  // negative or beyond 64 bits
            throw unknown_branch(index.get());
        }
        // An id that fits in 64 bits but that has_branch refuses raises before graph.join is
        // called.
        if (!graph.has_branch(id)) {
            throw unknown_branch(index.get());
        }
        // Ids are kept in iteration order, and a repeated id is appended again.
        ids.push_back(id);
    }
    if (PyErr_Occurred()) {
        throw PythonError::fetch();  // the iterator's own failure, unchanged
    }
    return ids;
}

PyObjectRef join_impl(PyGraphObject& builder, PyObject* function, PyObject* label, PyObject* inputs,
                      PyObject* outputs, PyObject* branches) {
    // This runs add's checks, the graph's state included, before builder.graph is dereferenced on
    // the next line.
    NodeArguments node = convert_node_arguments(builder, function, label, inputs, outputs);
    const auto branch_ids = to_branch_ids(branches, *builder.graph);
    // The function and label are moved; the inputs, outputs and optional ids are passed as they
    // are.
    builder.graph->join(std::move(node.function), std::move(node.label), node.inputs, node.outputs, branch_ids);
    return PyObjectRef(Py_None, PyObjectRef::borrow);
}

}  // namespace

PyObject* graph_join(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return run_entry_point([&] {
        PyGraphObject& builder = graph_self(self);
        // The borrow lives until the lambda returns, so it covers argument conversion as well as
        // the join itself.
        ExclusiveBorrow borrow(builder.borrow_counter);
        auto [function, label, inputs, outputs, branches] = extract_arguments(join_parameters, args, nargsf, kwnames);
        return join_impl(builder, function, label, inputs, outputs, branches);
    });
}

}  // namespace nodeweave
