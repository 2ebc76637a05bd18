#pragma once
// Plain log lines on standard error, each begun by its area in brackets:
// log_line("pty", "spawned") prints "[pty] spawned". There are no levels.
#include <string_view>

namespace qm {

// Writes "[<area>] <message>\n" as one write so lines from threads never mix.
void log_line(std::string_view area, std::string_view message);
// Writes the text plus a newline as one write (for lines with their own prefix).
void log_raw(std::string_view line);

}  // namespace qm
