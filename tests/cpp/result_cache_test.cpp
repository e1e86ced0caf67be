// Runs with a ResultCache: every engine looks each node up before calling it,
// calls none that it finds, stores what a call that succeeded wrote and never
// a failure, and tells its observer which nodes came from the cache.
#include <doctest/doctest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dag/dag.hpp"
#include "dag/result_cache.hpp"
#include "graph/graph.hpp"
#include "node_functions/node_failure.hpp"
#include "node_functions/node_function.hpp"

using nodeweave::CachedResults;
using nodeweave::Dag;
using nodeweave::ExecutionContext;
using nodeweave::Graph;
using nodeweave::Node;
using nodeweave::NodeFailure;
using nodeweave::NodeFunction;
using nodeweave::RunFailed;
using nodeweave::RunOptions;
using nodeweave::Value;
using nodeweave::ValueMap;

namespace {

// The names of the nodes called, in any order; several threads add at once.
class Calls {
public:
    void add(const std::string& name) {
        std::lock_guard lock(mutex_);
        names_.push_back(name);
    }
    // Locks because the parallel engines call several Step nodes at once, and each call records
    // its name here.
    std::vector<std::string> sorted() {
        std::lock_guard lock(mutex_);
        // Empties the list as it reads it, so each check sees only the calls made since the
        // previous check. Sorting makes the result independent of the order in which threads
        // finished.
        std::vector<std::string> names = std::exchange(names_, {});
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> names_;
};

// Writes its name and what it read under "out", or fails while `failing` says so.
class Step final : public nodeweave::NodeCallable {
public:
    Step(std::string name, std::shared_ptr<Calls> calls, std::shared_ptr<bool> failing)
        : name_(std::move(name)), calls_(std::move(calls)), failing_(std::move(failing)) {}

    // The call is recorded before the failure check, so a failed call still appears in the names;
    // the second test relies on this to see "b" called in the failing run.
    ValueMap call(const ValueMap& inputs, const ValueMap& /*variant_params*/) const override {
        calls_->add(name_);
        // Only node b receives a flag from pipeline; every other node gets a null pointer, so the
        // pointer is checked before it is read.
        if (failing_ && *failing_) {
            throw NodeFailure::of_node(nullptr, " failed on purpose");  // its exception is never made
        }
        std::string written = name_;
        // Only a node mapped to read a variable finds "in". For example, c reads "b(a)" from b and
        // writes "c(b(a))".
        if (const Value* read = inputs.find("in")) {
            written += "(" + *read->get_if<std::string>() + ")";
        }
        ValueMap results;
        results.insert("out", Value(std::move(written)));
        return results;
    }

private:
    std::string name_;
    std::shared_ptr<Calls> calls_;
    std::shared_ptr<bool> failing_;
};

// Keeps results in memory, keyed by the node's label and what it read.
class MemoryCache final : public nodeweave::ResultCache {
public:
    // The key is the label, plus "|" and the value read when there is one: "c|b(a)" for c, and
    // just "a" for a. The key goes back in the result so the engine can pass it to store.
    CachedResults look_up(const Node& node, const ValueMap& inputs) const override {
        std::string key = *node.label.get();
        if (const Value* read = inputs.find("in")) {
            key += "|" + *read->get_if<std::string>();
        }
        // The key is built before locking; only the map needs the mutex, because parallel engines
        // look up and store at the same time.
        std::lock_guard lock(mutex_);
        CachedResults found;
        found.key = Value(key);
        const auto stored = entries_.find(key);
        if (stored == entries_.end()) {
            found.outcome = CachedResults::Outcome::miss;
            return found;
        }
        found.outcome = CachedResults::Outcome::hit;
        // On a hit, the stored writes are returned in place of a call.
        found.writes = stored->second;
        return found;
    }

    void store(const Node& /*node*/, const Value& key, const ValueMap& writes) const override {
        std::lock_guard lock(mutex_);
        // Replaces any entry already stored under the same key.
        entries_.insert_or_assign(*key.get_if<std::string>(), writes);
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    // Both members are mutable because look_up and store are const overrides that still touch the
    // map.
    mutable std::mutex mutex_;
    mutable std::map<std::string, ValueMap> entries_;
};

class CachedObserver final : public nodeweave::NodeObserver {
public:
    void node_finished(const Node& node, const nodeweave::NodeTiming& /*timing*/, NodeFailure* /*failure*/,
                       bool from_cache) const override {
        // Records only the nodes whose results came from the cache. Nodes that were actually
        // called are left out.
        if (from_cache) {
            found.add(*node.label.get());
        }
    }
    mutable Calls found;
};

// a -> b -> c beside d: each writes the variable of its name.
Dag pipeline(const std::shared_ptr<Calls>& calls, const std::shared_ptr<bool>& b_failing) {
    Graph graph;
    // A node that reads a variable maps it to its own "in", and every node's "out" is mapped to
    // the variable named after it.
    auto add = [&](const std::string& name, std::optional<std::string> reads) {
        nodeweave::VariablePairs inputs;
        if (reads) {
            inputs.emplace_back(*reads, "in");
        }
        graph.add(NodeFunction(std::make_shared<const Step>(name, calls, name == "b" ? b_failing : nullptr)), name,
                  inputs, {{"out", name}});
    };
    add("a", std::nullopt);
    add("b", "a");
    add("c", "b");
    add("d", std::nullopt);
    return std::move(graph).build();
}

struct Engine {
    const char* name;
    bool parallel;
    bool data_flow;
};
// The parallel flag picks level-by-level or data-flow execution. The sequential engine is the only
// one without it.
constexpr Engine engines[] = {{"sequential", false, false}, {"levels", true, false}, {"data flow", true, true}};

ExecutionContext run(const Dag& dag, const Engine& engine, const MemoryCache& cache, const CachedObserver* observer) {
    RunOptions options;
    options.collect_failures = true;
    options.cache = &cache;
    options.observer = observer;
    // lean_order is set only for the sequential engine, and the data-flow graph is passed only to
    // the data-flow engine.
    options.lean_order = !engine.parallel;
    options.data_flow = engine.data_flow ? &dag.data_flow() : nullptr;
    return dag.execute(engine.parallel, std::nullopt, std::move(options));
}

using Names = std::vector<std::string>;

}  // namespace

TEST_CASE("every engine calls no node its cache holds, and stores what a call that succeeded wrote") {
    for (const Engine& engine : engines) {
        CAPTURE(engine.name);
        for (const bool watched : {false, true}) {
            CAPTURE(watched);
            auto calls = std::make_shared<Calls>();
            const Dag dag = pipeline(calls, nullptr);
            const MemoryCache cache;
            CachedObserver observer;
            const ExecutionContext first = run(dag, engine, cache, watched ? &observer : nullptr);
            CHECK(calls->sorted() == Names{"a", "b", "c", "d"});
            CHECK(cache.size() == 4);
            // The second run uses the same cache, so all four lookups hit and no node is called.
            const ExecutionContext second = run(dag, engine, cache, watched ? &observer : nullptr);
            CHECK(calls->sorted().empty());
            // A hit writes what the node wrote, under its output mapping's names.
            CHECK(*second.find("c")->get_if<std::string>() == "c(b(a))");
            CHECK(*second.find("d")->get_if<std::string>() == "d");
            // When unwatched, no observer is passed to either run, so the observer records
            // nothing.
            CHECK(observer.found.sorted() == (watched ? Names{"a", "b", "c", "d"} : Names{}));
        }
    }
}

TEST_CASE("every engine stores no failure: the node is called again, and the nodes after it") {
    for (const Engine& engine : engines) {
        CAPTURE(engine.name);
        auto calls = std::make_shared<Calls>();
        auto b_failing = std::make_shared<bool>(true);
        const Dag dag = pipeline(calls, b_failing);
        const MemoryCache cache;
        // In the failing run, a and d succeed and are stored, b fails and is not stored, and c is
        // never called. That leaves two entries.
        CHECK_THROWS_AS(run(dag, engine, cache, nullptr), RunFailed);
        CHECK(calls->sorted() == Names{"a", "b", "d"});  // c skipped: it reads what b may write
        CHECK(cache.size() == 2);
        *b_failing = false;
        CachedObserver observer;
        run(dag, engine, cache, &observer);
        // On the rerun, a and d hit. b has no entry, so it is called again; c then reads the new
        // "b(a)" and misses too.
        CHECK(calls->sorted() == Names{"b", "c"});
        CHECK(observer.found.sorted() == Names{"a", "d"});
    }
}
