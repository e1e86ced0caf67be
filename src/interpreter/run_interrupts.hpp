// A KeyboardInterrupt or SystemExit carried out of a run, past the nodes still to run.
#pragma once

#include "interpreter/internal_failure.hpp"
#include "interpreter/python_error.hpp"

namespace nodeweave {

// Carries a KeyboardInterrupt or SystemExit that a node's callable raised out of
// the run (PythonInterrupt, PythonExit); returns for any other error.
void end_run_if_interrupted(PythonError& error);

// A KeyboardInterrupt raised by a node's callable, carried out of the run so that
// execute raises it instead of the run going on.
class PythonInterrupt final : public RunInterrupted {
public:
    explicit PythonInterrupt(PythonError error) noexcept : error_(std::move(error)) {}
    PythonError& error() noexcept { return error_; }

private:
    PythonError error_;
};

// A SystemExit raised by a node's callable, carried out of the run: the thread
// that started the run ends the process with it once the nodes still running
// have finished. A worker thread that ended the process would end those nodes
// half-way, and on 3.12, once threading is imported, it would wait for the main
// thread to end while the main thread waits for the worker.
class PythonExit final : public RunInterrupted {
public:
    explicit PythonExit(PythonError error) noexcept : error_(std::move(error)) {}

    // With the lock held, after the run: ends the process as PyErr_PrintEx does
    // for a SystemExit, on the main thread, unless it still serves an outer run
    // (a node or an on_node callback started this one). The error it gives back
    // is for the run to raise: in an outer run, the SystemExit, which that run
    // carries on in turn; on another thread, the SystemExit too, as sys.exit
    // only raises there; on the main thread, only if the interpreter goes on
    // after a SystemExit, as under `python -i`.
    [[nodiscard]] PythonError end_process();

private:
    PythonError error_;
};

}  // namespace nodeweave
