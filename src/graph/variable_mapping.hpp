// VariableMapping: a node's input or output mapping, text to text, packed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nodeweave {

// (first, second) text pairs as given by the caller, in order.
using VariablePairs = std::vector<std::pair<std::string, std::string>>;

// Each key at most once. A million-node graph holds two of these per node, and
// they rarely hold more than a pair or two of short names, so the entries are
// packed into one string, which keeps a pair of short names inline without any
// allocation:
//
//     packed_:  [1]["v"][1]["x"] [3]["raw"][1]["r"] ...    length-prefixed key, value
//
// Lengths are unsigned LEB128 (one byte below 128). The engine and the renderer
// only ever walk a mapping; look-ups by key are linear. Iteration order is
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
    bool empty() const noexcept { return packed_.empty(); }

    const_iterator begin() const noexcept { return const_iterator(packed_.data()); }
    const_iterator end() const noexcept { return const_iterator(packed_.data() + packed_.size()); }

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
    void append(std::string_view key, std::string_view value);

    std::string packed_;
};

}  // namespace nodeweave
