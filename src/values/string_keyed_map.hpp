// An unordered map from UTF-8 text to T, with unique byte-compared keys and a keyed hash.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "values/keyed_hash.hpp"

namespace nodeweave {

// Most value maps are tiny (a node's inputs and results), so entries
// live in one vector and small maps are searched linearly, without hashing.
// Past `small_size` entries a hash index of positions is added, keyed with a
// random SipHash key per map, so that user-chosen keys cannot degrade it:
//
//     entries_:  [("a", va), ("b", vb), ("c", vc), ...]     insertion order
//     index_:    slots [0, 3|h, 0, 1|h, 2|h, 0, ...]         position + 1, hash bits
//
// Entries are never erased. Iteration order is unspecified: callers must not
// depend on it.
template <class T>
class StringKeyedMap {
public:
    using value_type = std::pair<std::string, T>;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    static constexpr std::size_t small_size = 8;

    StringKeyedMap() noexcept = default;
    StringKeyedMap(const StringKeyedMap& other)
        : entries_(other.entries_), index_(other.index_ ? std::make_unique<Index>(*other.index_) : nullptr) {}
    StringKeyedMap(StringKeyedMap&& other) noexcept = default;
    StringKeyedMap& operator=(const StringKeyedMap& other) {
        if (this != &other) {
            StringKeyedMap copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    StringKeyedMap& operator=(StringKeyedMap&& other) noexcept = default;
    ~StringKeyedMap() = default;

    // Stores `value` under `key`, replacing what was there; hands the replaced value back.
    std::optional<T> insert(std::string key, T value) {
        if (T* present = find(key)) {
            std::optional<T> replaced(std::move(*present));
            *present = std::move(value);
            return replaced;
        }
        append(std::move(key), std::move(value));
        return std::nullopt;
    }

    // Like insert, for callers that release the replaced value at once.
    void assign(std::string_view key, T value) {
        if (T* present = find(key)) {
            *present = std::move(value);
        } else {
            append(std::string(key), std::move(value));
        }
    }

    const T* find(std::string_view key) const noexcept {
        const std::size_t position = position_of(key);
        return position == not_found ? nullptr : &entries_[position].second;
    }
    T* find(std::string_view key) noexcept {
        const std::size_t position = position_of(key);
        return position == not_found ? nullptr : &entries_[position].second;
    }
    bool contains(std::string_view key) const noexcept { return position_of(key) != not_found; }

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }

    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }

    // Empties the map and hands its entries over, e.g. to move values elsewhere.
    std::vector<value_type> take_entries() noexcept {
        index_.reset();
        return std::exchange(entries_, {});
    }

private:
    static constexpr std::size_t not_found = static_cast<std::size_t>(-1);

    // Open addressing with linear probing; a slot holds position + 1 (0 is
    // empty) in its low half and the top bits of the key's hash in its high half,
    // so that most mismatches are rejected without comparing text.
    struct Index {
        KeyedStringHash hash = KeyedStringHash::for_new_map();
        std::vector<std::uint64_t> slots;

        static std::uint64_t slot_of(std::size_t position, std::size_t hash_code) noexcept {
            return (static_cast<std::uint64_t>(hash_code >> 32) << 32) | (position + 1);
        }
        static std::size_t position_in(std::uint64_t slot) noexcept {
            return static_cast<std::size_t>(slot & 0xffffffffU) - 1;
        }
        static bool hash_matches(std::uint64_t slot, std::size_t hash_code) noexcept {
            return (slot >> 32) == (hash_code >> 32);
        }
        std::size_t mask() const noexcept { return slots.size() - 1; }

        void place(std::size_t position, std::size_t hash_code) noexcept {
            std::size_t i = hash_code & mask();
            while (slots[i] != 0) {
                i = (i + 1) & mask();
            }
            slots[i] = slot_of(position, hash_code);
        }
    };

    std::size_t position_of(std::string_view key) const noexcept {
        if (!index_) {
            for (std::size_t i = 0; i < entries_.size(); ++i) {
                if (entries_[i].first == key) {
                    return i;
                }
            }
            return not_found;
        }
        const std::size_t hash_code = index_->hash(key);
        for (std::size_t i = hash_code & index_->mask();; i = (i + 1) & index_->mask()) {
            const std::uint64_t slot = index_->slots[i];
            if (slot == 0) {
                return not_found;
            }
            if (Index::hash_matches(slot, hash_code) && entries_[Index::position_in(slot)].first == key) {
                return Index::position_in(slot);
            }
        }
    }

    void append(std::string key, T value) {
        if (entries_.size() >= 0xfffffffeU) {
            throw std::length_error("StringKeyedMap: too many entries");
        }
        entries_.emplace_back(std::move(key), std::move(value));
        if (index_) {
            if (4 * entries_.size() > 3 * index_->slots.size()) {
                rebuild_index(2 * index_->slots.size());
            } else {
                index_->place(entries_.size() - 1, index_->hash(entries_.back().first));
            }
        } else if (entries_.size() > small_size) {
            index_ = std::make_unique<Index>();
            rebuild_index(4 * small_size);
        }
    }

    void rebuild_index(std::size_t slot_count) {
        index_->slots.assign(slot_count, 0);
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            index_->place(i, index_->hash(entries_[i].first));
        }
    }

    std::vector<value_type> entries_;
    std::unique_ptr<Index> index_;
};

}  // namespace nodeweave
