// Reading the calling thread's stack bounds.
#include "interpreter/stack_guard.hpp"

#include <pthread.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <algorithm>
#include <cstdint>

namespace nodeweave {
namespace {

struct StackBounds {
    std::uintptr_t low = 0;  // lowest usable address (stacks grow down here); 0 when unknown
    std::uintptr_t high = 0;
};

const StackBounds& this_thread_stack() noexcept {
    thread_local const StackBounds bounds = [] {
        StackBounds result;
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
            return result;
        }
        void* low = nullptr;
        std::size_t size = 0;
        if (pthread_attr_getstack(&attributes, &low, &size) == 0) {
            result.low = reinterpret_cast<std::uintptr_t>(low);
            result.high = result.low + size;
        }
        pthread_attr_destroy(&attributes);
        return result;
    }();
    return bounds;
}

thread_local std::size_t inherited_stack_use = 0;

std::uintptr_t current_stack_address() noexcept {
    char marker = 0;
    // Laundered through a volatile read so that the address is taken here, not folded.
    volatile auto address = reinterpret_cast<std::uintptr_t>(&marker);
    return address;
}

}  // namespace

std::size_t remaining_stack_bytes() noexcept {
    const StackBounds& stack = this_thread_stack();
    if (stack.low == 0) {
        return static_cast<std::size_t>(-1);
    }
    const std::uintptr_t here = current_stack_address();
    if (here <= stack.low) {
        return 0;
    }
    const std::size_t own = here - stack.low;
    return own > inherited_stack_use ? own - inherited_stack_use : 0;
}

std::size_t stack_bytes_in_use() noexcept {
    const StackBounds& stack = this_thread_stack();
    if (stack.low == 0) {
        return inherited_stack_use;
    }
    const std::uintptr_t here = current_stack_address();
    return inherited_stack_use + (stack.high > here ? stack.high - here : 0);
}

void inherit_stack_use(std::size_t bytes) noexcept { inherited_stack_use = bytes; }

void forget_frames_below_this_one() noexcept {
#if defined(__SANITIZE_ADDRESS__)
    const StackBounds& stack = this_thread_stack();
    // The frame's own address: a local's could live on the sanitizer's fake stack.
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (stack.low != 0 && here > stack.low && here <= stack.high) {
        __asan_unpoison_memory_region(reinterpret_cast<void*>(stack.low), here - stack.low);
    }
#endif
}

std::size_t worker_stack_bytes() noexcept {
    // An ordinary Python thread on Linux gets the process's default thread stack,
    // 8 MiB unless the stack limit says otherwise.
    constexpr std::size_t ordinary_thread_stack = 8 * 1024 * 1024;
    std::size_t process_default = 0;
    pthread_attr_t attributes;
    if (pthread_getattr_default_np(&attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &process_default);
        pthread_attr_destroy(&attributes);
    }
    return std::max(ordinary_thread_stack, process_default);
}

}  // namespace nodeweave
