// Runs that keep only some variables or collect failures: every engine, the
// level-by-level one included, skips the same nodes and hands back the same variables.
#include <doctest/doctest.h>

#include <Python.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dag/dag.hpp"
#include "dag/data_flow.hpp"
#include "graph/graph.hpp"
#include "interpreter/interpreter_lock.hpp"
#include "node_functions/node_failure.hpp"
#include "node_functions/node_function.hpp"

using nodeweave::Dag;
using nodeweave::ExecutionContext;
using nodeweave::Graph;
using nodeweave::InterpreterLockGuard;
using nodeweave::KeptVariables;
using nodeweave::Node;
using nodeweave::NodeId;
using nodeweave::NodeFailure;
using nodeweave::NodeFunction;
using nodeweave::PyObjectRef;
using nodeweave::RunFailed;
using nodeweave::RunOptions;
using nodeweave::Value;
using nodeweave::ValueMap;

namespace {

// The names of the nodes called, or skipped, in the order they were.
class Record {
public:
    void add(const std::string& name) {
        std::lock_guard lock(mutex_);
        names_.push_back(name);
    }
    std::vector<std::string> sorted() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> names = names_;
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> names_;
};

// Writes its name under "out", or fails as a Python callable's failure is handed back.
class Step final : public nodeweave::NodeCallable {
public:
    Step(std::string name, std::shared_ptr<Record> called, bool fails)
        : name_(std::move(name)), called_(std::move(called)), fails_(fails) {}

    ValueMap call(const ValueMap& /*inputs*/, const ValueMap& /*variant_params*/) const override {
        called_->add(name_);
        if (fails_) {
            throw NodeFailure::of_node(nullptr, " failed on purpose");  // its exception is never made
        }
        ValueMap results;
        results.insert("out", Value(std::string(name_)));
        return results;
    }

private:
    std::string name_;
    std::shared_ptr<Record> called_;
    bool fails_;
};

class SkipObserver final : public nodeweave::NodeObserver {
public:
    void node_finished(const Node& /*node*/, const nodeweave::NodeTiming& /*timing*/, NodeFailure* /*failure*/,
                       bool /*from_cache*/) const override {}
    void node_skipped(const Node& node, const nodeweave::NodeTiming& /*timing*/) const override {
        skipped.add(*node.label.get());
    }
    mutable Record skipped;
};

// a -> b -> c, and d beside them reading nothing, e reading d: "a" fails when told.
Dag pipeline(const std::shared_ptr<Record>& called, bool a_fails) {
    Graph graph;
    auto add = [&](const std::string& name, std::optional<std::string> reads, bool fails = false) {
        nodeweave::VariablePairs inputs;
        if (reads) {
            inputs.emplace_back(*reads, "in");
        }
        graph.add(NodeFunction(std::make_shared<const Step>(name, called, fails)), name, inputs,
                  {{"out", name}});
    };
    add("a", std::nullopt, a_fails);
    add("b", "a");
    add("c", "b");
    add("d", std::nullopt);
    add("e", "d");
    return std::move(graph).build();
}

// A node whose step is the given function of its inputs.
class Lambda final : public nodeweave::NodeCallable {
public:
    explicit Lambda(std::function<ValueMap(const ValueMap&)> step) : step_(std::move(step)) {}
    ValueMap call(const ValueMap& inputs, const ValueMap& /*variant_params*/) const override { return step_(inputs); }

private:
    std::function<ValueMap(const ValueMap&)> step_;
};

ValueMap one_result(const char* name, Value value) {
    ValueMap results;
    results.insert(name, std::move(value));
    return results;
}

struct Engine {
    const char* name;
    bool parallel;
    bool data_flow;
};
constexpr Engine engines[] = {{"sequential", false, false}, {"levels", true, false}, {"data flow", true, true}};

}  // namespace

TEST_CASE("every engine skips the readers of a failure and ends with the failures it collected") {
    for (const Engine& engine : engines) {
        CAPTURE(engine.name);
        auto called = std::make_shared<Record>();
        const Dag dag = pipeline(called, true);
        SkipObserver observer;
        RunOptions options;
        options.collect_failures = true;
        options.observer = &observer;
        options.data_flow = engine.data_flow ? &dag.data_flow() : nullptr;
        CHECK_THROWS_AS(dag.execute(engine.parallel, std::nullopt, std::move(options)), RunFailed);
        CHECK(called->sorted() == std::vector<std::string>{"a", "d", "e"});
        CHECK(observer.skipped.sorted() == std::vector<std::string>{"b", "c"});
    }
}

TEST_CASE("every engine hands back only the kept variables, and all of them") {
    const KeptVariables kept({"c", "d", "never written"});
    for (const Engine& engine : engines) {
        CAPTURE(engine.name);
        auto called = std::make_shared<Record>();
        const Dag dag = pipeline(called, false);
        RunOptions options;
        options.initial_context.insert("given", Value(std::int64_t{1}));
        options.outputs = &kept;
        options.data_flow = engine.data_flow ? &dag.data_flow() : nullptr;
        const ExecutionContext result = dag.execute(engine.parallel, std::nullopt, std::move(options));
        CHECK(result.size() == 2);
        REQUIRE(result.find("c") != nullptr);
        CHECK(*result.find("c")->get_if<std::string>() == "c");
        CHECK(result.find("d") != nullptr);
        CHECK(called->sorted() == std::vector<std::string>{"a", "b", "c", "d", "e"});
    }
}

TEST_CASE("every engine lets a value go, while the run goes on, once no node that may still run reads it") {
    for (const Engine& engine : engines) {
        CAPTURE(engine.name);
        // "make" writes a Python object that only "use" reads; "observe" runs
        // after "use" and looks through a weak reference. Beside them runs a
        // chain of the same length, so that each level of the level-by-level
        // engine has two nodes and runs on worker threads against a snapshot.
        PyObjectRef watch;  // the weak reference
        std::optional<bool> gone_while_running;
        auto lambda = [](auto step) { return NodeFunction(std::make_shared<const Lambda>(std::move(step))); };
        Graph graph;
        graph.add(lambda([&](const ValueMap&) {
                      InterpreterLockGuard lock;
                      PyObjectRef intermediate(PySet_New(nullptr), PyObjectRef::steal);
                      watch = PyObjectRef(PyWeakref_NewRef(intermediate.get(), nullptr), PyObjectRef::steal);
                      return one_result("out", Value::PyObject(std::move(intermediate)));
                  }),
                  "make", {}, {{"out", "intermediate"}});
        graph.add(lambda([](const ValueMap&) { return one_result("out", Value(std::int64_t{1})); }), "use",
                  {{"intermediate", "in"}}, {{"out", "used"}});
        graph.add(lambda([&](const ValueMap&) {
                      InterpreterLockGuard lock;  // applies the references given back without it
                      const PyObjectRef referent(PyObject_CallNoArgs(watch.get()), PyObjectRef::steal);
                      gone_while_running = referent.get() == Py_None;
                      return one_result("out", Value(std::int64_t{2}));
                  }),
                  "observe", {{"used", "in"}}, {{"out", "observed"}});
        graph.add(lambda([](const ValueMap&) { return one_result("out", Value(std::int64_t{0})); }), "beside 1", {},
                  {{"out", "beside 1"}});
        graph.add(lambda([](const ValueMap&) { return one_result("out", Value(std::int64_t{0})); }), "beside 2",
                  {{"beside 1", "in"}}, {{"out", "beside 2"}});
        graph.add(lambda([](const ValueMap&) { return one_result("out", Value(std::int64_t{0})); }), "beside 3",
                  {{"beside 2", "in"}}, {{"out", "beside 3"}});
        const Dag dag = std::move(graph).build();

        const KeptVariables kept({"observed"});
        RunOptions options;
        options.outputs = &kept;
        options.data_flow = engine.data_flow ? &dag.data_flow() : nullptr;
        const ExecutionContext result = dag.execute(engine.parallel, std::nullopt, std::move(options));
        CHECK(result.size() == 1);
        REQUIRE(gone_while_running.has_value());
        CHECK(*gone_while_running);

        InterpreterLockGuard lock;
        watch = PyObjectRef();
    }
}

TEST_CASE("n writers of one variable in a level and n readers after it cost the data flow n, not n * n") {
    // A fork, then n branches that each write "x" and read it back: every read
    // lists all n writers as its sources, newest first.
    constexpr std::size_t branches = 500;
    const auto no_op = std::make_shared<const nodeweave::NoOpNodeFunction>();
    Graph graph;
    graph.add(NodeFunction(no_op), std::string("fork"), {}, {});
    for (std::size_t i = 0; i < branches; ++i) {
        Graph side;
        side.add(NodeFunction(no_op), "w" + std::to_string(i), {}, {{"x", "x"}});
        side.add(NodeFunction(no_op), "r" + std::to_string(i), {{"x", "x"}}, {});
        graph.branch(std::move(side));
    }
    const Dag dag = std::move(graph).build();
    const nodeweave::DataFlow& flow = dag.data_flow();

    std::size_t waits = 0;
    std::size_t releases = 0;
    const std::span<const NodeId> first_sources = flow.reads(dag.level(2).front()).front().sources;
    for (const NodeId reader : dag.level(2)) {
        const std::span<const NodeId> sources = flow.reads(reader).front().sources;
        REQUIRE(sources.size() == branches);
        CHECK(sources.front() == dag.level(1).back());  // the later writer in level order first
        CHECK(sources.data() == first_sources.data());   // one list for all readers
    }
    for (NodeId id = 0; id < dag.nodes().size(); ++id) {
        waits += flow.wait_count(id);
        releases += flow.released_by(id).size();
    }
    CHECK(waits <= 4 * branches);
    CHECK(releases <= 4 * branches);
}
