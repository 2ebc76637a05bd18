#pragma once
// Shared helpers for the test executables: temporary folders, environment
// overrides that restore themselves, and waiting on a condition with a deadline.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/unique_fd.h"

namespace qm::test {

// A fresh folder under the system temp folder, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable until the end of scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The home a test's own process resolves, until the end of scope: HOME names
// `home` (made or not, as the test wants) and USERPROFILE is unset.
class ScopedHome {
 public:
  explicit ScopedHome(const std::filesystem::path& home);
  ScopedHome(const ScopedHome&) = delete;

 private:
  ScopedEnv userprofile_;
  ScopedEnv home_;
};

// Polls the condition until it holds or the deadline passes; returns whether it held.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline = std::chrono::seconds(5));

void write_text(const std::filesystem::path& path, const std::string& text);
// A program (usually a "#!/bin/sh" script) with its folders made and mode set.
void write_executable(const std::filesystem::path& path, const std::string& text,
                      std::filesystem::perms mode = std::filesystem::perms(0755));
std::string read_text(const std::filesystem::path& path);

// What the shell line writes to standard output, read until it ends ("" when it
// could not start). With `exit_status`, pclose's status is left there (-1 when
// it could not start).
std::string command_output(const std::string& shell_line, int* exit_status = nullptr);

// The permission bits of a file (links followed); a failed stat fails the test.
unsigned mode_of(const std::filesystem::path& path);

// One line (without its newline) read from `fd`; nullopt once the deadline
// passes or the input ends first.
std::optional<std::string> read_line_within(int fd, std::chrono::milliseconds deadline);
// Everything read from the socket `fd` until its peer closes or `limit` passes.
std::string read_all_within(int fd, std::chrono::milliseconds limit);

// An HTTP head read from the socket `fd`: the bytes through its first blank line
// (and whatever came with them), or what came before the peer closed, `limit`
// passed or `cap` bytes were read without one.
std::string read_head_within(int fd, std::chrono::milliseconds limit, size_t cap = 65536);

// One request over a new loopback connection: the whole answer, read until the
// server closes (or `limit` passes).
std::string http_exchange(uint16_t port, const std::string& bytes,
                          std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace qm::test
