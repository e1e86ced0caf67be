// Building and searching packed variable mappings.
#include "graph/variable_mapping.hpp"

#include <unordered_map>

namespace nodeweave {
namespace {

void write_length(std::string& packed, std::size_t length) {
    do {
        auto byte = static_cast<unsigned char>(length & 0x7fU);
        length >>= 7;
        if (length != 0) {
            byte |= 0x80U;
        }
        packed.push_back(static_cast<char>(byte));
    } while (length != 0);
}

}  // namespace

void VariableMapping::append_entry(std::string& packed, std::string_view key, std::string_view value) {
    write_length(packed, key.size());
    packed.append(key);
    write_length(packed, value.size());
    packed.append(value);
}

VariableMapping VariableMapping::from_pairs(const VariablePairs& pairs) {
    VariableMapping mapping;
    // Past the limit, duplicates are found with a hash map instead of by
    // rescanning what is packed so far.
    if (pairs.size() <= linear_scan_limit) {
        for (const auto& [key, value] : pairs) {
            mapping.assign(key, value);
        }
        return mapping;
    }
    // Each key is written once, where it first occurs, with its last value.
    struct Occurrences {
        std::size_t first;
        std::size_t last;
    };
    std::unordered_map<std::string_view, Occurrences, KeyedStringHash> keys(pairs.size(),
                                                                           KeyedStringHash::for_new_map());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        auto [entry, inserted] = keys.try_emplace(pairs[i].first, Occurrences{i, i});
        if (!inserted) {
            entry->second.last = i;
        }
    }
    std::string packed;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const Occurrences& seen = keys.at(pairs[i].first);
        if (seen.first == i) {
            append_entry(packed, pairs[i].first, pairs[seen.last].second);
        }
    }
    mapping.packed_ = PackedBytes(packed);
    return mapping;
}

void VariableMapping::assign(std::string_view key, std::string_view value) {
    // The stored bytes never change in place: each assignment writes them anew.
    // Mappings are written once, at add, a pair or two long.
    std::string packed;
    if (!find(key)) {
        packed = packed_.view();
        append_entry(packed, key, value);
    } else {
        // Rare: the one value replaced, every entry keeping its place.
        for (const auto& [present_key, present_value] : *this) {
            append_entry(packed, present_key, present_key == key ? value : present_value);
        }
    }
    packed_ = PackedBytes(packed);
}

std::optional<std::string_view> VariableMapping::find(std::string_view key) const noexcept {
    for (const auto& [present_key, value] : *this) {
        count_scanned_entry();
        if (present_key == key) {
            return value;
        }
    }
    return std::nullopt;
}

bool VariableMapping::contains_value(std::string_view value) const noexcept {
    for (const auto& entry : *this) {
        count_scanned_entry();
        if (entry.second == value) {
            return true;
        }
    }
    return false;
}

bool VariableMapping::has_more_than(std::size_t count) const noexcept {
    const const_iterator last = end();
    std::size_t seen = 0;
    for (const_iterator entry = begin(); entry != last; ++entry) {
        if (++seen > count) {
            return true;
        }
    }
    return false;
}

MappingSide::MappingSide(const VariableMapping& mapping, Of side) : mapping_(mapping), side_(side) {
    if (mapping.has_more_than(linear_scan_limit)) {
        hashed_.emplace(0, KeyedStringHash::for_new_map());
        for (const auto& [key, value] : mapping) {
            hashed_->insert(side == Of::keys ? key : value);
        }
    }
}

bool MappingSide::contains(std::string_view text) const {
    if (hashed_) {
        return hashed_->contains(text);
    }
    return side_ == Of::keys ? mapping_.find(text).has_value() : mapping_.contains_value(text);
}

}  // namespace nodeweave
