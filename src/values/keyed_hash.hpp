// Keyed string hashing for every map whose keys come from the user.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace nodeweave {

// Up to this many items, a plain scan finds repeats or members sooner than a
// hash set built for the purpose; past it, the scans' quadratic cost wins out.
inline constexpr std::size_t linear_scan_limit = 16;

// Builds of the core tests count the entries that linear scans look at, so that
// a test can tell a look-up that scans a big container from one that hashes.
#ifdef NODEWEAVE_COUNT_SCANS
inline std::atomic<std::size_t> scanned_entries{0};
inline void count_scanned_entry() noexcept { scanned_entries.fetch_add(1, std::memory_order_relaxed); }
#else
inline void count_scanned_entry() noexcept {}
#endif

// SipHash-1-3 under a 128-bit key. Map keys are user-supplied strings, so an
// unkeyed hash would let a caller pick keys that all collide (hash flooding).
class KeyedStringHash {
public:
    using is_transparent = void;

    // A fresh key for a new map: drawn at random once per thread, then varied
    // for every map so that two maps never share an iteration order by design.
    static KeyedStringHash for_new_map() noexcept;

    std::size_t operator()(std::string_view text) const noexcept { return siphash13(text); }
    std::size_t operator()(const std::string& text) const noexcept { return siphash13(text); }

private:
    KeyedStringHash(std::uint64_t k0, std::uint64_t k1) noexcept : k0_(k0), k1_(k1) {}

    static std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

    std::uint64_t siphash13(std::string_view text) const noexcept {
        std::uint64_t v0 = k0_ ^ 0x736f6d6570736575ULL;
        std::uint64_t v1 = k1_ ^ 0x646f72616e646f6dULL;
        std::uint64_t v2 = k0_ ^ 0x6c7967656e657261ULL;
        std::uint64_t v3 = k1_ ^ 0x7465646279746573ULL;
        auto round = [&] {
            v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
            v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
            v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
            v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
        };
        const char* data = text.data();
        const std::size_t length = text.size();
        const std::size_t whole_words = length / 8;
        for (std::size_t i = 0; i < whole_words; ++i) {
            std::uint64_t m;
            std::memcpy(&m, data + 8 * i, 8);
            v3 ^= m;
            round();
            v0 ^= m;
        }
        std::uint64_t last = static_cast<std::uint64_t>(length) << 56;
        const std::size_t tail = length % 8;
        for (std::size_t i = 0; i < tail; ++i) {
            last |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[8 * whole_words + i])) << (8 * i);
        }
        v3 ^= last;
        round();
        v0 ^= last;
        v2 ^= 0xff;
        round();
        round();
        round();
        return static_cast<std::size_t>(v0 ^ v1 ^ v2 ^ v3);
    }

    std::uint64_t k0_;
    std::uint64_t k1_;
};

}  // namespace nodeweave
