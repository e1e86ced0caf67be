// Value copies and ValueMap behaviour.
#include <doctest/doctest.h>

#include "values/value.hpp"

using nodeweave::Value;
using nodeweave::ValueMap;

TEST_CASE("a nested map copies into an independent tree") {
    ValueMap inner;
    inner.insert("leaf", Value(Value::Int{1}));
    ValueMap outer;
    outer.insert("inner", Value(Value::Map(std::move(inner))));
    ValueMap copy = outer;
    (**copy.find("inner")->get_if<Value::Map>()).insert("leaf", Value(Value::Int{2}));
    CHECK(*(**outer.find("inner")->get_if<Value::Map>()).find("leaf")->get_if<Value::Int>() == 1);
}
