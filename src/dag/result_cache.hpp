// ResultCache: where a run looks a node's results up before calling it, and
// files them after a call that succeeded.
#pragma once

#include <cstdint>

#include "graph/node.hpp"
#include "values/value.hpp"

namespace nodeweave {

// What a look-up found for one node step.
struct CachedResults {
    enum class Outcome : std::uint8_t {
        uncached,  // the node is not cached in this run: it is called, nothing is stored
        miss,      // it is called, and what it writes is stored under `key` unless it fails
        hit,       // `writes` is what it wrote before: it is not called
    };
    Outcome outcome = Outcome::uncached;
    Value key;
    ValueMap writes;  // under the names the node's output mapping gives them
};

// A run's cache of node results (RunOptions::cache), asked by the node step
// of every engine, from several of the run's threads at once. Its own faults
// (a value it cannot fingerprint, a folder it cannot write) make a node
// uncached or a miss, never a failure of the node.
class ResultCache {
public:
    virtual ~ResultCache() = default;
    // `inputs`: what the node reads, under the names its function knows them by.
    virtual CachedResults look_up(const Node& node, const ValueMap& inputs) const = 0;
    // What the node wrote after a miss, under its output mapping's names.
    virtual void store(const Node& node, const Value& key, const ValueMap& writes) const = 0;
};

}  // namespace nodeweave
