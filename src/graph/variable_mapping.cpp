// Building and searching packed variable mappings.
#include "graph/variable_mapping.hpp"

#include <unordered_map>

#include "values/keyed_hash.hpp"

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

void VariableMapping::append(std::string_view key, std::string_view value) {
    write_length(packed_, key.size());
    packed_.append(key);
    write_length(packed_, value.size());
    packed_.append(value);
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
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const Occurrences& seen = keys.at(pairs[i].first);
        if (seen.first == i) {
            mapping.append(pairs[i].first, pairs[seen.last].second);
        }
    }
    return mapping;
}

void VariableMapping::assign(std::string_view key, std::string_view value) {
    if (!find(key)) {
        append(key, value);
        return;
    }
    // Rare: rebuild with the one value replaced, keeping every entry's place.
    VariableMapping rebuilt;
    for (const auto& [present_key, present_value] : *this) {
        rebuilt.append(present_key, present_key == key ? value : present_value);
    }
    packed_ = std::move(rebuilt.packed_);
}

std::optional<std::string_view> VariableMapping::find(std::string_view key) const noexcept {
    for (const auto& [present_key, value] : *this) {
        if (present_key == key) {
            return value;
        }
    }
    return std::nullopt;
}

bool VariableMapping::contains_value(std::string_view value) const noexcept {
    for (const auto& entry : *this) {
        if (entry.second == value) {
            return true;
        }
    }
    return false;
}

}  // namespace nodeweave
