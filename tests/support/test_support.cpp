/*
 * Gives tests folders and environment variables that destructors put back, file and shell helpers,
 * and reads with a time limit. Each timed read turns its limit into one fixed end time and gives
 * every wait only what is left, so many small pieces cannot stretch it. Lines are read with poll
 * and read, while the whole-answer and head reads go through the platform's socket receive.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/tcp_socket.h"

namespace qm::test {

// mkdtemp writes the chosen name over the X's, so it needs a writable string. Resolving links
// afterwards lets tests compare this path with one that a program has resolved.
TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qm-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = std::filesystem::canonical(tmpl);
}

// The error_code form does not throw on a failed removal; an exception leaving a destructor would
// end the process.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// The old value is copied before the change, since setenv may invalidate what getenv returned. A
// variable that was not set stays nullopt, distinct from an empty one, and is unset again at the
// end.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedHome::ScopedHome(const std::filesystem::path& home)
    : userprofile_("USERPROFILE", std::nullopt), home_("HOME", home.string()) {}

// The condition is tried at least once, even with a zero deadline, and once more after the last
// sleep.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

void write_executable(const std::filesystem::path& path, const std::string& text, std::filesystem::perms mode) {
  std::filesystem::create_directories(path.parent_path());
  write_text(path, text);
  // Set after writing, so the mode is exact whatever the umask took away when the file was made.
  std::filesystem::permissions(path, mode);
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The status is the raw one from pclose, not the exit code: on Linux `exit 3` arrives as 768. Zero
// still means success.
std::string command_output(const std::string& shell_line, int* exit_status) {
  std::string out;
  FILE* pipe = ::popen(shell_line.c_str(), "r");
  if (!pipe) {
    if (exit_status) *exit_status = -1;
    return out;
  }
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  int status = ::pclose(pipe);
  if (exit_status) *exit_status = status;
  return out;
}

// The mask drops the file type and the special bits: 0100644 becomes 0644.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Reads one byte at a time, so whatever follows the newline stays in `fd` for the next reader.
// Input "ab" that ends without a newline gives nullopt, not "ab".
std::optional<std::string> read_line_within(int fd, std::chrono::milliseconds deadline) {
  using namespace std::chrono;
  const auto end = steady_clock::now() + deadline;
  std::string got;
  for (;;) {
    auto left = duration_cast<milliseconds>(end - steady_clock::now());
    // Also keeps a negative timeout from poll, which would wait without end.
    if (left <= milliseconds(0)) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return got;
    got += c;
  }
}

// A close, an error and the time limit all end the read alike, with what has come so far.
std::string read_all_within(int fd, std::chrono::milliseconds limit) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + limit;
  std::string out;
  char buf[16384];
  for (;;) {
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left <= milliseconds(0)) return out;
    auto n = platform::recv_within(fd, buf, sizeof buf, left);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

std::string read_head_within(int fd, std::chrono::milliseconds limit, size_t cap) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + limit;
  std::string head;
  char buf[4096];
  // The whole head is searched each time, so a blank line split between two reads is found. `cap`
  // is checked between reads, so the result can pass it by up to 4095 bytes.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < cap) {
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left <= milliseconds(0)) break;
    auto n = platform::recv_within(fd, buf, sizeof buf, left);
    if (!n || *n == 0) break;
    head.append(buf, *n);
  }
  return head;
}

std::string http_exchange(uint16_t port, const std::string& bytes, std::chrono::milliseconds limit) {
  using namespace std::chrono;
  auto fd = platform::tcp_connect_loopback(port);
  EXPECT_TRUE(fd) << (fd ? "" : fd.error().message);
  if (!fd) return {};
  // Sending may use at most 10 seconds of the limit and reading gets the rest. The result of
  // sending is ignored, so an answer from a server that stopped reading early is still returned.
  const auto deadline = steady_clock::now() + limit;
  (void)platform::send_all_until(fd->get(), bytes, std::min(deadline, steady_clock::now() + seconds(10)));
  return read_all_within(fd->get(), duration_cast<milliseconds>(deadline - steady_clock::now()));
}

}  // namespace qm::test
