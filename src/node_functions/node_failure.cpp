// Node failures handed back to the run, and the exception a failed run raises.
#include "node_functions/node_failure.hpp"

#include <Python.h>

#include <algorithm>
#include <initializer_list>

#include "interpreter/interpreter_lock.hpp"
#include "interpreter/python_error.hpp"
#include "node_functions/python_node_function.hpp"
#include "values/conversion.hpp"

namespace nodeweave {
// Keeps the error's exception as it stands: its message is already complete, so nothing is
// deferred, unlike of_node, whose exception waits for the node's name.
NodeFailure::NodeFailure(PythonError error, Source source) : source_(source) {
    exception_ = PyObjectRef(error.exception(), PyObjectRef::borrow);
}

// The message is deferred, so exception() later makes "node 3 'clean' returned list, expected
// dict" once the engine has tagged the node; the true flag makes report() print not_a_dict_report
// instead of this exception.
NodeFailure NodeFailure::not_a_dict(PyObject* result) {
    return NodeFailure(PyExc_TypeError, std::string(" returned ") + Py_TYPE(result)->tp_name + ", expected dict", true);
}

// Rebuilds a failure that crossed a process boundary: `within` keeps its innermost-first order,
// and the engine tags the node afterwards, as with any new failure.
NodeFailure NodeFailure::carried(PythonError error, std::vector<EnclosingItem> within, bool not_a_dict) {
    NodeFailure failure(std::move(error), Source::callable);
    failure.within_ = std::move(within);
    failure.not_a_dict_ = not_a_dict;
    return failure;
}

// The same exception object as the first item's failure, so on_node hears of that exception;
// Source::items only marks the map node as failed.
NodeFailure NodeFailure::of_failed_items(NodeFailure& first) {
    InterpreterLockGuard lock;
    return NodeFailure(PythonError::of(PyObjectRef(first.exception(), PyObjectRef::borrow)), Source::items);
}

std::string NodeFailure::node_text(std::uint64_t id, const std::string* label) {
    std::string text = "node " + std::to_string(id);
    if (label != nullptr) {
        text += " '" + *label + "'";
    }
    return text;
}

std::string NodeFailure::item_text(std::uint64_t index, const std::string* key_text) {
    std::string text = "item " + std::to_string(index);
    if (key_text != nullptr) {
        text += " ('" + *key_text + "')";
    }
    return text;
}

// Forces a deferred exception into being now, while node_id_ is still the inner node, so its
// message names that node; then records that node with the item. For example, node 0 'parse'
// failing in item 7 pushes {0, 'parse', 7, 'a.csv'}, after which the engine retags the failure
// with map node 2.
void NodeFailure::enclose_in_item(std::uint64_t index, const std::string* key_text, const PyObjectRef& key) {
    (void)exception();
    within_.push_back(EnclosingItem{node_id_, label_, index,
                                    key_text ? std::optional<std::string>(*key_text) : std::nullopt, key});
}

// within_ is innermost first, so the loop yields "in node 0 'parse' of item 7 ('a.csv') of node 2
// 'per file'"; an observer's failure reads "in on_node, after node 3".
std::string NodeFailure::note() const {
    std::string within;
    for (const EnclosingItem& item : within_) {
        within += node_text(item.node_id, item.node_label ? &*item.node_label : nullptr) + " of " +
                  item_text(item.index, item.key_text ? &*item.key_text : nullptr) + " of ";
    }
    return source_ == Source::observer ? "in on_node, after " + within + node_text() : "in " + within + node_text();
}

namespace {

// An attribute of _nodeweave_errors, the companion module of nodeweave.RunErrors
// and nodeweave.Failure: Python classes, where derive(), pickling and a record
// are a few plain lines.
PyObjectRef errors_companion(const char* name) {
    // Imported on every call; a failed import or lookup is thrown by checked().
    PyObjectRef companion = checked(PyImport_ImportModule("_nodeweave_errors"));
    return checked(PyObject_GetAttrString(companion.get(), name));
}

PyObjectRef python_label(const std::optional<std::string>& label) {
    return label ? make_str(*label) : PyObjectRef(Py_None, PyObjectRef::borrow);
}

// A tuple of `items`, each taken over.
PyObjectRef tuple_of(std::initializer_list<PyObjectRef> items) {
    PyObjectRef tuple = checked_new_reference(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const PyObjectRef& item : items) {
        // A new reference for each slot, because the initializer_list's items are const and cannot
        // be released; the list's own references are dropped when the call ends.
        PyTuple_SET_ITEM(tuple.get(), i++, Py_NewRef(item.get()));
    }
    return tuple;
}

}  // namespace

// Worked example: within_ = [{node 0, item 7}, {node 5, item 3}] on a failure tagged with node 2.
// Pass 0 reads within_[1], giving item 3 and map (2, label), and moves to node 5. Pass 1 reads
// within_[0], giving item 7 and map (5, label), and moves to node 0. The result is (0, 'parse',
// (3, 7), keys, ((2, …), (5, …))).
PyObjectRef NodeFailure::where() const {
    const auto depth = static_cast<Py_ssize_t>(within_.size());
    PyObjectRef items = checked_new_reference(PyTuple_New(depth));
    PyObjectRef keys = checked_new_reference(PyTuple_New(depth));
    PyObjectRef maps = checked_new_reference(PyTuple_New(depth));
    // Outermost first: the node this failure is tagged with is the map that
    // ran the outermost item, and each item's node is the map of the next.
    std::uint64_t node_id = node_id_;
    const std::optional<std::string>* label = &label_;
    for (Py_ssize_t i = 0; i < depth; ++i) {
        const EnclosingItem& item = within_[static_cast<std::size_t>(depth - 1 - i)];
        PyTuple_SET_ITEM(items.get(), i, checked_new_reference(PyLong_FromUnsignedLongLong(item.index)).release());
        PyTuple_SET_ITEM(keys.get(), i, Py_NewRef(item.key ? item.key.get() : Py_None));
        PyTuple_SET_ITEM(maps.get(), i,
                         tuple_of({checked_new_reference(PyLong_FromUnsignedLongLong(node_id)), python_label(*label)})
                             .release());
        node_id = item.node_id;
        label = &item.node_label;
    }
    // The innermost item's node, or this one outside maps: the node that failed.
    return tuple_of({checked_new_reference(PyLong_FromUnsignedLongLong(node_id)), python_label(*label), items, keys,
                     maps});
}

PyObjectRef NodeFailure::note_object() const {
    PyObjectRef text = make_str(note());
    if (source_ == Source::observer) {
        return text;  // on_node's own exception: no node's failure
    }
    PyObject* const made = PyObject_CallFunctionObjArgs(errors_companion("_FailureNote").get(), text.get(),
                                                        where().get(), nullptr);
    // A failed _FailureNote call is cleared so that it does not replace the node's own exception.
    if (made == nullptr) {
        (void)PythonError::fetch();  // the plain text, rather than lose the note: the exception matters more
        return text;
    }
    return PyObjectRef(made, PyObjectRef::steal);
}

PyObjectRef NodeFailure::record() {
    // The five fields of where() plus the exception, passed positionally to Failure.
    PyObjectRef fields =
        checked(PySequence_Concat(where().get(), tuple_of({PyObjectRef(exception(), PyObjectRef::borrow)}).get()));
    return checked(PyObject_Call(errors_companion("Failure").get(), fields.get(), nullptr));
}

// Reached with exception_ null only for a failure made by of_node or not_a_dict, whose type and
// text were deferred.
PyObject* NodeFailure::exception() {
    if (!exception_) {
        // Made only now: the node it names is known once the engine has tagged it.
        PythonError error(deferred_type_, node_text() + deferred_rest_);
        exception_ = PyObjectRef(error.exception(), PyObjectRef::borrow);
    }
    return exception_.get();
}

void NodeFailure::report() {
    InterpreterLockGuard lock;
    // A result that was not a dict is reported with its own fixed text and gets no note.
    if (not_a_dict_) {
        report_to_stderr(not_a_dict_report);
        return;
    }
    if (!within_.empty()) {
        // Printed with the item it failed in: "in node 0 of item 7 of node 2".
        add_note_once(exception(), note_object().get());
    }
    // The exception is restored and then printed; PyErr_PrintEx(0) clears it and leaves
    // sys.last_exc and the related attributes unset.
    PythonError::of(PyObjectRef(exception(), PyObjectRef::borrow)).restore();
    PyErr_PrintEx(0);
}

PyObjectRef NodeFailure::exception_with_note() {
    PyObjectRef exception_object(exception(), PyObjectRef::borrow);
    add_note_once(exception_object.get(), note_object().get());
    return exception_object;
}

void RunFailed::add_item_outcomes(std::vector<NodeFailure> failures, const std::vector<std::string>& skipped,
                                  std::size_t skipped_unnamed) {
    for (NodeFailure& failure : failures) {
        failures_.push_back(std::move(failure));
    }
    collected_ = true;
    // Names are kept only while fewer than named_skipped_nodes are held, so names added earlier
    // stay first; the count still grows by every skipped node, named or not.
    for (const std::string& name : skipped) {
        if (skipped_names_.size() < named_skipped_nodes) {
            skipped_names_.push_back(name);
        }
    }
    skipped_count_ += skipped.size() + skipped_unnamed;
}

RunFailed RunFailed::collected(std::vector<NodeFailure> failures, std::vector<SkippedNode> skipped,
                               ValueMap ended) {
    // Sorted by id so that the first named_skipped_nodes names are the lowest ids, whatever order
    // the run skipped them in.
    std::sort(skipped.begin(), skipped.end(),
              [](const SkippedNode& a, const SkippedNode& b) { return a.id < b.id; });
    std::vector<std::string> named;
    for (std::size_t i = 0; i < std::min(skipped.size(), named_skipped_nodes); ++i) {
        named.push_back(NodeFailure::node_text(skipped[i].id, skipped[i].label));
    }
    return RunFailed(std::move(failures), skipped.size(), std::move(named), std::move(ended));
}

PythonError RunFailed::to_python_error(PyObject* result) {
    // Stable: a map node's items' failures keep their items' order.
    std::stable_sort(failures_.begin(), failures_.end(),
                     [](const NodeFailure& a, const NodeFailure& b) { return a.node_id() < b.node_id(); });
    // A run that stops at the first failure and has exactly one failure raises that exception
    // itself, not a group.
    if (failures_.size() == 1 && !collected_) {
        return PythonError::of(failures_.front().exception_with_note());
    }
    PyObjectRef list = checked_new_reference(PyList_New(0));
    PyObjectRef records = checked_new_reference(PyList_New(0));
    for (NodeFailure& failure : failures_) {
        if (PyList_Append(list.get(), failure.exception_with_note().get()) < 0 ||
            (collected_ && PyList_Append(records.get(), failure.record().get()) < 0)) {
            python_api_call_failed();
        }
    }
    // The result reads, for example, "2 nodes failed, 3 skipped"; the skipped part appears only
    // when something was skipped.
    std::string text = std::to_string(failures_.size()) + (failures_.size() == 1 ? " node failed" : " nodes failed");
    if (skipped_count_ > 0) {
        text += ", " + std::to_string(skipped_count_) + " skipped";
    }
    PyObjectRef message = make_str(text);
    // Both make an ExceptionGroup when every member is an Exception.
    PyObjectRef group;
    if (collected_) {
        // A null `result` becomes an empty dict, so RunErrors always receives a result.
        PyObjectRef empty_result = result == nullptr ? checked_new_reference(PyDict_New()) : PyObjectRef();
        PyObjectRef type = errors_companion("RunErrors");
        PyObjectRef keywords = checked_new_reference(PyDict_New());
        if (PyDict_SetItemString(keywords.get(), "failures", records.get()) < 0) {
            python_api_call_failed();
        }
        PyObjectRef arguments =
            tuple_of({message, list, result != nullptr ? PyObjectRef(result, PyObjectRef::borrow) : empty_result});
        group = PyObjectRef(PyObject_Call(type.get(), arguments.get(), keywords.get()), PyObjectRef::steal);
    } else {
        group = PyObjectRef(PyObject_CallFunctionObjArgs(PyExc_BaseExceptionGroup, message.get(), list.get(), nullptr),
                            PyObjectRef::steal);
    }
    // If the group cannot be built, the pending error from that attempt is what gets raised.
    if (!group) {
        return PythonError::fetch();
    }
    if (skipped_count_ > 0) {
        std::string note = "skipped, as they read what a failed or skipped node may write: ";
        for (std::size_t i = 0; i < skipped_names_.size(); ++i) {
            note += (i == 0 ? "" : ", ") + skipped_names_[i];
        }
        // With 13 skipped and 10 named, the note ends in " and 3 more".
        if (skipped_count_ > skipped_names_.size()) {
            note += " and " + std::to_string(skipped_count_ - skipped_names_.size()) + " more";
        }
        add_note_once(group.get(), note);
    }
    return PythonError::of(std::move(group));
}

}  // namespace nodeweave
