// ShutdownGate: who may still take the interpreter lock once the interpreter ends.
#pragma once

#include <pthread.h>

namespace nodeweave {

// The Python thread whose run this thread serves: the thread itself, unless it
// is an engine worker, which serves the thread that started the run (and so do
// the workers of a run started from inside a worker's callable).
class RunOrigin {
public:
    static RunOrigin of_this_thread() noexcept;

    // Makes this thread serve `*this` for the rest of its life; engine workers
    // call it first thing.
    void adopt() const noexcept;

    bool is(pthread_t thread) const noexcept;

private:
    explicit RunOrigin(pthread_t thread) noexcept : thread_(thread) {}

    pthread_t thread_;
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
