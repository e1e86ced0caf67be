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

// Once the interpreter runs its exit handlers, the only thread that may still
// take its lock is the one ending it, with the workers of its own runs; it waits
// for them. Any other thread, a daemon thread in the middle of a run or one of
// its workers, could reach the lock after the interpreter is torn down, which
// crashes the process. Such a thread stops at the gate instead and waits there,
// holding nothing, until the process ends.
//
//     interpreter ending:  exit handlers --> close() --> ... --> torn down
//     daemon worker:       Passage --> [lock taken, callable runs] ...
//                          Passage --> never returns
class ShutdownGate {
public:
    // Encloses taking the interpreter lock from a thread that does not hold it.
    // The constructor does not return on a thread that is shut out.
    class Passage {
    public:
        Passage();
        ~Passage();
        Passage(const Passage&) = delete;
        Passage& operator=(const Passage&) = delete;
    };

    // Shuts out every thread but the caller and the workers of its runs, then
    // waits, with the interpreter lock released, for the passages already under
    // way. The caller holds the interpreter lock and is ending the interpreter.
    static void close();
};

}  // namespace nodeweave
