// Dag::node_levels, Dag::check_data_flow and Dag::check_mermaid.
#include <doctest/doctest.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dag/dag.hpp"
#include "dag/finding_text.hpp"
#include "graph/graph.hpp"
#include "node_functions/node_function.hpp"
#include "values/keyed_hash.hpp"

using nodeweave::Dag;
using nodeweave::Graph;
using nodeweave::Node;
using nodeweave::VariablePairs;
using Findings = std::vector<std::string>;

namespace {

// A node with a callable of its own: a function-less node reads and writes
// nothing, whatever its mappings declare, and the check judges it so.
void add(Graph& graph, std::optional<std::string> label, const VariablePairs& inputs = {},
         const VariablePairs& outputs = {}) {
    graph.add(nodeweave::NodeFunction(std::make_shared<const nodeweave::NoOpNodeFunction>()), std::move(label), inputs,
              outputs);
}

// A fork writing "x", two one-node branches beside each other, and a join.
Dag fork_pair(const VariablePairs& left_inputs, const VariablePairs& left_outputs,
              const VariablePairs& right_inputs, const VariablePairs& right_outputs) {
    // Built ids: fork 0, merge 1 (the building graph's own nodes come first), left 2, and the
    // unlabelled right node 3, which findings name by id alone.
    Graph graph;
    add(graph, "fork", {}, {{"x", "x"}});
    Graph left;
    add(left, "left", left_inputs, left_outputs);
    graph.branch(std::move(left));
    Graph right;
    add(right, std::nullopt, right_inputs, right_outputs);
    graph.branch(std::move(right));
    graph.join(std::nullopt, std::string("merge"), {}, {}, std::nullopt);
    return std::move(graph).build();
}

}  // namespace

TEST_CASE("node_levels gives each node its level by id") {
    const Dag dag = fork_pair({}, {}, {}, {});
    using Level = std::optional<std::size_t>;
    // Traced: fork 0 is at level 0, left 2 and right 3 are at level 1, and merge 1 comes after
    // both at level 2.
    CHECK(dag.node_levels() == std::vector<Level>{0, 2, 1, 1});
}

TEST_CASE("node_levels leaves a node that never runs without a level") {
    std::vector<Node> nodes(2);
    nodes[1].id = 1;
    // Node 0 has no dependencies and gets level 0; node 1 waits for id 7, which names no node, so
    // it never runs.
    nodes[1].dependencies = {7};
    CHECK(Dag::build_dag(std::move(nodes)).node_levels() == std::vector<std::optional<std::size_t>>{0, std::nullopt});
}

TEST_CASE("check_data_flow names each surprise once, with its nodes and variable") {
    struct Case {
        const char* name;
        VariablePairs left_inputs, left_outputs, right_inputs, right_outputs;
        std::vector<std::string> provided;
        Findings expected;
    };
    // An input pair names the graph variable first and an output pair names it second: left
    // reading xx into v reads 'xx', and left writing v to y writes 'y'. In the clean case both
    // nodes read x, which the fork writes at level 0, and write different variables.
    const std::vector<Case> cases = {
        {"clean", {{"x", "v"}}, {{"v", "l"}}, {{"x", "v"}}, {{"v", "r"}}, {}, {}},
        {"typo", {{"xx", "v"}}, {}, {}, {}, {},
         {"node 2 \"left\" reads 'xx', which no node of an earlier level writes and no input provides"}},
        {"provided", {{"seed", "v"}}, {}, {}, {}, {"seed"}, {}},
        {"two writers", {}, {{"v", "y"}}, {}, {{"w", "y"}}, {},
         {"nodes 2 \"left\" and 3 of level 1 both write 'y': which value is kept depends on the order they "
          "finish in"}},
        {"same-level read", {}, {{"v", "y"}}, {{"y", "v"}}, {}, {},
         {"node 3 reads 'y', which node 2 \"left\" of the same level writes: sequential and parallel runs "
          "disagree on it"}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        const Dag dag = fork_pair(c.left_inputs, c.left_outputs, c.right_inputs, c.right_outputs);
        // provided lists variables given from outside the graph, so in the provided case reading
        // 'seed' raises no finding.
        CHECK(dag.check_data_flow(c.provided) == c.expected);
    }
}

TEST_CASE("check_data_flow names a few nodes of a wide level and counts the rest") {
    // A fork, then `width` one-node branches that each read and rewrite "v".
    const auto fan_out = [](int width) {
        Graph graph;
        add(graph, "fork", {}, {{"v", "v"}});
        for (int i = 0; i < width; ++i) {
            Graph side;
            add(side, "b" + std::to_string(i), {{"v", "x"}}, {{"x", "v"}});
            graph.branch(std::move(side));
        }
        return std::move(graph).build();
    };
    // Five writers of v at level 1 give one writer finding naming all five, then one read finding
    // per node naming the four others: six findings in all.
    const Findings five = fan_out(5).check_data_flow({});
    REQUIRE(five.size() == 6);
    CHECK(five[0] == "nodes 1 \"b0\", 2 \"b1\", 3 \"b2\", 4 \"b3\" and 5 \"b4\" of level 1 all write 'v': which "
                     "value is kept depends on the order they finish in");
    CHECK(five[1] == "node 1 \"b0\" reads 'v', which nodes 2 \"b1\", 3 \"b2\", 4 \"b3\" and 5 \"b4\" of the same "
                     "level write: sequential and parallel runs disagree on it");

    // With 1000 branches the lists shorten: the writer finding names 3 nodes and counts 997 more.
    // Each read finding names 3 of the 999 others, skipping the reader itself, and counts 996
    // more; 1 + 1000 = 1001 findings.
    const Findings wide = fan_out(1000).check_data_flow({});
    REQUIRE(wide.size() == 1001);
    CHECK(wide[0] == "nodes 1 \"b0\", 2 \"b1\", 3 \"b2\" and 997 more of level 1 all write 'v': which value is "
                     "kept depends on the order they finish in");
    CHECK(wide[1] == "node 1 \"b0\" reads 'v', which nodes 2 \"b1\", 3 \"b2\", 4 \"b3\" and 996 more of the same "
                     "level write: sequential and parallel runs disagree on it");
    CHECK(wide[3] == "node 3 \"b2\" reads 'v', which nodes 1 \"b0\", 2 \"b1\", 4 \"b3\" and 996 more of the same "
                     "level write: sequential and parallel runs disagree on it");
    CHECK(wide[1000] == "node 1000 \"b999\" reads 'v', which nodes 1 \"b0\", 2 \"b1\", 3 \"b2\" and 996 more of "
                        "the same level write: sequential and parallel runs disagree on it");
}

TEST_CASE("check_mermaid flags what breaks the text, only where it is drawn") {
    struct Case {
        const char* name;
        std::optional<std::string> label;
        // An input of the second node from one of these variables is drawn as an arrow; an input
        // from any other name is not.
        VariablePairs inputs;  // of the second node; the first writes a, a(b and a@b
        Findings expected;
    };
    // The finding quotes the label with its double quote and line break escaped. Tabs, semicolons,
    // brackets and arrows in a label raise nothing here, while a '(' anywhere in an arrow label,
    // or an '@' in its first word, does.
    const std::vector<Case> cases = {
        {"fine", "tabs\tand\nbreaks; [brackets] -->", {{"a", "x"}}, {}},
        {"quote", "say \"hi\"", {}, {"node 1 \"say \\\"hi\\\"\" has a label that breaks the Mermaid diagram: it contains '\"'; it is safe in mermaid()"}},
        {"empty", "", {}, {"node 1 \"\" has a label that breaks the Mermaid diagram: it is empty; it is safe in mermaid()"}},
        {"comment", "a\n%% b", {}, {"node 1 \"a\\n%% b\" has a label that breaks the Mermaid diagram: a line break in it "
                                     "is followed by '%%'; it is safe in mermaid()"}},
        {"bracket in a drawn name", "n", {{"a(b", "x"}},
         {"an arrow into node 1 \"n\" is labelled 'a(b \u2192 x', which breaks the Mermaid diagram: it contains '('; it is "
          "safe in mermaid()"}},
        {"@ in the first word", "n", {{"a@b", "x"}},
         {"an arrow into node 1 \"n\" is labelled 'a@b \u2192 x', which breaks the Mermaid diagram: its first word "
          "contains '@'; it is safe in mermaid()"}},
        {"a name that is not drawn", "n", {{"never(written)", "x"}}, {}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        Graph graph;
        add(graph, "first", {}, {{"a", "a"}, {"b", "a(b"}, {"c", "a@b"}});
        // In the last case no node writes never(written), so no arrow carries it and its bracket
        // goes unflagged.
        add(graph, c.label, c.inputs);
        CHECK(std::move(graph).build().check_mermaid() == c.expected);
    }
}

TEST_CASE("check_mermaid and mermaid_within_limits know the renderer's limits") {
    Graph graph;
    add(graph, "fork");
    // 501 one-node branches of the fork draw 501 arrows from it, one over the limit of 500.
    for (int i = 0; i < 501; ++i) {
        Graph side;
        add(side, std::to_string(i));
        graph.branch(std::move(side));
    }
    const Dag dag = std::move(graph).build();
    CHECK(dag.check_mermaid() == Findings{"the diagram has 501 arrows; Mermaid draws at most 500"});
    CHECK_FALSE(dag.mermaid_within_limits(dag.to_mermaid()));

    Graph wide;
    // A 50000-character label plus 19 characters of the rest of the diagram's text makes 50019.
    add(wide, std::string(50'000, 'w'));
    const Dag long_text = std::move(wide).build();
    CHECK(long_text.check_mermaid() == Findings{"the diagram's text is 50019 characters long; Mermaid draws at most 50000"});
    CHECK_FALSE(long_text.mermaid_within_limits(long_text.to_mermaid()));
    // A text of one header line is within both limits.
    CHECK(fork_pair({}, {}, {}, {}).mermaid_within_limits("graph TD\n"));
}

TEST_CASE("quoted keeps a finding on one line") {
    // The finding text is wrapped in single quotes, with the quote, the backslash, a line break as
    // \n and byte 0x01 as \x01 escaped.
    CHECK(nodeweave::quoted("a'b\\c\nd\x01") == "'a\\'b\\\\c\\nd\\x01'");
}

TEST_CASE("check_data_flow settles a pipeline's reads of a joined branch's result in one walk") {
    // A branch loads "config", a join waits for it, then each step reads it:
    // a walk per step back to the join would look at steps * steps / 2 nodes.
    constexpr std::size_t steps = 2000;
    Graph graph;
    add(graph, "start");
    Graph side;
    add(side, "load", {}, {{"config", "config"}});
    graph.branch(std::move(side));
    graph.join(std::nullopt, std::string("joined"), {}, {}, std::nullopt);
    // Each of the 2000 steps reads config, which is written by the load node that only the join
    // waits for.
    for (std::size_t i = 0; i < steps; ++i) {
        add(graph, "step", {{"config", "config"}});
    }
    const Dag dag = std::move(graph).build();
    const std::size_t before = nodeweave::scanned_entries.load();
    CHECK(dag.check_data_flow({}).empty());
    // scanned_entries counts the entries the check visits. Allowing 8 per step permits a single
    // pass, while a walk back for each step would visit about 2000 * 2000 / 2 = 2000000.
    CHECK(nodeweave::scanned_entries.load() - before <= 8 * steps);
}
