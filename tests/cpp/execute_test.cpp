// The sequential run: the node step, the merge and the execution context.
#include <doctest/doctest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dag/dag.hpp"
#include "dag/node_step.hpp"
#include "graph/graph.hpp"
#include "interpreter/internal_failure.hpp"
#include "node_functions/node_function.hpp"

using nodeweave::Dag;
using nodeweave::ExecutionContext;
using nodeweave::Graph;
using nodeweave::InternalFailure;
using nodeweave::Node;
using nodeweave::NodeFunction;
using nodeweave::Value;
using nodeweave::ValueMap;
using nodeweave::VariablePairs;

namespace {

// Each call is recorded with its thread id so that a test can check which thread ran the node.
struct Call {
    std::string node;
    ValueMap inputs;
    ValueMap variant_params;
    std::thread::id thread;
};

// The calls that the probes of one test received, in the order they began.
class CallLog {
public:
    // The mutex lets probes record from whichever thread calls them without losing entries.
    void record(Call call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Returns a copy taken under the lock, so callers can iterate without holding the mutex while
    // probes keep recording.
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const Call& call : calls()) {
            result.push_back(call.node);
        }
        return result;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// Records each call and returns a fixed map; throws instead when told to.
class Probe final : public nodeweave::NodeCallable {
public:
    Probe(std::string name, std::shared_ptr<CallLog> log, ValueMap returns, bool fails)
        : name_(std::move(name)), log_(std::move(log)), returns_(std::move(returns)), fails_(fails) {}

    // The call is recorded before any throw, so a failing node still appears in the log. The same
    // fixed map is returned whatever the inputs are.
    ValueMap call(const ValueMap& inputs, const ValueMap& variant_params) const override {
        log_->record(Call{name_, inputs, variant_params, std::this_thread::get_id()});
        if (fails_) {
            throw InternalFailure("node " + name_ + " failed on purpose");
        }
        return returns_;
    }

private:
    std::string name_;
    std::shared_ptr<CallLog> log_;
    ValueMap returns_;
    bool fails_;
};

// Builds a map of Int values, which is enough to give probes their fixed return maps.
ValueMap ints(std::initializer_list<std::pair<const char*, Value::Int>> entries) {
    ValueMap map;
    for (const auto& [key, number] : entries) {
        map.insert(key, Value(number));
    }
    return map;
}

// Both the return map and the failure flag default to empty and false, so a plain probe records
// its call and returns nothing.
NodeFunction probe(const std::string& name, const std::shared_ptr<CallLog>& log, ValueMap returns = {},
                   bool fails = false) {
    return NodeFunction(std::make_shared<const Probe>(name, log, std::move(returns), fails));
}

// Passes no label. The first pair list maps context names to parameter names, and the second maps
// returned names to context names.
void add(Graph& graph, NodeFunction function, const VariablePairs& inputs, const VariablePairs& outputs) {
    graph.add(std::move(function), std::nullopt, inputs, outputs);
}

// Returns nullopt both when the key is missing and when the value is not an Int, so a CHECK
// against a number fails either way.
std::optional<Value::Int> int_at(const ValueMap& map, const char* key) {
    const Value* value = map.find(key);
    if (value == nullptr || value->get_if<Value::Int>() == nullptr) {
        return std::nullopt;
    }
    return *value->get_if<Value::Int>();
}

}  // namespace

TEST_CASE("a node receives earlier outputs under its own names and nothing else") {
    auto log = std::make_shared<CallLog>();
    Graph graph;
    // The first node maps its returned out to the context name x and never returns never_returned,
    // so y is never set; stray is not in its mapping at all. The second node reads x as a, and
    // absent as b; absent is not in the context, so b is missing from its inputs.
    add(graph, probe("first", log, ints({{"out", 1}, {"stray", 2}})), {{"x", "x"}},
        {{"out", "x"}, {"never_returned", "y"}});
    add(graph, probe("second", log), {{"x", "a"}, {"absent", "b"}}, {});
    const Dag dag = std::move(graph).build();

    const ExecutionContext context = dag.execute(false, std::nullopt);
    const std::vector<Call> calls = log->calls();
    REQUIRE(calls.size() == 2);
    // The first node finds the context empty.
    CHECK(calls[0].inputs.empty());
    CHECK(calls[1].inputs.size() == 1);
    CHECK(int_at(calls[1].inputs, "a") == 1);
    // Returned names outside the output mapping are dropped.
    CHECK(context.size() == 1);
    CHECK(int_at(context, "x") == 1);
}

TEST_CASE("the later writer wins and unreturned outputs leave the context alone") {
    auto log = std::make_shared<CallLog>();
    Graph graph;
    // The first node writes x=1 and y=1. The second returns only r, so x becomes 2 while y keeps
    // 1. The third returns z, which it does not map, and reads x under the name seen.
    add(graph, probe("first", log, ints({{"r", 1}, {"s", 1}})), {}, {{"r", "x"}, {"s", "y"}});
    add(graph, probe("second", log, ints({{"r", 2}})), {}, {{"r", "x"}, {"s", "y"}});
    add(graph, probe("third", log, ints({{"z", 3}})), {{"x", "seen"}}, {});
    const Dag dag = std::move(graph).build();

    const ExecutionContext context = dag.execute(false, std::nullopt);
    CHECK(int_at(context, "x") == 2);
    CHECK(int_at(context, "y") == 1);
    CHECK(context.size() == 2);
    REQUIRE(log->calls().size() == 3);
    CHECK(int_at(log->calls()[2].inputs, "seen") == 2);
}

TEST_CASE("every run starts from an empty context") {
    auto log = std::make_shared<CallLog>();
    Graph graph;
    // The reader runs before the writer, so late is still absent when the reader runs in either
    // execution.
    add(graph, probe("reader", log, ints({{"r", 1}})), {{"late", "late"}}, {{"r", "early"}});
    add(graph, probe("writer", log, ints({{"r", 2}})), {}, {{"r", "late"}});
    const Dag dag = std::move(graph).build();

    ExecutionContext first = dag.execute(false, std::nullopt);
    // This changes only the context returned by the first run, and the check below shows it does
    // not reach the second run.
    first.insert("leftover", Value(Value::Int{9}));
    const ExecutionContext second = dag.execute(false, std::nullopt);
    const std::vector<Call> calls = log->calls();
    REQUIRE(calls.size() == 4);
    // Index 2 is the reader's call in the second run. Its empty inputs show that late, written in
    // the first run, was not carried over.
    CHECK(calls[0].inputs.empty());
    CHECK(calls[2].inputs.empty());
    CHECK(second.size() == 2);
    CHECK_FALSE(second.contains("leftover"));
}

TEST_CASE("nodes run once each, in execution order, on the calling thread") {
    auto log = std::make_shared<CallLog>();
    // Each side graph holds one node that forks from root. The node after is added after the
    // branches and depends on root, not on them. The expected order below runs the main chain
    // first and then the branches in the order they were attached.
    Graph graph;
    add(graph, probe("root", log), {}, {});
    for (const char* name : {"left", "middle", "right"}) {
        Graph side;
        add(side, probe(name, log), {}, {});
        graph.branch(std::move(side));
    }
    add(graph, probe("after", log), {}, {});
    const Dag dag = std::move(graph).build();

    // max_threads means nothing to the sequential run.
    for (std::optional<std::uint64_t> max_threads : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(1)}) {
        CAPTURE(max_threads.has_value());
        const std::size_t before = log->calls().size();
        dag.execute(false, max_threads);
        const std::vector<Call> calls = log->calls();
        // Each run adds exactly five calls, one per node, whichever max_threads is given.
        REQUIRE(calls.size() == before + 5);
        std::vector<std::string> names;
        for (std::size_t i = before; i < calls.size(); ++i) {
            names.push_back(calls[i].node);
            CHECK(calls[i].thread == std::this_thread::get_id());
        }
        CHECK(names == std::vector<std::string>{"root", "after", "left", "middle", "right"});
    }
}

TEST_CASE("variant parameters reach the function unchanged") {
    auto log = std::make_shared<CallLog>();
    // The single node is built by hand and has no dependencies; edit_variant gives access to the
    // params that the probe receives as its second argument.
    std::vector<Node> nodes(1);
    nodes[0].function = probe("only", log);
    nodes[0].edit_variant().params.insert("alpha", Value(Value::Float{0.5}));
    nodes[0].edit_variant().params.insert("name", Value(Value::String("v1")));
    const Dag dag = Dag::build_dag(std::move(nodes));

    dag.execute(false, std::nullopt);
    const std::vector<Call> calls = log->calls();
    REQUIRE(calls.size() == 1);
    const ValueMap& params = calls[0].variant_params;
    CHECK(params.size() == 2);
    REQUIRE(params.find("alpha") != nullptr);
    CHECK(*params.find("alpha")->get_if<Value::Float>() == 0.5);
    CHECK(*params.find("name")->get_if<Value::String>() == "v1");
}

TEST_CASE("a node that can never become ready never runs") {
    auto log = std::make_shared<CallLog>();
    std::vector<Node> nodes(3);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        nodes[i].id = i;
        nodes[i].function = probe("node" + std::to_string(i), log);
    }
    // No node has id 42, so node 1 can never become ready. Node 2 depends only on node 0, so it
    // still runs.
    nodes[1].dependencies = {42};
    nodes[2].dependencies = {0};
    const Dag dag = Dag::build_dag(std::move(nodes));
    dag.execute(false, std::nullopt);
    CHECK(log->names() == std::vector<std::string>{"node0", "node2"});
}

TEST_CASE("an internal failure in a node ends the run with that failure") {
    auto log = std::make_shared<CallLog>();
    Graph graph;
    add(graph, probe("first", log, ints({{"r", 1}})), {}, {{"r", "x"}});
    add(graph, probe("broken", log, {}, true), {}, {});
    add(graph, probe("never", log), {}, {});
    const Dag dag = std::move(graph).build();

    // The failure from broken propagates with its message unchanged. The log below shows first ran
    // and never was not called, so the run stops at the failing node.
    CHECK_THROWS_WITH_AS(dag.execute(false, std::nullopt), "node broken failed on purpose", InternalFailure);
    CHECK(log->names() == std::vector<std::string>{"first", "broken"});
}

TEST_CASE("a node step reads the context without changing it") {
    auto log = std::make_shared<CallLog>();
    Node node;
    node.function = probe("step", log, ints({{"r", 5}, {"unmapped", 6}}));
    // The context's x reaches the function as in. The returned r is stored as y, the unmapped
    // return is dropped, and missing is never returned, so z stays unset.
    node.input_mapping.assign("x", "in");
    node.output_mapping.assign("r", "y");
    node.output_mapping.assign("missing", "z");
    ExecutionContext context;
    context.insert("x", Value(Value::String("text")));
    context.insert("y", Value(Value::Int{1}));

    ValueMap outputs = nodeweave::execute_node(node, context);
    CHECK(outputs.size() == 1);
    CHECK(int_at(outputs, "y") == 5);
    // execute_node leaves the context alone: y there still holds 1, while the returned outputs
    // carry the new 5.
    CHECK(context.size() == 2);
    CHECK(int_at(context, "y") == 1);
    REQUIRE(log->calls().size() == 1);
    REQUIRE(log->calls()[0].inputs.find("in") != nullptr);
    CHECK(*log->calls()[0].inputs.find("in")->get_if<Value::String>() == "text");

    // merge_outputs takes whatever map it is given, so w lands in the context even though no
    // mapping names it. It overwrites y with 5 and leaves x untouched.
    outputs.insert("w", Value(Value::Int{7}));
    nodeweave::merge_outputs(context, std::move(outputs));
    CHECK(context.size() == 3);
    CHECK(int_at(context, "y") == 5);
    CHECK(int_at(context, "w") == 7);
    CHECK(*context.find("x")->get_if<Value::String>() == "text");
}

TEST_CASE("a DAG without nodes returns an empty context") {
    // With no nodes every mode returns an empty context, including the one called with a
    // max_threads of 0.
    const Dag dag = Graph().build();
    CHECK(dag.execute(false, std::nullopt).empty());
    CHECK(dag.execute(true, std::nullopt).empty());
    CHECK(dag.execute(true, 0).empty());
}
