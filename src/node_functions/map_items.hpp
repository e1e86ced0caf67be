// What a map node asks of the interpreter: the items it maps over, the texts
// its failures name them by, and the lists it gathers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "interpreter/py_object_ref.hpp"
#include "node_functions/node_failure.hpp"
#include "values/value.hpp"

namespace nodeweave {

// The items of `over`, the value a map node maps over (null: not in the
// context), taken in order, each kept as its object. A value that cannot be
// iterated fails the node with a TypeError naming `over_name`, and so does a
// str, bytes or bytearray, or a mapping, whose items are surely not what was
// meant (characters, small integers, keys alone); an exception
// raised while it is iterated (a generator's) is the node's own failure; so is
// a KeyboardInterrupt or SystemExit from its length hint, whose ordinary
// failures are dropped.
std::vector<Value> map_items(const Value* over, std::string_view over_name);

// Fails the map node with a RecursionError when the thread's stack is too
// full for one more run of its pipeline: maps nested thousands deep nest the
// engine as deep on one stack.
void ensure_stack_for_items();

// Raises a RecursionError when the thread's stack is too full to check one
// more map's pipeline, which check() walks into as deep as maps nest.
void ensure_stack_to_check_pipeline();

// What `key`, a map's callable, gives `item`: `value`, key(item), for a
// failure's record, and `text`, str(key(item)), the short text its note names
// the item by. A key that fails with an Exception gives no value and the text
// of its failure in angle brackets instead: the item's own failure must not be
// lost to it. Anything else it raises (KeyboardInterrupt, SystemExit) is
// thrown as a node's callable would throw it.
struct MapItemKey {
    PyObjectRef value;
    std::string text;
};
MapItemKey map_item_key(const PyObjectRef& key, const Value& item);

// Encloses the failures of item `index` of a map in that item
// (NodeFailure::enclose_in_item), named by `key`, what the map's key gave it
// (map_item_key; null for a map without one), and returns the item's text,
// "item 7 ('a.csv')".
std::string enclose_in_map_item(std::vector<NodeFailure>& failures, std::uint64_t index, const MapItemKey* key);

// A Python list of `values`, in order, taken over.
Value gathered_list(std::vector<Value>&& values);

// A Python list of the indices at which `flags` is set, in order.
Value indices_of_set(std::span<const std::uint8_t> flags);

}  // namespace nodeweave
