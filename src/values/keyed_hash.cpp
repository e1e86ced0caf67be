// Per-thread random keys for KeyedStringHash.
#include "values/keyed_hash.hpp"

#include <random>

namespace nodeweave {

// Each thread draws two 64-bit words once from random_device, two 32-bit draws each. Each call
// then bumps k0, so every new map on that thread gets its own key.
KeyedStringHash KeyedStringHash::for_new_map() noexcept {
    struct ThreadKeys {
        std::uint64_t k0;
        std::uint64_t k1;
        ThreadKeys() {
            std::random_device entropy;
            k0 = (static_cast<std::uint64_t>(entropy()) << 32) | entropy();
            k1 = (static_cast<std::uint64_t>(entropy()) << 32) | entropy();
        }
    };
    thread_local ThreadKeys keys;
    return KeyedStringHash(keys.k0++, keys.k1);
}

}  // namespace nodeweave
