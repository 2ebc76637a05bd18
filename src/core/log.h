#pragma once
// Plain log lines on standard error, each begun by its area in brackets:
// log_line("pty", "spawned") prints "[pty] spawned". There are no levels.
//
// Messages carry outside text (session ids, paths, peers' words): control
// characters in them are written escaped ("\n", "\x1b", "\u009b"), so no
// text can end a line early, forge another line or drive the terminal.
//
// Logging never waits on standard error: lines are queued for a writer thread
// of their own. While standard error takes nothing (a full pipe nobody reads)
// the queue fills up to a bound, lines beyond it are dropped and counted, and
// once it takes bytes again "[log] <n> lines were dropped while standard error
// was not read" marks the gap. A normal exit flushes the queue as flush_log()
// does; paths that end with _Exit call it themselves.
#include <chrono>
#include <string>
#include <string_view>

namespace qm {

// Writes "[<area>] <message>\n" as one write so lines from threads never mix.
void log_line(std::string_view area, std::string_view message);
// Writes the text plus a newline as one write (for lines with their own prefix).
void log_raw(std::string_view line);

// Waits until every queued line is written, or until standard error has
// taken nothing for `stall_limit`; false then.
bool flush_log(std::chrono::milliseconds stall_limit = std::chrono::seconds(1));

// The text with C0 controls, DEL and UTF-8-encoded C1 controls escaped.
std::string escape_log_text(std::string_view text);

}  // namespace qm
