// Letting the interpreter handle signals while a thread waits outside it.
#pragma once

namespace nodeweave {

// Takes the interpreter lock (unless held) and runs the Python handlers of the
// signals that arrived meanwhile, as the interpreter does between bytecodes. An
// exception a handler raises (KeyboardInterrupt for Ctrl-C) is thrown as a
// RunInterrupted carrying it. Handlers run only on the main thread; elsewhere
// this does nothing but take the lock.
void handle_pending_signals();

}  // namespace nodeweave
