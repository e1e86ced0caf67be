// Nodes with thousands of mapping entries: every step over them stays linear.
// Builds of the core tests count the entries that linear scans look at
// (keyed_hash.hpp); a step that scanned a wide mapping once for each of its
// entries would count their square.
#include <doctest/doctest.h>

#include <Python.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dag/dag.hpp"
#include "dag/data_flow.hpp"
#include "graph/graph.hpp"
#include "values/conversion.hpp"
#include "interpreter/interpreter_lock.hpp"
#include "values/keyed_hash.hpp"
#include "node_functions/python_node_function.hpp"

using nodeweave::Dag;
using nodeweave::Graph;
using nodeweave::InternedNames;
using nodeweave::InterpreterLockGuard;
using nodeweave::NodeFunction;
using nodeweave::PyObjectRef;
using nodeweave::RunOptions;
using nodeweave::VariablePairs;

namespace {

// Used both as the number of variables each wide mapping has and as the unit for the linear bounds
// below.
constexpr std::size_t width = 4000;
// Scans of small containers still happen (a node's one-entry maps); a scan per
// entry of a wide one would be width / 2 times this.
constexpr std::size_t scanned_per_entry = nodeweave::linear_scan_limit;

// The entries scans looked at while `step` ran.
std::size_t scanned_by(const std::function<void()>& step) {
    // The counter is shared and global, so the difference counts only the scans made while `step`
    // ran. This holds only if nothing else scans at the same time.
    const std::size_t before = nodeweave::scanned_entries.load();
    step();
    return nodeweave::scanned_entries.load() - before;
}

// For example, ("o", "v") gives the pairs ("o0", "v0") through ("o3999", "v3999").
VariablePairs numbered_pairs(std::string_view first, std::string_view second) {
    VariablePairs pairs;
    for (std::size_t i = 0; i < width; ++i) {
        pairs.emplace_back(std::string(first) + std::to_string(i), std::string(second) + std::to_string(i));
    }
    return pairs;
}

// The views point into `pairs`, so `pairs` must outlive the returned vector.
std::vector<std::string_view> sides(const VariablePairs& pairs, bool seconds) {
    std::vector<std::string_view> names;
    for (const auto& [first, second] : pairs) {
        names.emplace_back(seconds ? second : first);
    }
    return names;
}

// The expression runs with the __main__ module's dict as its globals. The caller must hold the
// interpreter lock. On failure the Python error is printed before REQUIRE stops the test.
PyObjectRef evaluate(const std::string& expression) {
    PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
    PyObject* result = PyRun_String(expression.c_str(), Py_eval_input, globals, globals);
    if (result == nullptr) {
        PyErr_Print();
    }
    REQUIRE(result != nullptr);
    return PyObjectRef(result, PyObjectRef::steal);
}

// The value must hold a Python object. The lock is taken only to read the integer.
long long as_integer(const nodeweave::Value* value) {
    REQUIRE(value != nullptr);
    const auto* object = value->get_if<nodeweave::Value::PyObject>();
    REQUIRE(object != nullptr);
    InterpreterLockGuard lock;
    return PyLong_AsLongLong(object->get());
}

}  // namespace

TEST_CASE("a node writing thousands of variables and one reading and rewriting them cost linear work") {
    // writer: o<i> -> v<i>; rewriter: v<i> -> i<i>, o<i> -> v<i>, adding one.
    const VariablePairs writes = numbered_pairs("o", "v");
    // The rewriter's input i<i> comes from variable v<i>, and its output o<i> goes back to v<i>.
    const VariablePairs reads = numbered_pairs("v", "i");
    const std::string count = std::to_string(width);
    std::optional<NodeFunction> writer;
    std::optional<NodeFunction> rewriter;
    {
        InterpreterLockGuard lock;
        PyObjectRef write_all = evaluate("lambda inputs, params: {f'o{i}': i for i in range(" + count + ")}");
        PyObjectRef add_one =
            evaluate("lambda inputs, params: {f'o{i}': inputs[f'i{i}'] + 1 for i in range(" + count + ")}");
        // Two callables, each with about `width` names, so the bound allows two scans' worth per
        // entry.
        CHECK(scanned_by([&] {
                  writer.emplace(std::make_shared<const nodeweave::PythonNodeFunction>(
                      write_all, InternedNames(), InternedNames(sides(writes, false))));
                  rewriter.emplace(std::make_shared<const nodeweave::PythonNodeFunction>(
                      add_one, InternedNames(sides(reads, true)), InternedNames(sides(writes, false))));
              }) <= 2 * scanned_per_entry * width);
    }

    Graph graph;
    CHECK(scanned_by([&] {
              graph.add(*writer, "writer", {}, writes);
              graph.add(*rewriter, "rewriter", reads, writes);
          }) <= 2 * scanned_per_entry * width);
    std::optional<Dag> dag;
    CHECK(scanned_by([&] { dag.emplace(std::move(graph).build()); }) <= scanned_per_entry * width);

    const struct {
        const char* name;
        std::function<nodeweave::ExecutionContext()> run;
    } runs[] = {
        {"sequential", [&] { return dag->execute(false, std::nullopt); }},
        {"level by level", [&] { return dag->execute(true, std::nullopt); }},
        {"without barriers", [&] { return dag->execute(true, std::nullopt, RunOptions{{}, false, nullptr, &dag->data_flow()}); }},
    };
    for (const auto& run : runs) {
        CAPTURE(run.name);
        nodeweave::ExecutionContext context;
        CHECK(scanned_by([&] { context = run.run(); }) <= 2 * scanned_per_entry * width);
        // Both nodes write only v0 to v3999, so the context holds exactly `width` variables.
        CHECK(context.size() == width);
        // The writer stores 3999 in v3999, and the rewriter adds one, giving 4000, which equals
        // `width`.
        CHECK(as_integer(context.find("v" + std::to_string(width - 1))) == static_cast<long long>(width));
        InterpreterLockGuard lock;
        // The context holds Python objects, so it is cleared while the lock is held.
        context = {};
    }

    CHECK(scanned_by([&] { (void)dag->check_data_flow({}); }) <= scanned_per_entry * width);
    CHECK(scanned_by([&] { (void)dag->check_mermaid(); }) <= scanned_per_entry * width);
    CHECK(scanned_by([&] { (void)dag->to_mermaid(); }) <= scanned_per_entry * width);

    InterpreterLockGuard lock;  // the callables go with the DAG
    // The DAG and both callables hold Python references, so all three are released under the lock
    // above.
    dag.reset();
    writer.reset();
    rewriter.reset();
}
