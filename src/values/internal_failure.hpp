// InternalFailure: a broken invariant that abandons the operation.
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

}  // namespace nodeweave
