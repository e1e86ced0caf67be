// ShutdownGate: who may still take the interpreter lock once the interpreter ends.
#pragma once

#include <pthread.h>

#include <atomic>
#include <memory>

namespace nodeweave {

// The Python thread whose run this thread serves: the thread itself, unless it
// is an engine worker, which serves the thread that started the run (and so do
// the workers of a run started from inside a worker's callable).
//
// Each run started on a thread that serves itself has an origin of its own, so
// that the thread can disown that run's workers alone: when it gives the run up
// (a second Ctrl-C) and no longer waits for them, the shutdown gate treats them
// as a daemon's.
class RunOrigin {
public:
    // The origin of a run started on this thread; allocates on a thread that
    // serves itself.
    static RunOrigin of_this_thread();

    // Makes this thread serve `*this` for the rest of its life; engine workers
    // call it first thing.
    void adopt() const noexcept;

    // The thread stops waiting for the workers of this origin.
    void disown() const noexcept;

    // Whether this thread serves `thread`, which waits for it; allocates nothing.
    static bool this_thread_serves(pthread_t thread) noexcept;

private:
    RunOrigin(pthread_t thread, std::shared_ptr<std::atomic<bool>> disowned) noexcept
        : thread_(thread), disowned_(std::move(disowned)) {}

    pthread_t thread_;
    std::shared_ptr<std::atomic<bool>> disowned_;  // shared by every thread that serves it
};

// Engine workers have no thread state of their own: the interpreter makes one
// when a worker first takes its lock, and doing so after the interpreter has been
// torn down crashes the process. A daemon thread's run can start workers at any
// moment of the exit, so once the interpreter runs its exit handlers, only the
// workers that serve the thread ending it (which waits for them) may pass. Any
// other worker is turned back at the gate before it touches the interpreter (its
// node has not started), and a run asks first whether workers may start at all:
// when they may not, the run's own thread runs those nodes, with the thread
// state that the interpreter ends as it ends any daemon thread.
//
//     interpreter ending:  exit handlers --> close() --> wait_for_passages() --> ... --> finalizing
//     daemon's worker:     Passage --> [thread state made, lock taken] ...
//     later worker:        Passage --> throws WorkerTurnedBack
//     given-up run's worker (disowned by the ending thread): as a daemon's
//     daemon's next level: workers_may_start() is false --> runs on the daemon thread
//
// A child of fork() counts only the passages of the thread that forked: the
// others' threads are not there to end theirs.
class ShutdownGate {
public:
    // Encloses taking the interpreter lock on a thread without a thread state.
    // The constructor throws WorkerTurnedBack on a thread that is shut out.
    class Passage {
    public:
        Passage();
        ~Passage();
        Passage(const Passage&) = delete;
        Passage& operator=(const Passage&) = delete;
    };

    // Whether a run on this thread may still start worker threads: the gate lets
    // its workers through and the interpreter is not finalizing. Needs no lock.
    static bool workers_may_start() noexcept;

    // Shuts out every worker but those of the caller's runs. The caller is the
    // thread ending the interpreter, in its exit handlers.
    static void close() noexcept;

    // Waits for the passages that were under way when the gate closed. They
    // need the interpreter lock to finish: the caller must have let it go.
    static void wait_for_passages() noexcept;
};

}  // namespace nodeweave
