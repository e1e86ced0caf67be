// Graph::add and Graph::branch: ids, dependencies, fork nodes and mappings.
#include <doctest/doctest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dag/dag.hpp"
#include "graph/graph.hpp"

using nodeweave::Graph;
using nodeweave::Node;
using nodeweave::NodeFunction;
using nodeweave::NodeId;
using nodeweave::ValueMap;
using nodeweave::VariableMapping;
using nodeweave::VariablePairs;

namespace {

// Adds a node without a function, and so with a no-op, and without any mappings; only the label
// varies.
void add(Graph& graph, std::optional<std::string> label = std::nullopt) {
    graph.add(std::nullopt, std::move(label), {}, {});
}

Graph graph_of(int node_count) {
    Graph graph;
    for (int i = 0; i < node_count; ++i) {
        add(graph);
    }
    return graph;
}

// The first node of the branch attached `branch`-th (from 0).
const Node& entry_of(const Graph& graph, std::size_t branch) {
    // branch_entry takes the branch id, which counts from 1, while callers here count attached
    // branches from 0.
    const Node* entry = graph.branch_entry(branch + 1);
    REQUIRE(entry != nullptr);
    return *entry;
}

}  // namespace

TEST_CASE("added nodes form a chain numbered from 0") {
    Graph graph = graph_of(3);
    const auto& nodes = graph.nodes();
    REQUIRE(nodes.size() == 3);
    // Each added node depends on the one added just before it, and the first depends on nothing.
    const std::vector<std::vector<NodeId>> dependencies = {{}, {0}, {1}};
    for (NodeId i = 0; i < 3; ++i) {
        CAPTURE(i);
        CHECK(nodes[i].id == i);
        CHECK(nodes[i].dependencies == dependencies[i]);
        CHECK_FALSE(nodes[i].is_branch_entry);
        CHECK_FALSE(nodes[i].label.has_value());
        CHECK_FALSE(nodes[i].variant_index().has_value());
        CHECK(nodes[i].variant_params().empty());
    }
    CHECK(graph.last_node() == NodeId{2});
    // No branch has been attached yet, so there is no fork node.
    CHECK_FALSE(graph.branch_point().has_value());
}

TEST_CASE("branch ids count from 1 whatever the nodes") {
    Graph graph;
    // The id comes from the number of branches already attached to this graph, not from its node
    // count, and an empty subgraph still takes an id.
    CHECK(graph.branch(Graph()) == 1);
    add(graph);
    add(graph);
    CHECK(graph.branch(graph_of(2)) == 2);
    CHECK(graph.branch(Graph()) == 3);
    add(graph);
    CHECK(graph.branch(graph_of(1)) == 4);
    for (std::uint64_t id = 1; id <= 4; ++id) {
        CHECK(graph.has_branch(id));
    }
    CHECK_FALSE(graph.has_branch(5));
}

TEST_CASE("consecutive branches share their fork node and the next node ignores the branches") {
    Graph graph;
    add(graph, "A");
    // Attaching S1 makes A, the last node, the fork node. S2 then shares it because no node was
    // added in between.
    graph.branch(graph_of(2));  // S1
    CHECK(graph.branch_point() == NodeId{0});
    graph.branch(graph_of(1));  // S2
    // Adding B clears the fork node, and B depends on A rather than on either branch. S3 then
    // forks from B, whose id is 1.
    add(graph, "B");
    CHECK_FALSE(graph.branch_point().has_value());
    graph.branch(graph_of(1));  // S3
    CHECK(graph.branch_point() == NodeId{1});

    for (std::size_t branch : {0, 1}) {
        CAPTURE(branch);
        CHECK(entry_of(graph, branch).dependencies == std::vector<NodeId>{0});
        CHECK(entry_of(graph, branch).is_branch_entry);
    }
    CHECK(graph.nodes()[1].dependencies == std::vector<NodeId>{0});
    CHECK(entry_of(graph, 2).dependencies == std::vector<NodeId>{1});
    CHECK(entry_of(graph, 2).is_branch_entry);

    // Only the subgraph's first node is linked: A 0, B 1, then S1 2 3, S2 4, S3 5.
    const nodeweave::Dag dag = std::move(graph).build();
    const Node& second = dag.nodes()[3];
    CHECK(second.dependencies == std::vector<NodeId>{2});
    CHECK_FALSE(second.is_branch_entry);
}

TEST_CASE("a branch on a graph without nodes links nothing") {
    Graph graph;
    // With no last node to fork from, the branch still gets id 1, but its entry has no dependency
    // and is not marked as a branch entry.
    CHECK(graph.branch(graph_of(2)) == 1);
    CHECK_FALSE(graph.branch_point().has_value());
    CHECK_FALSE(graph.last_node().has_value());
    CHECK(entry_of(graph, 0).dependencies.empty());
    CHECK_FALSE(entry_of(graph, 0).is_branch_entry);

    // The graph's first node, added later, does not depend on the branch either.
    add(graph);
    CHECK(graph.nodes().front().dependencies.empty());
}

TEST_CASE("a branch without nodes uses up an id and fixes the fork node") {
    Graph graph = graph_of(2);
    // The empty subgraph adds no nodes but still takes id 1 and sets the fork node to the last
    // node, 1, so the next branch also forks from node 1 and gets id 2.
    CHECK(graph.branch(Graph()) == 1);
    CHECK(graph.branch_point() == NodeId{1});
    CHECK(graph.last_node() == NodeId{1});
    CHECK(graph.nodes().size() == 2);
    CHECK(graph.has_branch(1));
    CHECK_FALSE(graph.has_branch(2));

    CHECK(graph.branch(graph_of(1)) == 2);
    CHECK(entry_of(graph, 1).dependencies == std::vector<NodeId>{1});
    CHECK(graph.branch_point() == NodeId{1});
}

TEST_CASE("branch leaves the subgraph's own branches alone") {
    Graph inner = graph_of(1);
    Graph subgraph = graph_of(2);
    subgraph.branch(std::move(inner));
    Graph graph = graph_of(3);
    graph.branch(std::move(subgraph));

    // Only the subgraph's entry is linked to the graph's last node, 2. The subgraph's own branch
    // does not become branch 2 of the outer graph.
    CHECK(entry_of(graph, 0).dependencies == std::vector<NodeId>{2});
    CHECK(graph.has_branch(1));
    CHECK_FALSE(graph.has_branch(2));
    // The inner branch still forks from the subgraph's node 1: g0 g1 g2 0 1 2, s0 s1 3 4, inner 5.
    const nodeweave::Dag dag = std::move(graph).build();
    CHECK(dag.nodes()[3].dependencies == std::vector<NodeId>{2});
    CHECK(dag.nodes()[5].dependencies == std::vector<NodeId>{4});
    CHECK(dag.nodes()[5].is_branch_entry);
}

TEST_CASE("mappings keep the later of two pairs with the same key") {
    Graph graph;
    // Input a is given twice, so its later value y is kept. On the output side, two keys may map
    // to the same value, out1.
    const VariablePairs inputs = {{"a", "x"}, {"b", "z"}, {"a", "y"}};
    const VariablePairs outputs = {{"r", "out1"}, {"r", "out2"}, {"s", "out1"}};
    graph.add(std::nullopt, "node", inputs, outputs);
    const Node& node = graph.nodes().front();
    CHECK(node.input_mapping.size() == 2);
    REQUIRE(node.input_mapping.find("a").has_value());
    CHECK(*node.input_mapping.find("a") == "y");
    CHECK(*node.input_mapping.find("b") == "z");
    CHECK(node.output_mapping.size() == 2);
    REQUIRE(node.output_mapping.find("r").has_value());
    CHECK(*node.output_mapping.find("r") == "out2");
    CHECK(*node.output_mapping.find("s") == "out1");
}

TEST_CASE("labels are kept as given, the empty one included") {
    Graph graph;
    add(graph, "");
    add(graph);
    add(graph, "named");
    // An empty label stays a present empty string, distinct from a node given no label.
    CHECK(graph.nodes()[0].label == std::optional<std::string>(""));
    CHECK_FALSE(graph.nodes()[1].label.has_value());
    CHECK(graph.nodes()[2].label == std::optional<std::string>("named"));
}

TEST_CASE("a node runs the given function, or a no-op without one") {
    // The callable returns one entry whatever it is given, so the size check below shows that the
    // node calls it.
    class Constant final : public nodeweave::NodeCallable {
    public:
        ValueMap call(const ValueMap&, const ValueMap&) const override {
            ValueMap result;
            result.insert("r", nodeweave::Value(nodeweave::Value::Int{1}));
            return result;
        }
    };
    const auto callable = std::make_shared<const Constant>();
    Graph graph;
    graph.add(NodeFunction(callable), std::nullopt, {}, {});
    graph.add(std::nullopt, std::nullopt, {}, {});
    // The node holds the very callable object passed in, compared by address.
    CHECK(&graph.nodes()[0].function.callable() == callable.get());
    CHECK(graph.nodes()[0].function(ValueMap(), ValueMap()).size() == 1);
    ValueMap inputs;
    inputs.insert("x", nodeweave::Value(nodeweave::Value::Int{1}));
    // The node without a function returns an empty map even when it is given inputs.
    CHECK(graph.nodes()[1].function(inputs, ValueMap()).empty());
}

TEST_CASE("long mappings keep each key once, in first-seen place, with its last value") {
    VariablePairs pairs;
    // Three rounds over the same 20 keys give 60 pairs. The mapping keeps 20 entries, in the order
    // k0 to k19, each holding v2 from the last round.
    for (int round = 0; round < 3; ++round) {
        for (int key = 0; key < 20; ++key) {
            pairs.emplace_back("k" + std::to_string(key), "v" + std::to_string(round));
        }
    }
    const VariableMapping mapping = VariableMapping::from_pairs(pairs);
    CHECK(mapping.size() == 20);
    int expected_key = 0;
    for (const auto& [key, value] : mapping) {
        CHECK(key == "k" + std::to_string(expected_key++));
        CHECK(value == "v2");
    }
    CHECK(mapping.contains_value("v2"));
    // v0 was replaced by later rounds, so no entry keeps it as a value.
    CHECK_FALSE(mapping.contains_value("v0"));
}

TEST_CASE("names past the one- and two-byte length prefixes are packed and read back whole") {
    // 127 is the longest length with a one-byte prefix, 16383 with two bytes.
    const std::size_t lengths[] = {127, 128, 16383, 16384};
    // Past the scan limit, from_pairs finds repeated keys through a hash map.
    const int filler_counts[] = {0, 20};
    // Every length is tried both below and above the scan limit, so both ways of finding repeated
    // keys are covered.
    for (const std::size_t length : lengths) {
        for (const int filler_count : filler_counts) {
            CAPTURE(length);
            CAPTURE(filler_count);
            const std::string key(length, 'k');
            const std::string value(length, 'v');
            const std::string other_value(length, 'w');
            // Short pairs around the long ones show that each prefix is stepped over
            // exactly; the repeated key replaces the value it first stored.
            VariablePairs pairs = {{"a", "1"}, {key, "first"}, {"b", other_value}, {key, value}};
            for (int i = 0; i < filler_count; ++i) {
                pairs.emplace_back("f" + std::to_string(i), "x");
            }
            const VariableMapping mapping = VariableMapping::from_pairs(pairs);

            // The distinct keys are a, the long key and b, plus one entry for each filler.
            CHECK(mapping.size() == 3 + static_cast<std::size_t>(filler_count));
            CHECK(mapping.find(key) == std::optional<std::string_view>(value));
            CHECK(mapping.find("b") == std::optional<std::string_view>(other_value));
            // A key one character shorter or longer must miss, which shows lookups compare the
            // full stored length.
            CHECK_FALSE(mapping.find(std::string(length - 1, 'k')).has_value());
            CHECK_FALSE(mapping.find(key + "k").has_value());
            CHECK(mapping.contains_value(value));
            CHECK_FALSE(mapping.contains_value("first"));

            // The first three entries show that the long key keeps its first-seen place ahead of b
            // while holding the value from its later pair; resize drops the filler entries.
            std::vector<std::pair<std::string, std::string>> entries(mapping.begin(), mapping.end());
            entries.resize(3);
            CHECK(entries == VariablePairs{{"a", "1"}, {key, value}, {"b", other_value}});
        }
    }
}
