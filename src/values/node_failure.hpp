// NodeFailure and RunFailed: a node's failure handed back to the run instead of
// printed, and the failures that ended a run.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "values/py_object_ref.hpp"

namespace nodeweave {

class PythonError;

// Whether the Python nodes that run on this thread hand their failures back as
// NodeFailure (true) or print them on sys.stderr and give an empty result
// (false, what execute does). Set for a whole run by FailureHandlingScope and
// passed on to the run's worker threads.
bool node_failures_handed_back() noexcept;

// Whether this thread serves a run, as the thread that started it or as one of
// its workers: while a FailureHandlingScope is open on it.
bool this_thread_serves_a_run() noexcept;

class FailureHandlingScope {
public:
    explicit FailureHandlingScope(bool hand_back) noexcept;
    ~FailureHandlingScope();
    FailureHandlingScope(const FailureHandlingScope&) = delete;
    FailureHandlingScope& operator=(const FailureHandlingScope&) = delete;

private:
    bool outer_;
};

// One node's failure: its callable raised, returned something that is not a
// dict, or the run's observer raised after it. The engine tags it with the node
// it belongs to; the exception to raise is made from it under the interpreter lock.
class NodeFailure : public std::exception {
public:
    enum class Source : std::uint8_t { callable, observer };

    NodeFailure(PythonError error, Source source);
    // The callable returned `result`, which is not a dict. The lock must be held.
    static NodeFailure not_a_dict(PyObject* result);

    const char* what() const noexcept override { return "a node failed"; }

    // `label` is null for a node without one.
    void set_node(std::uint64_t id, const std::string* label) {
        node_id_ = id;
        label_ = label ? std::optional<std::string>(*label) : std::nullopt;
    }
    std::uint64_t node_id() const noexcept { return node_id_; }
    Source source() const noexcept { return source_; }

    // The exception, without a note (made on first use for a result that is
    // not a dict). The lock must be held.
    PyObject* exception();

    // Writes it on sys.stderr as execute would. Takes the lock unless held.
    void report();

    // The exception as a run raises it: with a note naming the node. The lock
    // must be held.
    PyObjectRef exception_with_note();

private:
    NodeFailure(std::string returned_type, Source source) noexcept
        : returned_type_(std::move(returned_type)), source_(source) {}
    std::string node_text() const;

    PyObjectRef exception_;
    std::string returned_type_;  // of a result that is not a dict; its exception is made on first use
    Source source_;
    std::uint64_t node_id_ = 0;
    std::optional<std::string> label_;
};

// Ends a run that stops at the first failure: the failures of the nodes that
// had started, in node-id order.
class RunFailed : public std::exception {
public:
    explicit RunFailed(std::vector<NodeFailure> failures) noexcept : failures_(std::move(failures)) {}
    const char* what() const noexcept override { return "nodes of the run failed"; }

    // What the run raises: the one failure, or an ExceptionGroup of all of them
    // ("3 nodes failed"). The lock must be held.
    [[nodiscard]] PythonError to_python_error();

private:
    std::vector<NodeFailure> failures_;
};

}  // namespace nodeweave
