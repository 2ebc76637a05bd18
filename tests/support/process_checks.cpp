/*
 * Looks up processes in /proc and cleans up those that outlive a test. process_state reads the raw
 * letter, process_runs interprets it, and the killing and waiting helpers rely on process_runs.
 */
#include "support/process_checks.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>

#include "support/test_support.h"

namespace qm::test {

char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may itself contain spaces or ')', so the last one is sought: in "42
  // (a) b) S 1" it is at 8, and the state is at 10.
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return '\0';
  return text[close + 2];
}

bool process_runs(pid_t pid) {
  char state = process_state(pid);
  return state != '\0' && state != 'Z' && state != 'X';
}

void kill_if_still(pid_t pid, const std::string& name) {
  // kill treats 0 and negative numbers as process groups or everyone, and 1 is init, so these are
  // refused.
  if (pid <= 1 || !process_runs(pid)) return;
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(in, comm);
  if (comm == name) ::kill(pid, SIGKILL);
}

std::vector<pid_t> read_pids(const std::filesystem::path& path) {
  std::vector<pid_t> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
      out.push_back(static_cast<pid_t>(std::stol(line)));
  return out;
}

}  // namespace qm::test

namespace qm::test {

std::string escapes_program() { return std::string(QUILLMERE_TEST_BUILD_DIR) + "/qm-escapes"; }

std::vector<EscapedProcess> read_escapes(const std::filesystem::path& record) {
  std::vector<EscapedProcess> out;
  std::ifstream in(record);
  EscapedProcess p;
  while (in >> p.pid >> p.way) out.push_back(p);
  return out;
}

void expect_escapes_end(const std::filesystem::path& record, const std::string& when) {
  auto escaped = read_escapes(record);
  EXPECT_EQ(escaped.size(), 6u) << "recorded escapes " << when;
  for (const auto& p : escaped) {
    EXPECT_TRUE(wait_until([&] { return !process_runs(p.pid); }, std::chrono::seconds(15)))
        << "the " << p.way << " process " << p.pid << " survived " << when;
    // Does nothing for a process that has ended, so it needs no condition.
    kill_if_still(p.pid, "qm-escapes");
  }
}

}  // namespace qm::test
