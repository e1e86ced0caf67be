// The numbering of a run's threads.
#include "dag/run_clock.hpp"

#include <algorithm>
#include <atomic>

namespace nodeweave {
namespace {

std::atomic<std::uint64_t> next_thread_serial{1};
std::atomic<std::uint64_t> next_run_serial{1};

// What this thread knows of itself: its serial, and its number in the run it last asked about.
struct ThreadMark {
    std::uint64_t thread_serial = next_thread_serial.fetch_add(1, std::memory_order_relaxed);
    std::uint64_t run_serial = 0;
    unsigned number = 0;
};

thread_local ThreadMark this_thread_mark;

}  // namespace

RunClock::RunClock()
    : start_(Clock::now()),
      run_serial_(next_run_serial.fetch_add(1, std::memory_order_relaxed)),
      caller_serial_(this_thread_mark.thread_serial) {}

unsigned RunClock::thread_number() const {
    ThreadMark& mark = this_thread_mark;
    if (mark.run_serial != run_serial_) [[unlikely]] {
        // First use in this run, or a run in between (a node that ran a DAG of its own).
        mark.number = number_thread(mark.thread_serial);
        mark.run_serial = run_serial_;
    }
    return mark.number;
}

unsigned RunClock::number_thread(std::uint64_t thread_serial) const {
    if (thread_serial == caller_serial_) {
        return 0;
    }
    std::lock_guard lock(mutex_);
    const auto known = std::find(other_threads_.begin(), other_threads_.end(), thread_serial);
    if (known == other_threads_.end()) {
        other_threads_.push_back(thread_serial);
        return static_cast<unsigned>(other_threads_.size());
    }
    return static_cast<unsigned>(known - other_threads_.begin()) + 1;
}

}  // namespace nodeweave
