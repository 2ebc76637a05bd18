// The program end to end: quillmere-driver runs as the first instance and the
// real quillmere binary is launched again beside it.
#include <sys/socket.h>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "framework/single_instance.h"
#include "platform/unix_socket.h"
#include "shell/cli/command_line.h"
#include "support/driver_client.h"
#include "support/test_support.h"

namespace qm::app {
namespace {
namespace fs = std::filesystem;
using test::DriverClient;
using test::ojson;
using namespace std::chrono_literals;

const std::string kQuillmere = std::string(QUILLMERE_BUILD_DIR) + "/quillmere";
struct Env {
  test::DriverSandbox box;
  const test::TempDir& dir = box.root;
  fs::path run() const { return box.run; }
  fs::path instance_dir() const { return run() / "dev.quillmere.app"; }
  std::vector<std::pair<std::string, std::optional<std::string>>> vars() const { return box.options().env; }
};

// Runs the real binary to its end; its standard output and exit code.
struct Run {
  int code;
  std::string out;
  std::string err;
};
Run run_quillmere(const Env& env, std::vector<std::string> args, const std::string& cwd = "") {
  DriverClient p({.env = env.vars(), .args = std::move(args), .cwd = cwd, .executable = kQuillmere});
  int code = p.finish(20s);
  std::string out;
  for (const auto& l : p.lines()) out += (l.contains("unparsed") ? l["unparsed"].get<std::string>() : l.dump()) + "\n";
  return {code, out, p.stderr_text()};
}

TEST(CommandLineBinary, HelpVersionAndRemovalEndBeforeAnyWindow) {
  Env env;
  auto version = run_quillmere(env, {"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "quillmere 0.4.3\n");
  auto help = run_quillmere(env, {"-h", "--bogus"});
  EXPECT_EQ(help.code, 0);
  // The program prints the help the command-line module holds; its shape, not its wording, is checked here.
  EXPECT_EQ(help.out, shell::help_text());
  EXPECT_TRUE(help.out.starts_with("Quillmere 0.4.3\n")) << help.out;
  EXPECT_NE(help.out.find("\nUsage: quillmere [path] [options]\n"), std::string::npos);
  for (const char* option : {"--terminal", "--agent <cli>", "--files", "--git", "--calendar", "--settings[=page]",
                             "--version", "--help"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  // Removal comes first and, with nothing installed, says nothing.
  auto removal = run_quillmere(env, {"--version", "--remove-agent-integrations"});
  EXPECT_EQ(removal.code, 0);
  EXPECT_EQ(removal.out, "");
  EXPECT_EQ(removal.err, "");
  // None of them took the instance.
  EXPECT_FALSE(fs::exists(env.instance_dir() / "dev.quillmere.app.sock"));
}

TEST(SecondLaunch, HandsOverToTheRunningDriver) {
  Env env;
  fs::path t = env.dir / "t";
  fs::path u = env.dir / "u";
  fs::create_directories(t);
  fs::create_directories(u);
  // A crashed instance's socket is in the way.
  fs::create_directories(env.instance_dir());
  fs::permissions(env.instance_dir(), fs::perms::owner_all);
  const fs::path socket = env.instance_dir() / "dev.quillmere.app.sock";
  { ASSERT_TRUE(platform::unix_listen(socket, 1).has_value()); }

  DriverClient driver({.env = env.vars(), .args = {}, .cwd = "", .executable = ""});
  ASSERT_EQ(driver.call("app_take_launch_requests")["ok"], ojson::array());

  auto first = run_quillmere(env, {"-t"}, t.string());
  EXPECT_EQ(first.code, 0) << first.err;
  auto second = run_quillmere(env, {"."}, u.string());
  EXPECT_EQ(second.code, 0) << second.err;
  ASSERT_TRUE(driver.wait_event("app-launch-request"));

  auto taken = driver.call("app_take_launch_requests");
  ojson want = ojson::array(
      {{{"path", t.string()}, {"isFile", false}, {"terminal", true}, {"agent", nullptr}, {"panel", nullptr}, {"settings", nullptr}},
       {{"path", u.string()}, {"isFile", false}, {"terminal", false}, {"agent", nullptr}, {"panel", nullptr}, {"settings", nullptr}}});
  EXPECT_EQ(taken["ok"].dump(), want.dump());
  EXPECT_EQ(driver.call("app_take_launch_requests")["ok"], ojson::array());

  // A refused command line is reported by both processes and queues nothing.
  auto refused = run_quillmere(env, {"-x"}, t.string());
  EXPECT_EQ(refused.code, 0);
  const std::string line = "[launch] Ignoring arguments: Unknown option '-x'. Run quillmere --help.\n";
  EXPECT_EQ(refused.err, line);
  EXPECT_TRUE(test::wait_until([&] { return driver.stderr_text().find(line) != std::string::npos; }));
  EXPECT_EQ(driver.call("app_take_launch_requests")["ok"], ojson::array());

  size_t events = 0;
  for (const auto& l : driver.lines()) events += l.value("event", "") == "app-launch-request";
  EXPECT_EQ(events, 2u);

  EXPECT_EQ(driver.finish(), 0);
  EXPECT_FALSE(fs::exists(socket));
}

TEST(SecondLaunch, AnotherUserQueuesNothing) {
  if (::geteuid() != 0 || !fs::exists("/usr/sbin/runuser")) GTEST_SKIP() << "needs root and runuser";
  Env env;
  DriverClient driver({.env = env.vars(), .args = {}, .cwd = "", .executable = ""});
  ASSERT_EQ(driver.call("app_take_launch_requests")["ok"], ojson::array());
  const fs::path lock = env.instance_dir() / "dev.quillmere.app.lock";
  const fs::path socket = env.instance_dir() / "dev.quillmere.app.sock";
  ASSERT_TRUE(fs::exists(socket));

  // Make the first instance's files reachable by nobody, who reaches them
  // through links in a runtime folder of their own: only the peer check is left.
  for (const fs::path& p : {env.dir.path(), env.run(), env.instance_dir()}) ASSERT_EQ(::chmod(p.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
  fs::path other = env.dir / "nobody";
  fs::path other_instance = other / "dev.quillmere.app";
  fs::create_directories(other_instance);
  fs::create_symlink(lock, other_instance / "dev.quillmere.app.lock");
  fs::create_symlink(socket, other_instance / "dev.quillmere.app.sock");
  for (const fs::path& p : {other, other_instance}) {
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0700), 0);
  }

  DriverClient nobody({.env = {},
                       .args = {"-u", "nobody", "--", "env", "XDG_RUNTIME_DIR=" + other.string(), "HOME=" + other.string(),
                                "APPDATA=" + (other / "appdata").string(), kQuillmere, "-t"},
                       .cwd = "/",
                       .executable = "/usr/sbin/runuser"});
  int code = nobody.finish(20s);
  EXPECT_NE(code, 0) << "the hand-over was refused, so the launch reports a failure";
  // Refused before or after it finished sending, depending on timing.
  EXPECT_NE(nobody.stderr_text().find("could not hand this launch to the running instance"), std::string::npos)
      << nobody.stderr_text();
  EXPECT_TRUE(test::wait_until(
      [&] { return driver.stderr_text().find("refused a launch from another user (uid 65534)") != std::string::npos; }));
  EXPECT_EQ(driver.call("app_take_launch_requests")["ok"], ojson::array());
  for (const auto& l : driver.lines()) EXPECT_NE(l.value("event", ""), "app-launch-request");
  EXPECT_EQ(driver.finish(), 0);
}

// A same-user peer that has sent part of its message holds up no other
// launch, and is cut off once its time is up.
TEST(SecondLaunch, ASlowPeerHoldsUpNoOne) {
  Env env;
  DriverClient driver({.env = env.vars(), .args = {}, .cwd = "", .executable = ""});
  ASSERT_EQ(driver.call("app_take_launch_requests")["ok"], ojson::array());
  const fs::path socket = env.instance_dir() / "dev.quillmere.app.sock";
  const std::string cut = "a launch ended before its length: timed out";
  auto cuts = [&] {
    const std::string err = driver.stderr_text();
    size_t n = 0;
    for (size_t at = err.find(cut); at != std::string::npos; at = err.find(cut, at + 1)) ++n;
    return n;
  };

  // The slow peer connects first, so a server taking one peer at a time would
  // be reading it when the launch arrives. The launch is served meanwhile when
  // it is taken before that peer's time runs out; an attempt that a loaded
  // machine stalled past that time shows nothing and is made again.
  bool served_meanwhile = false;
  int attempts = 0;
  while (!served_meanwhile && attempts < 5) {
    ++attempts;
    const size_t cut_before = cuts();
    auto slow = platform::unix_connect(socket);
    ASSERT_TRUE(slow) << slow.error().message;
    ASSERT_TRUE(platform::send_all(slow->get(), std::string_view("\xe8", 1)));
    auto handed = fw::hand_over_launch(env.instance_dir(), "dev.quillmere.app",
                                       {.args = {"quillmere", "-t"}, .cwd = env.dir.path().string()}, 30s);
    ASSERT_TRUE(handed) << handed.error().message;
    served_meanwhile = cuts() == cut_before;
    // The peer, still silent, is cut off once its message is out of time.
    EXPECT_TRUE(test::wait_until([&] { return cuts() > cut_before; }, 30s)) << driver.stderr_text();
  }
  EXPECT_TRUE(served_meanwhile) << attempts << " attempts";
  size_t taken = 0;
  EXPECT_TRUE(test::wait_until([&] {
    taken += driver.call("app_take_launch_requests")["ok"].size();
    return taken == static_cast<size_t>(attempts);
  })) << taken;

  // The real binary, launched while a peer trickles its message, is taken too.
  auto slow = platform::unix_connect(socket);
  ASSERT_TRUE(slow);
  ASSERT_TRUE(platform::send_all(slow->get(), std::string_view("\xe8", 1)));
  auto launch = run_quillmere(env, {"-t"}, env.dir.path().string());
  EXPECT_EQ(launch.code, 0) << launch.err;
  taken = 0;
  EXPECT_TRUE(test::wait_until([&] {
    taken += driver.call("app_take_launch_requests")["ok"].size();
    return taken == 1;
  })) << taken;
  EXPECT_EQ(driver.finish(), 0);
}

// Whatever stands at the instance folder's or the socket's name, a launch
// either repairs it and runs as the one instance, or ends with a sentence:
// never a second full instance beside the first.
TEST(SecondLaunch, ABlockedPathIsRepairedOrRefusedNeverASecondInstance) {
  const std::string refused_start = "Quillmere did not start, because it cannot tell whether it is already running: ";
  {
    // A file at the folder's name: refused, the file kept.
    Env env;
    fs::create_directories(env.run());
    test::write_text(env.instance_dir(), "mine");
    DriverClient driver({.env = env.vars(), .args = {}, .cwd = "", .executable = ""});
    EXPECT_EQ(driver.wait_exit(20s), 1) << driver.stderr_text();
    EXPECT_NE(driver.stderr_text().find(refused_start + env.instance_dir().string() +
                                        " is not a folder. Move it away and start Quillmere again."),
              std::string::npos)
        << driver.stderr_text();
    EXPECT_EQ(test::read_text(env.instance_dir()), "mine");
    auto second = run_quillmere(env, {"-t"}, env.dir.path().string());
    EXPECT_EQ(second.code, 1) << second.err;
    EXPECT_NE(second.err.find(refused_start), std::string::npos) << second.err;
  }
  {
    // A non-empty folder at the socket's name: refused, the folder kept.
    Env env;
    fs::create_directories(env.instance_dir() / "dev.quillmere.app.sock");
    fs::permissions(env.instance_dir(), fs::perms::owner_all, fs::perm_options::replace);
    test::write_text(env.instance_dir() / "dev.quillmere.app.sock" / "kept", "x");
    DriverClient driver({.env = env.vars(), .args = {}, .cwd = "", .executable = ""});
    EXPECT_EQ(driver.wait_exit(20s), 1) << driver.stderr_text();
    EXPECT_NE(driver.stderr_text().find(refused_start + (env.instance_dir() / "dev.quillmere.app.sock").string() +
                                        " is in the way ("),
              std::string::npos)
        << driver.stderr_text();
    EXPECT_TRUE(fs::exists(env.instance_dir() / "dev.quillmere.app.sock" / "kept"));
  }
  for (const char* what : {"link to a folder", "link to nothing", "link to a file"}) {
    // A link at the folder's name: the link goes (never what it points at) and the folder is made.
    Env env;
    fs::create_directories(env.run());
    fs::path elsewhere = env.dir / "elsewhere";
    if (std::string(what) == "link to a folder") fs::create_directories(elsewhere);
    if (std::string(what) == "link to a file") test::write_text(elsewhere, "theirs");
    fs::create_symlink(elsewhere, env.instance_dir());
    DriverClient driver({.env = env.vars(), .args = {}, .cwd = "", .executable = ""});
    ASSERT_EQ(driver.call("app_take_launch_requests")["ok"], ojson::array()) << what << driver.stderr_text();
    EXPECT_FALSE(fs::is_symlink(env.instance_dir())) << what;
    EXPECT_TRUE(fs::is_directory(env.instance_dir())) << what;
    if (std::string(what) == "link to a folder") EXPECT_TRUE(fs::is_empty(elsewhere));
    if (std::string(what) == "link to a file") EXPECT_EQ(test::read_text(elsewhere), "theirs");
    auto second = run_quillmere(env, {"-t"}, env.dir.path().string());
    EXPECT_EQ(second.code, 0) << what << second.err;
    EXPECT_TRUE(test::wait_until([&] { return driver.call("app_take_launch_requests")["ok"].size() == 1; })) << what;
    EXPECT_EQ(driver.finish(), 0);
  }
}

// Connections that never send anything, held open and made again and again,
// do not keep a real launch out.
TEST(SecondLaunch, IdlePeersNeverBlockAHandOver) {
  Env env;
  DriverClient driver({.env = env.vars(), .args = {}, .cwd = "", .executable = ""});
  ASSERT_EQ(driver.call("app_take_launch_requests")["ok"], ojson::array());
  const fs::path socket = env.instance_dir() / "dev.quillmere.app.sock";
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 40; ++i) {
    auto c = platform::unix_connect(socket);
    ASSERT_TRUE(c) << c.error().message;
    idle.push_back(std::move(*c));
  }
  std::atomic<bool> stop{false};
  std::thread reconnecting([&] {
    std::vector<UniqueFd> mine;
    while (!stop) {
      if (auto c = platform::unix_connect(socket)) mine.push_back(std::move(*c));
      if (mine.size() > 40) mine.erase(mine.begin());
      std::this_thread::sleep_for(5ms);
    }
  });
  for (int i = 0; i < 3; ++i) {
    auto launch = run_quillmere(env, {"-t"}, env.dir.path().string());
    EXPECT_EQ(launch.code, 0) << i << launch.err;
  }
  stop = true;
  reconnecting.join();
  size_t taken = 0;
  EXPECT_TRUE(test::wait_until([&] {
    taken += driver.call("app_take_launch_requests")["ok"].size();
    return taken == 3;
  })) << taken;
  idle.clear();
  EXPECT_EQ(driver.finish(), 0);
}

// Without a display the program runs headless and says so in one line; a quit
// signal then ends it cleanly.
TEST(CommandLineBinary, HeadlessRunSaysSoAndQuitsOnSigterm) {
  Env env;
  auto vars = env.vars();
  vars.emplace_back("DISPLAY", std::nullopt);
  vars.emplace_back("WAYLAND_DISPLAY", std::nullopt);
  DriverClient p({.env = vars, .args = {}, .cwd = env.dir.path().string(), .executable = kQuillmere});
  const std::string line = "[app] no display (DISPLAY and WAYLAND_DISPLAY are unset): running headless, without windows\n";
  ASSERT_TRUE(test::wait_until([&] { return p.stderr_text().find(line) != std::string::npos; }, 10s)) << p.stderr_text();
  // Up and catching quit signals (until then a signal would end it as the default does).
  auto catches_sigterm = [&] {
    std::ifstream status("/proc/" + std::to_string(p.pid()) + "/status");
    for (std::string l; std::getline(status, l);)
      if (l.starts_with("SigCgt:")) return ((std::stoull(l.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1) != 0;
    return false;
  };
  ASSERT_TRUE(test::wait_until(catches_sigterm, 10s));
  ASSERT_TRUE(fs::exists(env.instance_dir() / "dev.quillmere.app.sock"));
  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  EXPECT_EQ(p.wait_exit(10s), 0) << p.stderr_text();
  const std::string err = p.stderr_text();
  EXPECT_EQ(err.find(line), err.rfind(line));
  EXPECT_FALSE(fs::exists(env.instance_dir() / "dev.quillmere.app.sock"));
}

}  // namespace
}  // namespace qm::app
