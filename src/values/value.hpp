// Value: the one datum type carried between nodes, and ValueMap, a map of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "interpreter/py_object_ref.hpp"
#include "values/string_keyed_map.hpp"

namespace nodeweave {

class ValueMap;

// A closed tagged union of eight variants, in tag order. Copies are deep: text,
// lists and nested maps are duplicated; a Python object gains one reference.
//
//     Value answer = Value::Int{42};
class Value {
public:
    using Int = std::int64_t;
    using Float = double;
    using String = std::string;  // UTF-8, explicit length (may hold U+0000)
    using FloatList = std::vector<double>;
    using IntList = std::vector<std::int64_t>;
    using PyObject = PyObjectRef;
    struct None {};

    // Owns a nested ValueMap; heap-allocated so that Value stays small and the
    // recursive type can be declared here. A moved-from Map must not be read.
    class Map {
    public:
        Map();
        explicit Map(ValueMap map);
        Map(const Map& other);
        Map(Map&& other) noexcept;
        Map& operator=(const Map& other);
        Map& operator=(Map&& other) noexcept;
        ~Map();

        const ValueMap& operator*() const noexcept { return *map_; }
        ValueMap& operator*() noexcept { return *map_; }
        const ValueMap* operator->() const noexcept { return map_.get(); }
        ValueMap* operator->() noexcept { return map_.get(); }

    private:
        std::unique_ptr<ValueMap> map_;
    };

    enum class Kind : std::uint8_t { Int, Float, String, FloatList, IntList, Map, PyObject, None };

    Value() noexcept : storage_(None{}) {}
    template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Value>>>
    Value(T&& payload) : storage_(std::forward<T>(payload)) {}  // NOLINT: implicit by design

    Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }

    template <class T>
    const T* get_if() const noexcept { return std::get_if<T>(&storage_); }
    template <class T>
    T* get_if() noexcept { return std::get_if<T>(&storage_); }

    template <class Visitor>
    decltype(auto) visit(Visitor&& visitor) const { return std::visit(std::forward<Visitor>(visitor), storage_); }

private:
    std::variant<Int, Float, String, FloatList, IntList, Map, PyObject, None> storage_;
};

class ValueMap : public StringKeyedMap<Value> {
public:
    ValueMap() noexcept {}  // not defaulted: see FirstInPlaceVector()
};

inline Value::Map::Map() : map_(std::make_unique<ValueMap>()) {}
inline Value::Map::Map(ValueMap map) : map_(std::make_unique<ValueMap>(std::move(map))) {}
inline Value::Map::Map(const Map& other) : map_(std::make_unique<ValueMap>(*other.map_)) {}
inline Value::Map::Map(Map&& other) noexcept = default;
inline Value::Map& Value::Map::operator=(const Map& other) {
    map_ = std::make_unique<ValueMap>(*other.map_);
    return *this;
}
inline Value::Map& Value::Map::operator=(Map&& other) noexcept = default;
inline Value::Map::~Map() = default;

static_assert(static_cast<int>(Value::Kind::FloatList) == 3 && static_cast<int>(Value::Kind::IntList) == 4,
              "the float list comes before the integer list");

}  // namespace nodeweave
