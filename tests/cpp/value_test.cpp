// Value copies and ValueMap behaviour.
#include <doctest/doctest.h>

#include <iterator>
#include <string>
#include <type_traits>
#include <utility>

#include "values/value.hpp"

using nodeweave::Value;
using nodeweave::ValueMap;

namespace {

// Expects the value to hold a Map: get_if gives a pointer to the Map payload, and the payload is
// dereferenced again to reach its ValueMap. That second step is the same `->` the empty-copy test
// uses on a Map.
ValueMap& inner_map(Value& value) { return **value.get_if<Value::Map>(); }

}  // namespace

// Kind's numeric value must match the order of the kinds: Int 0 through None 7.
TEST_CASE("variants carry their tags in declaration order") {
    struct Case {
        Value value;
        int tag;
    };
    const Case cases[] = {
        {Value(Value::Int{1}), 0},
        {Value(Value::Float{1.5}), 1},
        {Value(Value::String("text")), 2},
        {Value(Value::FloatList{1.0}), 3},
        {Value(Value::IntList{1}), 4},
        {Value(Value::Map()), 5},
        {Value(Value::PyObject()), 6},
        {Value(Value::None{}), 7},
        {Value(), 7},
    };
    for (const Case& c : cases) {
        CAPTURE(c.tag);
        CHECK(static_cast<int>(c.value.kind()) == c.tag);
        // A copy must keep the tag, so copying never changes a value's kind.
        CHECK(static_cast<int>(Value(c.value).kind()) == c.tag);
    }
}

TEST_CASE("maps nested three deep copy into a fully independent tree") {
    ValueMap level3;
    level3.insert("n", Value(Value::Int{3}));
    level3.insert("list", Value(Value::IntList{1, 2, 3}));
    ValueMap level2;
    level2.insert("level3", Value(Value::Map(std::move(level3))));
    ValueMap level1;
    level1.insert("level2", Value(Value::Map(std::move(level2))));
    Value source = Value::Map(std::move(level1));

    // The copy is taken before any edit. Each edit below, at the top level and in the third level,
    // must then leave the source untouched.
    Value copy = source;
    ValueMap& copy3 = inner_map(*inner_map(*inner_map(copy).find("level2")).find("level3"));
    // "n" already exists, so this replaces it and does not add an entry.
    copy3.insert("n", Value(Value::String("changed")));
    copy3.find("list")->get_if<Value::IntList>()->push_back(4);
    copy3.insert("added", Value(Value::None{}));
    inner_map(copy).insert("top", Value(Value::Int{0}));

    const ValueMap& source3 = inner_map(*inner_map(*inner_map(source).find("level2")).find("level3"));
    // The source keeps its one top entry and, at level three, only "n" and "list". The copy has
    // three entries there: "n", "list" and "added".
    CHECK(inner_map(source).size() == 1);
    CHECK(source3.size() == 2);
    REQUIRE(source3.find("n")->get_if<Value::Int>() != nullptr);
    CHECK(*source3.find("n")->get_if<Value::Int>() == 3);
    CHECK(*source3.find("list")->get_if<Value::IntList>() == Value::IntList{1, 2, 3});
    CHECK(copy3.size() == 3);
    CHECK(*copy3.find("list")->get_if<Value::IntList>() == Value::IntList{1, 2, 3, 4});
}

TEST_CASE("text with embedded U+0000 keeps its full length through a copy") {
    // The length is given explicitly, so the string keeps both NULs and is not cut at the first
    // one.
    const std::string text("a\0b\0", 4);
    Value source = Value::String(text);
    Value copy = source;
    REQUIRE(copy.get_if<Value::String>() != nullptr);
    CHECK(copy.get_if<Value::String>()->size() == 4);
    CHECK(*copy.get_if<Value::String>() == text);

    ValueMap map;
    map.insert(text, Value(Value::Int{1}));
    ValueMap map_copy = map;
    CHECK(map_copy.contains(text));
    // "a", the part before the first NUL, is a different key, so the lookup must match the full
    // four bytes.
    CHECK_FALSE(map_copy.contains("a"));
}

TEST_CASE("empty texts and lists copy to empty ones") {
    const Value sources[] = {Value(Value::String()), Value(Value::FloatList{}), Value(Value::IntList{}),
                             Value(Value::Map())};
    for (const Value& source : sources) {
        Value copy = source;
        CHECK(copy.kind() == source.kind());
        // The generic lambda is compiled once per payload type. Only the four kinds built above
        // may reach it; any other kind fails the test.
        copy.visit([](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, Value::Map>) {
                CHECK(payload->empty());
            } else if constexpr (std::is_same_v<T, Value::String> || std::is_same_v<T, Value::FloatList> ||
                                 std::is_same_v<T, Value::IntList>) {
                CHECK(payload.empty());
            } else {
                FAIL("unexpected variant");
            }
        });
    }
}

TEST_CASE("lists copy element by element, in order") {
    Value floats = Value::FloatList{0.5, -1.0, 2.25};
    Value floats_copy = floats;
    // Changing the copy's first element must leave the source list as it was.
    floats_copy.get_if<Value::FloatList>()->at(0) = 9.0;
    CHECK(*floats.get_if<Value::FloatList>() == Value::FloatList{0.5, -1.0, 2.25});
    CHECK(*floats_copy.get_if<Value::FloatList>() == Value::FloatList{9.0, -1.0, 2.25});

    Value text = Value::String("abc");
    Value text_copy = text;
    text_copy.get_if<Value::String>()->append("d");
    CHECK(*text.get_if<Value::String>() == "abc");
}

TEST_CASE("insert replaces the stored value and hands the previous one back") {
    ValueMap map;
    // The first insert of a key gives back no previous value.
    CHECK_FALSE(map.insert("k", Value(Value::Int{1})).has_value());
    auto previous = map.insert("k", Value(Value::String("two")));
    REQUIRE(previous.has_value());
    REQUIRE(previous->get_if<Value::Int>() != nullptr);
    CHECK(*previous->get_if<Value::Int>() == 1);
    CHECK(map.size() == 1);
    REQUIRE(map.find("k")->get_if<Value::String>() != nullptr);
    CHECK(*map.find("k")->get_if<Value::String>() == "two");

    // assign also replaces the value in place; the size stays 1.
    map.assign("k", Value(Value::None{}));
    CHECK(map.size() == 1);
    CHECK(map.find("k")->kind() == Value::Kind::None);
    CHECK(map.find("missing") == nullptr);
}

TEST_CASE("keys are compared byte for byte") {
    // Case, surrounding blanks, Unicode normalisation and a trailing U+0000 all
    // make distinct keys.
    const std::string keys[] = {"key",
                                "Key",
                                "key ",
                                " key",
                                "\xc3\xa9",   // e with acute accent, composed
                                "e\xcc\x81",  // e followed by the combining accent
                                std::string("key\0", 4),
                                ""};
    ValueMap map;
    // All eight keys are new, so none of the inserts may hand back a previous value.
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        CHECK_FALSE(map.insert(keys[i], Value(Value::Int{static_cast<Value::Int>(i)})).has_value());
    }
    CHECK(map.size() == std::size(keys));
    auto check_all = [&] {
        for (std::size_t i = 0; i < std::size(keys); ++i) {
            CAPTURE(i);
            REQUIRE(map.find(keys[i]) != nullptr);
            CHECK(*map.find(keys[i])->get_if<Value::Int>() == static_cast<Value::Int>(i));
        }
    };
    check_all();

    // The same holds once the map has grown large.
    for (int i = 0; i < 200; ++i) {
        map.insert("filler " + std::to_string(i), Value(Value::None{}));
    }
    CHECK(map.size() == std::size(keys) + 200);
    check_all();
    // keys[5] is the decomposed accent key. Its stored value is its index, 5, and that value comes
    // back when it is replaced.
    auto previous = map.insert(keys[5], Value(Value::Int{-1}));
    REQUIRE(previous.has_value());
    CHECK(*previous->get_if<Value::Int>() == 5);
    CHECK(map.size() == std::size(keys) + 200);
    // The fillers are numbered 0 to 199, so "filler 200" must not exist.
    CHECK(map.find("filler 200") == nullptr);
    REQUIRE(map.find("filler 199") != nullptr);
    CHECK(map.find("filler 199")->kind() == Value::Kind::None);
}

TEST_CASE("maps of every size keep their entries through copies, moves and take_entries") {
    // 0 and 1 entries live inside the map, 2 and more on the heap, past 8 with an index.
    auto text = [](int i) { return std::string(40, static_cast<char>('a' + i % 26)); };  // on the heap
    // Each size tests one of the layouts named above: 0 and 1 inside the map, 2 and 3 on the heap,
    // 9 and 40 with an index.
    for (const int size : {0, 1, 2, 3, 9, 40}) {
        CAPTURE(size);
        ValueMap map;
        for (int i = 0; i < size; ++i) {
            map.insert("key " + std::to_string(i), Value(Value::String(text(i))));
        }
        auto holds_all = [&](const ValueMap& held) {
            CHECK(held.size() == static_cast<std::size_t>(size));
            for (int i = 0; i < size; ++i) {
                const Value* value = held.find("key " + std::to_string(i));
                REQUIRE(value != nullptr);
                CHECK(*value->get_if<Value::String>() == text(i));
            }
        };
        ValueMap copy = map;
        ValueMap moved = std::move(map);
        holds_all(copy);
        holds_all(moved);
        CHECK(map.empty());  // NOLINT: a moved-from map is empty and usable
        // A moved-from map must accept a copy-assignment and then hold every entry again.
        map = copy;
        holds_all(map);
        copy = std::move(moved);
        holds_all(copy);

        std::size_t taken = 0;
        // take_entries hands over every key and value. It must leave the map empty and usable, as
        // the insert below checks.
        for (auto& [key, value] : copy.take_entries()) {
            CHECK(map.find(key) != nullptr);
            Value kept = std::move(value);
            ++taken;
        }
        CHECK(taken == static_cast<std::size_t>(size));
        CHECK(copy.empty());
        copy.insert("again", Value(Value::Int{1}));
        CHECK(copy.size() == 1);
    }
}
