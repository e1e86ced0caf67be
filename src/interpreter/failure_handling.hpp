// What the Python nodes that run on a thread do with their failures, for as
// long as the thread serves a run.
#pragma once

#include <cstdint>

namespace nodeweave {

// What a run does with its nodes' failures:
//  - print_as_execute: prints them on sys.stderr and goes on, taking a result as
//    it is (an entry under a key that is not a str dropped in silence), as
//    execute does;
//  - print: the same for run(errors="print"), which fails a node on such a
//    result, as every mode of run() does (node_results_checked);
//  - hand_back: hands them back as NodeFailure, to be printed after the run's
//    observer has seen them (run(errors="print", on_node=...));
//  - collect: hands them back to collect them all (run(errors="collect"));
//  - raise: hands them back to raise the first (run(errors="raise")).
enum class FailureHandling : std::uint8_t { print_as_execute, print, hand_back, collect, raise };

// How the Python nodes that run on this thread handle their failures. Set for a
// whole run by FailureHandlingScope and passed on to the run's worker threads.
FailureHandling node_failure_handling() noexcept;

// Whether they hand them back as NodeFailure rather than print them.
inline bool node_failures_handed_back() noexcept {
    const FailureHandling handling = node_failure_handling();
    return handling != FailureHandling::print_as_execute && handling != FailureHandling::print;
}

// Whether a result that execute takes as it is, an entry under a key that is
// not a str dropped in silence, fails the node instead: in every mode of run(),
// where the dropped entry would otherwise surface only as a reader's KeyError,
// if at all.
inline bool node_results_checked() noexcept { return node_failure_handling() != FailureHandling::print_as_execute; }

// Whether this thread serves a run, as the thread that started it or as one of
// its workers: while a FailureHandlingScope is open on it.
bool this_thread_serves_a_run() noexcept;

class FailureHandlingScope {
public:
    explicit FailureHandlingScope(FailureHandling handling) noexcept;
    ~FailureHandlingScope();
    FailureHandlingScope(const FailureHandlingScope&) = delete;
    FailureHandlingScope& operator=(const FailureHandlingScope&) = delete;

private:
    FailureHandling outer_;
};

}  // namespace nodeweave
