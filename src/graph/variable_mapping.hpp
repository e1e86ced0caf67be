// VariableMapping: a node's input or output mapping, text to text, packed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "values/keyed_hash.hpp"

namespace nodeweave {

// (first, second) text pairs as given by the caller, in order.
using VariablePairs = std::vector<std::pair<std::string, std::string>>;

// Bytes that never change once stored, in sixteen bytes: up to 15 in place,
// more on the heap behind their length. Half a std::string, which matters at
// two per node.
//
//     in place:  [byte 0 .. byte 14][size]
//     on heap:   [pointer][.......][0xff]--> [size_t size][bytes ...]
class PackedBytes {
public:
    PackedBytes() noexcept { storage_[marker] = 0; }
    explicit PackedBytes(std::string_view bytes) {
        if (bytes.size() < marker) {
            std::memcpy(storage_, bytes.data(), bytes.size());
            storage_[marker] = static_cast<char>(bytes.size());
            return;
        }
        char* block = new char[sizeof(std::size_t) + bytes.size()];
        const std::size_t size = bytes.size();
        std::memcpy(block, &size, sizeof size);
        std::memcpy(block + sizeof size, bytes.data(), size);
        std::memcpy(storage_, &block, sizeof block);
        storage_[marker] = on_heap;
    }
    PackedBytes(const PackedBytes& other) : PackedBytes(other.view()) {}
    PackedBytes(PackedBytes&& other) noexcept {
        std::memcpy(storage_, other.storage_, sizeof storage_);
        other.storage_[marker] = 0;
    }
    PackedBytes& operator=(const PackedBytes& other) {
        if (this != &other) {
            *this = PackedBytes(other.view());
        }
        return *this;
    }
    PackedBytes& operator=(PackedBytes&& other) noexcept {
        if (this != &other) {
            release();
            std::memcpy(storage_, other.storage_, sizeof storage_);
            other.storage_[marker] = 0;
        }
        return *this;
    }
    ~PackedBytes() { release(); }

    std::string_view view() const noexcept {
        if (storage_[marker] != on_heap) {
            return {storage_, static_cast<std::size_t>(storage_[marker])};
        }
        const char* block = heap_block();
        std::size_t size = 0;
        std::memcpy(&size, block, sizeof size);
        return {block + sizeof size, size};
    }

private:
    static constexpr std::size_t marker = 15;
    static constexpr char on_heap = static_cast<char>(0xff);

    char* heap_block() const noexcept {
        char* block = nullptr;
        std::memcpy(&block, storage_, sizeof block);
        return block;
    }
    void release() noexcept {
        if (storage_[marker] == on_heap) {
            delete[] heap_block();
            storage_[marker] = 0;
        }
    }

    char storage_[16] = {};
};

// Each key at most once. A million-node graph holds two of these per node, and
// they rarely hold more than a pair or two of short names, so the entries are
// packed into one string, which keeps a pair of short names inline without any
// allocation:
//
//     packed_:  [1]["v"][1]["x"] [3]["raw"][1]["r"] ...    length-prefixed key, value
//
// Lengths are unsigned LEB128 (one byte below 128). The engine and the renderer
// mostly walk a mapping; look-ups by key are linear, and whoever looks up many
// keys in one mapping goes through a MappingSide. Iteration order is
// unspecified: callers must not depend on it.
class VariableMapping {
public:
    using Entry = std::pair<std::string_view, std::string_view>;

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Entry;

        const_iterator() noexcept = default;
        Entry operator*() const noexcept {
            const char* cursor = position_;
            const std::string_view key = read_text(cursor);
            return {key, read_text(cursor)};
        }
        const_iterator& operator++() noexcept {
            read_text(position_);
            read_text(position_);
            return *this;
        }
        const_iterator operator++(int) noexcept {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator& other) const noexcept { return position_ == other.position_; }

    private:
        friend class VariableMapping;
        explicit const_iterator(const char* position) noexcept : position_(position) {}
        const char* position_ = nullptr;
    };

    VariableMapping() noexcept = default;

    // From pairs in order; a later pair replaces the value of an earlier pair
    // with the same key, which keeps its place.
    static VariableMapping from_pairs(const VariablePairs& pairs);

    // Stores `value` under `key`, replacing what was there.
    void assign(std::string_view key, std::string_view value);

    std::optional<std::string_view> find(std::string_view key) const noexcept;
    bool contains_value(std::string_view value) const noexcept;

    std::size_t size() const noexcept { return static_cast<std::size_t>(std::distance(begin(), end())); }
    // Whether it holds more than `count` entries, walking no further than that.
    bool has_more_than(std::size_t count) const noexcept;
    bool empty() const noexcept { return packed_.view().empty(); }

    const_iterator begin() const noexcept { return const_iterator(packed_.view().data()); }
    const_iterator end() const noexcept {
        const std::string_view packed = packed_.view();
        return const_iterator(packed.data() + packed.size());
    }

private:
    static std::string_view read_text(const char*& cursor) noexcept {
        std::size_t length = 0;
        for (int shift = 0;; shift += 7) {
            const auto byte = static_cast<unsigned char>(*cursor++);
            length |= static_cast<std::size_t>(byte & 0x7fU) << shift;
            if ((byte & 0x80U) == 0) {
                break;
            }
        }
        const std::string_view text(cursor, length);
        cursor += length;
        return text;
    }
    // Writes one length-prefixed entry at the end of `packed`.
    static void append_entry(std::string& packed, std::string_view key, std::string_view value);

    PackedBytes packed_;
};

// One side of a mapping (its keys or its values), asked about many times over,
// e.g. once for each entry of another mapping. Look-ups in a VariableMapping
// walk it; past linear_scan_limit entries the side is hashed once here, so
// that the questions cost the two mappings' sizes rather than their product.
class MappingSide {
public:
    enum class Of { keys, values };

    MappingSide(const VariableMapping& mapping, Of side);

    bool contains(std::string_view text) const;

private:
    const VariableMapping& mapping_;
    Of side_;
    std::optional<std::unordered_set<std::string_view, KeyedStringHash>> hashed_;
};

}  // namespace nodeweave
