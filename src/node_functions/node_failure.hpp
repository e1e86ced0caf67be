// NodeFailure and RunFailed: a node's failure handed back to the run instead of
// printed, and the failures that ended a run.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "interpreter/failure_handling.hpp"
#include "interpreter/py_object_ref.hpp"
#include "values/value.hpp"

namespace nodeweave {

class PythonError;

// A map's item that a failure happened within: the node of the map's pipeline
// that failed or held the failure (a map node of its own), and the item, by its
// index and by what the map's key gave it.
struct EnclosingItem {
    std::uint64_t node_id = 0;
    std::optional<std::string> node_label;
    std::uint64_t index = 0;
    std::optional<std::string> key_text;  // what the note names the item by; none without a key
    PyObjectRef key;                      // what the key gave; null without one, or when it failed
};

// One node's failure: its callable raised, returned something that is not a
// dict, or the run's observer raised after it. The engine tags it with the node
// it belongs to; the exception to raise is made from it under the interpreter lock.
class NodeFailure : public std::exception {
public:
    // callable: the node's callable failed. observer: on_node raised after it.
    // items: a map node none of whose items succeeded, in a run that goes on
    // past failures, whose items' failures the run has already: this one only
    // makes the node count as failed, so that its readers are skipped.
    enum class Source : std::uint8_t { callable, observer, items };

    NodeFailure(PythonError error, Source source);
    // The callable returned `result`, which is not a dict. The lock must be held.
    static NodeFailure not_a_dict(PyObject* result);
    // A failure of the node as a whole: an exception of `type` (a built-in
    // exception type) whose message is the node's name followed by `rest`, as in
    // "node 3 'clean'" + " reads 'raw', which is not in the context".
    static NodeFailure of_node(PyObject* type, std::string rest) noexcept {
        return NodeFailure(type, std::move(rest), false);
    }

    const char* what() const noexcept override { return "a node failed"; }

    // `label` is null for a node without one.
    void set_node(std::uint64_t id, const std::string* label) {
        node_id_ = id;
        label_ = label ? std::optional<std::string>(*label) : std::nullopt;
    }
    std::uint64_t node_id() const noexcept { return node_id_; }
    const std::string* node_label() const noexcept { return label_ ? &*label_ : nullptr; }
    Source source() const noexcept { return source_; }

    // The failure of a node inside item `index` of a map node (key_text, when
    // the map names its items, in brackets; `key` what its key gave, null when
    // none), which the map node hands on as its own: the engine tags it with
    // the map node next, and its note then names both, "in node 0 'parse' of
    // item 7 ('a.csv') of node 2 'per file'", to any depth. The lock must be
    // held: a message that names the node is made now, while the node it names
    // is this one.
    void enclose_in_item(std::uint64_t index, const std::string* key_text, const PyObjectRef& key);

    // The exception, without a note (made on first use for a result that is
    // not a dict). The lock must be held.
    PyObject* exception();

    // What a failure inside map items carries to another process besides its
    // exception and node, for a scheduler that runs the items as tasks of its
    // own: the nodes and items it was in (enclose_in_item), innermost first,
    // and whether it is a result that was not a dict, which execute reports
    // with a text of its own.
    const std::vector<EnclosingItem>& within() const noexcept { return within_; }
    bool is_not_a_dict() const noexcept { return not_a_dict_; }
    // Such a failure again, from what it carried; the engine tags it with its node next.
    static NodeFailure carried(PythonError error, std::vector<EnclosingItem> within, bool not_a_dict);
    // The failure of a map node none of whose items succeeded (Source::items),
    // which on_node hears of with the first item's exception, `first`.
    static NodeFailure of_failed_items(NodeFailure& first);

    // Writes it on sys.stderr as execute would. Takes the lock unless held.
    void report();

    // The exception as a run raises it: with a note naming the node, which
    // also carries where it failed, for nodeweave.Failure.of. The lock must be held.
    PyObjectRef exception_with_note();
    // Its nodeweave.Failure record, for a group's `failures`. The lock must be held.
    PyObjectRef record();

    // How a run's messages name a node: "node 3 'clean'", or "node 3" for a
    // node without a label.
    static std::string node_text(std::uint64_t id, const std::string* label);
    // How they name item `index` of a map: "item 7", or "item 7 ('a.csv')"
    // with the text the map's key gives it.
    static std::string item_text(std::uint64_t index, const std::string* key_text);

private:
    NodeFailure(PyObject* type, std::string rest, bool not_a_dict) noexcept
        : deferred_type_(type), deferred_rest_(std::move(rest)), not_a_dict_(not_a_dict), source_(Source::callable) {}
    std::string node_text() const { return node_text(node_id_, label_ ? &*label_ : nullptr); }
    // The note: "in " and the node, within the items and map nodes it was in.
    std::string note() const;
    // The note as the exception gets it: for a callable's failure, a str that
    // also holds where() (_nodeweave_errors._FailureNote). The lock must be held.
    PyObjectRef note_object() const;
    // Where it failed: a nodeweave.Failure's fields but its error, as a tuple.
    // The lock must be held.
    PyObjectRef where() const;

    PyObjectRef exception_;
    // A failure whose message names the node: its exception is made on first use.
    PyObject* deferred_type_ = nullptr;
    std::string deferred_rest_;
    bool not_a_dict_ = false;  // execute reports this one with a text of its own
    Source source_;
    std::uint64_t node_id_ = 0;
    std::optional<std::string> label_;
    // For a failure inside map items: the nodes and items it was in, innermost first.
    std::vector<EnclosingItem> within_;
};

// A map node's outcome in a run that goes on past failures: the items that
// succeeded gave `results`, the node's own, and the others failed, their
// failures enclosed in their items; `skipped` names the items' skipped nodes,
// each as "node 1 'clean' of item 7 of ", waiting for the map node's name.
struct PartlyFailed : std::exception {
    const char* what() const noexcept override { return "items of a map node failed"; }

    ValueMap results;
    std::vector<NodeFailure> failures;
    std::vector<std::string> skipped;
    std::size_t skipped_unnamed = 0;  // skipped beyond those the items' runs named
    // Every item failed (and there was one): the node failed, its results are none.
    bool none_succeeded = false;
};

// Ends a run that stops at the first failure: the failures of the nodes that
// had started, in node-id order. Or ends a run that collected its failures:
// all of them, and the nodes it skipped.
class RunFailed : public std::exception {
public:
    // How many skipped nodes the group's note names; it counts the others.
    static constexpr std::size_t named_skipped_nodes = 10;

    explicit RunFailed(std::vector<NodeFailure> failures) noexcept : failures_(std::move(failures)) {}
    // A collecting run's end: `skipped_names` names the first skipped nodes
    // in id order (node_text), at most named_skipped_nodes of them.
    // `ended` is the context as the run ended, which the group carries.
    RunFailed(std::vector<NodeFailure> failures, std::size_t skipped_count, std::vector<std::string> skipped_names,
              ValueMap ended) noexcept
        : failures_(std::move(failures)),
          collected_(true),
          skipped_count_(skipped_count),
          skipped_names_(std::move(skipped_names)),
          ended_(std::move(ended)) {}
    // A skipped node, as node_text names it.
    struct SkippedNode {
        std::uint64_t id;
        const std::string* label;  // null for a node without one
    };
    // A collecting run's end from all the nodes it skipped, in any order: the
    // first in id order are named.
    static RunFailed collected(std::vector<NodeFailure> failures, std::vector<SkippedNode> skipped,
                               ValueMap ended = {});

    const char* what() const noexcept override { return "nodes of the run failed"; }

    bool collected() const noexcept { return collected_; }
    std::vector<NodeFailure>& failures() noexcept { return failures_; }
    // The nodes a collecting run skipped: how many, and the first named.
    std::size_t skipped_count() const noexcept { return skipped_count_; }
    const std::vector<std::string>& skipped_names() const noexcept { return skipped_names_; }
    // Adds failures and skipped nodes that the run's map nodes collected from
    // their items; the first skipped nodes in id order stay the ones named.
    void add_item_outcomes(std::vector<NodeFailure> failures, const std::vector<std::string>& skipped,
                           std::size_t skipped_unnamed);
    // A collecting run's context as it ended (only its kept variables when it
    // keeps some): what its failed and skipped nodes would have written is absent.
    const ValueMap& ended_context() const noexcept { return ended_; }

    // What the run raises: the one failure, or an ExceptionGroup of all of them
    // ("3 nodes failed"); for a collecting run always a nodeweave.RunErrors
    // ("2 nodes failed, 3 skipped"), with a note naming the skipped nodes and
    // `result`, ended_context() as a dict (an empty one when null), as its
    // result. The lock must be held.
    [[nodiscard]] PythonError to_python_error(PyObject* result = nullptr);

private:
    std::vector<NodeFailure> failures_;
    bool collected_ = false;
    std::size_t skipped_count_ = 0;
    std::vector<std::string> skipped_names_;
    ValueMap ended_;
};

}  // namespace nodeweave
