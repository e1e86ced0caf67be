// An unordered map from UTF-8 text to T, with unique byte-compared keys and a keyed hash.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "values/keyed_hash.hpp"

namespace nodeweave {

// Iteration order follows the map's random hashing key: it is unspecified and
// differs between maps and between processes. Nothing may depend on it.
template <class T>
class StringKeyedMap {
    using Storage = std::unordered_map<std::string, T, KeyedStringHash, std::equal_to<>>;

public:
    using value_type = typename Storage::value_type;
    using iterator = typename Storage::iterator;
    using const_iterator = typename Storage::const_iterator;

    StringKeyedMap() : entries_(0, KeyedStringHash::for_new_map()) {}

    // Stores `value` under `key`, replacing what was there; hands the replaced value back.
    std::optional<T> insert(std::string key, T value) {
        auto [position, inserted] = entries_.try_emplace(std::move(key), std::move(value));
        if (inserted) {
            return std::nullopt;
        }
        // try_emplace leaves `value` untouched when the key exists.
        std::optional<T> replaced(std::move(position->second));
        position->second = std::move(value);
        return replaced;
    }

    // Like insert, for callers that release the replaced value at once.
    void assign(std::string_view key, T value) {
        auto position = entries_.find(key);
        if (position == entries_.end()) {
            entries_.emplace(std::string(key), std::move(value));
        } else {
            position->second = std::move(value);
        }
    }

    const T* find(std::string_view key) const noexcept {
        auto position = entries_.find(key);
        return position == entries_.end() ? nullptr : &position->second;
    }
    T* find(std::string_view key) noexcept {
        auto position = entries_.find(key);
        return position == entries_.end() ? nullptr : &position->second;
    }
    bool contains(std::string_view key) const noexcept { return entries_.find(key) != entries_.end(); }

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    void reserve(std::size_t count) { entries_.reserve(count); }

    iterator begin() noexcept { return entries_.begin(); }
    iterator end() noexcept { return entries_.end(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }

private:
    Storage entries_;
};

}  // namespace nodeweave
