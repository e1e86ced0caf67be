// WorkerPool: process-wide threads, reused across runs, each keeping its own thread state.
#pragma once

#include <atomic>

namespace nodeweave {

struct PoolState;
class KeptThreadState;

// Work that the pool's threads join. When a worker takes one of its requests,
// the pool counts it in (under the pool's lock, so withdraw() can tell that no
// worker is on its way) and then calls serve(), which returns when the worker
// is of no more use to the job and must not touch the job after it counted
// itself out with leave().
//
//     request(job) --> [queued] --> worker: arrive (counted in) --> serve() ... leave()
//     withdraw(job) removes what is still queued and refuses later requests;
//     the job then waits until every worker that arrived has left.
//
// The refusal matters: a worker still inside may ask for help after the job
// withdrew (it decided to before the job stopped), and a request queued then
// would outlive the job.
class PoolJob {
public:
    // Workers inside serve() that have not left yet.
    int workers_inside() const noexcept { return workers_inside_.load(std::memory_order_acquire); }

protected:
    PoolJob() = default;
    virtual ~PoolJob() = default;
    PoolJob(const PoolJob&) = delete;
    PoolJob& operator=(const PoolJob&) = delete;

    // Called on the worker; may throw only the unwind that ends the thread at
    // interpreter shutdown. Must call leave() last, on every path.
    virtual void serve() = 0;

    // Counts the calling worker out; returns whether it was the last one inside.
    bool leave() noexcept { return workers_inside_.fetch_sub(1, std::memory_order_acq_rel) == 1; }

private:
    friend class WorkerPool;
    std::atomic<int> workers_inside_{0};
    bool withdrawn_ = false;  // under the pool's lock
};

// Threads with an ordinary Python thread's stack, each with a thread state of its
// own for its whole life, so a node costs neither a new thread nor a new thread
// state. The pool grows when a request finds no idle thread, and a thread idle
// for a few seconds ends, releasing its thread state first.
//
// At the edges: after fork() the child starts with an empty pool; at interpreter
// exit the shutdown hook calls retire_idle_workers() after closing the shutdown
// gate, and from then on requests are refused, so runs go on on their own
// threads; a thread busy then leaves its thread state to the interpreter, as a
// daemon thread does, and no longer touches the interpreter once it is done.
class WorkerPool {
public:
    // Asks that one thread serve `job` soon: an idle one, or a new one. False when
    // none can come: the interpreter is ending, the system refuses a thread, or
    // the job has withdrawn.
    static bool request(PoolJob& job) noexcept;

    // Withdraws the requests of `job` that no thread has taken yet, and refuses
    // its later ones.
    static void withdraw(PoolJob& job) noexcept;

    // Ends the idle threads, each releasing its thread state, and refuses every
    // later request. Called once, at exit, with the interpreter lock released.
    static void retire_idle_workers() noexcept;

    // How long a thread waits for work before it ends.
    static constexpr int idle_seconds = 3;

private:
    // A pool thread's life: take requests, serve them, end when idle or closed.
    static void* thread_main(void* unused);
    static void serve_requests(PoolState& state, KeptThreadState& kept);
    static bool start_thread() noexcept;
};

}  // namespace nodeweave
