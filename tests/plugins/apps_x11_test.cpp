// App windows on a private Xvfb display with openbox: app_window_open starts
// xlogo, answers its window, and answers the running app's window at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "platform/x11_windows.h"
#include "plugins/openbox_session.h"
#include "support/driver_client.h"
#include "support/test_support.h"

extern char** environ;

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AppsX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    if (!fs::exists("/usr/bin/xlogo") || !fs::exists("/usr/bin/openbox")) GTEST_SKIP() << "xlogo and openbox are missing";
    wm_ = qm::test::start_openbox();
    ASSERT_GT(wm_, 0) << "openbox did not start managing windows";
  }
  // Only what this test started: the app's processes on our private display
  // (the driver's own stand-in main window is there too).
  static void end_apps() {
    for (const auto& w : platform::x11_client_windows()) {
      if (!w.pid) continue;
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(*w.pid) + "/exe", ec).filename() == "xlogo")
        ::kill(static_cast<pid_t>(*w.pid), SIGTERM);
    }
  }
  void TearDown() override {
    end_apps();
    if (wm_ > 0) {
      ::kill(wm_, SIGTERM);
      ::waitpid(wm_, nullptr, 0);
    }
  }
  pid_t wm_ = -1;
};

TEST_F(AppsX11, OpenStartsTheAppAndAnswersItsWindow) {
  DriverSandbox sandbox;
  fs::path data = sandbox.root / "data";
  fs::create_directories(data / "applications");
  write_text(data / "applications/xlogo.desktop",
             "[Desktop Entry]\nType=Application\nName=X Logo\nExec=xlogo\nX-Quillmere-ProgId=XLogo.Application\n");
  DriverClient driver(sandbox.options({{"XDG_DATA_HOME", data.string()}, {"XDG_DATA_DIRS", (sandbox.root / "none").string()}}));
  ojson opened = driver.call("app_window_open", {{"appId", "xlogo"}}, "main", 20s);
  ASSERT_TRUE(opened.contains("ok")) << opened.dump() << driver.stderr_text();
  std::string hwnd = opened["ok"]["hwnd"];
  EXPECT_FALSE(hwnd.empty());
  EXPECT_EQ(opened["ok"]["title"], "xlogo");
  auto start = std::chrono::steady_clock::now();
  ojson again = driver.call("app_window_open", {{"appId", "xlogo"}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);  // running: no new start, no polling
  EXPECT_EQ(again["ok"]["hwnd"], hwnd);
  EXPECT_EQ(driver.call("app_window_open", {{"appId", "gone"}})["error"], "This application is no longer installed.");
  end_apps();  // it shares the driver's standard error, which the client reads to its end
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace qm::test
