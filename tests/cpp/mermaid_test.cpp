// Dag::to_mermaid and Dag::mermaid: the flowchart text of a built DAG.
#include <doctest/doctest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dag/dag.hpp"
#include "graph/graph.hpp"

using nodeweave::Dag;
using nodeweave::Graph;
using nodeweave::Node;
using nodeweave::NodeId;
using nodeweave::VariablePairs;

namespace {

// Nodes get no function. A missing label shows as "Node <id>" in the text.
void add(Graph& graph, std::optional<std::string> label, const VariablePairs& inputs = {},
         const VariablePairs& outputs = {}) {
    graph.add(std::nullopt, std::move(label), inputs, outputs);
}

// Nodes with only their id set, for Dag::build_dag without going through Graph.
std::vector<Node> hand_made(std::size_t count) {
    std::vector<Node> nodes(count);
    for (std::size_t i = 0; i < count; ++i) {
        nodes[i].id = i;
    }
    return nodes;
}

}  // namespace

// side is attached after clean, so its node (2) depends on clean (1). The raw that side reads
// comes from load, not from clean, so the 1 --> 2 edge carries no label. As a branch entry, node 2
// gets the style line.
TEST_CASE("a small pipeline with a branch renders exactly") {
    Graph graph;
    add(graph, "load", {}, {{"data", "raw"}});
    add(graph, "clean", {{"raw", "x"}}, {{"y", "clean"}});
    Graph side;
    add(side, std::nullopt, {{"raw", "r"}});
    graph.branch(std::move(side));
    const Dag dag = std::move(graph).build();

    CHECK(dag.to_mermaid() ==
          "graph TD\n"
          "    0[\"load\"]\n"
          "    1[\"clean\"]\n"
          "    2[\"Node 2\"]\n"
          "    0 -->|raw \u2192 x| 1\n"
          "    1 --> 2\n"
          "    style 2 fill:#e1f5ff\n");
    // Rendering reads the DAG only: a second rendering is the same.
    CHECK(dag.to_mermaid() == dag.to_mermaid());
}

// Both a built empty graph and a default Dag give the header line alone.
TEST_CASE("a DAG without nodes is the header alone") {
    CHECK(Graph().build().to_mermaid() == "graph TD\n");
    CHECK(Dag().to_mermaid() == "graph TD\n");
}

// Each input that the consumer reads from a variable its producer writes adds "variable → input"
// to the arrow, and the parts are joined with <br/>. z reads a variable nobody writes and adds
// nothing.
TEST_CASE("labels of one arrow are joined, one per consumer input") {
    Graph graph;
    add(graph, "producer", {}, {{"p", "a"}, {"q", "b"}, {"s", "shared"}, {"t", "shared"}});
    add(graph, "consumer", {{"a", "x"}, {"b", "y"}, {"unwritten", "z"}});
    add(graph, "reads shared", {{"shared", "v"}});
    const Dag dag = std::move(graph).build();

    const std::string head =
        "graph TD\n"
        "    0[\"producer\"]\n"
        "    1[\"consumer\"]\n"
        "    2[\"reads shared\"]\n";
    // Two outputs written to "shared" still give the reader a single label; the
    // reader's producer is the consumer, which writes nothing, so no label at all.
    const std::string either_order[] = {
        head + "    0 -->|a \u2192 x<br/>b \u2192 y| 1\n    1 --> 2\n",
        head + "    0 -->|b \u2192 y<br/>a \u2192 x| 1\n    1 --> 2\n",
    };
    const std::string text = dag.to_mermaid();
    // On failure the rendered text is shown, since two orders are accepted.
    CAPTURE(text);
    CHECK((text == either_order[0] || text == either_order[1]));

    // Here the reader depends on the producer itself, so the two outputs to "shared" yield the
    // single label "shared → v".
    Graph direct;
    add(direct, "producer", {}, {{"s", "shared"}, {"t", "shared"}});
    add(direct, "reader", {{"shared", "v"}});
    CHECK(std::move(direct).build().to_mermaid() ==
          "graph TD\n"
          "    0[\"producer\"]\n"
          "    1[\"reader\"]\n"
          "    0 -->|shared \u2192 v| 1\n");
}

// Ids are g0 0 and g1 1, then the branches in attach order: u0 2, f0 3, f1 4, s0 5. f0 reads v
// from g0, so its edge is labelled. The style lines come after all edges.
TEST_CASE("branch entries are styled after every edge") {
    Graph first;
    add(first, "f0", {{"v", "v"}});
    add(first, "f1");
    Graph second;
    add(second, "s0");
    Graph unlinked;
    add(unlinked, "u0");
    Graph graph;
    graph.branch(std::move(unlinked));  // before any node: not an entry
    add(graph, "g0", {}, {{"v", "v"}});
    graph.branch(std::move(first));
    graph.branch(std::move(second));
    add(graph, "g1");
    const Dag dag = std::move(graph).build();

    CHECK(dag.to_mermaid() ==
          "graph TD\n"
          "    0[\"g0\"]\n"
          "    1[\"g1\"]\n"
          "    2[\"u0\"]\n"
          "    3[\"f0\"]\n"
          "    4[\"f1\"]\n"
          "    5[\"s0\"]\n"
          "    0 --> 1\n"
          "    0 -->|v \u2192 v| 3\n"
          "    3 --> 4\n"
          "    0 --> 5\n"
          "    style 3 fill:#e1f5ff\n"
          "    style 5 fill:#e1f5ff\n");
}

// Indices 0 and 4 share a colour, as do 3 and 7. Node 1's branch-entry style comes before the
// variant styles, so it gets two style lines.
TEST_CASE("variants are coloured by their index modulo 4, after the branch entries") {
    std::vector<Node> nodes = hand_made(6);
    const std::uint64_t indices[] = {0, 1, 2, 3, 4, 7};
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        nodes[i].edit_variant().index = indices[i];
    }
    nodes[1].label = "one";
    nodes[1].dependencies = {0};
    nodes[1].is_branch_entry = true;
    // Built straight from the nodes, so the branch-entry flag and dependencies set by hand are
    // what get rendered.
    const Dag dag = Dag::build_dag(std::move(nodes));

    CHECK(dag.to_mermaid() ==
          "graph TD\n"
          "    0[\"Node 0\"]\n"
          "    1[\"one\"]\n"
          "    2[\"Node 2\"]\n"
          "    3[\"Node 3\"]\n"
          "    4[\"Node 4\"]\n"
          "    5[\"Node 5\"]\n"
          "    0 --> 1\n"
          "    style 1 fill:#e1f5ff\n"
          "    style 0 fill:#ffe1e1\n"
          "    style 1 fill:#e1ffe1\n"
          "    style 2 fill:#ffe1ff\n"
          "    style 3 fill:#ffffe1\n"
          "    style 4 fill:#ffe1e1\n"
          "    style 5 fill:#ffffe1\n");
}

// The repeated 0 gives one edge. The label comes from node 0 writing v and node 1 reading v as in.
// Id 12 is drawn as an edge source although no node declares it.
TEST_CASE("repeated and dangling dependencies") {
    // Node 1 names node 0 twice and an id that no node has.
    std::vector<Node> nodes = hand_made(2);
    nodes[0].output_mapping.assign("r", "v");
    nodes[1].input_mapping.assign("v", "in");
    nodes[1].dependencies = {0, 12, 0};
    const Dag dag = Dag::build_dag(std::move(nodes));

    CHECK(dag.to_mermaid() ==
          "graph TD\n"
          "    0[\"Node 0\"]\n"
          "    1[\"Node 1\"]\n"
          "    0 -->|v \u2192 in| 1\n"
          "    12 --> 1\n");
}

// Node 20 lists producers 19 down to 1, twice over.
TEST_CASE("a long list of dependencies draws each edge once, in first-seen order") {
    // Past a handful of entries repeats are found through a set, not a scan.
    std::vector<Node> nodes = hand_made(21);
    for (NodeId repeat = 0; repeat < 2; ++repeat) {
        for (NodeId producer = 19; producer >= 1; --producer) {
            nodes[20].dependencies.push_back(producer);
        }
    }
    const std::string text = Dag::build_dag(std::move(nodes)).to_mermaid();

    std::string edges;
    for (NodeId producer = 19; producer >= 1; --producer) {
        edges += "    " + std::to_string(producer) + " --> 20\n";
    }
    // Everything from the first of these edges to the end of the text is exactly the 19 edges,
    // once each, in the order first listed.
    CHECK(text.substr(text.find("    19 -->")) == edges);
}

// Nine lengths over three rounds give 27 chained nodes with unlabelled edges. The lengths sit at
// and around 512 and go well past it.
TEST_CASE("labels of any length come out whole, however the text is buffered") {
    // Lengths around and past the writer's buffer, in a text long enough to fill it many times.
    Graph graph;
    std::string expected = "graph TD\n";
    const std::size_t lengths[] = {0, 1, 200, 511, 512, 513, 1100, 3000, 7};
    NodeId id = 0;
    for (std::size_t round = 0; round < 3; ++round) {
        for (const std::size_t length : lengths) {
            // The fill letter cycles with the id, so neighbouring labels differ.
            const std::string label(length, static_cast<char>('a' + id % 26));
            add(graph, label);
            expected += "    " + std::to_string(id) + "[\"" + label + "\"]\n";
            ++id;
        }
    }
    for (NodeId consumer = 1; consumer < id; ++consumer) {
        expected += "    " + std::to_string(consumer - 1) + " --> " + std::to_string(consumer) + "\n";
    }
    CHECK(std::move(graph).build().to_mermaid() == expected);
}

// to_mermaid copies quotes, pipes, brackets, tags and the newline into the text exactly as given,
// both in labels and in variable names.
TEST_CASE("labels and names go into the text unescaped") {
    Graph graph;
    add(graph, "say \"hi\" | x] <b>\nnext", {}, {{"r", "a|b\"c"}});
    add(graph, "", {{"a|b\"c", "]<br/>"}});
    const Dag dag = std::move(graph).build();

    CHECK(dag.to_mermaid() ==
          "graph TD\n"
          "    0[\"say \"hi\" | x] <b>\nnext\"]\n"
          "    1[\"\"]\n"
          "    0 -->|a|b\"c \u2192 ]<br/>| 1\n");
}

// In mermaid's output a leading or trailing space, '<', '#', '|' and '@' become numbered entities,
// and the newline becomes <br/>, while '>' is kept. The '#' inside the existing "#35;" is itself
// replaced. The trailing space left by the empty input name is escaped as well.
TEST_CASE("mermaid writes to_mermaid's flowchart with the names the renderer would misread escaped") {
    Graph graph;
    add(graph, "load", {}, {{"a", "x|y"}, {"b", "plain"}});
    add(graph, " a<b>\n#35; ", {{"x|y", "@v"}, {"plain", ""}});
    const Dag dag = std::move(graph).build();
    CHECK(dag.mermaid("LR") ==
          "graph LR\n"
          "    0[\"load\"]\n"
          "    1[\"#32;a#60;b><br/>#35;35;#32;\"]\n"
          "    0 -->|x#124;y \u2192 #64;v<br/>plain \u2192#32;| 1\n");
    CHECK(dag.to_mermaid() ==
          "graph TD\n"
          "    0[\"load\"]\n"
          "    1[\" a<b>\n#35; \"]\n"
          "    0 -->|x|y \u2192 @v<br/>plain \u2192 | 1\n");
}

// Colons, percent signs, parentheses and ampersands pass through, so only the direction differs.
// substr(8) drops the "graph TD" that opens to_mermaid's text.
TEST_CASE("mermaid's text is to_mermaid's for ordinary names, but for the direction") {
    Graph graph;
    add(graph, "load: raw data", {}, {{"a", "rows"}});
    add(graph, "clean 50% (fast) & tidy", {{"rows", "r"}});
    const Dag dag = std::move(graph).build();
    CHECK(dag.mermaid("TD") == dag.to_mermaid());
    CHECK(dag.mermaid("BT") == "graph BT" + dag.to_mermaid().substr(8));
}
