/*
 * Puts a regular file, a pipe, a socket, a folder, links and an oversized file in a temporary
 * folder, then reads each through read_outside_file. One table gives the path, whether links are
 * followed, and the text or error expected.
 */
#include "platform/outside_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/test_support.h"

namespace qm::platform {
namespace {
namespace fs = std::filesystem;

// Every kind of thing that can stand at a path, made by the test in its own
// folder, read both ways; none makes the reader wait.
TEST(OutsideFile, AnswersAtOnceForAnythingButARegularFile) {
  test::TempDir dir;
  test::write_text(dir / "plain.json", "{}");
  // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (dir / "sock").c_str());
  // Binding is enough to create the socket's entry in the folder; nobody has to listen on it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "plain.json", dir / "to-plain");
  fs::create_symlink(dir / "pipe", dir / "to-pipe");
  test::write_text(dir / "big", std::string(2000, 'x'));

  struct Case {
    std::string name;
    bool follow;
    // A leading "=" marks a read that must succeed, so "={}" expects the text "{}".
    std::string answer;  // the text read, or the sentence (after "<path> ")
    int err = 0;
  };
  // The links appear with both settings: when followed, the target decides the answer; when not,
  // the link itself is refused, whatever it points to.
  const std::vector<Case> cases = {
      {"plain.json", false, "={}"},
      {"to-plain", true, "={}"},
      {"to-plain", false, "is a symbolic link, which the program does not follow for its own files"},
      {"pipe", true, "is not a regular file"},
      {"to-pipe", true, "is not a regular file"},
      {"to-pipe", false, "is a symbolic link, which the program does not follow for its own files"},
      {"sock", true, "is not a regular file"},
      {"folder", true, "is not a regular file"},
      {"big", true, "is larger than 1000 bytes"},
      {"missing", true, "", ENOENT},
  };
  for (const auto& c : cases) {
    auto read = read_outside_file(dir / c.name, {.max_bytes = 1000, .follow_links = c.follow});
    if (c.answer.starts_with("=")) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().message;
      EXPECT_EQ(*read, c.answer.substr(1));
      continue;
    }
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().errno_value, c.err) << c.name;
    // With an errno expected, only that number is compared, so the empty answer for "missing" is
    // never used.
    if (!c.err) {
      EXPECT_EQ(read.error().message, (dir / c.name).string() + " " + c.answer);
    }
  }
  struct stat st{};
  // The pipe must still be a pipe after the reads; lstat looks at the entry itself and does not
  // open it.
  ASSERT_EQ(::lstat((dir / "pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ::close(sock);
}

}  // namespace
}  // namespace qm::platform
