// PythonObjectTraversal: the cyclic garbage collector's walk over the Python objects a graph holds.
#pragma once

#include <vector>

#include "interpreter/py_object_ref.hpp"

namespace nodeweave {

// Hands each Python object that a graph, a DAG or a node holds to the
// collector's visit function. A map node's pipeline holds nodes in turn, nested
// as deep as the program made it, and the collector may walk from deep inside a
// run's own stack: a holder queues what it nests rather than walking into it,
// and walk() visits the queue in a loop, so that the stack a walk takes does not
// grow with the nesting.
//
//     int dag_traverse(PyObject* self, visitproc visit, void* argument) {
//         return PythonObjectTraversal::walk(dag_of(self), visit, argument);
//     }
class PythonObjectTraversal {
public:
    // Visits what `root` holds and all it queues, stopping at, and returning,
    // the first non-zero result of `visitor`. Holder has
    // `int visit_python_objects(PythonObjectTraversal&) const`.
    template <class Holder>
    static int walk(const Holder& root, PythonObjectVisitor visitor, void* argument) {
        PythonObjectTraversal traversal(visitor, argument);
        // The root in place: a DAG that nests nothing queues nothing, and its
        // walk allocates nothing.
        if (const int result = root.visit_python_objects(traversal)) {
            return result;
        }
        while (!traversal.queued_.empty()) {
            const Queued next = traversal.queued_.back();
            traversal.queued_.pop_back();
            if (const int result = next.visit_holder(next.holder, traversal)) {
                return result;
            }
        }
        return 0;
    }

    // Visits one object now; null is skipped.
    int visit(PyObject* object) const { return object != nullptr ? visitor_(object, argument_) : 0; }

    // Leaves `holder`, which outlives the walk, to be visited after the holder
    // being visited now.
    template <class Holder>
    void queue(const Holder& holder) {
        queued_.push_back({&holder, [](const void* queued, PythonObjectTraversal& traversal) {
                               return static_cast<const Holder*>(queued)->visit_python_objects(traversal);
                           }});
    }

private:
    struct Queued {
        const void* holder;
        int (*visit_holder)(const void* holder, PythonObjectTraversal& traversal);
    };

    PythonObjectTraversal(PythonObjectVisitor visitor, void* argument) noexcept
        : visitor_(visitor), argument_(argument) {}

    PythonObjectVisitor visitor_;
    void* argument_;
    std::vector<Queued> queued_;
};

}  // namespace nodeweave
