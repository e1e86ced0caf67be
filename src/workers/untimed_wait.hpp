// A wait on a condition variable without a deadline, within the wheel's policy.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace nodeweave {

// Waits on `condition` until `done()` holds. condition_variable::wait() is
// exported from a libstdc++ newer than the wheel's manylinux policy admits,
// while a timed wait is inline over the C library's clock wait.
template <class Predicate>
void wait_until_done(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, Predicate done) {
    while (!done()) {
        condition.wait_for(lock, std::chrono::seconds(60));
    }
}

}  // namespace nodeweave
