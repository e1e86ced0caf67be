// The failure handling of the runs a thread serves, kept per thread.
#include "interpreter/failure_handling.hpp"

namespace nodeweave {
namespace {

thread_local FailureHandling failure_handling = FailureHandling::print_as_execute;
thread_local int open_scopes = 0;

}  // namespace

FailureHandling node_failure_handling() noexcept { return failure_handling; }

bool this_thread_serves_a_run() noexcept { return open_scopes > 0; }

FailureHandlingScope::FailureHandlingScope(FailureHandling handling) noexcept : outer_(failure_handling) {
    failure_handling = handling;
    ++open_scopes;
}

FailureHandlingScope::~FailureHandlingScope() {
    failure_handling = outer_;
    --open_scopes;
}

}  // namespace nodeweave
