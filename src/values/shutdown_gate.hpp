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
// other worker stops at the gate and waits there, holding nothing, until the
// process ends.
//
//     interpreter ending:  exit handlers --> close() --> ... --> torn down
//     daemon's worker:     Passage --> [thread state made, lock taken] ...
//     later worker:        Passage --> never returns
class ShutdownGate {
public:
    // Encloses taking the interpreter lock on a thread without a thread state.
    // The constructor does not return on a thread that is shut out.
    class Passage {
    public:
        Passage();
        ~Passage();
        Passage(const Passage&) = delete;
        Passage& operator=(const Passage&) = delete;
    };

    // Shuts out every worker but those of the caller's runs, then waits, with
    // the interpreter lock released, for the passages already under way. The
    // caller holds the interpreter lock and is ending the interpreter.
    static void close();
};

}  // namespace nodeweave
