// The worker pool's promise to a job: no thread comes once it has withdrawn.
#include <doctest/doctest.h>

#include <atomic>

#include "workers/worker_pool.hpp"

namespace {

class CountingJob final : public nodeweave::PoolJob {
public:
    std::atomic<int> served{0};

private:
    void serve() override {
        ++served;
        (void)leave();
    }
};

}  // namespace

TEST_CASE("a job that has withdrawn is refused later requests") {
    // A worker still inside a run may ask for help after the run withdrew; a
    // request queued then would reach a job that is gone.
    CountingJob job;
    nodeweave::WorkerPool::withdraw(job);
    CHECK_FALSE(nodeweave::WorkerPool::request(job));
    CHECK(job.served == 0);
}
