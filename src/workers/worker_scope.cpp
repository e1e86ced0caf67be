// Worker prologue and epilogue: origin, context variables, stack use, failure handling.
#include "workers/worker_scope.hpp"

#include <Python.h>

#include "interpreter/interpreter_lock.hpp"
#include "interpreter/pending_ref_counts.hpp"
#include "interpreter/stack_guard.hpp"
#include "values/conversion.hpp"

namespace nodeweave {
namespace {

// Borrowed, per thread: set and restored only by RunContextScope, and null on a thread outside any
// such scope, which inherited_context() reports as running in the thread's own context.
thread_local PyObject* worker_context = nullptr;

}  // namespace

RunInheritance RunInheritance::of_this_thread() {
    PyObjectRef context;
    {
        InterpreterLockGuard lock;
        // The copy needs the interpreter lock, which is held only for this block.
        context = checked_new_reference(PyContext_CopyCurrent());
    }
    return RunInheritance(RunOrigin::of_this_thread(), std::move(context), stack_bytes_in_use(),
                          node_failure_handling());
}

WorkerScope::WorkerScope(const RunInheritance& inheritance) noexcept
    : failure_handling_(inheritance.failure_handling_), context_(inheritance) {
    inheritance.origin_.adopt();
    inherit_stack_use(inheritance.stack_in_use_);
}

PoolWorkerScope::~PoolWorkerScope() { PendingRefCounts::instance().flush_this_thread(); }

// Saves the enclosing pointer so that nested scopes restore theirs in reverse order; the borrowed
// pointer stays valid only while inheritance keeps its reference.
RunContextScope::RunContextScope(const RunInheritance& inheritance) noexcept : outer_(worker_context) {
    worker_context = inheritance.context_.get();
}

RunContextScope::~RunContextScope() { worker_context = outer_; }

PyObject* inherited_context() noexcept { return worker_context; }

}  // namespace nodeweave
