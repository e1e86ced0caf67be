// RunClock: the time and the threads of one watched run, as its observer is told of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace nodeweave {

// When a node of a run ran, and on which of the run's threads.
struct NodeTiming {
    double started;  // seconds from the start of the run to the node's start
    double seconds;  // how long the node ran
    unsigned thread;  // 0: the thread that started the run; 1, 2, ...: the others, in order of first use
};

// Made when a watched run starts; shared by every thread that runs one of its
// nodes, which numbers itself on first use. A thread remembers its number for
// the run it last asked about, so that asking again costs a comparison; runs
// and threads are told apart by serial numbers that are never reused, since a
// joined thread's id and a finished run's address may be.
class RunClock {
public:
    using Clock = std::chrono::steady_clock;

    RunClock();  // the run starts now, on this thread
    RunClock(const RunClock&) = delete;
    RunClock& operator=(const RunClock&) = delete;

    double seconds_since_start(Clock::time_point time) const noexcept {
        return std::chrono::duration<double>(time - start_).count();
    }

    // This thread's number in the run.
    unsigned thread_number() const;

private:
    unsigned number_thread(std::uint64_t thread_serial) const;

    Clock::time_point start_;
    std::uint64_t run_serial_;
    std::uint64_t caller_serial_;
    mutable std::mutex mutex_;
    mutable std::vector<std::uint64_t> other_threads_;  // thread serials; number i + 1 at i
};

}  // namespace nodeweave
