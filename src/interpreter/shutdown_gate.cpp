// The shutdown gate: threads that must not reach a torn-down interpreter stop here.
#include "interpreter/shutdown_gate.hpp"

#include <Python.h>

#include <atomic>

#include "interpreter/internal_failure.hpp"

namespace nodeweave {
namespace {

// Sequentially consistent throughout: a passage that misses the closing must be
// seen by close(), which then waits for it (the two sides check each other's
// writes, as in Dekker's algorithm).
std::atomic<bool> gate_closed{false};
std::atomic<int> passages_under_way{0};
std::atomic<pthread_t> ending_thread{};
// This thread's part of passages_under_way.
thread_local int passages_of_this_thread = 0;

// A worker's adopted origin; unset on every other thread, which serves itself.
thread_local bool origin_adopted = false;
thread_local pthread_t adopted_origin{};
thread_local std::shared_ptr<std::atomic<bool>> adopted_origin_disowned;

void leave_passage() noexcept {
    --passages_of_this_thread;
    passages_under_way.fetch_sub(1);
    if (gate_closed.load()) {
        passages_under_way.notify_all();
    }
}

// A forked child has only the thread that forked: the passages of the parent's
// other threads (pool threads waiting for the interpreter lock, most often)
// will never end there, and the exit hook would wait for them forever.
//
// pthread_atfork rather than os.register_at_fork: it runs for every fork of
// the process, also one made by C code, and in the child it runs first, before
// any other code of the child could pass the gate.
void count_only_this_threads_passages() noexcept { passages_under_way.store(passages_of_this_thread); }

// Registered as the library loads, before any thread can pass the gate.
[[maybe_unused]] const int fork_handler_registered = pthread_atfork(nullptr, nullptr, count_only_this_threads_passages);

}  // namespace

RunOrigin RunOrigin::of_this_thread() {
    if (origin_adopted) {
        return RunOrigin(adopted_origin, adopted_origin_disowned);
    }
    return RunOrigin(pthread_self(), std::make_shared<std::atomic<bool>>(false));
}

void RunOrigin::adopt() const noexcept {
    adopted_origin = thread_;
    adopted_origin_disowned = disowned_;
    origin_adopted = true;
}

void RunOrigin::disown() const noexcept { disowned_->store(true); }

bool RunOrigin::this_thread_serves(pthread_t thread) noexcept {
    if (!origin_adopted) {
        return pthread_equal(pthread_self(), thread) != 0;
    }
    return pthread_equal(adopted_origin, thread) != 0 && !adopted_origin_disowned->load();
}

ShutdownGate::Passage::Passage() {
    ++passages_of_this_thread;
    passages_under_way.fetch_add(1);
    if (gate_closed.load() && !RunOrigin::this_thread_serves(ending_thread.load())) {
        leave_passage();
        throw WorkerTurnedBack();
    }
}

ShutdownGate::Passage::~Passage() { leave_passage(); }

bool ShutdownGate::workers_may_start() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    const bool finalizing = Py_IsFinalizing() != 0;
#else
    const bool finalizing = _Py_IsFinalizing() != 0;
#endif
    // A finalizing interpreter ends every other thread that asks for its lock,
    // even the workers of the thread that finalizes it.
    if (finalizing) {
        return false;
    }
    return !gate_closed.load() || RunOrigin::this_thread_serves(ending_thread.load());
}

void ShutdownGate::close() noexcept {
    ending_thread.store(pthread_self());
    gate_closed.store(true);
}

void ShutdownGate::wait_for_passages() noexcept {
    for (int under_way = passages_under_way.load(); under_way != 0; under_way = passages_under_way.load()) {
        passages_under_way.wait(under_way);
    }
}

}  // namespace nodeweave
