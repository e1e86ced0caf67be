// What the Python nodes that run on a thread do with their failures, for as
// long as the thread serves a run.
#pragma once

#include <cstdint>

namespace nodeweave {

// What a run does with its nodes' failures: prints them on sys.stderr and goes
// on (what execute does), hands them back as NodeFailure to go on or stop as the
// run's options say, or hands them back to raise the first (run(errors="raise"),
// which also refuses what the others pass over in silence).
enum class FailureHandling : std::uint8_t { print, hand_back, raise };

// How the Python nodes that run on this thread handle their failures. Set for a
// whole run by FailureHandlingScope and passed on to the run's worker threads.
FailureHandling node_failure_handling() noexcept;

// Whether they hand them back as NodeFailure rather than print them.
inline bool node_failures_handed_back() noexcept { return node_failure_handling() != FailureHandling::print; }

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
