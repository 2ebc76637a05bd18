/*
 * Checks the lock and socket through which one running instance receives the launches of later
 * ones. claim_instance gives a server to the first caller and an empty result to the next, which
 * then uses hand_over_launch. A message is a four-byte length and a payload of length-prefixed
 * strings, and the server answers with a single byte once its handler has succeeded. On a refusal
 * it closes without answering. Some tests use the real client, while others write raw bytes to
 * reach cases that the client would not send.
 */
#include "framework/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/unix_socket.h"
#include "support/test_support.h"

namespace qm::fw {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kId = "dev.test.single";

// Collects what the server hands over.
struct Inbox {
  // Guards launches, which the server fills through the handler while the test reads it.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<SecondLaunch> launches;
  // The returned handler keeps a pointer to this Inbox, so the Inbox must outlive the server. The
  // tests declare it first, which destroys it last.
  InstanceServer::Handler handler() {
    return [this](SecondLaunch l) -> Status {
      std::lock_guard lock(mutex);
      launches.push_back(std::move(l));
      cv.notify_all();
      return {};
    };
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return launches.size();
  }
};

// Least significant byte first, whatever the machine's own order: 1000 is 0x3E8 and gives E8 03 00
// 00.
std::string u32(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

// Sends raw bytes as a client and answers what came back before the server closed.
std::string raw_exchange(const fs::path& socket, const std::string& bytes) {
  // The answer is "\x01" when the message was accepted and "" when the server closed without a
  // word.
  auto conn = platform::unix_connect(socket);
  EXPECT_TRUE(conn.has_value());
  // EXPECT does not stop the function, so this return keeps the missing connection from being
  // used. The text differs from both real answers and cannot pass for a refusal.
  if (!conn) return "<no connection>";
  (void)platform::set_io_timeout(conn->get(), 5s);
  (void)platform::send_all(conn->get(), bytes);
  ::shutdown(conn->get(), SHUT_WR);  // a short message then ends at once instead of at the server's time limit
  return test::read_all_within(conn->get(), 10s);
}

TEST(SingleInstance, WireFormRoundTripsAndRejectsTruncation) {
  // Covers no arguments at all, an empty argument and one with a space. The binary case passes its
  // length of 8 explicitly, since the NUL inside would otherwise end the string after "bin".
  const std::vector<SecondLaunch> cases = {
      {.args = {}, .cwd = ""},
      {.args = {"/usr/bin/quillmere", "-t", "", "a b"}, .cwd = "/home/u/proj"},
      {.args = {std::string("bin\0ary\xff", 8)}, .cwd = "/x"},
  };
  for (const auto& c : cases) {
    auto encoded = encode_second_launch(c);
    auto back = decode_second_launch(encoded);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, c);
    // Without this guard, size() - 1 would wrap around on an empty string.
    if (!encoded.empty()) {
      EXPECT_FALSE(decode_second_launch(encoded.substr(0, encoded.size() - 1)).has_value());
    }
  }
  EXPECT_FALSE(decode_second_launch("").has_value());
  // The length announces 1000 bytes but only five follow, so the decoder must compare it with what
  // is left before reading.
  EXPECT_FALSE(decode_second_launch(u32(1000) + "short").has_value());
}

TEST(SingleInstance, SecondClaimHandsOverAndStopCleansUp) {
  test::TempDir dir;
  auto paths = instance_paths(dir.path(), kId);
  // A socket file left by a crashed instance must not block the next start.
  {
    // Closing a listening Unix socket does not delete its file, so leaving this block produces the
    // same leftover as a crash.
    auto stale = platform::unix_listen(paths.socket, 1);
    ASSERT_TRUE(stale.has_value());
  }
  ASSERT_TRUE(fs::exists(paths.socket));

  Inbox inbox;
  auto first = claim_instance(dir.path(), kId, inbox.handler());
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // The outer result says whether claiming failed, the inner one whether this caller became the
  // instance.
  ASSERT_TRUE(*first);
  struct stat st{};
  ASSERT_EQ(::stat(paths.socket.c_str(), &st), 0);
  // Only the owner may connect, whatever the umask of the starting process.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // While the first holds the lock, a later claim finds it taken and hands over.
  Inbox unused;
  auto second = claim_instance(dir.path(), kId, unused.handler());
  ASSERT_TRUE(second.has_value());
  // A taken lock is an ordinary outcome and not an error: the result has a value, and that value
  // is empty.
  EXPECT_FALSE(*second);

  SecondLaunch a{.args = {"quillmere", "-t"}, .cwd = "/one"};
  SecondLaunch b{.args = {"quillmere", "."}, .cwd = "/two"};
  ASSERT_TRUE(hand_over_launch(dir.path(), kId, a).has_value());
  ASSERT_TRUE(hand_over_launch(dir.path(), kId, b).has_value());
  {
    std::lock_guard lock(inbox.mutex);
    ASSERT_EQ(inbox.launches.size(), 2u);  // acknowledged means handled
    EXPECT_EQ(inbox.launches[0], a);
    EXPECT_EQ(inbox.launches[1], b);
  }

  (*first)->stop();
  EXPECT_FALSE(fs::exists(paths.socket));
  // The first server object still exists here, so stop() itself must have released the lock.
  auto again = claim_instance(dir.path(), kId, inbox.handler());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again);
}

TEST(SingleInstance, RefusesOversizedMalformedAndUnhandledMessages) {
  test::TempDir dir;
  Inbox inbox;
  bool accept_next = true;
  // Guards accept_next, which the test changes while the server is running.
  std::mutex m;
  auto server = claim_instance(dir.path(), kId, [&](SecondLaunch l) -> Status {
    std::lock_guard lock(m);
    if (!accept_next) return fail("not now");
    return inbox.handler()(std::move(l));
  });
  ASSERT_TRUE(server.has_value() && *server);
  auto socket = instance_paths(dir.path(), kId).socket;

  // Exactly at the cap is taken; one byte more is refused before reading it.
  std::string at_cap = u32(kMaxSecondLaunchBytes - 4) + std::string(kMaxSecondLaunchBytes - 4, 'c');
  ASSERT_EQ(at_cap.size(), kMaxSecondLaunchBytes);
  EXPECT_EQ(raw_exchange(socket, u32(kMaxSecondLaunchBytes) + at_cap), "\x01");
  // The extra "x" makes the message complete, so its announced length is the only reason to refuse
  // it.
  EXPECT_EQ(raw_exchange(socket, u32(kMaxSecondLaunchBytes + 1) + at_cap + "x"), "");
  // The outer length is right, 4 + 4 = 8 bytes, but the string inside claims 100 bytes where only
  // four remain.
  EXPECT_EQ(raw_exchange(socket, u32(8) + u32(100) + "abcd"), "");
  // Announces 100 bytes and sends 12. The client's shutdown tells the server that no more will
  // come.
  EXPECT_EQ(raw_exchange(socket, u32(100) + "closed early"), "");
  {
    std::lock_guard lock(m);
    accept_next = false;
  }
  auto refused = hand_over_launch(dir.path(), kId, {.args = {"q"}, .cwd = "/"}, 2s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "the running instance did not accept the launch");
  // Only the message at the cap reached the inbox. The refused ones never got that far.
  EXPECT_EQ(inbox.count(), 1u);

  // The client refuses to send more than the cap at all.
  auto too_long = hand_over_launch(dir.path(), kId, {.args = {std::string(kMaxSecondLaunchBytes, 'x')}, .cwd = "/"});
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message, "the command line is too long to hand over");
}

TEST(SingleInstance, HandOverWithoutAnyInstanceFailsAtTheDeadline) {
  test::TempDir dir;
  // Nobody has claimed this folder, so no server can answer. The short limit replaces the default
  // one to keep the test quick.
  auto sent = hand_over_launch(dir.path(), kId, {.args = {"q"}, .cwd = "/"}, 100ms);
  EXPECT_FALSE(sent.has_value());
}

TEST(SingleInstance, RefusesAnotherUser) {
  // Changing to another user id in the child needs root, so an ordinary run skips this test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test::TempDir dir;
  Inbox inbox;
  auto server = claim_instance(dir.path(), kId, inbox.handler());
  ASSERT_TRUE(server.has_value() && *server);
  auto socket = instance_paths(dir.path(), kId).socket;
  // Let the other user reach the socket, so only the peer check stands in the way.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);

  // Built before the fork: the server is running in this process, and the child of a multithreaded
  // process should make only async-signal-safe calls, which excludes allocating strings.
  std::string payload = encode_second_launch({.args = {"quillmere", "-t"}, .cwd = "/"});
  std::string message = u32(static_cast<uint32_t>(payload.size())) + payload;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The structure is zeroed and one byte is held back, so the path stays terminated.
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The group is changed before the user, because giving up root first would take away the right
  // to change it. The child leaves through _exit so that it does not run the test program's own
  // exit handlers.
  if (pid == 0) {
    // Exit codes: 0 refused (closed without an answer), 1 accepted, 2 could not try.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    // The server may close before everything is sent, which counts as a refusal. MSG_NOSIGNAL
    // turns that into an error return; a SIGPIPE would kill the child and leave no exit code.
    if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) ::_exit(0);
    char c;
    ::_exit(::recv(fd, &c, 1, 0) == 1 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The exit code shows only what the client saw. This shows that the handler was not called
  // either.
  EXPECT_EQ(inbox.count(), 0u);

  // The owner is still served afterwards.
  ASSERT_TRUE(hand_over_launch(dir.path(), kId, {.args = {"q"}, .cwd = "/"}).has_value());
  EXPECT_EQ(inbox.count(), 1u);
}

}  // namespace
}  // namespace qm::fw
