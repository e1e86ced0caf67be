// The two ways a run ends early: an internal failure, or a node asking to stop.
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

}  // namespace nodeweave
