// The terminal commands end to end: through the driver's dispatcher, as the page calls them.
#include <gtest/gtest.h>

#include "core/base64.h"
#include "platform/proc_info.h"
#include "support/driver_client.h"
#include "support/process_checks.h"
#include "support/test_support.h"

namespace qm::terminal {
namespace {

using namespace std::chrono_literals;
using test::DriverClient;
using test::ojson;

class TerminalDriverTest : public ::testing::Test {
 protected:
  DriverClient::Options options() { return sandbox.options(); }
  // The decoded "pty-data-<id>" output seen so far.
  static std::string output(DriverClient& d, const std::string& id) { return test::terminal_output(d, id); }
  static bool wait_output(DriverClient& d, const std::string& id, const std::string& needle) {
    return test::wait_terminal_output(d, id, needle);
  }
  test::DriverSandbox sandbox;
};

TEST_F(TerminalDriverTest, PrintsThenExits) {
  DriverClient d(options());
  ojson answer = d.call("pty_ensure", {{"sessionId", "s1"},
                                       {"shell", "/bin/sh"},
                                       {"args", {"-c", "printf hello"}},
                                       {"env", ojson::array()}});
  EXPECT_EQ(answer["ok"], (ojson{{"permissionsOff", false}}));
  ASSERT_TRUE(d.wait_event("pty-exit-s1"));
  EXPECT_EQ(output(d, "s1"), "hello");
  // The exit event is the session's last.
  auto lines = d.lines();
  auto last = std::find_if(lines.rbegin(), lines.rend(), [](const ojson& l) {
    return l.value("event", "").ends_with("-s1");
  });
  EXPECT_EQ((*last)["event"], "pty-exit-s1");

  EXPECT_EQ(d.call("pty_resize", {{"sessionId", "s1"}, {"cols", 70000}, {"rows", 1}})["error"],
            "invalid args `cols` for command `pty_resize`: invalid value: integer `70000`, expected u16");
  EXPECT_EQ(d.call("pty_write", {{"sessionId", "nobody"}, {"data", "x"}})["ok"], nullptr);
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(TerminalDriverTest, DrivesALiveInteractiveShell) {
  DriverClient d(options());
  ojson ensure = {{"sessionId", "b1"},
                  {"shell", "/bin/bash"},
                  {"args", {"--norc", "--noprofile", "-i"}},
                  {"env", ojson::array({ojson::array({"PS1", "$ "})})}};
  ASSERT_EQ(d.call("pty_ensure", ensure)["ok"], (ojson{{"permissionsOff", false}}));
  ASSERT_TRUE(wait_output(d, "b1", "$ "));
  EXPECT_EQ(d.call("pty_busy_count")["ok"], 0);

  ASSERT_EQ(d.call("pty_resize", {{"sessionId", "b1"}, {"cols", 91}, {"rows", 37}})["ok"], nullptr);
  ASSERT_EQ(d.call("pty_write", {{"sessionId", "b1"}, {"data", "stty size\n"}})["ok"], nullptr);
  EXPECT_TRUE(wait_output(d, "b1", "37 91"));

  ojson replay = d.call("pty_replay", {{"sessionId", "b1"}})["ok"];
  ASSERT_TRUE(replay.is_object()) << replay.dump();
  EXPECT_EQ(replay["historical"], false);
  EXPECT_EQ(replay["size"], (ojson{{"cols", 91}, {"rows", 37}}));
  EXPECT_NE(base64_decode(replay["data"].get<std::string>())->find("37 91"), std::string::npos);
  EXPECT_EQ(d.call("pty_replay", {{"sessionId", "b1"}})["ok"]["historical"], true);

  ASSERT_EQ(d.call("pty_write", {{"sessionId", "b1"}, {"data", "sleep 100\n"}})["ok"], nullptr);
  EXPECT_TRUE(test::wait_until([&] { return d.call("pty_busy_count")["ok"] == 1; }, 10s));
  ASSERT_EQ(d.call("pty_write", {{"sessionId", "b1"}, {"data", "\x03"}})["ok"], nullptr);
  EXPECT_TRUE(test::wait_until([&] { return d.call("pty_busy_count")["ok"] == 0; }, 10s));

  // A background job in the session dies with it.
  ASSERT_EQ(d.call("pty_write", {{"sessionId", "b1"}, {"data", "sleep 1000 & echo \"b\"\"g=$!\"\n"}})["ok"], nullptr);
  ASSERT_TRUE(test::wait_until([&] {
    std::string text = output(d, "b1");
    size_t at = text.rfind("bg=");
    return at != std::string::npos && text.find("\r\n", at) != std::string::npos;
  }, 10s));
  std::string text = output(d, "b1");
  const pid_t sleeper = std::stoi(text.substr(text.rfind("bg=") + 3));
  auto st = read_proc_stat(sleeper);
  ASSERT_TRUE(st);
  const pid_t sid = st->session;

  ASSERT_EQ(d.call("pty_kill", {{"sessionId", "b1"}})["ok"], nullptr);
  EXPECT_TRUE(test::wait_until([&] { return live_session_members(sid).empty(); }, 2s));
  EXPECT_TRUE(d.wait_event("pty-exit-b1", 5s));
  EXPECT_EQ(d.call("pty_replay", {{"sessionId", "b1"}})["ok"], nullptr);
  EXPECT_EQ(d.finish(), 0);
}

// Killing a terminal ends every process of its session, wherever in the
// process tree it has got to: beside the shell, adopted by the driver once its
// parent ended, below a process that has left the session, or after the
// shell itself has ended. A process that left the session is not the
// terminal's and stays.
TEST_F(TerminalDriverTest, KillingATerminalEndsEveryProcessOfItsSession) {
  const std::string dir = sandbox.root.path().string();
  struct Case {
    const char* name;
    std::string script;
    bool adopted;   // the member's parent is the driver by the time of the kill
    bool outsider;  // a process that left the session is its parent
  };
  const std::string m = "'" + dir + "/member'";
  const Case cases[] = {
      {"beside the shell", "trap '' HUP; sleep 1000 & echo $! > " + m + "; echo ready; while :; do sleep 1; done",
       false, false},
      {"adopted by the driver", "trap '' HUP; (sleep 1000 & echo $! > " + m + "); echo ready; exec sleep 1000", true,
       false},
      {"below a process that left the session",
       "trap '' HUP; sh -c 'sleep 1000 & echo $! > " + dir + "/member; echo $$ > " + dir +
           "/outsider; exec setsid sleep 1001' & echo ready; exec sleep 1000",
       false, true},
      {"after the shell ended", "trap '' HUP; sleep 1000 & echo $! > " + m + "; echo ready", true, false},
  };
  DriverClient d(options());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "k" + std::to_string(n++);
    std::filesystem::remove(sandbox.root / "member");
    std::filesystem::remove(sandbox.root / "outsider");
    ASSERT_EQ(d.call("pty_ensure", {{"sessionId", id}, {"shell", "/bin/sh"}, {"args", {"-c", c.script}},
                                    {"env", ojson::array()}})["ok"],
              (ojson{{"permissionsOff", false}}));
    ASSERT_TRUE(wait_output(d, id, "ready"));
    pid_t member = 0, outsider = 0;
    ASSERT_TRUE(test::wait_until([&] {
      auto pids = test::read_pids(sandbox.root / "member");
      if (pids.empty()) return false;
      member = pids[0];
      auto st = read_proc_stat(member);
      if (!st || (c.adopted && st->ppid != d.pid())) return false;
      if (!c.outsider) return true;
      auto others = test::read_pids(sandbox.root / "outsider");
      if (others.empty()) return false;
      outsider = others[0];
      auto ost = read_proc_stat(outsider);
      return ost && ost->session != st->session && st->ppid == outsider;
    }, 10s));
    const pid_t sid = read_proc_stat(member)->session;
    ASSERT_NE(sid, ::getsid(0));

    ASSERT_EQ(d.call("pty_kill", {{"sessionId", id}})["ok"], nullptr);
    EXPECT_TRUE(test::wait_until([&] { return live_session_members(sid).empty(); }, 5s));
    EXPECT_FALSE(test::process_runs(member));
    if (outsider != 0) {
      EXPECT_TRUE(test::process_runs(outsider));
      test::kill_if_still(outsider, "sleep");
    }
    test::kill_if_still(member, "sleep");
  }
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(TerminalDriverTest, RefusesIdsNoEventCanCarryAndStillSnapshotsTheRest) {
  DriverClient d(options());
  const auto marker = sandbox.root / "started";
  for (const std::string id : {"x.y", "a b", "\xc3\xa9", "two\nlines", ""}) {
    ojson answer = d.call("pty_ensure", {{"sessionId", id},
                                         {"shell", "/bin/sh"},
                                         {"args", {"-c", "touch '" + marker.string() + "'"}},
                                         {"env", ojson::array()}});
    EXPECT_EQ(answer["error"], "invalid terminal identity") << answer.dump();
  }
  ASSERT_EQ(d.call("pty_ensure", {{"sessionId", "ok-1"},
                                  {"shell", "/bin/sh"},
                                  {"args", {"-c", "echo up; read x"}},
                                  {"env", ojson::array()}})["ok"],
            (ojson{{"permissionsOff", false}}));
  ASSERT_TRUE(wait_output(d, "ok-1", "up"));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(d.call("pty_snapshot_sessions")["ok"], nullptr);
  EXPECT_TRUE(std::filesystem::exists(sandbox.folder / "terminal-sessions" / "ok-1.json"));
  // An id with a line break cannot forge a log line.
  EXPECT_EQ(d.call("pty_write", {{"sessionId", "x\n[pty] forged"}, {"data", "a"}})["ok"], nullptr);
  EXPECT_EQ(d.finish(), 0);
  EXPECT_NE(d.stderr_text().find("[pty_write] SESSION NOT FOUND: x\\n[pty] forged\n"), std::string::npos)
      << d.stderr_text();
  EXPECT_EQ(d.stderr_text().find("\n[pty] forged"), std::string::npos);
}

// Output events are written around text already encoded: each line is what
// its value dumps to, byte for byte, and every byte value comes through.
TEST_F(TerminalDriverTest, OutputEventLinesAreTheirValuesDumped) {
  DriverClient d(options());
  std::string script = "stty raw -echo; i=0; while [ $i -lt 3 ]; do printf '";
  std::string expected;
  for (int b = 1; b < 256; ++b) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "\\%03o", b);
    script += octal;
    expected += static_cast<char>(b);
  }
  script += "'; i=$((i+1)); done; printf END";
  ASSERT_EQ(d.call("pty_ensure", {{"sessionId", "bytes"}, {"shell", "/bin/sh"}, {"args", {"-c", script}},
                                  {"env", ojson::array()}})["ok"],
            (ojson{{"permissionsOff", false}}));
  ASSERT_TRUE(d.wait_event("pty-exit-bytes"));
  const std::string out = output(d, "bytes");
  EXPECT_EQ(out, expected + expected + expected + "END");
  size_t data_lines = 0;
  for (const auto& raw : d.raw_lines()) {
    if (!raw.starts_with("{\"event\":\"pty-data-")) continue;
    ++data_lines;
    EXPECT_EQ(ojson::parse(raw).dump(), raw);
  }
  EXPECT_GT(data_lines, 0u);
  EXPECT_EQ(d.finish(), 0);
}

// The snapshot's record for a terminal without a session report names the
// folder the terminal was started in; a report's own folder still wins.
TEST_F(TerminalDriverTest, SnapshotRecordsKeepTheFolderATerminalStartedIn) {
  DriverClient d(options());
  const auto work = sandbox.root / "work";
  std::filesystem::create_directories(work);
  struct Case {
    std::string id, script;
    std::optional<std::string> cwd, report;
    std::string expected;
  };
  const std::string folder = work.string();
  const std::vector<Case> cases = {
      {"idle-in", "echo up; read x", folder, std::nullopt, R"({"agent":"shell","cwd":")" + folder + R"(","id":"shell"})"},
      {"busy-in", "echo up; sleep 100; true", folder, std::nullopt,
       R"({"agent":"unreported","cwd":")" + folder + R"(","id":"unreported"})"},
      {"ended-in", "echo up", folder, std::nullopt, R"({"agent":"shell","cwd":")" + folder + R"(","id":"shell"})"},
      {"reported", "echo up; read x", folder, R"({"agent":"shell","id":"shell","cwd":"/elsewhere"})",
       R"({"agent":"shell","cwd":"/elsewhere","id":"shell"})"},
      {"no-folder", "echo up; read x", std::nullopt, std::nullopt, R"({"agent":"shell","cwd":null,"id":"shell"})"},
  };
  for (const auto& c : cases) {
    ojson ensure = {{"sessionId", c.id}, {"shell", "/bin/sh"}, {"args", {"-c", c.script}}, {"env", ojson::array()}};
    if (c.cwd) ensure["cwd"] = *c.cwd;
    ASSERT_EQ(d.call("pty_ensure", ensure)["ok"], (ojson{{"permissionsOff", false}})) << c.id;
    ASSERT_TRUE(wait_output(d, c.id, "up")) << c.id;
  }
  ASSERT_TRUE(d.wait_event("pty-exit-ended-in"));
  const auto reports = sandbox.folder / "terminal-sessions";
  std::filesystem::create_directories(reports);
  for (const auto& c : cases)
    if (c.report) test::write_text(reports / (c.id + ".json"), *c.report);
  ASSERT_EQ(d.call("pty_snapshot_sessions")["ok"], nullptr);
  for (const auto& c : cases) EXPECT_EQ(test::read_text(reports / (c.id + ".json")), c.expected) << c.id;
  EXPECT_EQ(d.finish(), 0);
}

// An agent's JSON-lines transcript: a second turn that ends with the same lines
// still ends for the page, and plain text with braces comes out as it was written.
TEST_F(TerminalDriverTest, JsonLinesTurnsAndPlainTextWithBraces) {
  // JSON-lines terminals start only the built-in agent's runner, found beside
  // the executable: a copy of the driver gets a stand-in agent next to it.
  std::filesystem::path exe_dir = sandbox.root / "x" / "y";
  std::filesystem::create_directories(exe_dir);
  std::filesystem::copy_file(std::string(QUILLMERE_BUILD_DIR) + "/quillmere-driver", exe_dir / "quillmere-driver");
  const std::string script =
      "t='{\"type\":\"message_update\",\"assistantMessageEvent\":{\"delta\":\"Done.\"}}'; e='{\"type\":\"turn_end\"}'; "
      "printf '%s\\n%s\\n' \"$t\" \"$e\"; read go; printf '%s\\n%s\\n' \"$t\" \"$e\"; "
      "printf 'Use {curly} braces\\nfunction f() {\\n  return 1;\\n}\\nlast line\\n'; read end";
  const std::filesystem::path agent = exe_dir / "quillmere-agent";
  test::write_executable(agent, "#!/bin/sh\n" + script + "\n", std::filesystem::perms(0755));
  auto opts = sandbox.options({{"OPENAI_API_KEY", std::nullopt}});
  opts.executable = (exe_dir / "quillmere-driver").string();
  DriverClient d(opts);
  // A keyless local provider: the agent's credential is the stand-in.
  ASSERT_EQ(d.call("save_agent_config", {{"input", {{"provider", "openai"}, {"model", "m"},
                                                    {"baseUrl", "http://127.0.0.1:9/v1"},
                                                    {"apiKeyEnv", "OPENAI_API_KEY"}}}})["error"], nullptr);
  ASSERT_EQ(d.call("pty_ensure", {{"sessionId", "agent-1"},
                                  {"shell", agent.string()},
                                  {"args", {"--sidecar", "--session-id", "agent-1"}},
                                  {"env", ojson::array()},
                                  {"parseJsonl", true}})["ok"],
            (ojson{{"permissionsOff", false}}));
  auto turn_ends = [&] {
    size_t n = 0;
    for (const auto& l : d.lines())
      if (l.value("event", "") == "agent-event" && l["payload"]["type"] == "turn_end") ++n;
    return n;
  };
  ASSERT_TRUE(test::wait_until([&] { return turn_ends() == 1; }, 10s));
  ASSERT_EQ(d.call("pty_write", {{"sessionId", "agent-1"}, {"data", "\n"}})["ok"], nullptr);
  EXPECT_TRUE(test::wait_until([&] { return turn_ends() == 2; }, 10s)) << output(d, "agent-1");
  ASSERT_TRUE(wait_output(d, "agent-1", "last line"));
  const std::string text = output(d, "agent-1");
  EXPECT_NE(text.find("Use {curly} braces\nfunction f() {\n  return 1;\n}\nlast line\n"), std::string::npos) << text;
  EXPECT_EQ(d.finish(), 0);
}

// A program that stops reading its input, with a pile of writes waiting for it,
// holds up nothing else: its writes wait in its own queue instead of on threads.
TEST_F(TerminalDriverTest, AStuckTerminalHoldsUpNothingElse) {
  DriverClient d(options());
  auto ensure = [&](const std::string& id, const std::string& script) {
    return d.call("pty_ensure", {{"sessionId", id}, {"shell", "/bin/sh"}, {"args", {"-c", script}}, {"env", ojson::array()}});
  };
  ASSERT_TRUE(ensure("stuck", "stty raw -echo; echo ready; exec sleep 1000").contains("ok"));
  ASSERT_TRUE(ensure("other", "read x; echo got-$x; read y").contains("ok"));
  ASSERT_TRUE(wait_output(d, "stuck", "ready"));

  auto write_line = [](const std::string& id, const std::string& data, int n) {
    return ojson{{"id", "w" + std::to_string(n)}, {"cmd", "pty_write"}, {"args", {{"sessionId", id}, {"data", data}}}}
        .dump();
  };
  // One large write the program never takes, then twenty more behind it.
  int sent = 0;
  d.send_line(write_line("stuck", std::string(100 * 1024, 'a'), sent++));
  while (sent <= 20) d.send_line(write_line("stuck", "b", sent++));

  auto timed = [&](const std::string& cmd, const ojson& args) {
    const auto start = std::chrono::steady_clock::now();
    ojson answer = d.call(cmd, args, "main", 10s);
    return std::pair{answer, std::chrono::steady_clock::now() - start};
  };
  auto [config, config_took] = timed("config_read", ojson::object());
  EXPECT_TRUE(config.contains("ok")) << config.dump();
  EXPECT_LT(config_took, 500ms);
  EXPECT_TRUE(d.call("detect_shells", ojson::object(), "main", 2s).contains("ok"));
  EXPECT_EQ(d.call("pty_write", {{"sessionId", "other"}, {"data", "hi\n"}}, "main", 1s)["ok"], nullptr);
  EXPECT_TRUE(wait_output(d, "other", "got-hi"));

  // More writes waiting than the blocking pool has threads: had each taken a
  // thread, nothing that needs the pool would be answered any more.
  while (sent <= 620) d.send_line(write_line("stuck", "b", sent++));
  EXPECT_TRUE(d.call("config_read", ojson::object(), "main", 5s).contains("ok"));

  auto [killed, kill_took] = timed("pty_kill", {{"sessionId", "stuck"}});
  EXPECT_EQ(killed["ok"], nullptr);
  EXPECT_LT(kill_took, 1s);
  // Every pending write is answered once the terminal is gone.
  EXPECT_TRUE(test::wait_until([&] {
    int answered = 0;
    for (const auto& l : d.lines())
      if (l.contains("id") && l["id"].is_string() && l["id"].get<std::string>().starts_with("w")) ++answered;
    return answered == sent;
  }, 10s));
  EXPECT_EQ(d.finish(), 0);
}


// Every process below the driver that still runs (zombies not counted).
std::vector<pid_t> running_descendants(pid_t root) {
  std::vector<pid_t> out, todo{root};
  while (!todo.empty()) {
    pid_t at = todo.back();
    todo.pop_back();
    for (pid_t child : child_pids(at)) {
      if (test::process_runs(child)) out.push_back(child);
      todo.push_back(child);
    }
  }
  return out;
}

size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The page sends commands on one id without waiting for the answers (it closes
// a tab right after opening it, types before the first answer): they are
// served in the order sent, however the pool's threads run them. Many ids at
// once, so every ordering of threads gets its chance.
TEST_F(TerminalDriverTest, CommandsOnOneIdAreServedInTheOrderSent) {
  DriverClient d(options());
  // A terminal that reads one line, answers it, and then stays.
  auto ensure = [&](const std::string& id) {
    return ojson{{"id", "e-" + id},
                 {"cmd", "pty_ensure"},
                 {"args", {{"sessionId", id},
                           {"shell", "/bin/sh"},
                           {"args", {"-c", "read x; stty size; echo got-$x; exec sleep 300"}},
                           {"env", ojson::array()}}}};
  };
  auto kill = [](const std::string& id) {
    return ojson{{"id", "k-" + id}, {"cmd", "pty_kill"}, {"args", {{"sessionId", id}}}};
  };
  auto write = [](const std::string& id) {
    return ojson{{"id", "w-" + id}, {"cmd", "pty_write"}, {"args", {{"sessionId", id}, {"data", "line-" + id + "\n"}}}};
  };
  auto resize = [](const std::string& id) {
    return ojson{{"id", "r-" + id}, {"cmd", "pty_resize"}, {"args", {{"sessionId", id}, {"cols", 77}, {"rows", 22}}}};
  };
  // A cycle first, waited for, so what the program opens once is open before the count.
  ASSERT_EQ(d.call("pty_ensure", ensure("warm")["args"])["ok"], (ojson{{"permissionsOff", false}}));
  ASSERT_EQ(d.call("pty_kill", {{"sessionId", "warm"}})["ok"], nullptr);
  ASSERT_TRUE(test::wait_until([&] { return running_descendants(d.pid()).empty(); }, 10s));
  const size_t descriptors = open_descriptors(d.pid());

  struct Case {
    std::string name;
    std::vector<std::function<ojson(const std::string&)>> sent;
    bool runs;          // a terminal of the id runs afterwards
    bool answers_line;  // and it read the line that was written
  };
  const std::vector<Case> cases = {
      {"closed-at-once", {ensure, kill}, false, false},
      {"typed-before-the-answer", {ensure, write}, true, true},
      {"sized-before-the-answer", {ensure, resize, write}, true, true},
      {"closed-then-opened", {kill, ensure, write}, true, true},
      {"opened-closed-opened", {ensure, kill, ensure, write}, true, true},
      {"typed-after-the-close", {ensure, kill, write}, false, false},
      {"opened-twice-then-closed", {ensure, ensure, kill}, false, false},
  };
  constexpr int kRounds = 25;
  size_t sent = 0, expected_running = 0;
  std::vector<std::pair<const Case*, std::string>> ids;
  for (int round = 0; round < kRounds; ++round)
    for (const auto& c : cases) {
      const std::string id = c.name + "-" + std::to_string(round);
      ids.emplace_back(&c, id);
      for (const auto& make : c.sent) {
        ojson line = make(id);
        line["id"] = line["id"].get<std::string>() + "-" + std::to_string(sent++);
        d.send_line(line.dump());
      }
      if (c.runs) ++expected_running;
    }
  ASSERT_TRUE(test::wait_until([&] {
    size_t answered = 0;
    for (const auto& l : d.lines()) answered += l.contains("id") && (l.contains("ok") || l.contains("error"));
    return answered >= sent + 2;
  }, 60s)) << d.stderr_text();
  for (const auto& l : d.lines())
    if (l.contains("id")) {
      EXPECT_FALSE(l.contains("error")) << l.dump();
    }

  for (const auto& [c, id] : ids) {
    if (!c->answers_line) continue;
    std::string text;
    EXPECT_TRUE(test::wait_terminal_output(d, id, "got-line-" + id, 20s, &text)) << id << ": " << text;
    if (c->name == "sized-before-the-answer") {
      EXPECT_NE(text.find("22 77"), std::string::npos) << id << ": " << text;
    }
  }
  EXPECT_TRUE(test::wait_until([&] { return running_descendants(d.pid()).size() == expected_running; }, 20s))
      << running_descendants(d.pid()).size() << " run, " << expected_running << " expected";
  // A write after the close finds no terminal (and says so below); no line reached the old one.
  for (const auto& [c, id] : ids)
    if (c->name == "typed-after-the-close") {
      EXPECT_EQ(test::terminal_output(d, id).find("got-"), std::string::npos) << id;
    }

  // Closing every running one gives back every process and descriptor.
  for (const auto& [c, id] : ids)
    if (c->runs) d.send_line(kill(id).dump());
  EXPECT_TRUE(test::wait_until([&] { return running_descendants(d.pid()).empty(); }, 30s))
      << running_descendants(d.pid()).size() << " still run";
  EXPECT_TRUE(test::wait_until([&] { return open_descriptors(d.pid()) <= descriptors + 4; }, 30s))
      << open_descriptors(d.pid()) << " descriptors open, " << descriptors << " before";
  EXPECT_EQ(d.finish(), 0);
  for (const auto& [c, id] : ids)
    if (c->name == "typed-after-the-close") {
      EXPECT_NE(d.stderr_text().find("[pty_write] SESSION NOT FOUND: " + id + "\n"), std::string::npos) << id;
    }
}

}  // namespace
}  // namespace qm::terminal
