#pragma once
// The fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) reach the crash
// report too, on whichever thread they strike. Their handler runs where almost
// nothing is safe, so it writes the banner with poll(2) and write(2) alone (no allocation,
// no locks; the text is made when the handlers are installed) and lists the
// raw frames. It then hands the signal to a reporter thread, started at
// installation, which tells the page and the user (through `report`) while the
// faulting thread waits; then the handler restores the default action and
// raises the signal again: the process still dies by that signal and may
// leave a core. A reporter that has not told the page within 15
// seconds (a lock held by the faulting thread) is not waited for.
//
// Every thread the program starts, by whatever library, gets an alternate
// signal stack of its own (thread creation is wrapped here), so an overflow
// of any thread's stack is reported like any other fault.
#include <string>
#include <vector>

namespace qm::platform {

struct FatalSignal {
  std::string message;        // "fatal signal SIGSEGV (invalid memory access)"
  std::vector<void*> frames;  // the faulting thread's return addresses, innermost first
};

// Runs on the reporter thread. `reached_page` is called once the report has
// been handed on (before waiting on the user), so the faulting thread knows
// the reporter is not stuck.
using FatalSignalReport = void (*)(const FatalSignal& signal, void (*reached_page)());

// `title` is the banner's title ("NATIVE PANIC"); `closing` its closing line.
// Installing again replaces the texts and the report. The installing thread
// gets an alternate signal stack too.
void install_fatal_signal_handlers(const std::string& title, const std::string& closing,
                                   FatalSignalReport report = nullptr);

// Whether the calling thread has an alternate signal stack (tests check it).
bool thread_has_alternate_stack();

}  // namespace qm::platform
