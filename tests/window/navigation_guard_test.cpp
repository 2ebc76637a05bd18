// The navigation guard's decisions, and opening an address with the default
// program (a fake xdg-open on PATH records what it was given).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "shell/navigation_guard.h"
#include "desktop_test_app.h"
#include "framework/desktop/app_origin.h"
#include "framework/desktop/shell_plugin.h"
#include "platform/open_external.h"
#include "support/test_support.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;
using shell::judge_navigation;

constexpr const char* kOrigin = "quillmere://localhost";

TEST(NavigationGuard, Decisions) {
  // The prefix has 20 characters, so this address is 8212 long, just over the limit of 8192.
  const std::string long_url = "https://example.com/" + std::string(8192, 'a');
  struct Case {
    std::string label;
    std::string url;
    bool allow;
    std::optional<std::string> opened;
  };
  // For main and detached windows there are three outcomes: the application's own origin loads in
  // place, a plain http or https address is refused but handed back for opening outside, and
  // everything else is only refused. That last group includes addresses with a user or password,
  // another port on the own origin, and text that does not parse, such as the one with a space.
  // Windows with other labels are left alone, whatever the scheme.
  for (const auto& c : std::vector<Case>{
           {"main", "quillmere://localhost/index.html", true, {}},
           {"main", "quillmere://localhost/docs/x.html?q=1#f", true, {}},
           {"detached-doc-1", "quillmere://localhost/doc.html", true, {}},
           {"main", "https://example.com/a%20b?x=1", false, "https://example.com/a%20b?x=1"},
           {"main", "https://example.com/a b", false, {}},
           {"main", "https://example.com/page", false, "https://example.com/page"},
           {"detached-doc-1", "http://127.0.0.1:5173/", false, "http://127.0.0.1:5173/"},
           {"main", "http://user@example.com/", false, {}},
           {"main", "http://:secret@example.com/", false, {}},
           {"main", "quillmere://user@localhost/index.html", false, {}},
           {"main", "mailto:someone@example.com", false, {}},
           {"main", "file:///etc/passwd", false, {}},
           {"main", "data:text/html,hi", false, {}},
           {"main", "quillmere://localhost:8080/index.html", false, {}},
           {"main", "ftp://example.com/x", false, {}},
           {"main", long_url, false, {}},
           {"test-preview-1", "https://example.com/", true, {}},
           {"test-preview-1", "mailto:x@y.z", true, {}},
           {"plugin-view", "file:///x", true, {}},
       }) {
    auto v = judge_navigation(c.label, kOrigin, c.url);
    EXPECT_EQ(v.allow, c.allow) << c.label << " " << c.url.substr(0, 80);
    EXPECT_EQ(v.open_externally, c.opened) << c.label << " " << c.url.substr(0, 80);
  }
  // At the limit the address still opens.
  std::string at_limit = "https://example.com/" + std::string(8192 - 20, 'b');
  // 20 characters of prefix and 8172 letters make exactly 8192, so the limit itself is still
  // accepted.
  ASSERT_EQ(at_limit.size(), 8192u);
  EXPECT_TRUE(judge_navigation("main", kOrigin, at_limit).open_externally);
}

TEST(NavigationGuard, OriginFollowsTheWindowsConfiguration) {
  // The https_scheme flag does not change the origin here, and an empty list of windows yields the
  // same origin as well.
  std::vector<fw::WindowConfig> windows = {{.label = "main", .https_scheme = true}, {.label = "detached-a"}};
  EXPECT_EQ(shell::app_origin_for(windows, "main"), fw::app_origin());
  EXPECT_EQ(shell::app_origin_for(windows, "detached-a"), fw::app_origin());
  EXPECT_EQ(shell::app_origin_for(windows, "detached-b"), fw::app_origin());  // no own configuration: main's
  EXPECT_EQ(shell::app_origin_for(std::vector<fw::WindowConfig>{}, "main"), fw::app_origin());
}

TEST(NavigationGuard, RefusedOutsideAddressGoesToTheShellOffTheMainThread) {
  // Shared between the test and the thread that runs the opener: the mutex guards targets and
  // on_main, while done is atomic so it can be polled without the lock. It is declared before the
  // application, so it outlives the plugin that captures it by reference.
  struct Opened {
    std::mutex mutex;
    std::vector<std::string> targets;
    bool on_main = false;
    std::atomic<bool> done{false};
  } opened;
  // Null until the application exists, because the opener lambda is built before t is; it is set
  // before the first navigation below.
  fw::App* app_ptr = nullptr;
  DesktopTestApp t({"main"}, [&](fw::Builder& b) {
    b.plugin(fw::shell_plugin([&](const std::string& target, platform::OpenFinished finished) -> Status {
      std::lock_guard lock(opened.mutex);
      opened.targets.push_back(target);
      if (app_ptr && app_ptr->on_main_thread()) opened.on_main = true;
      if (finished) finished({});
      // Set after everything else is recorded, so a test that sees it finds the target already
      // stored.
      opened.done = true;
      return {};
    }));
    b.plugin(shell::navigation_guard_plugin());
  });
  fw::App app = t.app();
  app_ptr = &app;
  // The answer comes back at once as a refusal; the opening itself happens later on another
  // thread, hence the wait below.
  EXPECT_FALSE(t.on_main_value<bool>([&] { return app.allow_navigation("main", "https://example.com/x"); }));
  EXPECT_FALSE(t.on_main_value<bool>([&] { return app.allow_navigation("main", "mailto:a@b.c"); }));
  EXPECT_TRUE(t.on_main_value<bool>([&] { return app.allow_navigation("main", "quillmere://localhost/a.html"); }));
  EXPECT_TRUE(t.on_main_value<bool>([&] { return app.allow_navigation("test-preview-3", "https://example.org/"); }));
  ASSERT_TRUE(wait_until([&] { return opened.done.load(); }));
  t.stop();
  std::lock_guard lock(opened.mutex);
  // Exactly one entry: the mailto address is refused without being opened, and the other two are
  // allowed to load.
  EXPECT_EQ(opened.targets, std::vector<std::string>{"https://example.com/x"});
  EXPECT_FALSE(opened.on_main);
}

// A fake xdg-open that records its argument count and arguments, then exits with $QM_OPEN_STATUS.
class FakeOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    // The script writes to a temporary name and then renames it, so a reader never finds a
    // half-written file. Without QM_OPEN_STATUS it exits with 0.
    test::write_executable(dir_ / "bin" / "xdg-open",
               "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$QM_OPENED.tmp\" && mv \"$QM_OPENED.tmp\" \"$QM_OPENED\"\n"
               "exit \"${QM_OPEN_STATUS:-0}\"\n", fs::perms::owner_all);
  }
  TempDir dir_;
  // Declared after dir_ because members are initialised in order and this needs the directory's
  // path. The fake's directory comes first so it wins over an installed xdg-open; the system
  // directories stay for mv.
  ScopedEnv path_{"PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin"};
  ScopedEnv out_{"QM_OPENED", (dir_.path() / "opened.txt").string()};
};

TEST_F(FakeOpener, TargetIsOneArgumentNeverInterpreted) {
  // Spaces, quotes, command substitutions and a newline would each split or run if a shell saw
  // this text. The recorded count of 1 shows it arrived whole.
  const std::string target = "https://example.com/?q=$(touch pwned)&x=`id`;rm -rf / \"quoted\" 'single' a\nb";
  std::atomic<int> finished{0};
  Status outcome;
  ASSERT_TRUE(platform::open_with_default_program(target, [&](Status s) {
    // The outcome is stored before the atomic flag, so once the waiting thread sees the flag it
    // can read the outcome.
    outcome = s;
    finished = 1;
  }));
  ASSERT_TRUE(wait_until([&] { return finished.load() == 1; }));
  EXPECT_TRUE(outcome);
  EXPECT_EQ(read_text(dir_ / "opened.txt"), "1\n" + target + "\n");
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(FakeOpener, ExitStatusAndMissingOpenerAreReported) {
  ScopedEnv status("QM_OPEN_STATUS", "4");
  std::atomic<bool> done{false};
  Status outcome;
  // Starting the program succeeds even though it will exit with 4; that status reaches only the
  // callback.
  ASSERT_TRUE(platform::open_with_default_program("https://example.com/", [&](Status s) {
    outcome = s;
    done = true;
  }));
  ASSERT_TRUE(wait_until([&] { return done.load(); }));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "xdg-open exited with status 4");

  // Points PATH at a directory that is never created. With no program to start, the error is the
  // return value of the call itself, so no callback is needed.
  ScopedEnv empty_path("PATH", (dir_.path() / "nothing-here").string());
  auto missing = platform::open_with_default_program("https://example.com/");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "xdg-open: No such file or directory");
}

}  // namespace
}  // namespace qm::test
