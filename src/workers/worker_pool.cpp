// The worker pool: reused threads with kept thread states, safe at fork and at exit.
#include "workers/worker_pool.hpp"

#include <Python.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "interpreter/internal_failure.hpp"
#include "interpreter/interpreter_lock.hpp"
#include "interpreter/pending_ref_counts.hpp"
#include "interpreter/shutdown_gate.hpp"
#include "interpreter/stack_guard.hpp"
#include "interpreter/thread_unwind.hpp"
#include "workers/untimed_wait.hpp"

namespace nodeweave {

struct PoolState {
    std::mutex mutex;
    std::condition_variable work;     // idle threads wait here
    std::condition_variable retired;  // retire_idle_workers waits here
    std::deque<PoolJob*> requests;
    std::size_t idle = 0;       // threads waiting for work
    std::size_t to_retire = 0;  // idle threads the exit hook waits for
    bool closed = false;
};

// The thread state a pool thread keeps for its life, made as any worker
// thread's is (MadeThreadState), then let go of until the thread has work.
class KeptThreadState {
public:
    // Throws WorkerTurnedBack once the interpreter is ending.
    KeptThreadState() {
        ShutdownGate::Passage passage;
        made_.make();
        thread_state_ = PyEval_SaveThread();
        released_thread_state = thread_state_;
        thread_passes_shutdown_gate = true;
    }
    KeptThreadState(const KeptThreadState&) = delete;
    KeptThreadState& operator=(const KeptThreadState&) = delete;

    // Deletes the thread state; only while the interpreter is not finalizing.
    void release() noexcept {
        released_thread_state = nullptr;
        PyEval_RestoreThread(thread_state_);
        hold_interpreter_lock_at_depth(1);  // applies what this thread queued
        interpreter_lock_depth = 0;
        made_.release();
    }

private:
    MadeThreadState made_;
    PyThreadState* thread_state_ = nullptr;
};

namespace {

void lock_before_fork() noexcept;
void unlock_after_fork_in_parent() noexcept;
void start_empty_after_fork_in_child() noexcept;

// Made on first use and never destroyed: threads may still hold it while the
// process exits.
PoolState*& pool() {
    static PoolState* state = [] {
        pthread_atfork(lock_before_fork, unlock_after_fork_in_parent, start_empty_after_fork_in_child);
        return new PoolState;
    }();
    return state;
}

// Forking with the pool's lock held keeps the child's copy of it consistent.
void lock_before_fork() noexcept { pool()->mutex.lock(); }
void unlock_after_fork_in_parent() noexcept { pool()->mutex.unlock(); }
// The child has none of the parent's threads; the interpreter deletes their
// thread states itself. The old state is left as it is.
void start_empty_after_fork_in_child() noexcept { pool() = new PoolState; }

}  // namespace

void WorkerPool::serve_requests(PoolState& state, KeptThreadState& kept) {
    std::unique_lock lock(state.mutex);
    for (;;) {
        if (state.closed) {
            // Busy when the pool closed: the interpreter may be finalizing by
            // now, so the thread state is left to it, as a daemon thread's is.
            return;
        }
        if (!state.requests.empty()) {
            PoolJob* job = state.requests.front();
            state.requests.pop_front();
            job->workers_inside_.fetch_add(1, std::memory_order_acq_rel);
            lock.unlock();
            job->serve();
            lock.lock();
            continue;
        }
        ++state.idle;
        const bool woken = state.work.wait_for(lock, std::chrono::seconds(WorkerPool::idle_seconds),
                                               [&] { return state.closed || !state.requests.empty(); });
        --state.idle;
        if (state.closed) {
            // Idle when the pool closed: the exit hook waits, without the
            // interpreter lock, for this thread state to go.
            lock.unlock();
            kept.release();
            lock.lock();
            --state.to_retire;
            state.retired.notify_all();
            return;
        }
        if (!woken) {
            lock.unlock();
            try {
                ShutdownGate::Passage passage;  // the exit hook waits for it
                kept.release();
            } catch (WorkerTurnedBack&) {
                // The interpreter is ending: its thread states are its own now.
            }
            return;
        }
    }
}

void* WorkerPool::thread_main(void* /*unused*/) {
    PoolState& state = *pool();
    std::optional<KeptThreadState> kept;
    try {
        kept.emplace();
    } catch (WorkerTurnedBack&) {
        return nullptr;  // its request stays queued until its job withdraws it
    }
    WorkerPool::serve_requests(state, *kept);
    return nullptr;
}

bool WorkerPool::start_thread() noexcept {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, worker_stack_bytes());
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, thread_main, nullptr);
    pthread_attr_destroy(&attributes);
    return error == 0;
}

bool WorkerPool::request(PoolJob& job) noexcept {
    PoolState& state = *pool();
    {
        std::lock_guard lock(state.mutex);
        if (state.closed || job.withdrawn_) {
            return false;
        }
        state.requests.push_back(&job);
        if (state.requests.size() <= state.idle) {
            state.work.notify_one();
            return true;
        }
    }
    if (start_thread()) {
        return true;
    }
    std::lock_guard lock(state.mutex);
    const auto queued = std::find(state.requests.rbegin(), state.requests.rend(), &job);
    if (queued != state.requests.rend()) {
        state.requests.erase(std::next(queued).base());
    }
    return false;
}

void WorkerPool::withdraw(PoolJob& job) noexcept {
    PoolState& state = *pool();
    std::lock_guard lock(state.mutex);
    job.withdrawn_ = true;
    std::erase(state.requests, &job);
}

void WorkerPool::retire_idle_workers() noexcept {
    PoolState& state = *pool();
    std::unique_lock lock(state.mutex);
    state.closed = true;
    state.requests.clear();
    state.to_retire = state.idle;
    state.work.notify_all();
    wait_until_done(state.retired, lock, [&] { return state.to_retire == 0; });
}

}  // namespace nodeweave
