// Graph::join: the merge node of a diamond, through build at any nesting depth.
#include <doctest/doctest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dag/dag.hpp"
#include "graph/graph.hpp"

using nodeweave::Dag;
using nodeweave::Graph;
using nodeweave::NodeId;

namespace {

using Ids = std::vector<NodeId>;
using BranchIds = std::optional<std::vector<std::uint64_t>>;

// Adds each label as a node with no function and no mappings. As the expected dependency lists
// below show, each node depends on the one added before it, and the first node of a branched chain
// depends on the node the branch was taken from.
Graph chain(std::initializer_list<const char*> labels) {
    Graph graph;
    for (const char* label : labels) {
        graph.add(std::nullopt, std::string(label), {}, {});
    }
    return graph;
}

// Without `branch_ids` the join falls back to its default set: the branches attached since the
// last add or join. Given ids, it joins only those.
void join(Graph& graph, const char* label, BranchIds branch_ids = std::nullopt) {
    graph.join(std::nullopt, std::string(label), {}, {}, branch_ids);
}

// `graph` with `count` more nodes after its own.
Graph pad(Graph graph, int count) {
    // Every extra node is labelled "pad" and follows the graph's last node, so a branch can be
    // made big enough that build keeps it whole instead of moving it at branch time.
    for (int i = 0; i < count; ++i) {
        graph.add(std::nullopt, std::string("pad"), {}, {});
    }
    return graph;
}

// One entry per node, in the order `dag.nodes()` gives. The tests index this result by node id, so
// that order is also id order.
std::vector<Ids> dependencies(const Dag& dag) {
    std::vector<Ids> result;
    for (const auto& node : dag.nodes()) {
        result.emplace_back(node.dependencies.begin(), node.dependencies.end());
    }
    return result;
}

}  // namespace

// Main-graph nodes take the first ids and branch nodes follow in attach order. merge depends on
// the fork (0) and on each branch's last node: a2 (4) and b1 (5).
TEST_CASE("a join waits for the last node of every branch attached since the last add") {
    Graph graph = chain({"fork"});
    graph.branch(chain({"a1", "a2"}));
    graph.branch(chain({"b1"}));
    join(graph, "merge");
    graph.add(std::nullopt, std::string("after"), {}, {});
    // build consumes the graph, so it is called on an rvalue.
    const Dag dag = std::move(graph).build();
    // fork 0, merge 1, after 2, a1 3, a2 4, b1 5
    CHECK(dependencies(dag) == std::vector<Ids>{{}, {0, 4, 5}, {1}, {0}, {3}, {0}});
    // merge sits in level 3 because it waits for a2, which is two levels below the fork; a shorter
    // branch does not pull it earlier.
    CHECK(dag.levels() == std::vector<Ids>{{0}, {3, 5}, {4}, {1}, {2}});
}

// early was attached before "middle", so merge waits on middle (1) and late (5) but not on early
// (4). The second join then waits on merge alone.
TEST_CASE("only branches attached after the last add or join are joined by default") {
    Graph graph = chain({"fork"});
    graph.branch(chain({"early"}));
    graph.add(std::nullopt, std::string("middle"), {}, {});
    graph.branch(chain({"late"}));
    join(graph, "merge");
    join(graph, "second join");  // no branch since the last join: a plain add
    const Dag dag = std::move(graph).build();
    // fork 0, middle 1, merge 2, second join 3, early 4, late 5
    CHECK(dependencies(dag) == std::vector<Ids>{{}, {0}, {1, 5}, {2}, {0}, {1}});
}

// The join lists only a (2) and d (4) besides the fork, though d was named first and twice. c (3)
// is left out, and the empty branch adds nothing.
TEST_CASE("explicit branch ids: a subset, in any order, repeats joined once, empty branches skipped") {
    Graph graph = chain({"fork"});
    const auto a = graph.branch(chain({"a"}));
    // An empty branch still takes a branch id but adds no node, so the ids of c and d stay 3 and
    // 4.
    const auto empty = graph.branch(Graph());
    graph.branch(chain({"c"}));
    const auto d = graph.branch(chain({"d"}));
    join(graph, "merge", std::vector<std::uint64_t>{d, a, empty, d});
    const Dag dag = std::move(graph).build();
    // fork 0, merge 1, a 2, c 3, d 4
    CHECK(dependencies(dag) == std::vector<Ids>{{}, {0, 2, 4}, {0}, {0}, {0}});
    CHECK(dag.levels() == std::vector<Ids>{{0}, {2, 3, 4}, {1}});
}

// inner's nodes are numbered after the outer main nodes, in inner's own order: main nodes first,
// then its branches. The outer merge waits on inner merge (3), the last main node of inner, and on
// side (7).
TEST_CASE("a nested builder with its own join is translated like any other node") {
    Graph inner = chain({"inner fork"});
    inner.branch(chain({"x1", "x2"}));
    inner.branch(chain({"y"}));
    join(inner, "inner merge");
    Graph graph = chain({"start"});
    graph.branch(std::move(inner));
    graph.branch(chain({"side"}));
    join(graph, "merge");
    const Dag dag = std::move(graph).build();
    // start 0, merge 1, inner fork 2, inner merge 3, x1 4, x2 5, y 6, side 7
    CHECK(dependencies(dag) == std::vector<Ids>{{}, {0, 3, 7}, {0}, {2, 5, 6}, {2}, {4}, {2}, {0}});
    CHECK(dag.levels() == std::vector<Ids>{{0}, {2, 7}, {4, 6}, {5}, {3}, {1}});
}

// inner has no node before its branch, so p depends on nothing. joins p becomes the entry of the
// outer branch: it keeps the fork start (0) and also waits on p (2).
TEST_CASE("a join that starts a branch keeps its fork and its own branches' ends") {
    Graph inner;
    inner.branch(chain({"p"}));
    join(inner, "joins p");  // inner's first node: the branch entry below
    Graph graph = chain({"start"});
    graph.branch(std::move(inner));
    const Dag dag = std::move(graph).build();
    // start 0, joins p 1, p 2
    CHECK(dependencies(dag) == std::vector<Ids>{{}, {0, 2}, {}});
    CHECK(dag.nodes()[1].is_branch_entry);
}

// Branch ids start at 1 and count up per branch, so 0 and an id not yet issued are both unknown.
TEST_CASE("has_branch knows exactly the ids handed out") {
    Graph graph = chain({"fork"});
    CHECK_FALSE(graph.has_branch(1));
    graph.branch(chain({"a"}));
    CHECK(graph.has_branch(1));
    CHECK_FALSE(graph.has_branch(0));
    CHECK_FALSE(graph.has_branch(2));
}

TEST_CASE("branches too big to move at branch time are merged by build alike, joins and forks included") {
    // Past 64 nodes, a branch bigger than the graph it joins is kept whole until
    // build, and so is every branch after it.
    struct Shape {
        // Shown in failure messages through CAPTURE.
        const char* name;
        // Builds a fresh graph for each shape.
        Graph (*make)();
        // Only the listed ids are checked, so a shape need not spell out every pad.
        std::vector<std::pair<NodeId, Ids>> dependencies;  // of some nodes, by id
        // Ids of the nodes flagged as branch entries, ascending, as the loop below collects them.
        std::vector<NodeId> entries;
    };
    const Shape shapes[] = {
        {"a moved branch, a kept one, then the rest kept too; joined, then forked again",
         [] {
             Graph graph = chain({"g0"});
             graph.branch(chain({"s"}));
             // b0 plus 69 pads make 70 nodes against a graph of 2, so this branch and t after it
             // are kept whole. Their ids still come out as if they had been moved: b0..b69 take
             // 4..73 and t takes 74.
             graph.branch(pad(chain({"b0"}), 69));
             graph.branch(chain({"t"}));
             // j waits on g0 (0), s (3), the last pad (73) and t (74).
             join(graph, "j");
             graph.add(std::nullopt, std::string("after"), {}, {});
             // u is attached after "after", so its entry depends on after (2), not on g0.
             graph.branch(chain({"u"}));
             return graph;
         },
         // g0 0, j 1, after 2, s 3, b0..b69 4..73, t 74, u 75
         {{1, {0, 3, 73, 74}}, {2, {1}}, {3, {0}}, {4, {0}}, {5, {4}}, {73, {72}}, {74, {0}}, {75, {2}}},
         {3, 4, 74, 75}},
        {"a kept branch with its own moved branch, join and later nodes, joined by the graph",
         [] {
             Graph inner = chain({"i0"});
             inner.branch(chain({"x0", "x1"}));
             join(inner, "ij");
             Graph graph = chain({"g0"});
             // Padding puts inner's 70 pads after ij, so ij (3) waits on i0 (2) and x1 (75). The
             // outer pj waits on g0 and on the last pad (73).
             graph.branch(pad(std::move(inner), 70));
             join(graph, "pj");
             return graph;
         },
         // g0 0, pj 1, i0 2, ij 3, pads 4..73, x0 74, x1 75
         {{1, {0, 73}}, {2, {0}}, {3, {2, 75}}, {4, {3}}, {74, {2}}, {75, {74}}},
         {2, 74}},
        {"a kept branch whose entry is a join",
         [] {
             Graph inner;
             inner.branch(chain({"p"}));
             join(inner, "joins p");
             Graph graph = chain({"start"});
             // The padded inner keeps its join as the entry (1). p, its own branch, is numbered
             // after all pads (72) and has no dependencies.
             graph.branch(pad(std::move(inner), 70));
             return graph;
         },
         // start 0, joins p 1, pads 2..71, p 72
         {{1, {0, 72}}, {2, {1}}, {72, {}}},
         {1}},
    };
    for (const Shape& shape : shapes) {
        CAPTURE(shape.name);
        // make() returns a temporary, so build is called on it directly.
        const Dag dag = shape.make().build();
        const auto all = dependencies(dag);
        for (const auto& [id, expected] : shape.dependencies) {
            CAPTURE(id);
            // REQUIRE stops the shape before indexing past the end of `all`.
            REQUIRE(id < all.size());
            CHECK(all[id] == expected);
        }
        std::vector<NodeId> entries;
        for (const auto& node : dag.nodes()) {
            if (node.is_branch_entry) {
                entries.push_back(node.id);
            }
        }
        CHECK(entries == shape.entries);
        // Every node is counted once in the execution order, including those from kept branches.
        CHECK(dag.execution_order().size() == dag.nodes().size());
    }
}
