// RunClock: the time and the threads of one watched run, as its observer is told of them.
#pragma once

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

// Where a run's clock reads its time.
enum class TickSource {
    fastest,  // the CPU's time-stamp counter where it can be trusted, otherwise steady_clock
    steady_clock,
};

// A reading of the clock a RunClock keeps: the counter's ticks when `reads_counter`, otherwise steady_clock's nanoseconds.
std::int64_t steady_clock_nanoseconds() noexcept;
inline std::int64_t read_ticks(bool reads_counter) noexcept {
#if defined(__x86_64__)
    if (reads_counter) {
        return static_cast<std::int64_t>(__builtin_ia32_rdtsc());
    }
#else
    (void)reads_counter;
#endif
    return steady_clock_nanoseconds();
}

// Made when a watched run starts; shared by every thread that runs one of its
// nodes, which numbers itself on first use. A thread remembers its number for
// the run it last asked about, so that asking again costs a comparison; runs
// and threads are told apart by serial numbers that are never reused, since a
// joined thread's id and a finished run's address may be.
//
// A watched node reads the clock twice, and a small node takes a few hundred
// nanoseconds: steady_clock's 20 or so a reading would be a visible share of
// what watching costs. Where the kernel keeps its own time by the time-stamp
// counter (which it does only when the counter runs at one rate, in step on
// every core), the clock reads the counter itself, in a few nanoseconds, and
// turns its ticks into seconds at a rate measured against steady_clock.
// Elsewhere a tick is one of steady_clock's nanoseconds.
class RunClock {
public:
    using Ticks = std::int64_t;

    explicit RunClock(TickSource source = TickSource::fastest);  // the run starts now, on this thread
    RunClock(const RunClock&) = delete;
    RunClock& operator=(const RunClock&) = delete;

    Ticks now() const noexcept { return read_ticks(reads_counter_); }

    double seconds_between(Ticks from, Ticks to) const noexcept {
        return static_cast<double>(to - from) * seconds_per_tick_;
    }
    double seconds_since_start(Ticks time) const noexcept { return seconds_between(start_, time); }

    // This thread's number in the run.
    unsigned thread_number() const;

private:
    unsigned number_thread(std::uint64_t thread_serial) const;

    bool reads_counter_;
    double seconds_per_tick_;
    Ticks start_;
    std::uint64_t run_serial_;
    std::uint64_t caller_serial_;
    mutable std::mutex mutex_;
    mutable std::vector<std::uint64_t> other_threads_;  // thread serials; number i + 1 at i
};

// The same clock for a loop that only asks whether some time has passed, and
// has no watched run's clock to hand: an unwatched run makes none, as making
// one measures the counter's rate, which a small run would notice.
class Ticker {
public:
    using Ticks = std::int64_t;

    Ticker() noexcept;

    Ticks now() const noexcept { return read_ticks(reads_counter_); }

    // The ticks in `seconds`, at the counter's rate measured afresh (from the
    // module's load until now, in a few hundred nanoseconds): for a loop to
    // call now and then, not on every step.
    Ticks ticks_in(double seconds) const noexcept;

private:
    bool reads_counter_;
};

}  // namespace nodeweave
