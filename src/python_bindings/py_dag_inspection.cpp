// Looking into a PyDag: nodes, levels, execution_order, check, len, repr, and
// the notebook display. Every one of them only reads the immutable Dag.
#include "python_bindings/py_dag_inspection.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dag/data_flow.hpp"
#include "node_functions/call_node_function.hpp"
#include "node_functions/python_node_function.hpp"
#include "python_bindings/classes.hpp"
#include "python_bindings/dag_runs.hpp"
#include "python_bindings/entry_point.hpp"
#include "python_bindings/wiring_check.hpp"
#include "values/conversion.hpp"

namespace nodeweave {
namespace {

// Names that extract_arguments matches check()'s arguments against. The single binding, inputs, is
// unpacked by position in dag_check.
constexpr Parameters<1> check_parameters{"PyDag.check()", {"inputs"}, 0};
constexpr Parameters<2> mimebundle_parameters{"PyDag._repr_mimebundle_()", {"include", "exclude"}, 0};

// node_info_type fills this on its first call, and every NodeInfo record made afterwards shares
// that one type object. A failed creation leaves it null, so the next call tries again.
PyTypeObject* node_info_cache = nullptr;  // created under the lock, then only read

// Listed in the order node_info fills them. The null pair ends the list for
// PyStructSequence_NewType.
PyStructSequence_Field node_info_fields[] = {
    {"id", "node id: its position in nodes()"},
    {"label", "label given to add or join, or None"},
    {"function", "the very callable the node runs, or None"},
    {"inputs", "dict of broadcast_var -> impl_var"},
    {"outputs", "dict of impl_var -> broadcast_var"},
    {"dependencies", "tuple of the ids of the nodes it waits for, ascending"},
    {"level", "its level: one more than the deepest of its dependencies"},
    {"params", "dict of the constants bound to the node (PyGraph.call's params), passed to every call"},
    {nullptr, nullptr},
};

// params is an attribute only, as os.stat_result's later fields are: the record
// still unpacks and compares as the 7-tuple it always was.
constexpr Py_ssize_t node_info_field_count = 8;
// Only the first seven fields, id through level, are tuple items. So len(info) is 7 and info[6] is
// the level, while info.params is still readable by name.
constexpr int node_info_tuple_length = 7;

// Read once by PyStructSequence_NewType: 7 visible items out of the 8 fields.
PyStructSequence_Desc node_info_description = {
    "nodeweave.NodeInfo",
    "One node of a built PyDag, as PyDag.nodes() gives it: a read-only record that is also a tuple",
    node_info_fields,
    node_info_tuple_length,
};

// Uses the view's exact byte count, so a slice of a larger buffer is copied without needing a
// terminating null. A null result from the conversion goes to checked.
PyObjectRef text(std::string_view value) {
    return checked(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

// Ids and counts go through unsigned long long, so any 64-bit value converts without truncation.
PyObjectRef number(std::uint64_t value) { return checked(PyLong_FromUnsignedLongLong(value)); }

// A tuple filled by `item(i)`, each a new PyObjectRef.
template <class Item>
PyObjectRef tuple_of(std::size_t size, Item&& item) {
    // The tuple is sized up front and filled slot by slot. If item throws partway, the later slots
    // stay null and the tuple is dropped by its PyObjectRef.
    PyObjectRef tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(size)));
    for (std::size_t i = 0; i < size; ++i) {
        // PyTuple_SET_ITEM steals the reference released from item(i), so no extra decref is
        // needed.
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item(i).release());
    }
    return tuple;
}

PyObjectRef ids_tuple(const std::vector<NodeId>& ids) {
    // Keeps the ids in the order given. Callers sort first when they need ascending ids.
    return tuple_of(ids.size(), [&](std::size_t i) { return number(ids[i]); });
}

// Copies every pair of the mapping as a str key and str value. If PyDict_SetItem fails, its
// pending error is thrown and the partly built dict is released.
PyObjectRef mapping_dict(const VariableMapping& mapping) {
    PyObjectRef dict = checked(PyDict_New());
    for (const auto& [key, value] : mapping) {
        if (PyDict_SetItem(dict.get(), text(key).get(), text(value).get()) < 0) {
            throw PythonError::fetch();
        }
    }
    return dict;
}

// Only the two Python-backed function kinds expose a callable. Any other kind gives None. The
// borrow mode takes a reference of its own, so the record keeps the callable alive.
PyObjectRef function_object(const Node& node) {
    PyObject* function = Py_None;
    if (const auto* python = dynamic_cast<const PythonNodeFunction*>(&node.function.callable())) {
        function = python->function();
    } else if (const auto* call = dynamic_cast<const CallNodeFunction*>(&node.function.callable())) {
        function = call->function();
    }
    return PyObjectRef(function, PyObjectRef::borrow);
}

// map_to_dict reports failure through its error member rather than by throwing. Rethrowing it
// makes the whole nodes() call fail instead of yielding a record without params.
PyObjectRef params_dict(const Node& node) {
    DictConversion conversion = map_to_dict(node.variant_params());
    if (conversion.error) {
        throw std::move(*conversion.error);
    }
    return std::move(conversion.dict);
}

// level is this node's entry from node_levels(). An empty one is treated as impossible for a built
// DAG, so it is raised as an internal failure instead of being shown as None.
PyObjectRef node_info(const Node& node, std::optional<std::size_t> level) {
    if (!level) {
        throw InternalFailure("a node of a built DAG never runs: " + std::to_string(node.id));
    }
    PyObjectRef record = checked(PyStructSequence_New(node_info_type()));
    // The dependencies are copied and sorted so the tuple is ascending, as the field's doc states.
    // For example, dependencies {5, 2, 3} give (2, 3, 5).
    std::vector<NodeId> dependencies(node.dependencies.begin(), node.dependencies.end());
    std::sort(dependencies.begin(), dependencies.end());
    // All eight objects are built before any goes into the record. A throw here leaves every slot
    // of the record null, and the record is simply released.
    PyObjectRef fields[] = {
        number(node.id),
        node.label ? text(*node.label) : PyObjectRef(Py_None, PyObjectRef::borrow),
        function_object(node),
        mapping_dict(node.input_mapping),
        mapping_dict(node.output_mapping),
        ids_tuple(dependencies),
        number(*level),
        params_dict(node),
    };
    // Writes all eight fields, including the hidden params. PyStructSequence_SetItem steals each
    // released reference.
    for (Py_ssize_t i = 0; i < node_info_field_count; ++i) {
        PyStructSequence_SetItem(record.get(), i, fields[i].release());
    }
    return record;
}

// Picks the singular only for exactly one. For example, 4 nodes in a single level read "<PyDag: 4
// nodes in 1 level>".
PyObjectRef repr_text(const Dag& dag) {
    const std::size_t nodes = dag.nodes().size();
    const std::size_t levels = dag.level_count();
    return text("<PyDag: " + std::to_string(nodes) + (nodes == 1 ? " node" : " nodes") + " in " +
                std::to_string(levels) + (levels == 1 ? " level>" : " levels>"));
}

}  // namespace

// The SharedBorrow on the PyDag's borrow counter is held for the whole call, and every entry point
// here takes one before reading dag.dag.
PyObject* dag_nodes(PyObject* self, PyObject* /*unused*/) {
    return run_entry_point([&] {
        PyDagObject& dag = dag_self(self);
        SharedBorrow borrow(dag.borrow_counter);
        const std::vector<Node>& nodes = dag.dag.nodes();
        const auto levels = dag.dag.node_levels();
        // Record i is built from nodes[i] and levels[i], so the tuple is in id order and each id
        // equals its position.
        return tuple_of(nodes.size(), [&](std::size_t i) { return node_info(nodes[i], levels[i]); });
    });
}

PyObject* dag_levels(PyObject* self, PyObject* /*unused*/) {
    return run_entry_point([&] {
        PyDagObject& dag = dag_self(self);
        SharedBorrow borrow(dag.borrow_counter);
        // One inner tuple per level, k from 0 to level_count() - 1, each holding level(k)'s ids in
        // the order given.
        return tuple_of(dag.dag.level_count(), [&](std::size_t k) {
            const auto members = dag.dag.level(k);
            return tuple_of(members.size(), [&](std::size_t i) { return number(members[i]); });
        });
    });
}

PyObject* dag_execution_order(PyObject* self, PyObject* /*unused*/) {
    return run_entry_point([&] {
        PyDagObject& dag = dag_self(self);
        SharedBorrow borrow(dag.borrow_counter);
        return ids_tuple(dag.dag.execution_order());
    });
}

// Builds the (reads, final) pair described by dag_data_flow_doc. Only the tuple shapes are
// assembled here; the contents come from DataFlow.
PyObject* dag_data_flow(PyObject* self, PyObject* /*unused*/) {
    return run_entry_point([&] {
        PyDagObject& dag = dag_self(self);
        SharedBorrow borrow(dag.borrow_counter);
        const DataFlow& flow = dag.dag.data_flow();
        auto sources_tuple = [&](std::span<const NodeId> sources) {
            return tuple_of(sources.size(), [&](std::size_t i) { return number(sources[i]); });
        };
        // Returns Py_True or Py_False with a reference of its own, as tuple_of expects a new
        // reference from each item.
        auto flag = [](bool value) { return PyObjectRef(value ? Py_True : Py_False, PyObjectRef::borrow); };
        // Collects, level by level, the nodes whose function is not a no-op. For example, levels
        // ((0, 1), (2)) with node 1 a no-op give runs [0, 2].
        std::vector<NodeId> runs;
        for (std::size_t k = 0; k < dag.dag.level_count(); ++k) {
            for (const NodeId id : dag.dag.level(k)) {
                if (!dag.dag.nodes()[id].function.is_no_op()) {
                    runs.push_back(id);
                }
            }
        }
        PyObjectRef reads = tuple_of(runs.size(), [&](std::size_t n) {
            const NodeId id = runs[n];
            // Fetched once per node, outside the field lambda, so the id, reads and passed-on
            // fields all come from the same lookups.
            const auto node_reads = flow.reads(id);
            const auto passed_on = flow.passes_on(id);
            // Field 0 is the id, field 1 the read tuples, and the default branch (field 2) the
            // names the node passes on.
            return tuple_of(3, [&](std::size_t field) {
                switch (field) {
                    case 0:
                        return number(id);
                    case 1:
                        return tuple_of(node_reads.size(), [&](std::size_t r) {
                            const DataFlow::Read& read = node_reads[r];
                            // Each read becomes (var, impl, sources, reaches_inputs), with sources
                            // kept in DataFlow's order.
                            return tuple_of(4, [&](std::size_t part) {
                                switch (part) {
                                    case 0: return text(read.var);
                                    case 1: return text(read.impl);
                                    case 2: return sources_tuple(read.sources);
                                    default: return flag(read.reaches_inputs);
                                }
                            });
                        });
                    default:
                        return tuple_of(passed_on.size(), [&](std::size_t i) { return text(passed_on[i]); });
                }
            });
        });
        const auto& final_variables = flow.final_variables();
        // One triple per entry of final_variables, in the order DataFlow lists them.
        PyObjectRef final = tuple_of(final_variables.size(), [&](std::size_t v) {
            const DataFlow::FinalVariable& variable = final_variables[v];
            return tuple_of(3, [&](std::size_t part) {
                switch (part) {
                    case 0: return text(variable.var);
                    case 1: return sources_tuple(variable.sources);
                    default: return flag(variable.reaches_inputs);
                }
            });
        });
        // Each part index is asked for exactly once, so reads and final are each moved out a
        // single time.
        return tuple_of(2, [&](std::size_t part) { return part == 0 ? std::move(reads) : std::move(final); });
    });
}

// The opening "name($self)\n--\n\n" line is CPython's text-signature form, which lets
// inspect.signature read the method's parameters.
const char dag_data_flow_doc[] =
    "_data_flow($self)\n--\n\n"
    "Where each node's reads may come from, for running the DAG on another scheduler\n\n"
    "Returns:\n"
    "    (reads, final): reads holds, for each node with a callable in level order,\n"
    "    (id, ((broadcast_var, impl_var, source ids newest first, reaches_inputs), ...),\n"
    "    variables it passes on when it does not write them); final holds, for each\n"
    "    variable a node may write, (broadcast_var, source ids newest first, reaches_inputs).\n"
    "    A read takes the newest source that wrote the variable, else the run's input\n"
    "    when reaches_inputs is true.";

PyObject* dag_check(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return run_entry_point([&] {
        PyDagObject& dag = dag_self(self);
        SharedBorrow borrow(dag.borrow_counter);
        auto [inputs] = extract_arguments(check_parameters, args, nargsf, kwnames);
        // A conversion failure is reported against the argument named inputs.
        const auto provided = convert_argument("inputs", [&] { return to_variable_names(inputs); });
        std::vector<std::string> findings;
        // Wiring findings come first and the Mermaid findings after them, merged into one list of
        // str. The list is empty when both checks find nothing.
        for (WiringFinding& finding : wiring_findings(dag.dag, provided)) {
            findings.push_back(std::move(finding.text));
        }
        for (std::string& finding : dag.dag.check_mermaid()) {
            findings.push_back(std::move(finding));
        }
        // PyList_SET_ITEM steals each str. If text throws midway, the remaining null slots are
        // released with the list.
        PyObjectRef list = checked(PyList_New(static_cast<Py_ssize_t>(findings.size())));
        for (std::size_t i = 0; i < findings.size(); ++i) {
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text(findings[i]).release());
        }
        return list;
    });
}

namespace {

PyObject* dag_repr(PyObject* self) {
    return run_entry_point([&] {
        PyDagObject& dag = dag_self(self);
        SharedBorrow borrow(dag.borrow_counter);
        // Produces the same text that the notebook bundle uses for text/plain.
        return repr_text(dag.dag);
    });
}

// The __len__ slot must return a Py_ssize_t, not an object. The count goes through the entry point
// as an int object so that a C++ exception becomes a set Python error and null.
Py_ssize_t dag_length(PyObject* self) {
    PyObjectRef length(run_entry_point([&] {
                           PyDagObject& dag = dag_self(self);
                           SharedBorrow borrow(dag.borrow_counter);
                           return number(dag.dag.nodes().size());
                       }),
                       PyObjectRef::steal);
    // On null, -1 with the error already set tells CPython the call failed. PyLong_AsSsize_t also
    // gives -1 with OverflowError set for a count too large for Py_ssize_t.
    return length ? PyLong_AsSsize_t(length.get()) : -1;
}

}  // namespace

// IPython asks with include and exclude; it filters the bundle itself, so both
// are accepted and left to it. The diagram is mermaid()'s, which draws any
// name exactly; one beyond the renderer's limits would only show an error
// box: such a DAG shows as text.
PyObject* dag_repr_mimebundle(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return run_entry_point([&] {
        PyDagObject& dag = dag_self(self);
        SharedBorrow borrow(dag.borrow_counter);
        // include and exclude are parsed only so that unknown or surplus arguments raise. Their
        // values are unused.
        extract_arguments(mimebundle_parameters, args, nargsf, kwnames);
        PyObjectRef bundle = checked(PyDict_New());
        const std::string diagram = dag.dag.mermaid(Dag::mermaid_directions[0]);
        // Short-circuit: the Mermaid entry is added only for a diagram within the limits for
        // drawable names. text/plain is always added, so the bundle is never empty.
        if (dag.dag.mermaid_within_limits(diagram, Dag::MermaidNames::drawable) &&
            PyDict_SetItemString(bundle.get(), "text/vnd.mermaid", text(diagram).get()) < 0) {
            throw PythonError::fetch();
        }
        if (PyDict_SetItemString(bundle.get(), "text/plain", repr_text(dag.dag).get()) < 0) {
            throw PythonError::fetch();
        }
        return bundle;
    });
}

const char dag_nodes_doc[] =
    "nodes($self)\n--\n\n"
    "Get the nodes of the DAG\n\n"
    "Returns:\n"
    "    Tuple of NodeInfo records in id order";

const char dag_levels_doc[] =
    "levels($self)\n--\n\n"
    "Get the levels of the DAG: the nodes that parallel execution runs together\n\n"
    "Returns:\n"
    "    Tuple of tuples of node IDs, level by level, each in execution order";

const char dag_execution_order_doc[] =
    "execution_order($self)\n--\n\n"
    "Get the order in which sequential execution runs the nodes\n\n"
    "Returns:\n"
    "    Tuple of node IDs";

const char dag_check_doc[] =
    "check($self, inputs=())\n--\n\n"
    "Find what would make a run or the diagram surprising\n\n"
    "Args:\n"
    "    inputs: Iterable of the variable names the caller provides\n\n"
    "Returns:\n"
    "    List of findings, each a str naming its nodes and variables; empty when nothing is suspicious";

const char dag_repr_mimebundle_doc[] =
    "_repr_mimebundle_($self, include=None, exclude=None)\n--\n\n"
    "Display the DAG in a notebook: its Mermaid diagram, and its repr as plain text\n\n"
    "Returns:\n"
    "    Dictionary of MIME type to text";

// Registers __repr__ and __len__ on PyDag. The {0, nullptr} entry ends the slot list.
const PyType_Slot dag_inspection_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(dag_repr)},
    {Py_mp_length, reinterpret_cast<void*>(dag_length)},
    {0, nullptr},
};

// Created lazily on first use. A failure keeps the cache null and throws the pending error.
PyTypeObject* node_info_type() {
    if (node_info_cache == nullptr) {
        node_info_cache = PyStructSequence_NewType(&node_info_description);
        if (node_info_cache == nullptr) {
            throw PythonError::fetch();
        }
    }
    return node_info_cache;
}

void register_node_info(PyObject* module) {
    // PyObject_SetAttrString does not steal, so the cache keeps its own reference. The module's
    // NodeInfo is the very type of the records, so isinstance checks against it hold.
    if (PyObject_SetAttrString(module, "NodeInfo", reinterpret_cast<PyObject*>(node_info_type())) < 0) {
        throw PythonError::fetch();
    }
}

}  // namespace nodeweave
