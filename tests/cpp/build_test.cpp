// Graph::build and Dag::build_dag: the branch merge, the execution order and the levels.
#include <doctest/doctest.h>

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dag/dag.hpp"
#include "graph/graph.hpp"
#include "node_functions/node_function.hpp"

using nodeweave::Dag;
using nodeweave::Graph;
using nodeweave::Node;
using nodeweave::NodeFunction;
using nodeweave::NodeId;
using nodeweave::Value;
using nodeweave::ValueMap;

namespace {

using Ids = std::vector<NodeId>;

// Each label becomes a function-less node added after the one before, so in the built graph node i
// depends on node i - 1, as the tests below expect.
Graph chain(std::initializer_list<const char*> labels) {
    Graph graph;
    for (const char* label : labels) {
        graph.add(std::nullopt, std::string(label), {}, {});
    }
    return graph;
}

// One expected node, matched against the built node at the same position.
struct Expected {
    const char* label;
    Ids dependencies;
    bool is_branch_entry;
};

// Also checks that each node's id equals its position, so an expected list fixes both the
// numbering and the dependencies.
void check_nodes(const Dag& dag, const std::vector<Expected>& expected) {
    REQUIRE(dag.nodes().size() == expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Node& node = dag.nodes()[i];
        CAPTURE(i);
        CHECK(node.id == i);
        CHECK(node.label == std::optional<std::string>(expected[i].label));
        CHECK(node.dependencies == expected[i].dependencies);
        CHECK(node.is_branch_entry == expected[i].is_branch_entry);
    }
}

// Builds nodes directly, bypassing Graph, so a test can give dependencies Graph would never
// produce: ids naming no node, cycles or repeats.
std::vector<Node> hand_made(const std::vector<Ids>& dependencies) {
    std::vector<Node> nodes(dependencies.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        nodes[i].id = i;
        nodes[i].dependencies = dependencies[i];
    }
    return nodes;
}

// Runs `body` on a thread with a small stack, where recursing once per level of
// a deep nesting would overflow.
template <class Body>
void run_with_small_stack(Body& body) {
    pthread_attr_t attributes;
    REQUIRE(pthread_attr_init(&attributes) == 0);
    // 256 KiB is small enough that one frame per level of a 100000-deep nesting would not fit.
    REQUIRE(pthread_attr_setstacksize(&attributes, 256 * 1024) == 0);
    pthread_t thread;
    // Captures nothing, so it converts to the plain function pointer pthread_create takes; body
    // travels as a void pointer to the caller's object.
    auto trampoline = [](void* argument) -> void* {
        (*static_cast<Body*>(argument))();
        return nullptr;
    };
    const int created = pthread_create(&thread, &attributes, trampoline, &body);
    pthread_attr_destroy(&attributes);
    REQUIRE(created == 0);
    // Joining before returning keeps body, and every local it captures by reference, alive for the
    // thread's whole run.
    pthread_join(thread, nullptr);
}

// Adds one to the integer it receives as `v`, starting from 0 when it receives none.
class Increment final : public nodeweave::NodeCallable {
public:
    ValueMap call(const ValueMap& inputs, const ValueMap&) const override {
        const Value* input = inputs.find("v");
        // A missing or non-integer v counts as 0, so the first node of a chain yields 1.
        const Value::Int previous =
            input != nullptr && input->get_if<Value::Int>() != nullptr ? *input->get_if<Value::Int>() : 0;
        ValueMap result;
        result.insert("v", Value(previous + 1));
        return result;
    }
};

}  // namespace

TEST_CASE("the merge numbers nodes in list order and translates every dependency") {
    // graph     g0 g1 g2 g3            S_A and S_D fork from g2
    // S_A       a0 a1 a2               S_B forks from a1 (id 1 in S_A)
    //   S_B     b0 b1                  S_C forks from b0 (id 0 in S_B)
    //     S_C   c0 c1
    // S_D       d0
    Graph c = chain({"c0", "c1"});
    Graph b = chain({"b0"});
    b.branch(std::move(c));
    b.add(std::nullopt, std::string("b1"), {}, {});
    Graph a = chain({"a0", "a1"});
    a.branch(std::move(b));
    a.add(std::nullopt, std::string("a2"), {}, {});
    Graph graph = chain({"g0", "g1", "g2"});
    graph.branch(std::move(a));
    graph.branch(chain({"d0"}));
    graph.add(std::nullopt, std::string("g3"), {}, {});

    // Numbering: the building graph's own nodes come first (g0 to g3 as 0 to 3), then each
    // subgraph in the order it was attached, its own nodes before its nested ones: a0 to a2 as 4
    // to 6, b0 and b1 as 7 and 8, c0 and c1 as 9 and 10, d0 as 11. Fork ids are translated too: b
    // forks from a1, local id 1, which becomes 5.
    const Dag dag = std::move(graph).build();
    check_nodes(dag, {
                         {"g0", {}, false},
                         {"g1", {0}, false},
                         {"g2", {1}, false},
                         {"g3", {2}, false},
                         {"a0", {2}, true},
                         {"a1", {4}, false},
                         {"a2", {5}, false},
                         {"b0", {5}, true},
                         {"b1", {7}, false},
                         {"c0", {7}, true},
                         {"c1", {9}, false},
                         {"d0", {2}, true},
                     });
    // Ready nodes run first in, first out: after 2 runs, its dependents 3, 4 and 11 become ready
    // in id order, then 5 after 4, 6 and 7 after 5, and 8 and 9 after 7. A node's level is one
    // more than its deepest dependency's.
    CHECK(dag.execution_order() == Ids{0, 1, 2, 3, 4, 11, 5, 6, 7, 8, 9, 10});
    CHECK(dag.levels() == std::vector<Ids>{{0}, {1}, {2}, {3, 4, 11}, {5}, {6, 7}, {8, 9}, {10}});
}

TEST_CASE("nested forks keep their own numbering when ids coincide") {
    // The nested fork ids (2 in S_A, 0 in S_B) also name nodes of the building
    // graph and of other subgraphs; only the fork node itself is right.
    Graph b2 = chain({"b2_0"});
    Graph b = chain({"b0", "b1"});
    b.branch(chain({"c0"}));  // forks from b1
    b.add(std::nullopt, std::string("b2"), {}, {});
    Graph a = chain({"a0", "a1", "a2"});
    a.branch(std::move(b));  // forks from a2
    Graph graph = chain({"g0", "g1", "g2"});
    graph.branch(chain({"x0", "x1"}));  // forks from g2
    graph.add(std::nullopt, std::string("g3"), {}, {});
    graph.branch(std::move(a));  // forks from g3
    graph.branch(std::move(b2));  // forks from g3 too

    // Fork ids translate within the subgraph that holds them: b's fork a2 (local 2) becomes 8
    // rather than g2's id 2, c0's fork b1 (local 1 in b) becomes 10, and b2_0 forks from g3 as 3.
    const Dag dag = std::move(graph).build();
    check_nodes(dag, {
                         {"g0", {}, false},
                         {"g1", {0}, false},
                         {"g2", {1}, false},
                         {"g3", {2}, false},
                         {"x0", {2}, true},
                         {"x1", {4}, false},
                         {"a0", {3}, true},
                         {"a1", {6}, false},
                         {"a2", {7}, false},
                         {"b0", {8}, true},
                         {"b1", {9}, false},
                         {"b2", {10}, false},
                         {"c0", {10}, true},
                         {"b2_0", {3}, true},
                     });
    // Within a level, nodes keep their execution order: 3 runs before 4, so 3's dependents 6 and
    // 13 come before 4's dependent 5.
    CHECK(dag.levels() == std::vector<Ids>{{0}, {1}, {2}, {3, 4}, {6, 13, 5}, {7}, {8}, {9}, {10}, {11, 12}});
}

TEST_CASE("a subgraph attached before any node is merged unlinked") {
    Graph nested_branch = chain({"n0"});
    Graph early = chain({"e0", "e1"});
    early.branch(std::move(nested_branch));
    Graph graph;
    // Attached while graph has no node, so early has no fork node: e0 gets no dependency and is
    // not marked a branch entry, while n0 inside it still forks from e1, now 2.
    graph.branch(std::move(early));
    graph.add(std::nullopt, std::string("g0"), {}, {});

    const Dag dag = std::move(graph).build();
    check_nodes(dag, {
                         {"g0", {}, false},
                         {"e0", {}, false},
                         {"e1", {1}, false},
                         {"n0", {2}, true},
                     });
    // Two nodes start ready; which comes first is not fixed.
    const Ids& order = dag.execution_order();
    REQUIRE(order.size() == 4);
    CHECK(std::set<NodeId>(order.begin(), order.begin() + 2) == std::set<NodeId>{0, 1});
    CHECK(Ids(order.begin() + 2, order.end()) == Ids{2, 3});
    const auto levels = dag.levels();
    REQUIRE(levels.size() == 3);
    CHECK(std::set<NodeId>(levels[0].begin(), levels[0].end()) == std::set<NodeId>{0, 1});
    // Whatever order the first two nodes took, level 0 lists them in that same order.
    CHECK(Ids(levels[0]) == Ids(order.begin(), order.begin() + 2));
    CHECK(levels[1] == Ids{2});
    CHECK(levels[2] == Ids{3});
}

TEST_CASE("execution order and levels of small graphs") {
    SUBCASE("a chain") {
        const Dag dag = chain({"a", "b", "c"}).build();
        CHECK(dag.execution_order() == Ids{0, 1, 2});
        CHECK(dag.levels() == std::vector<Ids>{{0}, {1}, {2}});
    }
    SUBCASE("a branch after two nodes") {
        Graph graph = chain({"a", "b"});
        graph.branch(chain({"s"}));
        const Dag dag = std::move(graph).build();
        CHECK(dag.nodes()[2].dependencies == Ids{1});
        CHECK(dag.execution_order() == Ids{0, 1, 2});
        CHECK(dag.levels() == std::vector<Ids>{{0}, {1}, {2}});
    }
    SUBCASE("two branches, then a node") {
        Graph graph = chain({"a"});
        graph.branch(chain({"s1"}));
        graph.branch(chain({"s2"}));
        graph.add(std::nullopt, std::string("b"), {}, {});
        const Dag dag = std::move(graph).build();
        CHECK(dag.nodes()[1].dependencies == Ids{0});
        CHECK(dag.nodes()[2].dependencies == Ids{0});
        CHECK(dag.nodes()[3].dependencies == Ids{0});
        CHECK(dag.execution_order() == Ids{0, 1, 2, 3});
        CHECK(dag.levels() == std::vector<Ids>{{0}, {1, 2, 3}});
    }
    SUBCASE("an empty graph") {
        const Dag dag = Graph().build();
        CHECK(dag.nodes().empty());
        CHECK(dag.execution_order().empty());
        // An empty graph has zero levels rather than one empty level.
        CHECK(dag.level_count() == 0);
        CHECK(dag.levels().empty());
    }
    SUBCASE("empty subgraphs, nested ones included") {
        Graph empty_with_branch;
        empty_with_branch.branch(Graph());
        Graph graph;
        graph.branch(std::move(empty_with_branch));
        // Subgraphs without nodes, however deeply nested, add no nodes to the merge.
        const Dag dag = std::move(graph).build();
        CHECK(dag.nodes().empty());
        CHECK(dag.level_count() == 0);
    }
}

TEST_CASE("nodes that can never become ready stay listed but are not ordered") {
    // 2 depends on an id that names no node; 3 and 4 depend on it in turn;
    // 6 and 7 form a cycle; 8 names 0 twice and waits for both.
    const Dag dag = Dag::build_dag(hand_made({{}, {0}, {1, 99}, {2}, {3, 1}, {1}, {7}, {6}, {0, 0}}));
    CHECK(dag.nodes().size() == 9);
    CHECK(dag.execution_order() == Ids{0, 1, 8, 5});
    CHECK(dag.levels() == std::vector<Ids>{{0}, {1, 8}, {5}});
    for (NodeId id = 0; id < 9; ++id) {
        CHECK(dag.nodes()[id].id == id);
    }
}

TEST_CASE("a 100000-deep nesting of branches builds, runs and renders without recursion") {
    constexpr NodeId depth = 100000;
    const auto increment = std::make_shared<const Increment>();
    bool finished = false;
    std::size_t node_count = 0;
    bool dependencies_right = true;
    std::size_t level_count = 0;
    std::optional<Value::Int> sequential;
    std::optional<Value::Int> parallel;
    bool rendered_right = false;

    auto body = [&] {
        Graph graph;
        graph.add(NodeFunction(increment), std::nullopt, {{"v", "v"}}, {{"v", "v"}});
        // Each pass makes a one-node parent whose branch is the graph so far, so the node added
        // last is the outermost. After the merge it gets id 0, and each deeper node forks from the
        // one outside it, giving a single chain 0, 1, ..., 99999.
        for (NodeId i = 1; i < depth; ++i) {
            Graph parent;
            parent.add(NodeFunction(increment), std::nullopt, {{"v", "v"}}, {{"v", "v"}});
            parent.branch(std::move(graph));
            graph = std::move(parent);
        }
        const Dag dag = std::move(graph).build();
        node_count = dag.nodes().size();
        for (NodeId id = 1; id < node_count; ++id) {
            const Node& node = dag.nodes()[id];
            // Results are accumulated instead of checked per node: they reach the doctest checks
            // only after the join, on the test's own thread.
            dependencies_right = dependencies_right && node.dependencies == Ids{id - 1} && node.is_branch_entry;
        }
        level_count = dag.level_count();
        auto read = [](const nodeweave::ExecutionContext& context) -> std::optional<Value::Int> {
            const Value* v = context.find("v");
            return v != nullptr && v->get_if<Value::Int>() ? std::optional(*v->get_if<Value::Int>()) : std::nullopt;
        };
        // Every node adds one to v, so a run through all 100000 nodes yields 100000, sequentially
        // and in parallel alike.
        sequential = read(dag.execute(false, std::nullopt));
        parallel = read(dag.execute(true, std::nullopt));
        const std::string text = dag.to_mermaid();
        // The last arrow, from 99998 to 99999, is labelled with the variable it carries, and the
        // text ends with style lines for the two deepest nodes.
        rendered_right = text.find("    99998 -->|v \u2192 v| 99999\n") != std::string::npos &&
                         text.ends_with("    style 99998 fill:#e1f5ff\n    style 99999 fill:#e1f5ff\n");
        finished = true;
    };
    run_with_small_stack(body);

    REQUIRE(finished);
    CHECK(node_count == depth);
    CHECK(dependencies_right);
    CHECK(level_count == depth);
    CHECK(sequential == Value::Int{depth});
    CHECK(parallel == Value::Int{depth});
    CHECK(rendered_right);
}

TEST_CASE("a 100000-deep nesting of unbuilt graphs is destroyed without recursion") {
    bool finished = false;
    bool one_top_branch = false;
    auto body = [&] {
        {
            // Declared in an inner block, so finished is set only after the whole nesting has been
            // destroyed on the small-stack thread.
            Graph graph;
            graph.add(std::nullopt, std::nullopt, {}, {});
            for (int i = 1; i < 100000; ++i) {
                Graph parent;
                parent.add(std::nullopt, std::nullopt, {}, {});
                parent.branch(std::move(graph));
                graph = std::move(parent);
            }
            one_top_branch = graph.has_branch(1) && !graph.has_branch(2);
        }
        finished = true;
    };
    run_with_small_stack(body);
    CHECK(one_top_branch);
    CHECK(finished);
}
