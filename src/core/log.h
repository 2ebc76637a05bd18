#pragma once
// Plain log lines on standard error, each begun by its area in brackets:
// log_line("pty", "spawned") prints "[pty] spawned". There are no levels.
//
// Messages carry outside text (session ids, paths, peers' words): control
// characters in them are written escaped ("\n", "\x1b", "\u009b"), so no
// text can end a line early, forge another line or drive the terminal.
#include <string>
#include <string_view>

namespace qm {

// Writes "[<area>] <message>\n" as one write so lines from threads never mix.
void log_line(std::string_view area, std::string_view message);
// Writes the text plus a newline as one write (for lines with their own prefix).
void log_raw(std::string_view line);

// The text with C0 controls, DEL and UTF-8-encoded C1 controls escaped.
std::string escape_log_text(std::string_view text);

}  // namespace qm
