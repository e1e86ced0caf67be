// A guard against running out of C stack in nested executions.
#pragma once

#include <cstddef>

namespace nodeweave {

// Bytes of C stack left to the calling thread (its bound is read once per
// thread). A callable that executes DAGs recursively nests the engine and the
// interpreter on one stack; on a thread with a small stack that would overflow
// long before the interpreter's recursion limit.
std::size_t remaining_stack_bytes() noexcept;

// What a nested execution must still have free to start.
inline constexpr std::size_t execution_stack_reserve = 128 * 1024;

}  // namespace nodeweave
