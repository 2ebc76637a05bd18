// App windows on a private Xvfb display with openbox: app_window_open starts
// xlogo, answers its window, and answers the running app's window at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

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
    if (auto missing = qm::test::window_test_missing({"xlogo", "openbox"})) GTEST_SKIP() << *missing;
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

// Apps whose .desktop Exec is a launcher script: one that execs the program,
// one that starts it and exits, and a slow one opened by two calls at once.
class AppsX11Launchers : public AppsX11 {
 protected:
  void SetUp() override {
    AppsX11::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(data_ / "applications");
    fs::create_directories(bin_);
    add_launcher("logoexec", "echo start >> " + (sandbox_.root / "logoexec.starts").string() + "\nexec xlogo \"$@\"\n");
    add_launcher("logofork", "xlogo </dev/null >/dev/null 2>&1 &\n");
    add_launcher("logoslow", "echo start >> " + (sandbox_.root / "logoslow.starts").string() +
                                  "\nsleep 1\nexec xlogo -geometry 300x200\n");
  }
  // The app's id is its automation id's first part.
  void add_launcher(const std::string& id, const std::string& body) {
    fs::path script = bin_ / id;
    test::write_executable(script, "#!/bin/sh\n" + body, fs::perms::owner_all);
    write_text(data_ / "applications" / (id + ".desktop"), "[Desktop Entry]\nType=Application\nName=" + id +
                                                                "\nExec=" + script.string() +
                                                                "\nX-Quillmere-ProgId=" + id + ".Application\n");
  }
  DriverClient::Options options() {
    return sandbox_.options({{"XDG_DATA_HOME", data_.string()}, {"XDG_DATA_DIRS", (sandbox_.root / "none").string()}});
  }
  size_t starts(const std::string& id) {
    std::ifstream in(sandbox_.root / (id + ".starts"));
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  DriverSandbox sandbox_;
  fs::path data_ = sandbox_.root / "data";
  fs::path bin_ = sandbox_.root / "bin";
};

TEST_F(AppsX11Launchers, WindowsOfAppsStartedThroughAScriptAreFound) {
  DriverClient driver(options());
  std::string hwnd;
  for (const char* id : {"logoexec", "logofork"}) {
    ojson opened = driver.call("app_window_open", {{"appId", id}}, "main", 20s);
    ASSERT_TRUE(opened.contains("ok")) << id << ": " << opened.dump() << driver.stderr_text();
    EXPECT_EQ(opened["ok"]["title"], "xlogo") << id;
    // Found again at once: the running copy is the app's, so none is started.
    auto start = std::chrono::steady_clock::now();
    ojson again = driver.call("app_window_open", {{"appId", id}});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << id;
    EXPECT_EQ(again["ok"]["hwnd"], opened["ok"]["hwnd"]) << id << ": " << again.dump();
    hwnd = opened["ok"].value("hwnd", "");
  }
  EXPECT_EQ(starts("logoexec"), 1u);
  // The window of the program the launcher left behind is a scriptable app's.
  ojson pane = {{"hwnd", hwnd}, {"dockId", "pane"}, {"x", 10}, {"y", 10},
                {"width", 200}, {"height", 150}, {"visible", true}, {"focus", false}};
  ojson docked = driver.call("app_window_dock", pane);
  EXPECT_EQ(docked.value("ok", ojson()), true) << docked.dump();
  EXPECT_TRUE(driver.call("app_window_release", {{"hwnd", hwnd}, {"dockId", "pane"}}).contains("ok"));
  end_apps();
  EXPECT_EQ(driver.finish(), 0);
}

// A launcher that detaches the program into a session of its own, and entries
// whose Exec has arguments: the app is what its start left, wherever it went.
TEST_F(AppsX11Launchers, AppsDetachedByTheirLauncherOrStartedWithArgumentsAreFound) {
  add_launcher("logosetsid", "echo start >> " + (sandbox_.root / "logosetsid.starts").string() +
                                 "\nsetsid sh -c 'xlogo </dev/null >/dev/null 2>&1 &'\n");
  add_launcher("logonohup", "echo start >> " + (sandbox_.root / "logonohup.starts").string() +
                                "\nnohup setsid xlogo </dev/null >/dev/null 2>&1 &\n");
  // Wrappers with options, as env, flatpak and snap entries are: the words
  // after the program reach it, quoted and escaped, with the field codes done.
  fs::path seen = sandbox_.root / "logoargs.seen";
  test::write_executable(bin_ / "logoargs",
                         "#!/bin/sh\necho start >> " + (sandbox_.root / "logoargs.starts").string() +
                             "\nprintf '%s\\n' \"$QM_FLAVOUR\" \"$@\" > '" + seen.string() + "'\nexec xlogo\n",
                         fs::perms::owner_all);
  write_text(data_ / "applications/logoargs.desktop",
             "[Desktop Entry]\nType=Application\nName=Logo Args\nIcon=logo\nExec=env QM_FLAVOUR=plain " +
                 (bin_ / "logoargs").string() +
                 " run \"two words\" \"say \\\\\"hi\\\\\"\" 100%% %U %i --name=%c\nX-Quillmere-ProgId=LogoArgs.Application\n");
  DriverClient driver(options());
  for (const char* id : {"logoargs", "logosetsid", "logonohup"}) {
    ojson opened = driver.call("app_window_open", {{"appId", id}}, "main", 20s);
    ASSERT_TRUE(opened.contains("ok")) << id << ": " << opened.dump() << driver.stderr_text();
    EXPECT_EQ(opened["ok"]["title"], "xlogo") << id;
    ojson again = driver.call("app_window_open", {{"appId", id}}, "main", 20s);
    EXPECT_EQ(again["ok"]["hwnd"], opened["ok"]["hwnd"]) << id << ": " << again.dump();
    EXPECT_EQ(starts(id), 1u) << id;
    end_apps();
  }
  EXPECT_EQ(read_text(seen), "plain\nrun\ntwo words\nsay \"hi\"\n100%\n--icon\nlogo\n--name=Logo Args\n");
  EXPECT_EQ(driver.finish(), 0);
}

TEST_F(AppsX11Launchers, CallsWhileAStartWaitsForItsWindowStartNoSecondCopy) {
  DriverClient driver(options());
  auto first = std::async(std::launch::async, [&] { return driver.call("app_window_open", {{"appId", "logoslow"}}, "main", 20s); });
  auto second = std::async(std::launch::async, [&] { return driver.call("app_window_open", {{"appId", "logoslow"}}, "main", 20s); });
  ojson a = first.get(), b = second.get();
  ASSERT_TRUE(a.contains("ok")) << a.dump() << driver.stderr_text();
  ASSERT_TRUE(b.contains("ok")) << b.dump();
  EXPECT_EQ(a["ok"]["hwnd"], b["ok"]["hwnd"]);
  EXPECT_EQ(starts("logoslow"), 1u);
  end_apps();
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace qm::test
