/*
 * Checks how a later launch's command line becomes a queued request in the running program.
 * Arguments are read against the folder the launch came from, and what they ask for waits in a
 * queue that take_launch_requests empties. Forwarding also emits an event without data, so the
 * receiver learns that something waits and fetches it from the queue. The tests first queue
 * directly, then forward inside a headless app, and last send launches through the single-instance
 * socket. The queue is shared by all of them, so the fixture drains it before and after each test.
 */
#include "shell/second_launch.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/paths.h"
#include "framework/single_instance.h"
#include "support/headless_app.h"
#include "support/stderr_capture.h"
#include "support/test_support.h"

namespace qm::shell {
namespace {
namespace fs = std::filesystem;

// Taking empties the queue, so a test keeps the result instead of calling this twice. Starting
// from array() makes an empty queue compare equal to [] and not to null.
fw::json take_all() {
  fw::json out = fw::json::array();
  for (const auto& r : take_launch_requests()) out.push_back(launch_request_json(r));
  return out;
}

class SecondLaunchTest : public ::testing::Test {
 protected:
  // The queue outlives the fixture object, so a request left by one test would be counted by the
  // next.
  void SetUp() override {
    (void)take_launch_requests();
    fs::create_directories(dir.path() / "proj");
    fs::create_directories(dir.path() / "other");
    // The file has to exist on disk: a name that does not is refused, as "nope" is further down.
    test::write_text(dir.path() / "proj" / "notes.md", "x");
  }
  void TearDown() override { (void)take_launch_requests(); }
  test::TempDir dir;
  fs::path proj() const { return dir.path() / "proj"; }
};

TEST_F(SecondLaunchTest, RequestsKeepArrivalOrderAndTheirShape) {
  const std::vector<std::vector<std::string>> launches = {
      {"quillmere", "notes.md"},       // a file
      {"quillmere", "-t"},             // the launch folder, with a terminal
      {"quillmere", "--git"},          // a panel alone: no path
      {"quillmere", "--settings"},     // Settings without a page is "", not null
      {"quillmere"},                   // nothing asked: not queued
      {"quillmere", "--version"},      // answered by the launching process: not queued
      {"quillmere", "-a", "claude", "."},
  };
  // The results are ignored because the table mixes lines that queue with lines that do not. The
  // queue as a whole is the check: seven launches leave five requests.
  for (const auto& args : launches) (void)queue_launch_from_command_line(args, proj(), std::nullopt);

  const std::string p = proj().string();
  fw::json want = fw::json::array({
      {{"path", p + "/notes.md"}, {"isFile", true}, {"terminal", false}, {"agent", nullptr}, {"panel", nullptr}, {"settings", nullptr}},
      {{"path", p}, {"isFile", false}, {"terminal", true}, {"agent", nullptr}, {"panel", nullptr}, {"settings", nullptr}},
      {{"path", nullptr}, {"isFile", false}, {"terminal", false}, {"agent", nullptr}, {"panel", "git"}, {"settings", nullptr}},
      {{"path", nullptr}, {"isFile", false}, {"terminal", false}, {"agent", nullptr}, {"panel", nullptr}, {"settings", ""}},
      {{"path", p}, {"isFile", false}, {"terminal", false}, {"agent", "claude"}, {"panel", nullptr}, {"settings", nullptr}},
  });
  // dump() compares the key order too.
  EXPECT_EQ(take_all().dump(), want.dump());
  // The first take removed all five requests, so a second one finds nothing.
  EXPECT_EQ(take_all(), fw::json::array());
}

TEST_F(SecondLaunchTest, RefusedCommandLineIsReportedAndQueuesNothing) {
  qm::test::capture_stderr();
  EXPECT_FALSE(queue_launch_from_command_line(std::vector<std::string>{"quillmere", "-x"}, proj(), std::nullopt));
  EXPECT_FALSE(queue_launch_from_command_line(std::vector<std::string>{"quillmere", "nope"}, proj(), std::nullopt));
  // Both refusals are compared as one text, which also shows that each prints exactly one line and
  // in order.
  std::string err = qm::test::captured_stderr();
  EXPECT_EQ(err,
            "[launch] Ignoring arguments: Unknown option '-x'. Run quillmere --help.\n"
            "[launch] Ignoring arguments: No such file or folder: nope\n");
  EXPECT_EQ(take_all(), fw::json::array());
}

TEST_F(SecondLaunchTest, PathThatIsNotUtf8BecomesReplacementText) {
  // The byte 0xFF occurs nowhere in valid UTF-8, so this name cannot go into JSON as it stands.
  std::string name = "bad\xff" "name";
  test::write_text(proj() / name, "x");
  ASSERT_TRUE(queue_launch_from_command_line(std::vector<std::string>{"quillmere", name}, proj(), std::nullopt));
  auto got = take_all();
  ASSERT_EQ(got.size(), 1u);
  // The one bad byte becomes U+FFFD, which is the three bytes EF BF BD in UTF-8.
  EXPECT_EQ(got[0]["path"], proj().string() + "/bad\xEF\xBF\xBDname");
  // No file has the replaced name, so this holds only if the file check used the original bytes
  // and the replacement came later.
  EXPECT_EQ(got[0]["isFile"], true);
}

TEST_F(SecondLaunchTest, ForwardUsesTheLaunchFolderAndSignalsOnlyWhenQueued) {
  test::HeadlessApp app;
  const std::string other = (dir.path() / "other").string();
  qm::test::capture_stderr();
  app.on_main([&] {
    // Nothing asked, help, and a refused line: no request and no event.
    forward_second_launch(app.app(), {"quillmere"}, other);
    forward_second_launch(app.app(), {"quillmere", "-h"}, other);
    forward_second_launch(app.app(), {"quillmere", "-x"}, other);
    // The dot stands for the folder passed in, not the test process's own working directory, and
    // the request carries that folder without a trailing "/.".
    forward_second_launch(app.app(), {"quillmere", "."}, other);
  });
  std::string err = qm::test::captured_stderr();
  EXPECT_EQ(err, "[launch] Ignoring arguments: Unknown option '-x'. Run quillmere --help.\n");
  ASSERT_TRUE(app.wait_events(1));
  auto events = app.events();
  // Four launches were forwarded and one asked for something, so exactly one event may exist.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].window, "main");
  EXPECT_EQ(events[0].name, "app-launch-request");
  // The event is only a signal. The request itself stays in the queue until it is taken.
  EXPECT_EQ(events[0].payload, nullptr);
  auto got = take_all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["path"], other);
  EXPECT_EQ(got[0]["isFile"], false);
}

TEST_F(SecondLaunchTest, PluginForwardsThenBringsTheWindowForwardEveryTime) {
  // Set before runtime_dir() and before the app is built, so that the plugin and the hand-over
  // below meet in the same folder.
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
  auto instance_dir = runtime_dir();
  ASSERT_TRUE(instance_dir.has_value());
  // Atomic because the callback can run on another thread than the one polling it.
  std::atomic<int> raised{0};
  test::HeadlessApp app([&](fw::Builder& b) {
    auto plugin = make_single_instance_plugin({"quillmere"}, [&](const fw::App&) { ++raised; });
    ASSERT_TRUE(plugin.has_value());
    b.plugin(std::move(*plugin));
  });
  const std::string other = (dir.path() / "other").string();
  qm::test::capture_stderr();
  // All three are acknowledged, the refused "-x" too: delivery succeeds whatever the arguments
  // say. Each raises the window, but only "-t" queues a request, giving three raises and one
  // event.
  for (auto args : std::vector<std::vector<std::string>>{{"quillmere"}, {"quillmere", "-x"}, {"quillmere", "-t"}})
    ASSERT_TRUE(fw::hand_over_launch(*instance_dir, kAppIdentifier, {.args = args, .cwd = other}).has_value());
  // The acknowledgement does not promise that the window has been raised yet, so the count is
  // polled.
  ASSERT_TRUE(test::wait_until([&] { return raised.load() == 3; }));
  qm::test::captured_stderr();
  ASSERT_TRUE(app.wait_events(1));
  EXPECT_EQ(app.events().size(), 1u);
  auto got = take_all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["path"], other);
  EXPECT_EQ(got[0]["terminal"], true);
  app.stop();
  // Stopping the app must also take the socket file away.
  EXPECT_FALSE(fs::exists(fw::instance_paths(*instance_dir, kAppIdentifier).socket));
}

}  // namespace
}  // namespace qm::shell
