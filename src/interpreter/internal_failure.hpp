// The ways a run ends early: an internal failure, a node asking to stop, or an
// interpreter that is ending.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace nodeweave {

// Unwinds to the outermost entry point, where it becomes a PanicException. It is
// never turned into an ordinary Python error on the way.
class InternalFailure : public std::exception {
public:
    explicit InternalFailure(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// A node function asks for the whole run to end now, its context discarded:
// the user interrupted the program (Ctrl-C) while the node ran. The layer that
// throws it derives a type that carries what to raise.
class RunInterrupted : public std::exception {
public:
    const char* what() const noexcept override { return "the run was interrupted"; }
};

// A worker thread was turned back before its node started, because the
// interpreter is ending: the node may still run on a thread that has a thread
// state of its own.
class WorkerTurnedBack : public std::exception {
public:
    const char* what() const noexcept override { return "worker turned back at interpreter shutdown"; }
};

// A worker thread was ended by the interpreter while it served its node: the
// run cannot complete. Thrown without the lock, so it carries no Python object;
// the entry point raises it as a RuntimeError.
class InterpreterShutdown : public std::exception {
public:
    const char* what() const noexcept override {
        return "cannot run the level on worker threads: the interpreter is shutting down";
    }
};

}  // namespace nodeweave
