// Session reports end to end: the driver starts terminals whose program is a
// fake "claude" on PATH that prints its arguments, folder and report variable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/base64.h"
#include "support/driver_client.h"
#include "support/test_support.h"

namespace qm::sessions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DriverClient;
using test::ojson;

// The terminal id ties the parts together: report(id) is the file a test can write beforehand and
// also the path the program finds in its environment. A report must be in place before the
// terminal of that id starts.
class SessionsDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin);
    fs::create_directories(work);
    // Brackets keep the argument boundaries visible: --model m prints as ARGS:[--model][m]. The
    // script ends its lines with a bare line feed and the terminal turns that into CR LF, hence
    // the \r\n in the expectations.
    test::write_executable(bin / "claude",
                     "#!/bin/sh\n"
                     "printf 'ARGS:'; for a in \"$@\"; do printf '[%s]' \"$a\"; done; printf '\\n'\n"
                     "printf 'PWD:%s\\n' \"$(pwd)\"\n"
                     "printf 'REPORT:%s\\n' \"$QUILLMERE_SESSION_REPORT\"\n", fs::perms::owner_all);
    fs::create_directories(reports);
  }
  // bin comes first so that the fake wins over an installed program of the same name. The fixed
  // PS1 is the prompt that BadReportFiles waits for.
  DriverClient::Options options() {
    return sandbox.options({{"PATH", bin.string() + ":" + std::string(::getenv("PATH"))}, {"PS1", "$ "}});
  }
  fs::path report(const std::string& id) { return reports / (id + ".json"); }

  static std::string output(DriverClient& d, const std::string& id) { return test::terminal_output(d, id); }
  static bool wait_output(DriverClient& d, const std::string& id, const std::string& needle) {
    return test::wait_terminal_output(d, id, needle);
  }
  static ojson ensure(DriverClient& d, const std::string& id, const std::string& shell, std::vector<std::string> args) {
    return d.call("pty_ensure", {{"sessionId", id}, {"shell", shell}, {"args", args}, {"env", ojson::array()}});
  }
  // Runs the fake agent to its end and answers what it printed.
  static std::string run_agent(DriverClient& d, const std::string& id, std::vector<std::string> args) {
    ojson answer = ensure(d, id, "claude", std::move(args));
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    // Reading waits for the exit event, so that a slow start cannot yield half-printed output.
    EXPECT_TRUE(d.wait_event("pty-exit-" + id)) << id;
    return output(d, id);
  }

  // Must stay the first member: the paths below are built from it, and members are initialized in
  // declaration order.
  test::DriverSandbox sandbox;
  fs::path bin = sandbox.root / "bin";
  fs::path work = sandbox.root / "work";
  fs::path reports = sandbox.folder / "terminal-sessions";
};

TEST_F(SessionsDriverTest, PlainAndDirectResume) {
  DriverClient d(options());
  std::string plain = run_agent(d, "plain", {"--model", "m"});
  EXPECT_NE(plain.find("ARGS:[--model][m]\r\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("REPORT:" + report("plain").string() + "\r\n"), std::string::npos) << plain;

  // Written while the driver is already running, so the report has to be read when the terminal
  // starts, not at driver start.
  test::write_text(report("direct"),
                   ojson{{"agent", "claude"}, {"id", "a1"}, {"permission_mode", "plan"}, {"cwd", work.string()}}.dump());
  // The saved session replaces the given arguments: [--model][m] is gone, and id, mode and folder
  // come from the report.
  std::string direct = run_agent(d, "direct", {"--model", "m"});
  EXPECT_NE(direct.find("ARGS:[--resume][a1][--permission-mode][plan]\r\n"), std::string::npos) << direct;
  EXPECT_NE(direct.find("PWD:" + work.string() + "\r\n"), std::string::npos) << direct;

  // The space makes the id invalid. The refusal must come first, so neither a report file nor an
  // exit event may appear.
  ojson bad = ensure(d, "a b", "claude", {});
  EXPECT_EQ(bad["error"], "invalid terminal identity");
  EXPECT_FALSE(fs::exists(report("a b")));
  EXPECT_EQ(d.finish(), 0);
  for (const auto& line : d.lines()) EXPECT_NE(line.value("event", ""), "pty-exit-a b");
}

TEST_F(SessionsDriverTest, TypedResumeThenTheShellStays) {
  // All four reports name the same agent session t1, so the terminals compete for it.
  for (const char* id : {"typed-1", "typed-2", "typed-3", "refused"})
    test::write_text(report(id), R"({"agent":"claude","id":"t1"})");
  auto opts = options();
  // Fixes the shell that "refused" falls back to, whatever the machine has set.
  opts.env.emplace_back("SHELL", "/bin/sh");
  DriverClient d(opts);
  std::vector<std::string> bash_args{"--noprofile", "--norc", "-i"};
  ASSERT_TRUE(ensure(d, "typed-1", "/bin/bash", bash_args).contains("ok"));
  ASSERT_TRUE(wait_output(d, "typed-1", "ARGS:[--resume][t1]\r\n"));
  // The terminal echoes typed text, so input and awaited output must differ: alive-$((40+2))
  // becomes alive-42 only if the shell runs it, which it can do once the agent has ended.
  ASSERT_EQ(d.call("pty_write", {{"sessionId", "typed-1"}, {"data", "echo alive-$((40+2))\n"}})["ok"], nullptr);
  EXPECT_TRUE(wait_output(d, "typed-1", "alive-42"));

  // The same agent session is the first terminal's: the second is plain bash.
  ASSERT_TRUE(ensure(d, "typed-2", "/bin/bash", bash_args).contains("ok"));
  ASSERT_EQ(d.call("pty_write", {{"sessionId", "typed-2"}, {"data", "echo second-$((1+1))\n"}})["ok"], nullptr);
  EXPECT_TRUE(wait_output(d, "typed-2", "second-2"));
  // Absence proves something only now: second-2 shows that the shell was past its start and taking
  // commands.
  EXPECT_EQ(output(d, "typed-2").find("ARGS:"), std::string::npos);

  // The agent itself, started directly, while the session is taken: the user's shell instead.
  ASSERT_TRUE(ensure(d, "refused", "claude", {"--model", "m"}).contains("ok"));
  ASSERT_EQ(d.call("pty_write", {{"sessionId", "refused"}, {"data", "echo fallback-$((2+3))\n"}})["ok"], nullptr);
  EXPECT_TRUE(wait_output(d, "refused", "fallback-5"));
  EXPECT_EQ(output(d, "refused").find("ARGS:"), std::string::npos);

  // Once the first terminal is gone, the session may be resumed again.
  ASSERT_EQ(d.call("pty_kill", {{"sessionId", "typed-1"}})["ok"], nullptr);
  // This report names t1 too, so the resume arguments can show up only if ending typed-1 released
  // the session.
  ASSERT_TRUE(ensure(d, "typed-3", "/bin/bash", bash_args).contains("ok"));
  EXPECT_TRUE(wait_output(d, "typed-3", "ARGS:[--resume][t1]\r\n"));
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(SessionsDriverTest, PermissionGuard) {
  // A saved bypassPermissions is not restored by itself, unlike plan in PlainAndDirectResume. It
  // comes back only when the command asks for it, as the command's own flag.
  test::write_text(report("guard-1"), R"({"agent":"claude","id":"a2","permission_mode":"bypassPermissions"})");
  test::write_text(report("guard-2"), R"({"agent":"claude","id":"a3","permission_mode":"bypassPermissions"})");
  DriverClient d(options());
  std::string unasked = run_agent(d, "guard-1", {"--model", "m"});
  EXPECT_NE(unasked.find("ARGS:[--resume][a2]\r\n"), std::string::npos) << unasked;
  std::string asked = run_agent(d, "guard-2", {"--dangerously-skip-permissions"});
  EXPECT_NE(asked.find("ARGS:[--resume][a3][--dangerously-skip-permissions]\r\n"), std::string::npos) << asked;
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(SessionsDriverTest, BadReportFiles) {
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. The time
  // limit below catches such a wait.
  ASSERT_EQ(::mkfifo(report("fifo").c_str(), 0600), 0);
  fs::path target = sandbox.root / "target.json";
  // The text has an agent and an id like the reports that do resume, so the unchanged arguments of
  // "linked" point to the link as the cause.
  const std::string target_text = R"({"agent":"claude","id":"l1","cwd":null})";
  test::write_text(target, target_text);
  fs::create_symlink(target, report("linked"));
  fs::create_symlink(target, report("linked-shell"));

  DriverClient d(options());
  auto started = std::chrono::steady_clock::now();
  std::string fifo = run_agent(d, "fifo", {"--model", "m"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_NE(fifo.find("ARGS:[--model][m]\r\n"), std::string::npos) << fifo;
  std::string linked = run_agent(d, "linked", {"--model", "m"});
  EXPECT_NE(linked.find("ARGS:[--model][m]\r\n"), std::string::npos) << linked;

  // The snapshot replaces the link itself and never writes through it.
  ASSERT_TRUE(ensure(d, "linked-shell", "/bin/bash", {"--noprofile", "--norc", "-i"}).contains("ok"));
  ASSERT_TRUE(wait_output(d, "linked-shell", "$ "));
  EXPECT_EQ(d.call("pty_snapshot_sessions")["ok"], nullptr);
  EXPECT_EQ(test::read_text(target), target_text);
  EXPECT_FALSE(fs::is_symlink(report("linked-shell")));
  auto placeholder = ojson::parse(test::read_text(report("linked-shell")));
  EXPECT_EQ(placeholder["agent"], "shell");
  EXPECT_EQ(d.finish(), 0);
}

}  // namespace
}  // namespace qm::sessions
