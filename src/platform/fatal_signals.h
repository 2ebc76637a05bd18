#pragma once
// The fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) reach the crash
// report too. Their handler runs where almost nothing is safe, so it writes
// the banner with write(2) alone (no allocation, no locks; the text is made
// when the handlers are installed), lists the raw frames, then restores the
// default action and raises the signal again: the process still dies by that
// signal and may leave a core.
#include <string>

namespace qm::platform {

// `title` is the banner's title ("NATIVE PANIC"); `closing` its closing line.
// Installing again replaces the texts. The installing thread also gets an
// alternate signal stack, so an overflow of its own stack is reported.
void install_fatal_signal_handlers(const std::string& title, const std::string& closing);

}  // namespace qm::platform
