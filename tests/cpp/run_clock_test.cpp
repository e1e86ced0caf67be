// How a watched run numbers its threads.
#include <doctest/doctest.h>

#include <chrono>
#include <thread>

#include "dag/run_clock.hpp"

using nodeweave::RunClock;

namespace {

unsigned number_on_new_thread(const RunClock& clock) {
    unsigned number = 0;
    std::thread([&] { number = clock.thread_number(); }).join();
    return number;
}

}  // namespace

TEST_CASE("the thread that starts a run is 0, the others count up in order of first use, each once") {
    const RunClock clock;
    CHECK(clock.thread_number() == 0);
    unsigned second_thread_first = 0;
    unsigned second_thread_again = 0;
    std::thread([&] {
        second_thread_first = clock.thread_number();
        second_thread_again = clock.thread_number();
    }).join();
    CHECK(second_thread_first == 1);
    CHECK(second_thread_again == 1);
    // A new thread, though the system may give it the joined one's id.
    CHECK(number_on_new_thread(clock) == 2);
    CHECK(clock.thread_number() == 0);
}

TEST_CASE("a run started inside another one's node numbers its threads anew, and leaves the other's alone") {
    const RunClock outer;
    unsigned outer_number = 0;
    unsigned inner_number = 0;
    unsigned outer_number_after = 0;
    std::thread([&] {
        outer_number = outer.thread_number();
        const RunClock inner;  // started by this thread, in the middle of its node of the outer run
        inner_number = inner.thread_number();
        CHECK(number_on_new_thread(inner) == 1);
        outer_number_after = outer.thread_number();
    }).join();
    CHECK(outer_number == 1);
    CHECK(inner_number == 0);
    CHECK(outer_number_after == 1);
    CHECK(outer.thread_number() == 0);
}

TEST_CASE("seconds are counted from the run's start, at steady_clock's rate, whichever clock is read") {
    using std::chrono::steady_clock;
    const auto seconds = [](steady_clock::time_point from, steady_clock::time_point to) {
        return std::chrono::duration<double>(to - from).count();
    };
    for (const auto source : {nodeweave::TickSource::fastest, nodeweave::TickSource::steady_clock}) {
        CAPTURE(static_cast<int>(source));
        const auto before_start = steady_clock::now();
        const RunClock clock(source);
        const auto before_first = steady_clock::now();
        const RunClock::Ticks first = clock.now();
        const auto after_first = steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto before_second = steady_clock::now();
        const RunClock::Ticks second = clock.now();
        const auto after_second = steady_clock::now();
        // Between the steady_clock readings on either side, to a part in a
        // thousand: a clock whose rate were off by more would fail.
        CHECK(clock.seconds_between(first, second) >= seconds(after_first, before_second) * 0.999);
        CHECK(clock.seconds_between(first, second) <= seconds(before_first, after_second) * 1.001);
        CHECK(clock.seconds_since_start(first) >= 0.0);
        CHECK(clock.seconds_since_start(second) <= seconds(before_start, after_second) * 1.001);
    }
}
