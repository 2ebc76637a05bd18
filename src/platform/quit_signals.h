#pragma once
// SIGTERM, SIGINT and SIGHUP as requests to quit, taken out of signal context.
//
// The handler only writes the signal's number to a pipe (async-signal-safe);
// a thread of its own reads the pipe and hands each signal to the callback, so
// the program can run its normal quit path (save, stop terminals, remove its
// socket) instead of dying where it stands. Children get the default
// dispositions back at exec, as they do for every handled signal.
#include <functional>

#include "core/result.h"

namespace qm::platform {

// Installs the handlers and starts the reading thread (once per process; later
// calls do nothing). A signal that comes before a callback is set waits for it.
Status catch_quit_signals();

// Sets (or replaces) the callback, which runs on the reading thread. A signal
// that came before is handed to it at once, on the calling thread.
void on_quit_signals(std::function<void(int signal)> callback);

// "SIGTERM", "SIGINT" or "SIGHUP"; "signal" for any other.
const char* quit_signal_name(int signal);

}  // namespace qm::platform
