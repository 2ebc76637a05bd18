#pragma once
// Checks on processes a test started indirectly (an agent's children, a daemon).
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qm::test {

// The state letter of a process in /proc ('Z' for a zombie), '\0' once it is
// gone (reaped).
char process_state(pid_t pid);
// Whether the process exists and is no zombie.
bool process_runs(pid_t pid);
// Clean-up after a failed check: SIGKILLs `pid` when it still runs under the
// short name `name` (never a stranger that took the number).
void kill_if_still(pid_t pid, const std::string& name);
// The numbers written one per line in a file (none when it is missing).
std::vector<pid_t> read_pids(const std::filesystem::path& path);

}  // namespace qm::test

namespace qm::test {

// qm-escapes (tests/support/escapes_main.cpp) in the build: run with a record
// file, it leaves one process behind for each way of leaving a process tree.
std::string escapes_program();
struct EscapedProcess {
  pid_t pid = 0;
  std::string way;
};
// What the record holds ("<pid> <way>" lines).
std::vector<EscapedProcess> read_escapes(const std::filesystem::path& record);
// Expects all six recorded, then waits for each to end; a survivor is named by
// its way, told `when`, and killed.
void expect_escapes_end(const std::filesystem::path& record, const std::string& when);

}  // namespace qm::test
