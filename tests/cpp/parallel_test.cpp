// The parallel run: levels on worker threads, in chunks bounded by max_threads.
#include <doctest/doctest.h>

#include <Python.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dag/dag.hpp"
#include "graph/graph.hpp"
#include "interpreter/interpreter_lock.hpp"
#include "interpreter/internal_failure.hpp"
#include "node_functions/node_function.hpp"
#include "node_functions/node_failure.hpp"
#include "interpreter/python_error.hpp"
#include "node_functions/python_node_function.hpp"

using nodeweave::Dag;
using nodeweave::ExecutionContext;
using nodeweave::Graph;
using nodeweave::InternalFailure;
using nodeweave::NodeFunction;
using nodeweave::PyObjectRef;
using nodeweave::Value;
using nodeweave::ValueMap;
using nodeweave::VariablePairs;

namespace {

// Only guards against a hang when a wait can never end; no test depends on timing.
constexpr auto hang_guard = std::chrono::seconds(120);

// One event per start or end of a probe's call.
struct Event {
    std::string node;
    bool started;  // false: ended
};

// Shared by the probes of one test: what ran, where, what it saw, and how many
// ran at once.
class Tracker {
public:
    // Also records the node's thread and inputs, overwriting any from an earlier run, and raises
    // the peak of probes running at once.
    void start(const std::string& node, const ValueMap& inputs) {
        std::lock_guard lock(mutex_);
        events_.push_back(Event{node, true});
        threads_[node] = std::this_thread::get_id();
        inputs_[node] = inputs;
        ++running_;
        most_running_ = std::max(most_running_, running_);
        changed_.notify_all();
    }
    void end(const std::string& node) {
        std::lock_guard lock(mutex_);
        events_.push_back(Event{node, false});
        --running_;
        changed_.notify_all();
    }
    // Blocks until `count` probes have arrived at `group`: none of them leaves
    // before all are inside their call at once.
    void meet(const std::string& group, int count) {
        std::unique_lock lock(mutex_);
        ++arrivals_[group];
        changed_.notify_all();
        // Arrival counts are never reset, so each group name is met only once per tracker.
        wait(lock, [&] { return arrivals_[group] >= count; });
    }
    void signal(const std::string& flag) {
        std::lock_guard lock(mutex_);
        flags_.insert(flag);
        changed_.notify_all();
    }
    void await_flag(const std::string& flag) {
        std::unique_lock lock(mutex_);
        wait(lock, [&] { return flags_.count(flag) > 0; });
    }

    int most_running() const {
        std::lock_guard lock(mutex_);
        return most_running_;
    }
    bool waits_gave_up() const {
        std::lock_guard lock(mutex_);
        return gave_up_;
    }
    // Position of a node's start or end event; -1 when absent.
    long position(const std::string& node, bool started) const {
        std::lock_guard lock(mutex_);
        // Returns the first matching event, so a node that ran more than once reports its earliest
        // start or end.
        for (std::size_t i = 0; i < events_.size(); ++i) {
            if (events_[i].node == node && events_[i].started == started) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }
    std::vector<std::string> start_order() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> order;
        for (const Event& event : events_) {
            if (event.started) {
                order.push_back(event.node);
            }
        }
        return order;
    }
    std::optional<std::thread::id> thread_of(const std::string& node) const {
        std::lock_guard lock(mutex_);
        auto found = threads_.find(node);
        return found == threads_.end() ? std::nullopt : std::optional(found->second);
    }
    ValueMap inputs_of(const std::string& node) const {
        std::lock_guard lock(mutex_);
        auto found = inputs_.find(node);
        // Fails the test outright when the node never started.
        REQUIRE(found != inputs_.end());
        return found->second;
    }

private:
    // A timeout does not fail inside the worker thread. It sets gave_up_ and lets the probe go on,
    // so tests check waits_gave_up after the run instead of hanging.
    void wait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready) {
        if (!changed_.wait_for(lock, hang_guard, ready)) {
            gave_up_ = true;
        }
    }

    // mutable so the const readers can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::map<std::string, std::thread::id> threads_;
    std::map<std::string, ValueMap> inputs_;
    std::set<std::string> flags_;
    std::map<std::string, int> arrivals_;
    int running_ = 0;
    int most_running_ = 0;
    bool gave_up_ = false;
};

struct Behaviour {
    ValueMap returns;
    std::string group;            // wait until `group_size` probes of this group run at once
    int group_size = 0;
    std::string await_flag;       // wait until this flag is signalled
    std::string fail_signalling;  // signal this flag, then fail
    bool hand_back = false;       // fail as a Python node does in a run that hands failures back
    bool linger = false;          // stay a little, so that an overlap would show
};

// Each of these builders starts from a default Behaviour and sets one thing; lingering adds its
// pause to a behaviour that is passed in.
Behaviour returning(ValueMap returns) {
    Behaviour behaviour;
    behaviour.returns = std::move(returns);
    return behaviour;
}

Behaviour meeting(std::string group, int size) {
    Behaviour behaviour;
    behaviour.group = std::move(group);
    behaviour.group_size = size;
    return behaviour;
}

Behaviour waiting_for(std::string flag) {
    Behaviour behaviour;
    behaviour.await_flag = std::move(flag);
    return behaviour;
}

Behaviour lingering(Behaviour behaviour) {
    behaviour.linger = true;
    return behaviour;
}

Behaviour failing_with(std::string flag) {
    Behaviour behaviour;
    behaviour.fail_signalling = std::move(flag);
    return behaviour;
}

class Probe final : public nodeweave::NodeCallable {
public:
    Probe(std::string name, std::shared_ptr<Tracker> tracker, Behaviour behaviour)
        : name_(std::move(name)), tracker_(std::move(tracker)), behaviour_(std::move(behaviour)) {}

    // The order is: record the start, meet the group, await the flag, linger, then end. A failing
    // probe records its end before it signals, so a probe released by that flag always ends later
    // in the event list.
    ValueMap call(const ValueMap& inputs, const ValueMap&) const override {
        tracker_->start(name_, inputs);
        if (!behaviour_.group.empty()) {
            tracker_->meet(behaviour_.group, behaviour_.group_size);
        }
        if (!behaviour_.await_flag.empty()) {
            tracker_->await_flag(behaviour_.await_flag);
        }
        if (behaviour_.linger) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!behaviour_.fail_signalling.empty()) {
            tracker_->end(name_);
            tracker_->signal(behaviour_.fail_signalling);
            if (behaviour_.hand_back) {
                // Building the Python exception needs the interpreter lock, which the run has
                // released. The guard is held while the NodeFailure is built and thrown.
                nodeweave::InterpreterLockGuard lock;
                throw nodeweave::NodeFailure(nodeweave::PythonError(PyExc_ValueError, name_),
                                             nodeweave::NodeFailure::Source::callable);
            }
            // Outside the hand-back case the failure is a plain InternalFailure carrying the
            // node's name.
            throw InternalFailure("node " + name_ + " failed on purpose");
        }
        tracker_->end(name_);
        return behaviour_.returns;
    }

private:
    std::string name_;
    std::shared_ptr<Tracker> tracker_;
    Behaviour behaviour_;
};

// Each probe gets its own callable, and all probes of one test share the tracker.
NodeFunction probe(const std::string& name, const std::shared_ptr<Tracker>& tracker, Behaviour behaviour = {}) {
    return NodeFunction(std::make_shared<const Probe>(name, tracker, std::move(behaviour)));
}

ValueMap ints(std::initializer_list<std::pair<const char*, Value::Int>> entries) {
    ValueMap map;
    for (const auto& [key, number] : entries) {
        map.insert(key, Value(number));
    }
    return map;
}

// Gives nullopt both for a missing key and for a value that is not an Int.
std::optional<Value::Int> int_at(const ValueMap& map, const char* key) {
    const Value* value = map.find(key);
    if (value == nullptr || value->get_if<Value::Int>() == nullptr) {
        return std::nullopt;
    }
    return *value->get_if<Value::Int>();
}

// Nodes get no label, so the tracker tells them apart by the probe name.
void add(Graph& graph, NodeFunction function, const VariablePairs& inputs = {}, const VariablePairs& outputs = {}) {
    graph.add(std::move(function), std::nullopt, inputs, outputs);
}

// A root node, then one single-node branch per entry: the branch nodes form one
// level, in the order given.
Dag fan_out(const std::shared_ptr<Tracker>& tracker,
            const std::vector<std::pair<std::string, Behaviour>>& branches,
            const VariablePairs& branch_outputs = {}) {
    // Each branch node depends only on root, so all of them land in level 1 in the order given.
    Graph graph;
    add(graph, probe("root", tracker));
    for (const auto& [name, behaviour] : branches) {
        Graph side;
        add(side, probe(name, tracker, behaviour), {}, branch_outputs);
        graph.branch(std::move(side));
    }
    return std::move(graph).build();
}

}  // namespace

TEST_CASE("one-node levels run on the calling thread against the live context") {
    auto tracker = std::make_shared<Tracker>();
    Graph graph;
    add(graph, probe("first", tracker, returning(ints({{"r", 1}}))), {}, {{"r", "x"}});
    add(graph, probe("second", tracker, returning(ints({{"r", 2}}))), {{"x", "seen"}}, {{"r", "y"}});
    const Dag dag = std::move(graph).build();

    // The same tracker serves both runs; thread_of and inputs_of keep the values from the latest
    // one.
    for (std::optional<std::uint64_t> max_threads : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(3)}) {
        const ExecutionContext context = dag.execute(true, max_threads);
        CHECK(tracker->thread_of("first") == std::this_thread::get_id());
        CHECK(tracker->thread_of("second") == std::this_thread::get_id());
        // second's input "seen" is mapped from x, which first wrote as its r.
        CHECK(int_at(tracker->inputs_of("second"), "seen") == 1);
        CHECK(int_at(context, "x") == 1);
        CHECK(int_at(context, "y") == 2);
    }
}

// Five probes meet as a group of five, which can only succeed if all five are inside their call at
// the same time.
TEST_CASE("without max_threads every node of a level runs at once") {
    auto tracker = std::make_shared<Tracker>();
    const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
    std::vector<std::pair<std::string, Behaviour>> branches;
    for (const std::string& name : names) {
        branches.push_back({name, meeting("level", 5)});
    }
    const Dag dag = fan_out(tracker, branches);
    REQUIRE(dag.levels().size() == 2);

    dag.execute(true, std::nullopt);
    CHECK_FALSE(tracker->waits_gave_up());
    CHECK(tracker->most_running() == 5);
    std::set<std::thread::id> threads;
    for (const std::string& name : names) {
        const auto thread = tracker->thread_of(name);
        REQUIRE(thread.has_value());
        CHECK(*thread != std::this_thread::get_id());
        threads.insert(*thread);
    }
    // Five distinct threads, none of them the caller's.
    CHECK(threads.size() == 5);
}

TEST_CASE("max_threads splits a level into chunks that run one after another") {
    auto tracker = std::make_shared<Tracker>();
    // Chunks (a, b), (c, d), (e): the members of a full chunk wait for each other.
    const Dag dag = fan_out(tracker, {{"a", lingering(meeting("first chunk", 2))},
                                      {"b", lingering(meeting("first chunk", 2))},
                                      {"c", lingering(meeting("second chunk", 2))},
                                      {"d", lingering(meeting("second chunk", 2))},
                                      {"e", lingering(Behaviour())}});

    // With a limit of 2 the level splits into chunks (a, b), (c, d) and (e). The meetings only
    // complete if both members of a chunk run together.
    dag.execute(true, 2);
    CHECK_FALSE(tracker->waits_gave_up());
    CHECK(tracker->most_running() == 2);
    auto started = [&](const char* node) { return tracker->position(node, true); };
    auto ended = [&](const char* node) { return tracker->position(node, false); };
    // Every node of the second chunk starts only after both nodes of the first have ended.
    for (const char* later : {"c", "d"}) {
        CAPTURE(later);
        CHECK(started(later) > ended("a"));
        CHECK(started(later) > ended("b"));
    }
    CHECK(started("e") > ended("c"));
    CHECK(started("e") > ended("d"));
    for (const char* node : {"a", "b", "c", "d", "e"}) {
        CHECK(tracker->thread_of(node) != std::this_thread::get_id());
    }
}

TEST_CASE("max_threads 0 runs a level one node at a time and merges in level order") {
    // 0 and 1 both give one node at a time, on a worker thread rather than the caller's.
    for (std::uint64_t max_threads : {0, 1}) {
        CAPTURE(max_threads);
        auto tracker = std::make_shared<Tracker>();
        const Dag dag = fan_out(tracker,
                                {{"a", lingering(returning(ints({{"r", 1}})))},
                                 {"b", lingering(returning(ints({{"r", 2}})))},
                                 {"c", lingering(returning(ints({{"r", 3}})))}},
                                {{"r", "x"}});

        const ExecutionContext context = dag.execute(true, max_threads);
        CHECK(tracker->most_running() == 1);
        CHECK(tracker->start_order() == std::vector<std::string>{"root", "a", "b", "c"});
        CHECK(tracker->position("b", true) > tracker->position("a", false));
        CHECK(tracker->position("c", true) > tracker->position("b", false));
        for (const char* node : {"a", "b", "c"}) {
            CHECK(tracker->thread_of(node) != std::this_thread::get_id());
        }
        // All three write x, and c's 3 wins because merging follows level order.
        CHECK(int_at(context, "x") == 3);
    }
}

TEST_CASE("a node never sees outputs of its own level but the next level does") {
    // The same checks run without a limit, with one thread and with two.
    for (std::optional<std::uint64_t> max_threads :
         {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(1), std::optional<std::uint64_t>(2)}) {
        CAPTURE(max_threads.value_or(99));
        auto tracker = std::make_shared<Tracker>();
        Graph graph;
        add(graph, probe("root", tracker, returning(ints({{"r", 1}}))), {}, {{"r", "root"}});
        Graph first;  // level 1, then level 2
        add(first, probe("a", tracker, returning(ints({{"r", 2}}))), {{"root", "root"}, {"b", "b"}}, {{"r", "a"}});
        add(first, probe("after", tracker, returning(ints({{"r", 4}}))), {{"a", "a"}, {"b", "b"}}, {{"r", "after"}});
        Graph second;  // level 1
        add(second, probe("b", tracker, returning(ints({{"r", 3}}))), {{"root", "root"}, {"a", "a"}}, {{"r", "b"}});
        graph.branch(std::move(first));
        graph.branch(std::move(second));
        const Dag dag = std::move(graph).build();
        // Ids are root 0, a 1, after 2, b 3. a and b share level 1 and each reads the other's
        // output.
        REQUIRE(dag.levels() == std::vector<std::vector<nodeweave::NodeId>>{{0}, {1, 3}, {2}});

        const ExecutionContext context = dag.execute(true, max_threads);
        const ValueMap a_saw = tracker->inputs_of("a");
        const ValueMap b_saw = tracker->inputs_of("b");
        const ValueMap after_saw = tracker->inputs_of("after");
        // a and b each saw root alone: neither saw the other's output, as that output comes from
        // their own level.
        CHECK(a_saw.size() == 1);
        CHECK(int_at(a_saw, "root") == 1);
        CHECK(b_saw.size() == 1);
        CHECK(int_at(b_saw, "root") == 1);
        CHECK(int_at(after_saw, "a") == 2);
        CHECK(int_at(after_saw, "b") == 3);
        // root, a, b and after are the only four variables.
        CHECK(context.size() == 4);
    }
}

TEST_CASE("a failing worker ends the run once the rest of its chunk has finished") {
    auto tracker = std::make_shared<Tracker>();
    // Level 1 is a, b, c, d, with chunks (a, b, c), (d); "later" follows a.
    Graph graph;
    add(graph, probe("root", tracker));
    Graph first;
    add(first, probe("a", tracker, waiting_for("failed")));
    add(first, probe("later", tracker));
    graph.branch(std::move(first));
    for (auto [name, behaviour] : {std::pair<const char*, Behaviour>{"b", failing_with("failed")},
                                   std::pair<const char*, Behaviour>{"c", waiting_for("failed")},
                                   std::pair<const char*, Behaviour>{"d", Behaviour()}}) {
        Graph side;
        add(side, probe(name, tracker, behaviour));
        graph.branch(std::move(side));
    }
    const Dag dag = std::move(graph).build();

    // With a limit of 3, b's failure on a worker reaches the caller as InternalFailure with this
    // message, not with b's own.
    CHECK_THROWS_WITH_AS(dag.execute(true, 3), "a scoped thread panicked", InternalFailure);
    CHECK_FALSE(tracker->waits_gave_up());
    // a and c waited for b's failure and still ran to their end before the run ended.
    CHECK(tracker->position("a", false) > tracker->position("b", false));
    CHECK(tracker->position("c", false) > tracker->position("b", false));
    // d's chunk and level 2 never start.
    CHECK(tracker->position("d", true) == -1);
    CHECK(tracker->position("later", true) == -1);
}

// Records what a run's observer is told, and on which thread. Given a tracker,
// it signals `failure_heard` on it once told of a failure, then takes a while,
// as a Python callback may.
class RecordingObserver final : public nodeweave::NodeObserver {
public:
    RecordingObserver() = default;
    RecordingObserver(std::shared_ptr<Tracker> tracker, std::string failure_heard)
        : tracker_(std::move(tracker)), failure_heard_(std::move(failure_heard)) {}

    void node_finished(const nodeweave::Node& node, const nodeweave::NodeTiming& timing,
                       nodeweave::NodeFailure* failure, bool /*from_cache*/) const override {
        {
            std::lock_guard lock(mutex_);
            // Locked because worker threads report at the same time.
            heard_.push_back(
                {node.id, std::this_thread::get_id(), timing.seconds >= 0 && timing.started >= 0, failure != nullptr});
        }
        // The signal and pause happen outside the lock, so other reports are not held up.
        if (tracker_ && failure != nullptr) {
            tracker_->signal(failure_heard_);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    struct Heard {
        nodeweave::NodeId id;
        std::thread::id thread;
        bool timed;
        bool failed;
    };
    std::vector<Heard> heard() const {
        std::lock_guard lock(mutex_);
        return heard_;
    }

private:
    std::shared_ptr<Tracker> tracker_;
    std::string failure_heard_;
    mutable std::mutex mutex_;
    // mutable because node_finished is const.
    mutable std::vector<Heard> heard_;
};

// The observer heard exactly the `ran` nodes, each once, timed, on the thread
// that ran it, and of a failure for those named in `failed`.
void check_heard(const RecordingObserver& observer, const Tracker& tracker,
                 const std::map<nodeweave::NodeId, std::string>& ran, const std::set<std::string>& failed) {
    // Keyed by id; emplace keeps the first report for an id.
    std::map<nodeweave::NodeId, RecordingObserver::Heard> heard;
    for (const auto& entry : observer.heard()) {
        heard.emplace(entry.id, entry);
    }
    REQUIRE(heard.size() == ran.size());
    for (const auto& [id, name] : ran) {
        REQUIRE(heard.count(id) == 1);
        CHECK(heard[id].thread == tracker.thread_of(name));
        CHECK(heard[id].timed);
        CHECK(heard[id].failed == (failed.count(name) == 1));
    }
}

// The members of the ExceptionGroup a failed run raises; with the interpreter lock held.
PyObjectRef exception_group_members(nodeweave::RunFailed& failed, Py_ssize_t expected) {
    // to_python_error builds the ExceptionGroup from the run's failures. The caller must hold the
    // interpreter lock for every Python call here.
    nodeweave::PythonError error = failed.to_python_error();
    CHECK(std::string(Py_TYPE(error.exception())->tp_name) == "ExceptionGroup");
    PyObjectRef members(PyObject_GetAttrString(error.exception(), "exceptions"), PyObjectRef::steal);
    REQUIRE(PyTuple_Check(members.get()));
    REQUIRE(PyTuple_GET_SIZE(members.get()) == expected);
    return members;
}

TEST_CASE("a run that stops at the first failure raises the failures of the chunk that had them") {
    auto tracker = std::make_shared<Tracker>();
    // Ids: root 0, a 1, later 2, b 3, c 4, d 5. Level 1 is a, b, c, d in chunks
    // (a, b, c), (d); c fails first, then b; "later" follows a.
    Behaviour fails_second = failing_with("b failed");
    // b waits until c has failed, so c fails first; a waits for b's failure, so it is still
    // running when both failures are in.
    fails_second.await_flag = "c failed";
    fails_second.hand_back = true;
    Behaviour fails_first = failing_with("c failed");
    fails_first.hand_back = true;
    Graph graph;
    add(graph, probe("root", tracker), {{"seed", "seed"}});
    Graph first;
    add(first, probe("a", tracker, waiting_for("b failed")));
    add(first, probe("later", tracker));
    graph.branch(std::move(first));
    for (auto [name, behaviour] : {std::pair<const char*, Behaviour>{"b", fails_second},
                                   std::pair<const char*, Behaviour>{"c", fails_first},
                                   std::pair<const char*, Behaviour>{"d", Behaviour()}}) {
        Graph side;
        add(side, probe(name, tracker, behaviour));
        graph.branch(std::move(side));
    }
    const Dag dag = std::move(graph).build();
    RecordingObserver observer;

    std::optional<nodeweave::RunFailed> failed;
    try {
        // The run starts from seed 7 in its initial context, stops at the first failure, and
        // reports to the observer.
        dag.execute(true, 3, nodeweave::RunOptions{ints({{"seed", 7}}), true, &observer});
    } catch (nodeweave::RunFailed& caught) {
        failed.emplace(std::move(caught));
    }
    REQUIRE(failed.has_value());
    CHECK_FALSE(tracker->waits_gave_up());
    // root's input "seed" came from the initial context.
    CHECK(int_at(tracker->inputs_of("root"), "seed") == 7);
    CHECK(tracker->position("a", false) > tracker->position("b", false));
    CHECK(tracker->position("d", true) == -1);
    CHECK(tracker->position("later", true) == -1);

    // Only the four nodes that ran were reported; b and c were reported with failures.
    check_heard(observer, *tracker, {{0, "root"}, {1, "a"}, {3, "b"}, {4, "c"}}, {"b", "c"});

    // Held to the end of the test for the Python calls below.
    nodeweave::InterpreterLockGuard lock;
    const PyObjectRef members = exception_group_members(*failed, 2);
    // In node-id order, b before c, though c failed first.
    PyObjectRef first_text(PyObject_Str(PyTuple_GET_ITEM(members.get(), 0)), PyObjectRef::steal);
    // str of each member is the node name the probe gave PythonError.
    CHECK(std::string(PyUnicode_AsUTF8(first_text.get())) == "b");
}

// root forms a one-node level and runs on the calling thread, so its InternalFailure reaches the
// caller with its own message.
TEST_CASE("a failing node of a one-node level ends the run with its own failure") {
    auto tracker = std::make_shared<Tracker>();
    Graph graph;
    add(graph, probe("root", tracker, failing_with("failed")));
    add(graph, probe("next", tracker));
    const Dag dag = std::move(graph).build();
    CHECK_THROWS_WITH_AS(dag.execute(true, std::nullopt), "node root failed on purpose", InternalFailure);
    CHECK(tracker->position("next", true) == -1);
}

namespace {

// Passes the object it receives as `in` on as `out`, alone and inside a nested map.
class Forward final : public nodeweave::NodeCallable {
public:
    ValueMap call(const ValueMap& inputs, const ValueMap&) const override {
        ValueMap result;
        // Without an `in` input the result is empty.
        if (const Value* in = inputs.find("in")) {
            result.insert("out", *in);
            ValueMap wrapped;
            wrapped.insert("object", *in);
            // The nested map also carries a list of ints beside the object.
            wrapped.insert("numbers", Value(Value::IntList{1, 2, 3}));
            result.insert("wrapped", Value(Value::Map(std::move(wrapped))));
        }
        return result;
    }
};

// Returns one Python object under `out`, alone and nested.
class Source final : public nodeweave::NodeCallable {
public:
    explicit Source(PyObjectRef object) : object_(std::move(object)) {}
    ValueMap call(const ValueMap&, const ValueMap&) const override {
        ValueMap result;
        // Both values hold references to the same object, one alone and one inside a map.
        result.insert("out", Value(Value::PyObject(object_)));
        ValueMap wrapped;
        wrapped.insert("object", Value(Value::PyObject(object_)));
        result.insert("wrapped", Value(Value::Map(std::move(wrapped))));
        return result;
    }

private:
    PyObjectRef object_;
};

}  // namespace

TEST_CASE("concurrent parallel runs pass Python objects between many threads") {
    PyObjectRef object;
    PyObjectRef function;
    Py_ssize_t before = 0;
    {
        nodeweave::InterpreterLockGuard lock;
        object = PyObjectRef(PyList_New(0), PyObjectRef::steal);
        PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
        // The lambda returns the object it got as in, plus the number of inputs it saw.
        function = PyObjectRef(PyRun_String("lambda inputs, params: {'out': inputs.get('in'), 'count': len(inputs)}",
                                            Py_eval_input, globals, globals),
                               PyObjectRef::steal);
        REQUIRE(object);
        REQUIRE(function);
        // The baseline count is taken while only `object` refers to the list.
        before = Py_REFCNT(object.get());
    }

    constexpr int width = 12;
    // Held in an optional so it can be destroyed before the count is checked; the DAG holds the
    // Source node, and with it a reference.
    std::optional<Dag> dag;
    {
        const auto forward = std::make_shared<const Forward>();
        const auto python = std::make_shared<const nodeweave::PythonNodeFunction>(function);
        Graph graph;
        graph.add(NodeFunction(std::make_shared<const Source>(object)), std::nullopt, {},
                  {{"out", "seed"}, {"wrapped", "seed_wrapped"}});
        for (int i = 0; i < width; ++i) {
            const std::string prefix = "b" + std::to_string(i) + "_";
            Graph side;
            // seed_wrapped is mapped to an input Forward never reads, so the nested map still
            // reaches each branch's first node.
            side.add(NodeFunction(forward), std::nullopt, {{"seed", "in"}, {"seed_wrapped", "unused"}},
                     {{"out", prefix + "1"}, {"wrapped", prefix + "w"}});
            side.add(NodeFunction(python), std::nullopt, {{prefix + "1", "in"}, {prefix + "w", "w"}},
                     {{"out", prefix + "2"}});
            side.add(NodeFunction(forward), std::nullopt, {{prefix + "2", "in"}}, {{"out", prefix + "3"}});
            graph.branch(std::move(side));
        }
        dag.emplace(std::move(graph).build());
    }
    // Source forms the first level, and each of a branch's three nodes adds a level.
    REQUIRE(dag->level_count() == 4);

    constexpr int runs_per_thread = 20;
    // Each runner indexes by run plus its own number, so at any moment the two runners use
    // different limits.
    const std::optional<std::uint64_t> limits[] = {std::nullopt, 3, 0, 5};
    std::vector<std::thread> runners;
    // Each runner writes only its own slot, and the slots are read only after both runners have
    // joined.
    std::vector<int> complete(2, 0);
    for (int r = 0; r < 2; ++r) {
        runners.emplace_back([&, r] {
            for (int run = 0; run < runs_per_thread; ++run) {
                const ExecutionContext context = dag->execute(true, limits[(run + r) % 4]);
                bool all_there = true;
                for (int i = 0; i < width; ++i) {
                    // The object must come back through the forward, Python and forward nodes as
                    // the very same object, not as a copy.
                    const Value* last = context.find("b" + std::to_string(i) + "_3");
                    all_there = all_there && last != nullptr && last->get_if<Value::PyObject>() != nullptr &&
                                last->get_if<Value::PyObject>()->get() == object.get();
                }
                complete[static_cast<std::size_t>(r)] += all_there ? 1 : 0;
            }
        });
    }
    for (std::thread& runner : runners) {
        runner.join();
    }
    CHECK(complete == std::vector<int>{runs_per_thread, runs_per_thread});

    dag.reset();
    nodeweave::InterpreterLockGuard lock;
    // Every copy made by the runs, and the source node's own reference, is gone.
    CHECK(Py_REFCNT(object.get()) == before);
    // Cleared while the lock is held, as dropping the references releases them.
    object = PyObjectRef();
    function = PyObjectRef();
}

// ---------------------------------------------------------------------------
// Without level barriers: each node starts as soon as what it waits for has ended.

namespace {

// The options point into the DAG's own data flow, so the DAG must outlive the run.
nodeweave::RunOptions without_barriers(const Dag& dag, ValueMap inputs = {}) {
    nodeweave::RunOptions options;
    options.initial_context = std::move(inputs);
    options.data_flow = &dag.data_flow();
    return options;
}

}  // namespace

TEST_CASE("without level barriers a node of a later level runs beside a slow one of an earlier level") {
    // root -> long1 -> long2; root -> short. short (level 1) and long2 (level 2)
    // meet: a barrier after level 1 would keep them apart.
    auto tracker = std::make_shared<Tracker>();
    Graph graph;
    add(graph, probe("root", tracker));
    Graph long_branch;
    add(long_branch, probe("long1", tracker));
    add(long_branch, probe("long2", tracker, meeting("overlap", 2)));
    graph.branch(std::move(long_branch));
    Graph short_branch;
    add(short_branch, probe("short", tracker, meeting("overlap", 2)));
    graph.branch(std::move(short_branch));
    const Dag dag = std::move(graph).build();

    dag.execute(true, std::nullopt, without_barriers(dag));
    CHECK_FALSE(tracker->waits_gave_up());
    // A peak of 2 shows short and long2 overlapped.
    CHECK(tracker->most_running() == 2);
}

TEST_CASE("without level barriers a reader sees the latest write of the levels before its own") {
    // Level 1: first (x = 1, slow), other, second (x = 2); level 2: reader, after
    // `other` only. The reader waits for both writers and sees the later one's x,
    // as the levels in order give, whichever ends last.
    for (std::optional<std::uint64_t> max_threads :
         {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(1), std::optional<std::uint64_t>(2)}) {
        auto tracker = std::make_shared<Tracker>();
        Graph graph;
        add(graph, probe("root", tracker, returning(ints({{"x", 0}}))), {}, {{"x", "x"}});
        Graph first;
        add(first, probe("first", tracker, lingering(returning(ints({{"x", 1}})))), {}, {{"x", "x"}});
        graph.branch(std::move(first));
        Graph other;
        add(other, probe("other", tracker));
        add(other, probe("reader", tracker), {{"x", "seen"}});
        graph.branch(std::move(other));
        Graph second;
        add(second, probe("second", tracker, returning(ints({{"x", 2}}))), {}, {{"x", "x"}});
        graph.branch(std::move(second));
        const Dag dag = std::move(graph).build();

        const ExecutionContext context = dag.execute(true, max_threads, without_barriers(dag));
        CHECK(int_at(tracker->inputs_of("reader"), "seen") == 2);
        // reader starts only after the slow first has ended, even though reader's own dependency
        // is other.
        CHECK(tracker->position("reader", true) > tracker->position("first", false));
        CHECK(int_at(context, "x") == 2);
    }
}

// Six lingering nodes with a limit of 2 never exceed two running at once.
TEST_CASE("without level barriers max_threads bounds the nodes running at once") {
    auto tracker = std::make_shared<Tracker>();
    std::vector<std::pair<std::string, Behaviour>> branches;
    for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
        branches.push_back({name, lingering(Behaviour())});
    }
    const Dag dag = fan_out(tracker, branches);
    dag.execute(true, 2, without_barriers(dag));
    CHECK(tracker->most_running() == 2);
}

TEST_CASE("without level barriers the run's inputs reach readers and many runs share the pool") {
    Graph graph;
    // The root does nothing. The seed each branch copies comes from the run's initial context.
    add(graph, NodeFunction::no_op());
    for (const char* copy : {"copy", "other copy"}) {
        Graph side;
        add(side, NodeFunction(std::make_shared<const Forward>()), {{"seed", "in"}}, {{"out", copy}});
        graph.branch(std::move(side));
    }
    const Dag dag = std::move(graph).build();
    std::vector<std::thread> runners;
    std::atomic<int> right{0};
    // Four runners, each doing 50 runs with its own seed t; a run counts as right only if both
    // copies hold that runner's seed.
    for (int t = 0; t < 4; ++t) {
        runners.emplace_back([&, t] {
            for (int k = 0; k < 50; ++k) {
                const ExecutionContext context = dag.execute(true, std::nullopt, without_barriers(dag, ints({{"seed", t}})));
                right += int_at(context, "copy") == t && int_at(context, "other copy") == t ? 1 : 0;
            }
        });
    }
    for (std::thread& runner : runners) {
        runner.join();
    }
    // 4 runners times 50 runs, so no run saw another run's inputs.
    CHECK(right == 200);
}

TEST_CASE("without level barriers a run that stops at the first failure starts no node after it") {
    auto tracker = std::make_shared<Tracker>();
    // Ids: root 0, a 1, later 2, g 3, f 4, d 5; level 1 is a, g, f, d. With three
    // threads, root's thread goes on with a and the pool takes g and f, the
    // earliest queued, leaving d ready. a, g and f all run before f fails; once
    // the observer has heard of it, g fails and a ends, which makes "later" ready.
    Behaviour fails_first = failing_with("f failed");
    fails_first.group = "running";
    fails_first.group_size = 3;
    fails_first.hand_back = true;
    Behaviour fails_after = failing_with("g failed");
    fails_after.group = "running";
    fails_after.group_size = 3;
    fails_after.await_flag = "failure heard";
    fails_after.hand_back = true;
    // a joins the same three-way meeting and then waits for the observer, so it ends after f has
    // failed.
    Behaviour outlives = meeting("running", 3);
    outlives.await_flag = "failure heard";
    Graph graph;
    add(graph, probe("root", tracker));
    Graph first;
    add(first, probe("a", tracker, outlives));
    add(first, probe("later", tracker));
    graph.branch(std::move(first));
    for (auto [name, behaviour] : {std::pair<const char*, Behaviour>{"g", fails_after},
                                   std::pair<const char*, Behaviour>{"f", fails_first},
                                   std::pair<const char*, Behaviour>{"d", Behaviour()}}) {
        Graph side;
        add(side, probe(name, tracker, behaviour));
        graph.branch(std::move(side));
    }
    const Dag dag = std::move(graph).build();
    const auto level = dag.level(1);
    // Pins the ids named in the comment above.
    REQUIRE(std::vector<nodeweave::NodeId>(level.begin(), level.end()) == std::vector<nodeweave::NodeId>{1, 3, 4, 5});
    // The observer signals "failure heard" on the first failure it is told of, which releases g
    // and a.
    RecordingObserver observer(tracker, "failure heard");
    nodeweave::RunOptions options = without_barriers(dag);
    options.stop_at_first_failure = true;
    options.observer = &observer;

    std::optional<nodeweave::RunFailed> failed;
    try {
        dag.execute(true, 3, std::move(options));
    } catch (nodeweave::RunFailed& caught) {
        failed.emplace(std::move(caught));
    }
    REQUIRE(failed.has_value());
    CHECK_FALSE(tracker->waits_gave_up());
    // The running nodes finished; neither the ready d nor "later", made ready by
    // a's end, started.
    CHECK(tracker->position("a", false) > tracker->position("f", false));
    CHECK(tracker->position("g", false) > tracker->position("f", false));
    CHECK(tracker->position("d", true) == -1);
    CHECK(tracker->position("later", true) == -1);

    // The observer heard root, a, g and f, with g and f reported as failed.
    check_heard(observer, *tracker, {{0, "root"}, {1, "a"}, {3, "g"}, {4, "f"}}, {"g", "f"});

    nodeweave::InterpreterLockGuard lock;
    const PyObjectRef members = exception_group_members(*failed, 2);
    // In node-id order, g before f, though f failed first; each names its node.
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject* const member = PyTuple_GET_ITEM(members.get(), i);
        PyObjectRef text(PyObject_Str(member), PyObjectRef::steal);
        // Each member's notes name the node it came from.
        PyObjectRef notes(PyObject_GetAttrString(member, "__notes__"), PyObjectRef::steal);
        PyObjectRef shown(PyObject_Repr(notes.get()), PyObjectRef::steal);
        REQUIRE(shown);
        CHECK(std::string(PyUnicode_AsUTF8(text.get())) == (i == 0 ? "g" : "f"));
        // g is node 3 and f is node 4.
        CHECK(std::string(PyUnicode_AsUTF8(shown.get())) == (i == 0 ? "['in node 3']" : "['in node 4']"));
    }
}
