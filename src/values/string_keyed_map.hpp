// An unordered map from UTF-8 text to T, with unique byte-compared keys and a keyed hash.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "values/keyed_hash.hpp"

namespace nodeweave {

// A growable array whose first element lives inside it: a node step makes
// several one-entry maps (inputs, results, outputs), and this spares each its
// allocation. Elements must move without throwing.
template <class Element>
class FirstInPlaceVector {
public:
    static_assert(std::is_nothrow_move_constructible_v<Element>);

    // Written out, not defaulted: a defaulted one would have `{}` zero-fill the
    // in-place slot, which costs a node step more than the map saves it.
    FirstInPlaceVector() noexcept {}
    // Delegates first, so that a copy that throws part way frees what it made.
    FirstInPlaceVector(const FirstInPlaceVector& other) : FirstInPlaceVector() {
        reserve(other.size_);
        for (const Element& element : other) {
            emplace_back(element);
        }
    }
    FirstInPlaceVector(FirstInPlaceVector&& other) noexcept { take(other); }
    FirstInPlaceVector& operator=(const FirstInPlaceVector& other) {
        if (this != &other) {
            FirstInPlaceVector copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    FirstInPlaceVector& operator=(FirstInPlaceVector&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    ~FirstInPlaceVector() { release(); }

    Element* begin() noexcept { return data(); }
    Element* end() noexcept { return data() + size_; }
    const Element* begin() const noexcept { return data(); }
    const Element* end() const noexcept { return data() + size_; }
    Element& operator[](std::size_t i) noexcept { return data()[i]; }
    const Element& operator[](std::size_t i) const noexcept { return data()[i]; }
    Element& back() noexcept { return data()[size_ - 1]; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    template <class... Arguments>
    Element& emplace_back(Arguments&&... arguments) {
        if (size_ == capacity_) {
            reserve(2 * capacity_);
        }
        Element* const element = ::new (data() + size_) Element(std::forward<Arguments>(arguments)...);
        ++size_;
        return *element;
    }

    void reserve(std::size_t capacity) {
        if (capacity <= capacity_) {
            return;
        }
        Element* const fresh = std::allocator<Element>().allocate(capacity);
        for (std::size_t i = 0; i < size_; ++i) {
            ::new (fresh + i) Element(std::move(data()[i]));
            data()[i].~Element();
        }
        free_heap();
        heap_ = fresh;
        capacity_ = capacity;
    }

private:
    Element* data() noexcept { return heap_ != nullptr ? heap_ : std::launder(reinterpret_cast<Element*>(first_)); }
    const Element* data() const noexcept {
        return heap_ != nullptr ? heap_ : std::launder(reinterpret_cast<const Element*>(first_));
    }
    void free_heap() noexcept {
        if (heap_ != nullptr) {
            std::allocator<Element>().deallocate(heap_, capacity_);
        }
    }
    void release() noexcept {
        std::destroy_n(data(), size_);
        free_heap();
        heap_ = nullptr;
        size_ = 0;
        capacity_ = 1;
    }
    // Leaves `other` empty; this one is empty when called.
    void take(FirstInPlaceVector& other) noexcept {
        if (other.heap_ != nullptr) {
            heap_ = std::exchange(other.heap_, nullptr);
            capacity_ = std::exchange(other.capacity_, 1);
        } else if (other.size_ == 1) {
            ::new (first_) Element(std::move(other.data()[0]));
            other.data()[0].~Element();
        }
        size_ = std::exchange(other.size_, 0);
    }

    Element* heap_ = nullptr;  // null while the elements fit in place
    std::size_t size_ = 0;
    std::size_t capacity_ = 1;
    alignas(Element) unsigned char first_[sizeof(Element)];
};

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
    using Entries = FirstInPlaceVector<value_type>;
    using const_iterator = const value_type*;

    static constexpr std::size_t small_size = 8;

    StringKeyedMap() noexcept {}  // not defaulted: see FirstInPlaceVector()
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

    // Calls visit(key, value) on every entry, in no set order. The values may
    // change; the keys may not, which is why there is no mutable iterator.
    template <class Visit>
    void for_each_entry(Visit&& visit) {
        for (value_type& entry : entries_) {
            visit(std::string_view(entry.first), entry.second);
        }
    }

    // Empties the map and hands its entries over, e.g. to move values elsewhere.
    Entries take_entries() noexcept {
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
                count_scanned_entry();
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

    Entries entries_;
    std::unique_ptr<Index> index_;
};

}  // namespace nodeweave
