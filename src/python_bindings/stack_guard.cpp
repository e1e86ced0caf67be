// Reading the calling thread's stack bounds.
#include "python_bindings/stack_guard.hpp"

#include <pthread.h>

#include <cstdint>

namespace nodeweave {

std::size_t remaining_stack_bytes() noexcept {
    // The lowest usable address of this thread's stack (stacks grow down here);
    // 0 when the platform cannot tell, which disables the guard.
    thread_local const std::uintptr_t stack_low = [] {
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
            return std::uintptr_t{0};
        }
        void* low = nullptr;
        std::size_t size = 0;
        const int result = pthread_attr_getstack(&attributes, &low, &size);
        pthread_attr_destroy(&attributes);
        return result == 0 ? reinterpret_cast<std::uintptr_t>(low) : std::uintptr_t{0};
    }();
    char marker = 0;
    const auto here = reinterpret_cast<std::uintptr_t>(&marker);
    if (stack_low == 0 || here <= stack_low) {
        return stack_low == 0 ? static_cast<std::size_t>(-1) : 0;
    }
    return here - stack_low;
}

}  // namespace nodeweave
