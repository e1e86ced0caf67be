// PyDag: the built DAG class and its methods execute and to_mermaid (run has a file of its own).
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "interpreter/python_object_traversal.hpp"
#include "python_bindings/classes.hpp"
#include "python_bindings/dag_runs.hpp"
#include "python_bindings/entry_point.hpp"
#include "python_bindings/py_dag_inspection.hpp"
#include "python_bindings/py_dag_run.hpp"
#include "python_bindings/py_node_step.hpp"

namespace nodeweave {
namespace {

// extract_arguments returns the two arguments in the order named here, which dag_execute unpacks
// by position.
constexpr Parameters<2> execute_parameters{"PyDag.execute()", {"parallel", "max_threads"}, 0};
// As for execute, the two names fix the order in which dag_mermaid unpacks direction and flow.
constexpr Parameters<2> mermaid_parameters{"PyDag.mermaid()", {"direction", "flow"}, 0, 0};


PyObjectRef execute_impl(const PyDagObject& self, bool parallel, std::optional<std::uint64_t> max_threads) {
    RunOptions options;
    // Only a parallel run gets an owner: per the header, nodes that a given-up parallel run leaves
    // running keep this PyDag, and with it its DAG, alive.
    if (parallel) {
        options.owner = std::make_shared<const PyObjectRef>(reference_to(self));
    }
    // No lock mode is passed, so execute always runs with the interpreter lock released (the
    // default).
    return run_dag(self.dag, parallel, max_threads, std::move(options));
}

PyObject* dag_new(PyTypeObject* /*type*/, PyObject* /*args*/, PyObject* /*kwargs*/) {
    // PyDag cannot be built from Python; new_dag_object is the way shown here to make an instance.
    return run_entry_point([]() -> PyObjectRef { throw PythonError(PyExc_TypeError, "No constructor defined"); });
}

PyObject* dag_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return run_entry_point([&] {
        PyDagObject& dag = dag_self(self);
        // The borrow lasts for the whole call, including the run and the conversion of its result.
        SharedBorrow borrow(dag.borrow_counter);
        auto [parallel_argument, max_threads_argument] = extract_arguments(execute_parameters, args, nargsf, kwnames);
        // parallel is converted before max_threads, so when both are bad, the error raised is the
        // one about parallel.
        const bool parallel = convert_argument("parallel", [&] { return to_parallel_flag(parallel_argument); });
        const auto max_threads =
            convert_argument("max_threads", [&] { return to_thread_limit(max_threads_argument); });
        return execute_impl(dag, parallel, max_threads);
    });
}

// A flowchart text written straight into the str that holds it: a million
// nodes make tens of megabytes, which a UTF-8 copy would only add a pass to.
PyObjectRef mermaid_str(const Dag& dag, Dag::MermaidNames names, std::string_view direction,
                        Dag::MermaidArrows arrows = Dag::MermaidArrows::dependencies) {
    // A first pass measures the exact length and widest code point, so the str is allocated once
    // at its final size and kind.
    const Dag::TextSize size = dag.measure_mermaid(names, direction, arrows);
    // PyUnicode_New picks 1-, 2- or 4-byte storage from the widest code point: all-ASCII text gets
    // 1 byte per character.
    PyObjectRef text = checked(PyUnicode_New(static_cast<Py_ssize_t>(size.length()), static_cast<Py_UCS4>(size.widest)));
    // The text is written in the storage width the str was given, with the same size and arrows as
    // the measuring pass.
    switch (PyUnicode_KIND(text.get())) {
        case PyUnicode_1BYTE_KIND:
            dag.write_mermaid(names, direction, size, std::span(PyUnicode_1BYTE_DATA(text.get()), size.length()),
                              arrows);
            break;
        case PyUnicode_2BYTE_KIND:
            dag.write_mermaid(names, direction, size, std::span(PyUnicode_2BYTE_DATA(text.get()), size.length()),
                              arrows);
            break;
        // Every kind other than the two above is the 4-byte kind here, since PyUnicode_New only
        // makes these three.
        default:
            dag.write_mermaid(names, direction, size, std::span(PyUnicode_4BYTE_DATA(text.get()), size.length()),
                              arrows);
            break;
    }
    return text;
}

PyObject* dag_to_mermaid(PyObject* self, PyObject* /*unused*/) {
    return run_entry_point([&] {
        PyDagObject& dag = dag_self(self);
        SharedBorrow borrow(dag.borrow_counter);
        // to_mermaid keeps names as given, the first direction of the table and dependency arrows;
        // mermaid differs by using drawable names.
        return mermaid_str(dag.dag, Dag::MermaidNames::as_given, Dag::mermaid_directions[0]);
    });
}

// `direction`: where the flowchart flows, "TD" unless given.
std::string_view to_direction(PyObject* argument) {
    if (argument == nullptr) {
        // The first entry of the direction table is the default, which the doc string gives as
        // "TD".
        return Dag::mermaid_directions[0];
    }
    if (!PyUnicode_Check(argument)) {
        PyErr_Format(PyExc_TypeError, "argument 'direction': must be str, not %.200s", Py_TYPE(argument)->tp_name);
        throw PythonError::fetch();
    }
    for (const std::string_view direction : Dag::mermaid_directions) {
        // On a match the view from the table is returned, not one into the argument, so the result
        // stays valid after the argument goes.
        if (PyUnicode_CompareWithASCIIString(argument, std::string(direction).c_str()) == 0) {
            return direction;
        }
    }
    // The allowed directions are spelled out in this message, so it must change along with
    // Dag::mermaid_directions.
    PyErr_Format(PyExc_ValueError, "argument 'direction': must be one of 'TD', 'TB', 'BT', 'LR', 'RL', not %R",
                 argument);
    throw PythonError::fetch();
}

PyObject* dag_mermaid(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return run_entry_point([&] {
        PyDagObject& dag = dag_self(self);
        SharedBorrow borrow(dag.borrow_counter);
        auto [direction_argument, flow_argument] = extract_arguments(mermaid_parameters, args, nargsf, kwnames);
        const std::string_view direction = to_direction(direction_argument);
        // flow goes through the same conversion as parallel: only True or False, and an omitted
        // flow means False.
        const bool flow = convert_argument("flow", [&] { return to_parallel_flag(flow_argument); });
        return mermaid_str(dag.dag, Dag::MermaidNames::drawable, direction,
                           flow ? Dag::MermaidArrows::data_flow : Dag::MermaidArrows::dependencies);
    });
}

int dag_traverse(PyObject* self, visitproc visit, void* argument) {
    // Instances of heap types own a reference to their type.
    if (const int result = visit(reinterpret_cast<PyObject*>(Py_TYPE(self)), argument)) {
        return result;
    }
    // After the type, every Python object held inside the DAG is visited.
    return PythonObjectTraversal::walk(reinterpret_cast<PyDagObject*>(self)->dag, visit, argument);
}

// Fast-call functions have a different signature from PyCFunction, so they are cast through a
// plain function-pointer type to fit the table.
PyMethodDef dag_methods[] = {
    {"execute", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dag_execute)),
     METH_FASTCALL | METH_KEYWORDS,
     "execute($self, parallel=..., max_threads=...)\n--\n\n"
     "Execute the DAG\n\n"
     "Args:\n"
     "    parallel (bool): If True, execute nodes at the same level concurrently. Default: False\n"
     "    max_threads (Optional[int]): Maximum number of threads to use per level. None = unlimited. Default: None\n\n"
     "Returns:\n"
     "    Dictionary containing the execution context"},
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dag_run)), METH_FASTCALL | METH_KEYWORDS,
     dag_run_doc},
    {"to_mermaid", dag_to_mermaid, METH_NOARGS,
     "to_mermaid($self)\n--\n\n"
     "Get Mermaid diagram representation\n\n"
     "Returns:\n"
     "    String containing the Mermaid diagram"},
    {"mermaid", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dag_mermaid)),
     METH_FASTCALL | METH_KEYWORDS,
     "mermaid($self, *, direction='TD', flow=False)\n--\n\n"
     "The Mermaid flowchart of to_mermaid(), written so that Mermaid draws every label and variable name exactly\n\n"
     "Labels and names are escaped where Mermaid would read them as syntax, HTML or its own codes;\n"
     "ordinary names read as in to_mermaid(). A NUL, which no Mermaid text can draw, is drawn as U+FFFD,\n"
     "and a carriage return as a line break. A map node (PyGraph.map), one box in to_mermaid(), is a subgraph\n"
     "here, titled '<label>: each <item> in <over>', that holds its pipeline's nodes and arrows under ids\n"
     "'<map node's id>.<id in the pipeline>', nested maps inside it.\n\n"
     "Args:\n"
     "    direction (str): Where the arrows point: 'TD' or 'TB' (down), 'BT' (up), 'LR' (right), 'RL' (left)\n"
     "    flow (bool): Draw the data's lineage instead of the dependencies: an arrow from each node a read may\n"
     "        take its value from, labelled with the read, dotted where that node is not a dependency, and an\n"
     "        arrow without a label from each dependency no read takes a value from. Default: False\n\n"
     "Returns:\n"
     "    String containing the Mermaid diagram"},
    {"nodes", dag_nodes, METH_NOARGS, dag_nodes_doc},
    {"levels", dag_levels, METH_NOARGS, dag_levels_doc},
    {"execution_order", dag_execution_order, METH_NOARGS, dag_execution_order_doc},
    {"needed", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dag_needed)),
     METH_FASTCALL | METH_KEYWORDS, dag_needed_doc},
    {"_data_flow", dag_data_flow, METH_NOARGS, dag_data_flow_doc},
    {"_check_run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dag_check_run)),
     METH_FASTCALL | METH_KEYWORDS, dag_check_run_doc},
    {"_node_step", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dag_node_step)),
     METH_FASTCALL | METH_KEYWORDS, dag_node_step_doc},
    {"_restore_node_step", dag_restore_node_step, METH_CLASS | METH_O, dag_restore_node_step_doc},
    {"_failure_group", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dag_failure_group)),
     METH_STATIC | METH_FASTCALL | METH_KEYWORDS, dag_failure_group_doc},
    {"check", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dag_check)), METH_FASTCALL | METH_KEYWORDS,
     dag_check_doc},
    {"_repr_mimebundle_", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dag_repr_mimebundle)),
     METH_FASTCALL | METH_KEYWORDS, dag_repr_mimebundle_doc},
    {nullptr, nullptr, 0, nullptr},
};

// Deallocation and clearing both go through the dag member, the part of PyDagObject that holds
// Python references.
const ClassDefinition dag_class = {
    "PyDag",
    "Python wrapper for DAG executor",
    static_cast<int>(sizeof(PyDagObject)),
    dealloc_instance<PyDagObject, &PyDagObject::dag>,
    dag_traverse,
    clear_instance<PyDagObject, &PyDagObject::dag>,
    dag_methods,
    dag_new,
    dag_inspection_slots,
};

}  // namespace

PyTypeObject* dag_type() {
    // The type pointer is kept across calls and handed to class_type along with the class
    // definition.
    static PyTypeObject* type = nullptr;
    return class_type(type, dag_class);
}

PyObjectRef new_dag_object(Dag dag) {
    PyObject* object = allocate_instance(dag_type_for_call());
    if (object == nullptr) {
        // The pending Python error is printed, which also clears it, before InternalFailure is
        // thrown in its place.
        PyErr_Print();
        throw InternalFailure("failed to create a PyDag instance");
    }
    auto* instance = reinterpret_cast<PyDagObject*>(object);
    // The Dag is built in place with placement new, because the allocated instance memory has had
    // no C++ constructor run on it.
    new (&instance->dag) Dag(std::move(dag));
    // The counter starts at zero, with no borrows outstanding.
    instance->borrow_counter = 0;
    // steal hands the new instance's one reference to the caller.
    return PyObjectRef(object, PyObjectRef::steal);
}

}  // namespace nodeweave
