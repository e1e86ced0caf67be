// Telling the runtime's ending of a thread apart from a C++ exception.
#pragma once

#include <exception>

#include "interpreter/stack_guard.hpp"

namespace nodeweave {

// Inside a catch (...) handler: whether the unwind in flight ends this thread
// (the interpreter calls pthread_exit on a thread that wants its lock during
// shutdown). Such an unwind must be rethrown, never swallowed. It carries no
// exception object, which is how it is told apart: catching it by its type would
// bind a reference to that missing object. When it is, the stack below the
// handler is left as the code that runs there next expects it.
inline bool unwinding_to_end_this_thread() noexcept {
    if (std::current_exception()) {
        return false;
    }
    forget_frames_below_this_one();
    return true;
}

}  // namespace nodeweave
