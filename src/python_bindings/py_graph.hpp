// What the PyGraph methods share across their files: add's argument conversion,
// and join and call, which live beside them.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "graph/variable_mapping.hpp"
#include "node_functions/node_function.hpp"
#include "python_bindings/classes.hpp"

namespace nodeweave {

// A node's arguments as add converts them.
struct NodeArguments {
    std::optional<NodeFunction> function;
    std::optional<std::string> label;
    VariablePairs inputs;
    VariablePairs outputs;
};

// add's conversions, messages and state rule, in add's order; join adds its
// node through the same path.
NodeArguments convert_node_arguments(const PyGraphObject& builder, PyObject* function, PyObject* label,
                                     PyObject* inputs, PyObject* outputs);

// The text of a str argument: a TypeError for any other object, the
// interpreter's UnicodeEncodeError for one holding lone surrogates.
std::string utf8_text(PyObject* object);

// A mapping's pairs, in its order, as a tuple of (str, str): the form add's
// `inputs` and `outputs` take, for a node's description outside the builder.
PyObjectRef mapping_pairs(const VariableMapping& mapping);

// PyGraph.call, METH_FASTCALL | METH_KEYWORDS, and its documentation string.
PyObject* graph_call(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
extern const char graph_call_doc[];

// PyGraph.join, METH_FASTCALL | METH_KEYWORDS, and its documentation string.
PyObject* graph_join(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
extern const char graph_join_doc[];

// PyGraph.map, METH_FASTCALL | METH_KEYWORDS, and its documentation string.
PyObject* graph_map(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
extern const char graph_map_doc[];

}  // namespace nodeweave
