// A guard against running out of C stack in nested runs, across threads.
#pragma once

#include <cstddef>

namespace nodeweave {

// Bytes of C stack left to the calling thread for its runs. A callable that runs
// DAGs recursively nests the engine and the interpreter on one stack, which the
// interpreter's recursion limit does not fully account for. A nested parallel
// run moves on to a worker's fresh stack, where the interpreter's count starts
// again at zero: a worker therefore inherits what the thread that started its
// run had used (inherit_stack_use), and a chain of nested runs is bounded as if
// it had stayed on one stack. Bounds are read once per thread; the guard is off
// where the platform cannot tell them.
std::size_t remaining_stack_bytes() noexcept;

// Bytes of stack the calling thread uses, inherited use included.
std::size_t stack_bytes_in_use() noexcept;

// Called first thing on a worker thread with the stack_bytes_in_use() of the
// thread whose run it serves.
void inherit_stack_use(std::size_t bytes) noexcept;

// What one more nested run must still have free to start. Measured on x86-64
// with a Release build: a run nested in a Python node takes about 1.8 KiB of the
// same thread's stack, and about 6.8 KiB when it moves on to a worker (engine,
// conversions and the interpreter's call into the callable); the rest is margin
// for sanitizer builds and for the callable's own frames.
inline constexpr std::size_t execution_stack_reserve = 32 * 1024;

// Clears the address sanitizer's marks on the calling thread's stack below the
// caller's frame; does nothing in other builds. Frames that an unwind ending the
// thread skipped (the interpreter's pthread_exit at shutdown, which unlike a C++
// throw is not announced to the sanitizer) keep their marks, and the unwinder or
// the sanitizer's own calls that run on that stretch of stack next would trip
// over them as if they were our overflows.
void forget_frames_below_this_one() noexcept;

// The stack a worker thread gets: what an ordinary Python thread gets, so that
// the interpreter's recursion limits, which assume such a stack, hold there too.
std::size_t worker_stack_bytes() noexcept;

}  // namespace nodeweave
