// KeptInterpreterLock: a run that keeps the interpreter lock, and lets other threads take turns.
#pragma once

#include <chrono>

namespace nodeweave {

// Keeps the interpreter lock on this thread for a run whose nodes all run here
// (a sequential run()): each node needs the lock, and taking it anew for every
// node costs more than a small node does. Other Python threads still get their
// turn: between nodes, take_turns_at_interpreter_lock lets the lock go for a
// moment once this thread has held it for a switch interval, as the
// interpreter's own loop does between bytecodes.
//
//     KeptInterpreterLock kept;   // the lock is held, as by any caller from Python
//     return dag.execute(false, std::nullopt, std::move(options));
class KeptInterpreterLock {
public:
    // With the lock held.
    KeptInterpreterLock();
    ~KeptInterpreterLock();
    KeptInterpreterLock(const KeptInterpreterLock&) = delete;
    KeptInterpreterLock& operator=(const KeptInterpreterLock&) = delete;

private:
    friend void take_turns_at_interpreter_lock();

    KeptInterpreterLock* outer_;
    std::chrono::steady_clock::duration switch_interval_;
    std::chrono::steady_clock::time_point turn_ends_;
};

// Between two nodes of a run (every few nodes: it reads the clock): lets other
// threads have the interpreter lock when this thread keeps it for the run
// (above) and its turn is over; nothing on any other thread. May end the thread, as taking the lock back does while the
// interpreter ends daemon threads.
void take_turns_at_interpreter_lock();

}  // namespace nodeweave
