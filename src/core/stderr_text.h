#pragma once
// Standard error for the ways out of the program (the crash report, the
// watchdog's, the boxes shown there without a display): written without stdio,
// whose stream lock a thread blocked inside stdio may hold, and never waiting
// long on a reader: when standard error takes nothing for 2 s, the rest is
// dropped, so a full pipe cannot hold the program back from ending.
#include <string_view>

namespace qm {

// Writes our own framed text as it is.
void write_stderr_text(std::string_view text);

// Writes the text as its lines: "\n" (and "\r\n") end lines; other controls
// inside a line are escaped as in log lines.
void write_stderr_lines(std::string_view text);

}  // namespace qm
