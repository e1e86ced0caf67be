// The clock of a watched run, and the numbering of its threads.
#include "dag/run_clock.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <string_view>
#include <thread>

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

#if defined(__x86_64__) && defined(__linux__)

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// The kernel keeps time by the counter only when it found it invariant and in
// step across cores, and stops when it finds otherwise.
bool kernel_keeps_time_by_counter() {
    const std::unique_ptr<std::FILE, FileCloser> source(
        std::fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "re"));
    char name[16] = {};
    return source && std::fgets(name, sizeof name, source.get()) != nullptr && std::string_view(name) == "tsc\n";
}

struct CounterReading {
    std::int64_t counter;
    std::int64_t nanoseconds;  // steady_clock's, at the same moment
};

// The counter and steady_clock read together: of a few tries, the one whose
// counter readings on either side lie closest, so that a preemption between
// the two clocks is not taken for time.
CounterReading read_counter_with_steady_clock() {
    CounterReading closest{};
    std::int64_t narrowest = std::numeric_limits<std::int64_t>::max();
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto before = static_cast<std::int64_t>(__builtin_ia32_rdtsc());
        const std::int64_t nanoseconds =
            std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
        const auto after = static_cast<std::int64_t>(__builtin_ia32_rdtsc());
        if (after - before < narrowest) {
            narrowest = after - before;
            closest = {before + (after - before) / 2, nanoseconds};
        }
    }
    return closest;
}

const bool counter_is_trusted = kernel_keeps_time_by_counter();

// Taken when the module is loaded: each run measures the counter's rate from
// here, the more closely the longer the process has lived.
const CounterReading reading_at_load = counter_is_trusted ? read_counter_with_steady_clock() : CounterReading{};

// Seconds a tick of the counter, or 0 if it could not be measured.
double counter_seconds_per_tick() {
    // Over a millisecond at least, the readings' uncertainty of a few dozen
    // nanoseconds is a few parts in 100,000 of the rate. Only a run that starts
    // within a millisecond of the module's load waits for the rest of it.
    constexpr std::int64_t shortest_span = 1'000'000;
    CounterReading now = read_counter_with_steady_clock();
    const std::int64_t span = now.nanoseconds - reading_at_load.nanoseconds;
    if (span < shortest_span) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(shortest_span - span));
        now = read_counter_with_steady_clock();
    }
    const std::int64_t ticks = now.counter - reading_at_load.counter;
    if (ticks <= 0) {
        return 0.0;
    }
    return static_cast<double>(now.nanoseconds - reading_at_load.nanoseconds) * 1e-9 / static_cast<double>(ticks);
}

// Ticks a second of the counter, measured from the module's load until now,
// without waiting for the span to reach a millisecond: a loop asks once some
// time has passed already, and wants the rate to a few percent at most; 0 if
// the counter went backwards.
double counter_ticks_per_second() noexcept {
    const CounterReading now = read_counter_with_steady_clock();
    const std::int64_t ticks = now.counter - reading_at_load.counter;
    const std::int64_t nanoseconds = now.nanoseconds - reading_at_load.nanoseconds;
    if (ticks <= 0 || nanoseconds <= 0) {
        return 0.0;
    }
    return static_cast<double>(ticks) * 1e9 / static_cast<double>(nanoseconds);
}

#else

constexpr bool counter_is_trusted = false;

double counter_seconds_per_tick() {
    return 0.0;
}

double counter_ticks_per_second() noexcept {
    return 0.0;
}

#endif

}  // namespace

std::int64_t steady_clock_nanoseconds() noexcept {
    return std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
}

RunClock::RunClock(TickSource source)
    : reads_counter_(false), seconds_per_tick_(1e-9), start_(0),
      run_serial_(next_run_serial.fetch_add(1, std::memory_order_relaxed)),
      caller_serial_(this_thread_mark.thread_serial) {
    if (source == TickSource::fastest && counter_is_trusted) {
        if (const double seconds_per_tick = counter_seconds_per_tick(); seconds_per_tick > 0.0) {
            reads_counter_ = true;
            seconds_per_tick_ = seconds_per_tick;
        }
    }
    start_ = now();
}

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

Ticker::Ticker() noexcept : reads_counter_(counter_is_trusted) {}

Ticker::Ticks Ticker::ticks_in(double seconds) const noexcept {
    const double counter_rate = reads_counter_ ? counter_ticks_per_second() : 0.0;
    // Without a measured rate, a counter's tick is taken for a nanosecond, as
    // steady_clock's is: the span comes out shorter at a counter's usual rates.
    const double ticks_per_second = counter_rate > 0.0 ? counter_rate : 1e9;
    return static_cast<Ticks>(seconds * ticks_per_second);
}

}  // namespace nodeweave
