// PyDag.run: a run seeded with inputs, whose failures are raised, with a
// callback told of every finished node; and NodeEvent, that callback's record.
#include "python_bindings/py_dag_run.hpp"

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dag/run_plan.hpp"
#include "interpreter/interpreter_lock.hpp"
#include "node_functions/node_failure.hpp"
#include "node_functions/python_node_function.hpp"
#include "python_bindings/classes.hpp"
#include "python_bindings/dag_runs.hpp"
#include "python_bindings/entry_point.hpp"
#include "python_bindings/py_result_cache.hpp"
#include "python_bindings/wiring_check.hpp"
#include "values/conversion.hpp"

namespace nodeweave {
namespace {

constexpr Parameters<10> run_parameters{
    "PyDag.run()",
    {"inputs", "parallel", "max_threads", "errors", "on_node", "outputs", "by_levels", "prune", "cache", "check"},
    0,
    1};
constexpr Parameters<1> needed_parameters{"PyDag.needed()", {"outputs"}, 1};
constexpr Parameters<3> check_run_parameters{"PyDag._check_run()", {"inputs", "outputs", "prune"}, 1};

// ---- NodeEvent -----------------------------------------------------------------

// Modelled on os.stat_result: a read-only, tuple-like record.
PyStructSequence_Field node_event_fields[] = {
    {"id", "the node's id in the DAG"},
    {"label", "the node's label, or None"},
    {"seconds", "how long the node ran, in seconds"},
    {"error", "the exception the node failed with, or None"},
    {"skipped", "whether the node was skipped (not called): it reads what a failed or skipped node may write"},
    {"started", "seconds from the start of the run to the node's start"},
    {"thread", "the thread that ran it: 0 for the one that called run, 1, 2, ... for the others in order of first use"},
    {"run", "the run it belongs to: a number each watched run of the process gets anew, counting up"},
    {"item", "the map items it ran within: their indices, outermost map first; () outside maps"},
    {"cached", "whether its results came from the run's cache: it was not called"},
    {"item_keys", "the items of item as their maps' keys name them: a str each, or None where a map has no key"},
    {nullptr, nullptr},
};

// The fields after error are attributes only, as os.stat_result's later fields
// are: the record still unpacks and compares as the 4-tuple it always was.
constexpr int node_event_tuple_length = 4;

PyStructSequence_Desc node_event_description = {
    "nodeweave.NodeEvent",
    "A node of a run has finished: what PyDag.run's on_node callback receives.",
    node_event_fields,
    node_event_tuple_length,
};

// The record's fields are written under the interpreter lock, which the
// observer holds: their references are counted directly, not through
// PyObjectRef's check for the lock, and a field that already holds its new
// value (None, False, thread 0) is left alone. A struct sequence is a tuple,
// and its fields are read and written as a tuple's items: its own accessors
// are calls from CPython 3.13 on.

// Field `i` of `event` becomes `value`, a new reference that the record takes
// over; the reference that the field held is dropped.
void replace_field(PyObject* event, Py_ssize_t i, PyObject* value) noexcept {
    PyObject* const old = PyTuple_GET_ITEM(event, i);
    PyTuple_SET_ITEM(event, i, value);
    Py_XDECREF(old);
}

// Field `i` of `event` becomes `value`, which the record takes over.
void set_field(PyObject* event, Py_ssize_t i, PyObjectRef value) noexcept {
    PyObject* const taken = value.release();
    if (PyTuple_GET_ITEM(event, i) == taken) {
        Py_DECREF(taken);
    } else {
        replace_field(event, i, taken);
    }
}

// Field `i` of `event` becomes `value`, which the caller only borrows.
void set_field(PyObject* event, Py_ssize_t i, PyObject* value) noexcept {
    if (PyTuple_GET_ITEM(event, i) != value) {
        replace_field(event, i, Py_NewRef(value));
    }
}

// A float field is written in place when nothing but the record holds its
// float, as CPython's own float arithmetic reuses an operand whose last
// reference it has; otherwise it gets a new float.
void set_float_field(PyObject* event, Py_ssize_t i, double value) {
    PyObject* const held = PyTuple_GET_ITEM(event, i);
    if (held != nullptr && PyFloat_CheckExact(held) && Py_REFCNT(held) == 1) {
        reinterpret_cast<PyFloatObject*>(held)->ob_fval = value;
        return;
    }
    replace_field(event, i, checked_new_reference(PyFloat_FromDouble(value)).release());
}

// The id field is written in place too, when its int is one that nothing
// else holds and both ids fit its one digit (the int's layout is that of
// CPython's public headers: a tag of one digit and a positive sign, then the
// digit); an id the interpreter keeps an int of gets that int, as any other
// int of it would be. Otherwise the field gets a new int.
void set_id_field(PyObject* event, NodeId id) {
    constexpr NodeId largest_kept_int = 256;  // the interpreter's ints of -5 to 256 are its own
    constexpr std::uintptr_t one_positive_digit = std::uintptr_t{1} << _PyLong_NON_SIZE_BITS;
    PyObject* const held = PyTuple_GET_ITEM(event, 0);
    if (id > largest_kept_int && id <= PyLong_MASK && held != nullptr && PyLong_CheckExact(held) &&
        Py_REFCNT(held) == 1) {
        _PyLongValue& value = reinterpret_cast<PyLongObject*>(held)->long_value;
        if (value.lv_tag == one_positive_digit) {
            value.ob_digit[0] = static_cast<digit>(id);
            return;
        }
    }
    set_field(event, 0, checked_new_reference(PyLong_FromUnsignedLongLong(id)));
}

// The empty tuple, which the interpreter keeps: borrowed.
PyObject* empty_tuple() {
    static PyObject* const empty = checked_new_reference(PyTuple_New(0)).release();
    return empty;
}

// The keys' texts of a node's items, None for a map without a key.
PyObjectRef item_keys_tuple(const std::vector<std::optional<std::string>>& keys) {
    PyObjectRef tuple = checked_new_reference(PyTuple_New(static_cast<Py_ssize_t>(keys.size())));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        PyObject* const key = keys[i] ? make_str(*keys[i]).release() : Py_NewRef(Py_None);
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), key);
    }
    return tuple;
}

// The fields of `event` set to this node's.
void fill_node_event(PyObject* event, const Node& node, const NodeTiming& timing, NodeFailure* failure,
                     bool skipped, bool from_cache, PyObject* run) {
    // A field's object that cannot be made leaves the record half filled; the
    // observer then drops it rather than keep it for the next node.
    PyObjectRef thread = checked_new_reference(PyLong_FromUnsignedLong(timing.thread));
    PyObjectRef label = node.label ? make_str(*node.label) : PyObjectRef();
    set_float_field(event, 2, timing.seconds);
    set_float_field(event, 5, timing.started);
    set_id_field(event, node.id);
    if (label) {
        set_field(event, 1, std::move(label));
    } else {
        set_field(event, 1, Py_None);
    }
    set_field(event, 3, failure != nullptr ? failure->exception() : Py_None);
    set_field(event, 4, skipped ? Py_True : Py_False);
    set_field(event, 9, from_cache ? Py_True : Py_False);
    set_field(event, 6, std::move(thread));
    set_field(event, 7, run);
    const RunOptions* const current = current_run_options;
    if (current == nullptr || current->item_path.empty()) {
        set_field(event, 8, empty_tuple());
        set_field(event, 10, empty_tuple());
    } else {
        PyObjectRef path = checked_new_reference(PyTuple_New(static_cast<Py_ssize_t>(current->item_path.size())));
        for (std::size_t i = 0; i < current->item_path.size(); ++i) {
            PyTuple_SET_ITEM(path.get(), static_cast<Py_ssize_t>(i),
                             checked_new_reference(PyLong_FromUnsignedLongLong(current->item_path[i])).release());
        }
        set_field(event, 8, std::move(path));
        set_field(event, 10, item_keys_tuple(current->item_keys));
    }
}

PyObjectRef new_node_event() {
    PyObjectRef event = checked_new_reference(PyStructSequence_New(node_event_type()));
    // PyStructSequence_New leaves the record untracked (on 3.12), but its error
    // may lead back to it: through the failed frame's caller, to a list of events.
    if (!PyObject_GC_IsTracked(event.get())) {
        PyObject_GC_Track(event.get());
    }
    return event;
}

// ---- the on_node observer -----------------------------------------------------

// Calls on_node with a NodeEvent per node. A record that the callback did not
// keep is filled anew for the next node, as CPython's own iterators reuse
// their result tuples: a run of small nodes then makes no record per node.
// Only threads holding the interpreter lock touch the spare record.
class PythonNodeObserver final : public NodeObserver {
public:
    // Made under the interpreter lock, when the run starts.
    explicit PythonNodeObserver(PyObject* on_node)
        : on_node_(on_node, PyObjectRef::borrow), run_(checked_new_reference(PyLong_FromUnsignedLongLong(next_run++))) {}

    void node_finished(const Node& node, const NodeTiming& timing, NodeFailure* failure,
                       bool from_cache) const override {
        InterpreterLockGuard lock;
        tell(node, timing, failure, false, from_cache);
    }

    void node_skipped(const Node& node, const NodeTiming& timing) const override {
        InterpreterLockGuard lock;
        tell(node, timing, nullptr, true, false);
    }

private:
    // Calls on_node with the node's record, under the lock; what it raises ends the run.
    void tell(const Node& node, const NodeTiming& timing, NodeFailure* failure, bool skipped, bool from_cache) const {
        // Taken, not shared: the callback may let the lock go to another
        // thread's node, which then makes a record of its own.
        PyObjectRef event = spare_event_ ? std::move(spare_event_) : new_node_event();
        fill_node_event(event.get(), node, timing, failure, skipped, from_cache, run_.get());
        PyObject* const result = PyObject_CallOneArg(on_node_.get(), event.get());
        if (result != nullptr) {
            Py_DECREF(result);  // under the lock: counted directly
            if (Py_REFCNT(event.get()) == 1 && !spare_event_) {
                spare_event_ = std::move(event);
            }
            return;
        }
        PythonError error = PythonError::fetch();  // a PanicException resumes here
        if (PyErr_GivenExceptionMatches(error.exception(), PyExc_KeyboardInterrupt)) {
            throw PythonInterrupt(std::move(error));  // Ctrl-C while the callback ran
        }
        if (failure != nullptr && error.exception() != failure->exception() &&
            PyException_GetContext(error.exception()) == nullptr) {
            // As if raised while handling the node's own failure.
            PyException_SetContext(error.exception(), Py_NewRef(failure->exception()));
        }
        NodeFailure observer_failure(std::move(error), NodeFailure::Source::observer);
        observer_failure.set_node(node.id, node.label.get());
        throw observer_failure;
    }

    // Runs are told apart by their records, not guessed from their times: a
    // recorder that watches several runs files each node under its own.
    static inline std::uint64_t next_run = 0;  // counted under the interpreter lock

    PyObjectRef on_node_;
    PyObjectRef run_;
    mutable PyObjectRef spare_event_;
};

}  // namespace

// ---- arguments ----------------------------------------------------------------

namespace {

// The text of a key of `inputs`, which must be a str.
std::string_view key_text(PyObject* key) {
    if (!PyUnicode_Check(key)) {
        throw PythonError(PyExc_TypeError, std::string("keys must be str, not ") + Py_TYPE(key)->tp_name);
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (text == nullptr) {
        throw PythonError::fetch();  // UnicodeEncodeError, passed on unchanged
    }
    return {text, static_cast<std::size_t>(size)};
}

// The pending error that the mapping's own keys() (no key) or __getitem__(key)
// raised: it keeps its type and gains a note naming the argument and the call.
// (A TypeError gets the argument's prefix from convert_argument instead, as
// every conversion's does.)
PythonError raised_by_inputs(PyObject* key) {
    PythonError error = PythonError::fetch();
    std::string note = "argument 'inputs': in inputs";
    if (key == nullptr) {
        note += ".keys()";
    } else {
        // A str's repr escapes what UTF-8 cannot carry; a subclass's own may
        // fail, and the key is left out. Appended piece by piece: GCC 12 warns
        // falsely (-Wrestrict) on chained operator+.
        PyObjectRef repr(PyObject_Repr(key), PyObjectRef::steal);
        Py_ssize_t size = 0;
        const char* text = repr ? PyUnicode_AsUTF8AndSize(repr.get(), &size) : nullptr;
        if (text == nullptr) {
            PyErr_Clear();
        }
        note += '[';
        note += text != nullptr ? std::string_view(text, static_cast<std::size_t>(size)) : "...";
        note += ']';
    }
    add_note_once(error.exception(), note);
    return error;
}

}  // namespace

ExecutionContext to_initial_context(PyObject* argument) {
    ExecutionContext context;
    if (argument == nullptr || argument == Py_None) {
        return context;
    }
    if (PyDict_Check(argument)) {
        PyObjectRef items = checked_new_reference(PyDict_Items(argument));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            PyObject* const pair = PyList_GET_ITEM(items.get(), i);
            context.assign(key_text(PyTuple_GET_ITEM(pair, 0)),
                           Value(PyObjectRef(PyTuple_GET_ITEM(pair, 1), PyObjectRef::borrow)));
        }
        return context;
    }
    if (!PyObject_HasAttrString(argument, "keys")) {
        throw conversion_error(argument, "Mapping");
    }
    PyObjectRef keys(PyMapping_Keys(argument), PyObjectRef::steal);
    if (!keys) {
        throw raised_by_inputs(nullptr);
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        // Held: the list may be keys()' own, which __getitem__ could change.
        const PyObjectRef key(PyList_GET_ITEM(keys.get(), i), PyObjectRef::borrow);
        const std::string_view text = key_text(key.get());
        PyObjectRef value(PyObject_GetItem(argument, key.get()), PyObjectRef::steal);
        if (!value) {
            throw raised_by_inputs(key.get());
        }
        context.assign(text, Value(std::move(value)));
    }
    return context;
}

OnFailure to_failure_handling(PyObject* argument) {
    if (argument == nullptr) {
        return OnFailure::raise;
    }
    if (PyUnicode_Check(argument)) {
        for (const auto& [name, handling] : {std::pair{"raise", OnFailure::raise}, std::pair{"print", OnFailure::print},
                                             std::pair{"collect", OnFailure::collect}}) {
            if (PyUnicode_CompareWithASCIIString(argument, name) == 0) {
                return handling;
            }
        }
    }
    PyErr_Format(PyExc_ValueError, "argument 'errors': must be 'raise', 'print' or 'collect', not %R", argument);
    throw PythonError::fetch();
}

namespace {

// `on_node`: None or a callable; a borrowed reference, or null for none.
PyObject* to_observer_callable(PyObject* argument) {
    if (argument == nullptr || argument == Py_None) {
        return nullptr;
    }
    if (!PyCallable_Check(argument)) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not callable", Py_TYPE(argument)->tp_name);
        throw PythonError::fetch();
    }
    return argument;
}

// What the nodes of a run hold on to: a parallel run given up at a second
// Ctrl-C leaves its running nodes to finish, and they still report, release
// and look up.
struct ObservedDag {
    PyObjectRef dag;
    std::optional<PythonNodeObserver> observer;
    std::optional<KeptVariables> outputs;
    std::optional<PythonResultCache> cache;
};

PyObjectRef run_impl(const PyDagObject& self, ExecutionContext inputs, bool parallel, bool by_levels,
                     std::optional<std::uint64_t> max_threads, OnFailure on_failure, PyObject* on_node,
                     std::optional<KeptVariables> outputs, bool prune, PyObject* cache) {
    auto owner = std::make_shared<ObservedDag>();
    owner->dag = reference_to(self);
    owner->outputs = std::move(outputs);
    if (on_node != nullptr) {
        owner->observer.emplace(on_node);
    }
    if (cache != nullptr) {
        owner->cache.emplace(cache);
    }
    const NodeObserver* const observer = owner->observer ? &*owner->observer : nullptr;
    const KeptVariables* const kept = owner->outputs ? &*owner->outputs : nullptr;
    const ResultCache* const result_cache = owner->cache ? &*owner->cache : nullptr;
    CacheRunEnd cache_end(owner->cache ? &*owner->cache : nullptr);
    // A parallel run starts each node as soon as what it waits for has ended,
    // unless asked for execute's levels.
    const DataFlow* data_flow = parallel && !by_levels ? &self.dag.data_flow() : nullptr;
    PyObjectRef result;
    try {
        result = run_dag(self.dag, parallel, max_threads,
                         RunOptions{.initial_context = std::move(inputs),
                                    .stop_at_first_failure = on_failure == OnFailure::raise,
                                    .observer = observer,
                                    .data_flow = data_flow,
                                    .owner = owner,
                                    .collect_failures = on_failure == OnFailure::collect,
                                    .outputs = kept,
                                    .lean_order = !parallel && !by_levels,
                                    .checks_results = true,
                                    .prune = prune && kept != nullptr,
                                    .cache = result_cache},
                         LockDuringRun::kept);
    } catch (RunFailed& failed) {
        PythonError error = run_failure_error(failed);
        cache_end.end(&error);
        throw error;
    }
    cache_end.end(nullptr);
    return result;
}

}  // namespace

const char dag_run_doc[] =
    "run($self, inputs=None, *, parallel=False, max_threads=None, errors='raise', on_node=None, outputs=None, "
    "by_levels=False, prune=True, cache=None, check=True)\n--\n\n"
    "Run the DAG from the given inputs and return the final context\n\n"
    "Args:\n"
    "    inputs (Optional[Mapping[str, Any]]): Variables the context starts with. Default: None\n"
    "    parallel (bool): If True, run each node on a pooled thread as soon as the nodes it\n"
    "        waits for have ended, with the result of running the levels in order. Default: False\n"
    "    max_threads (Optional[int]): Maximum number of nodes running at once. None = unlimited. Default: None\n"
    "    errors (str): 'raise': after the first failure no node starts (nodes already running\n"
    "        finish; a sequential run first runs those before it in execution_order(), and\n"
    "        raises the first failure there), then its exception is raised with a note naming\n"
    "        the node (an ExceptionGroup\n"
    "        when several running nodes failed); 'print' reports failures on sys.stderr and goes\n"
    "        on, as execute does; 'collect' runs every node but those that read what a failed or\n"
    "        skipped node may write, which are skipped, then raises an ExceptionGroup of the\n"
    "        failures in node-id order if any node failed: a RunErrors, whose result holds the context\n"
    "        as the run ended (with outputs, those of them that exist). Default: 'raise'\n"
    "    on_node (Optional[Callable[[NodeEvent], object]]): Called with a NodeEvent as each node\n"
    "        finishes or is skipped; an exception it raises ends the run and is raised. Default: None\n"
    "    outputs (Optional[Iterable[str]]): The variables to return, those of them that exist at the\n"
    "        end; every other value is released as soon as no node that may still run reads it.\n"
    "        None = the whole context. Default: None\n"
    "    by_levels (bool): Run the levels in order as execute does: with parallel=True, each\n"
    "        level's nodes on new threads and a barrier after each level; without, the nodes in\n"
    "        execution_order() rather than an order that finishes a branch before starting the\n"
    "        next (with the same result). Default: False\n"
    "    prune (bool): With outputs, call only the nodes the outputs need (PyDag.needed); False\n"
    "        calls every node, for nodes run for their side effects. Default: True\n"
    "    cache (Optional[Cache]): Look each node's results up there before calling it, by what it\n"
    "        calls and the values it reads, and store them there after a call that succeeded; a\n"
    "        node found is not called. Default: None\n"
    "    check (bool): Before any node runs, raise the WiringError that build(check=True) raises for\n"
    "        the findings of check(inputs) that fail every run given these inputs: a read that a call\n"
    "        node needs and nothing provides, a gathered variable that nothing writes, annotations\n"
    "        that disagree. Worked out once per set of input names. Default: True\n\n"
    "Returns:\n"
    "    Dictionary containing the execution context";

PyObject* dag_run(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return run_entry_point([&] {
        PyDagObject& dag = dag_self(self);
        SharedBorrow borrow(dag.borrow_counter);
        auto [inputs_argument, parallel_argument, max_threads_argument, errors_argument, on_node_argument,
              outputs_argument, by_levels_argument, prune_argument, cache_argument, check_argument] =
            extract_arguments(run_parameters, args, nargsf, kwnames);
        ExecutionContext inputs = convert_argument("inputs", [&] { return to_initial_context(inputs_argument); });
        const bool parallel = convert_argument("parallel", [&] { return to_parallel_flag(parallel_argument); });
        const auto max_threads =
            convert_argument("max_threads", [&] { return to_thread_limit(max_threads_argument); });
        const OnFailure on_failure = to_failure_handling(errors_argument);
        PyObject* const on_node = convert_argument("on_node", [&] { return to_observer_callable(on_node_argument); });
        std::optional<KeptVariables> outputs =
            convert_argument("outputs", [&] { return to_kept_variables(outputs_argument, dag.dag, inputs); });
        const bool by_levels = convert_argument("by_levels", [&] { return to_parallel_flag(by_levels_argument); });
        // Absent is True: a run that names its outputs wants them, not every node's side effects.
        const bool prune =
            prune_argument == nullptr || convert_argument("prune", [&] { return to_parallel_flag(prune_argument); });
        PyObject* const cache = convert_argument("cache", [&] { return to_cache_argument(cache_argument); });
        // Absent is True: a run that certainly fails is better refused before its first node.
        const bool check =
            check_argument == nullptr || convert_argument("check", [&] { return to_parallel_flag(check_argument); });
        if (check) {
            std::vector<std::string> input_names;
            for (const auto& [name, value] : inputs) {
                input_names.push_back(name);
            }
            refuse_failing_run(dag.dag, std::move(input_names), prune && outputs ? &*outputs : nullptr, !parallel);
        }
        return run_impl(dag, std::move(inputs), parallel, by_levels, max_threads, on_failure, on_node,
                        std::move(outputs), prune, cache);
    });
}

const char dag_needed_doc[] =
    "needed($self, outputs)\n--\n\n"
    "The ids of the nodes that run(outputs=outputs) calls, in the order a sequential run calls them\n\n"
    "They are the nodes that may write the final value of a variable in outputs and, in turn, the nodes\n"
    "that may write what a needed node reads, and a needed node's dependencies, and the other nodes of its\n"
    "level that write what it reads, since a sequential run shows it what those before it wrote. A\n"
    "variable that no node writes (one the inputs provide) needs no node.\n\n"
    "Args:\n"
    "    outputs (Iterable[str]): The variables the run returns\n\n"
    "Returns:\n"
    "    Tuple of node ids";

PyObject* dag_needed(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return run_entry_point([&] {
        PyDagObject& dag = dag_self(self);
        SharedBorrow borrow(dag.borrow_counter);
        auto [outputs_argument] = extract_arguments(needed_parameters, args, nargsf, kwnames);
        const KeptVariables outputs(
            convert_argument("outputs", [&] { return to_variable_names(outputs_argument); }));
        const std::vector<bool> needed = needed_nodes(dag.dag.nodes(), dag.dag.data_flow(), outputs, true);
        std::vector<NodeId> called;
        for (const NodeId id : dag.dag.run_order()) {
            if (needed[id]) {
                called.push_back(id);
            }
        }
        PyObjectRef ids = checked_new_reference(PyTuple_New(static_cast<Py_ssize_t>(called.size())));
        for (std::size_t i = 0; i < called.size(); ++i) {
            PyTuple_SET_ITEM(ids.get(), static_cast<Py_ssize_t>(i),
                             checked_new_reference(PyLong_FromUnsignedLongLong(called[i])).release());
        }
        return ids;
    });
}

const char dag_check_run_doc[] =
    "_check_run($self, inputs, outputs=None, prune=True)\n--\n\n"
    "Raise the WiringError that run() raises before it starts, for a run given inputs of these names\n\n"
    "For running the DAG on another scheduler, whose runs are run()'s, pruned as needed() prunes.\n\n"
    "Args:\n"
    "    inputs (Iterable[str]): The names of the run's inputs\n"
    "    outputs (Optional[Iterable[str]]): The variables the run returns; None = the whole context\n"
    "    prune (bool): Whether the run calls only the nodes the outputs need";

PyObject* dag_check_run(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return run_entry_point([&] {
        PyDagObject& dag = dag_self(self);
        SharedBorrow borrow(dag.borrow_counter);
        auto [inputs_argument, outputs_argument, prune_argument] =
            extract_arguments(check_run_parameters, args, nargsf, kwnames);
        std::vector<std::string> input_names =
            convert_argument("inputs", [&] { return to_variable_names(inputs_argument); });
        std::optional<KeptVariables> outputs;
        if (outputs_argument != nullptr && outputs_argument != Py_None) {
            outputs.emplace(convert_argument("outputs", [&] { return to_variable_names(outputs_argument); }));
        }
        const bool prune =
            prune_argument == nullptr || convert_argument("prune", [&] { return to_parallel_flag(prune_argument); });
        refuse_failing_run(dag.dag, std::move(input_names), prune && outputs ? &*outputs : nullptr, true);
        return PyObjectRef(Py_None, PyObjectRef::borrow);
    });
}

PyTypeObject* node_event_type() {
    static PyTypeObject* type = nullptr;
    if (type == nullptr) {
        type = PyStructSequence_NewType(&node_event_description);
        if (type == nullptr) {
            throw PythonError::fetch();
        }
    }
    return type;
}

}  // namespace nodeweave
