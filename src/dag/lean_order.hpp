// The lean order: the order a sequential run takes to let values go soonest.
#pragma once

#include <vector>

#include "graph/node.hpp"

namespace nodeweave {

class Dag;

// Every node of `dag` that runs, in an order whose sequential run gives exactly
// the result of running them in execution order in one context: each node
// still runs after its dependencies, and any two nodes that touch one variable,
// one of them writing it, keep their order (a read sees the same writer's
// value, a write lands after the reads that must see the value before it, the
// writers of a variable keep theirs, so the last one is the same).
//
// Among those orders, one that finishes a branch before starting the next: a
// node that the last one made ready runs next, so a branch's values go while
// the next branch has made none yet.
//
//     level order:   load1 load2 load3 | feat1 feat2 feat3 | sum1 sum2 sum3
//     lean order:    load1 feat1 sum1 | load2 feat2 sum2 | load3 feat3 sum3
//
// A depth-first topological walk: the nodes made ready go on a stack, the
// lowest id on top, and the top runs next. Deterministic: ties go by node id.
std::vector<NodeId> lean_order(const Dag& dag);

}  // namespace nodeweave
