#pragma once
// The one-shot runner of agent CLIs: a prepared command runs once with its
// whole process tree in a CliJob, optional input on standard input, a time
// limit, and both outputs captured (the first 256000 bytes of each). Blocking:
// callers run it on the blocking pool or a thread of their own.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/process.h"

namespace qm::integrations {

// A run that ended by itself. Both texts are UTF-8 with invalid bytes replaced by U+FFFD.
struct CliRunOutput {
  std::string stdout_text;
  bool success = false;  // exit code 0
  std::string stderr_text;
};

inline constexpr size_t kCliOutputCap = 256000;

// The failure of a run whose tree the program ended because it is quitting
// (or crashed): the run has no outcome of its own.
inline constexpr const char* kCliRunEndedByProgram = "The CLI run was ended because Quillmere is closing.";

// Failures: "Could not start the CLI. Check its installation.", the isolation's
// sentence, "Could not wait for the CLI.", "CLI timed out. Try again in
// Settings → AI providers.", kCliRunEndedByProgram. A non-zero exit is no failure. Without input the
// CLI reads /dev/null. When the run ends, every process left in the tree is
// ended; a pipe still held by an escaped process stops being read 2 s later.
Result<CliRunOutput> run_cli_with_timeout(ProcessSpec command, std::optional<std::string> input,
                                          std::chrono::nanoseconds limit);

// The message for a failed request: Codex's usage-limit sentence when the text
// mentions "usage limit" (any case), else the generic one.
std::string cli_failure_message(std::string_view output);

}  // namespace qm::integrations
