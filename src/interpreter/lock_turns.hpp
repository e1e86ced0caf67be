// Other threads' turns at the interpreter lock while a run keeps it.
#pragma once

namespace nodeweave {

// Between nodes of a run that keeps the interpreter lock on its thread (a
// sequential run(): every node needs it, and taking it anew for each costs
// more than a small node does), once a switch interval has passed. Calls a
// function of bytecode, which is where the interpreter switches to a thread
// that has waited a switch interval for the lock and runs the handlers of
// signals that arrived, just as between the bytecodes of a Python loop: a run
// of nodes that run no bytecode themselves neither starves other threads nor
// ignores Ctrl-C. An exception a handler raises is thrown as a RunInterrupted
// carrying it, as a node's would be. Nothing happens where this thread does
// not hold the lock; the result says whether it did.
bool take_turns_at_interpreter_lock();

// The interpreter's switch interval in seconds (sys.getswitchinterval()): how
// long a thread may keep the lock while another waits for it. The lock is held.
double interpreter_switch_interval();

}  // namespace nodeweave
