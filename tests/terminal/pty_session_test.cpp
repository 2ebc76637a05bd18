/*
 * Runs real shells on pseudo-terminals and checks what comes back through events, replay answers
 * and the session registry. A typical test starts a child under a fresh id, waits for a marker
 * such as "ready" in its output, then writes, resizes or kills, and waits for the effect. The
 * marker shows that the child has finished its stty or trap setup, so acting before it would be a
 * race. Events arrive asynchronously, which is why results are polled for. Descriptors, process
 * states and terminal names are read from /proc, so the tests depend on Linux.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "platform/proc_info.h"
#include "platform/unique_fd.h"
#include "terminal/launch_args.h"
#include "terminal/pty_output.h"
#include "terminal/session_test_support.h"
#include "terminal/spawn_session.h"

namespace qm::terminal {
namespace {

using namespace std::chrono_literals;

TEST_F(SessionTest, EnsureStreamsOutputThenExit) {
  const std::string id = fresh_id();
  auto answer = ensure_sh(id, "printf hello");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->dump(), R"({"permissionsOff":false})");
  ASSERT_TRUE(wait_exit(id));
  EXPECT_EQ(output(id), "hello");
  // The exit event comes after the last data event.
  auto events = app.events();
  EXPECT_EQ(events.back().name, "pty-exit-" + id);
  EXPECT_EQ(events.back().payload.dump(), "{}");
}

// Output is gathered into larger events while more is coming; what a program
// prints before it waits (a prompt, an echo) still goes out at once.
TEST_F(SessionTest, OutputBeforeTheProgramWaitsArrivesWhileItWaits) {
  const std::string id = fresh_id();
  ASSERT_TRUE(ensure_sh(id, "head -c 100000 /dev/zero | tr '\\0' x; printf ready; read line; printf 'got %s' \"$line\""));
  ASSERT_TRUE(wait_output(id, "ready"));
  EXPECT_FALSE(exited(id));
  EXPECT_EQ(output(id), std::string(100000, 'x') + "ready");
  // A carriage return is what the Enter key sends; the terminal's default input mode hands it to
  // the shell as a line end.
  ASSERT_TRUE(pty_write(id, "go\r"));
  ASSERT_TRUE(wait_exit(id));
  // The terminal also echoes the typed "go", so the answer is searched for and the whole output is
  // not compared.
  EXPECT_NE(output(id).find("got go"), std::string::npos);
}

// The descriptors are listed from here while the shell waits: a listing from
// inside would race the shell's own pipe for it.
TEST_F(SessionTest, ChildSeesOurVariablesWithCallerPairsWinningAndNoForeignDescriptors) {
  const std::string script = "printf '%s|%s|%s|%s|' \"$TERM\" \"$TERM_PROGRAM\" \"$QUILLMERE_TERMINAL\" \"$EXTRA\"; read x";
  // Gives the names under /proc/<pid>/fd, or an empty set when the id has no child. Comparing with
  // exactly 0, 1 and 2 catches a descriptor inherited from this process as well as a missing
  // standard one.
  auto descriptors = [&](const std::string& id) {
    std::set<std::string> fds;
    auto pid = pid_of(id);
    if (!pid) return fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(*pid) + "/fd"))
      fds.insert(e.path().filename().string());
    return fds;
  };
  const std::set<std::string> standard{"0", "1", "2"};

  const std::string a = fresh_id();
  ASSERT_TRUE(ensure_sh(a, script, {{"EXTRA", "x y"}}));
  const std::string a_text = "xterm-256color|Quillmere|" + a + "|x y|";
  ASSERT_TRUE(wait_output(a, a_text)) << output(a);
  EXPECT_EQ(descriptors(a), standard);
  ASSERT_TRUE(pty_write(a, "\r"));
  ASSERT_TRUE(wait_exit(a));
  // The typed Enter is echoed after the text, so only the beginning is compared.
  EXPECT_EQ(output(a).substr(0, a_text.size()), a_text);

  const std::string b = fresh_id();
  // TERM is given twice and the later pair wins, giving vt100. EXTRA is not set this time, so its
  // field is empty and the expected text ends in two bars.
  ASSERT_TRUE(ensure_sh(b, script, {{"TERM", "dumb"}, {"QUILLMERE_TERMINAL", "other"}, {"TERM", "vt100"}}));
  ASSERT_TRUE(wait_output(b, "vt100|Quillmere|other||")) << output(b);
  EXPECT_EQ(descriptors(b), standard);
  ASSERT_TRUE(pty_write(b, "\r"));
  ASSERT_TRUE(wait_exit(b));
}

TEST_F(SessionTest, EnsureReusesRunningSessionAndReplacesEndedOne) {
  const std::string id = fresh_id();
  // The shell takes the argument after the script as $0, so --yolo changes nothing in what the
  // child runs; it shows only in the permissionsOff answer.
  auto first = ensure(id, "/bin/sh", {"-c", "read x; printf got-$x", "--yolo"});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->dump(), R"({"permissionsOff":true})");
  auto pid = pid_of(id);
  ASSERT_TRUE(pid);
  EXPECT_EQ(session_id_for_pid(*pid), id);

  // Another shell for the same id while the first runs: same child, first's answer.
  auto second = ensure_sh(id, "printf other");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->dump(), R"({"permissionsOff":true})");
  EXPECT_EQ(pid_of(id), pid);

  ASSERT_TRUE(pty_write(id, "one\n"));
  ASSERT_TRUE(wait_exit(id));
  EXPECT_TRUE(wait_output(id, "got-one"));

  auto third = ensure_sh(id, "printf again; read x");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->dump(), R"({"permissionsOff":false})");
  EXPECT_NE(pid_of(id), pid);
  // Polled, because the old child's pid mapping may go away a little after the new session has
  // started.
  EXPECT_TRUE(test::wait_until([&] { return !session_id_for_pid(*pid); }));
}

TEST_F(SessionTest, InputLineEndsBecomeOneEnterEach) {
  // In "x\r\r\ny" the first \r stands alone and the \r\n after it counts as one line end, which
  // makes two Enters, not three.
  struct Case {
    std::string in, out;
  } cases[] = {{"a\nb", "a\rb"},       {"a\r\nb", "a\rb"}, {"\n\n", "\r\r"},
               {"\r", "\r"},           {"\n", "\r"},       {"x\r\r\ny", "x\r\ry"},
               {"no line end", "no line end"}};
  for (const auto& c : cases) EXPECT_EQ(convert_input_line_ends(c.in), c.out) << c.in;

  // Live: every line end typed reaches the shell as exactly one line.
  const std::string id = fresh_id();
  // Echo is switched off so that the typed lines do not mix with the shell's answer. If \r\n were
  // passed on as two Enters, b would be empty and the answer would read <one||two>.
  ASSERT_TRUE(ensure_sh(id, "stty -echo; echo ready; read a; read b; read c; printf '<%s|%s|%s>' \"$a\" \"$b\" \"$c\""));
  ASSERT_TRUE(wait_output(id, "ready"));
  ASSERT_TRUE(pty_write(id, "one\r\ntwo\n"));
  ASSERT_TRUE(pty_write(id, "three\n"));
  EXPECT_TRUE(wait_output(id, "<one|two|three>")) << output(id);
}

TEST_F(SessionTest, ResizeReachesTheChildAndReplayReportsIt) {
  const std::string id = fresh_id();
  ASSERT_TRUE(ensure_sh(id, "stty -echo; echo ready; read x; stty size; read y"));
  ASSERT_TRUE(wait_output(id, "ready"));

  auto first = pty_replay(id);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->is_object());
  EXPECT_EQ(first->at("historical"), false);
  // The ensure helper passes no size, so this is what a session starts with until pty_resize is
  // called.
  EXPECT_EQ(first->at("size").dump(), R"({"cols":2000,"rows":24})");
  EXPECT_NE(base64_decode(first->at("data").get<std::string>())->find("ready"), std::string::npos);

  // pty_resize takes columns first, while stty size prints rows first, so 101 and 33 come back as
  // "33 101". Two different numbers would expose a swap.
  ASSERT_TRUE(pty_resize(id, 101, 33));
  ASSERT_TRUE(pty_write(id, "\n"));
  EXPECT_TRUE(wait_output(id, "33 101")) << output(id);
  auto second = pty_replay(id);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at("historical"), true);
  EXPECT_EQ(second->at("size").dump(), R"({"cols":101,"rows":33})");
}

TEST_F(SessionTest, JsonLinesSessionsAreNeverNarrowerThan2000Columns) {
  struct Case {
    bool jsonl;
    uint16_t cols, expected;
  } cases[] = {{true, 80, 2000}, {true, 0, 2000}, {true, 2000, 2000}, {true, 2500, 2500},
               {false, 80, 80},  {false, 0, 0},   {false, 2500, 2500}};
  for (const auto& c : cases) EXPECT_EQ(session_width(c.jsonl, c.cols), c.expected) << c.cols;
}

TEST_F(SessionTest, SteerLineIsOneCompactJsonLine) {
  // A line end inside the instruction is escaped, so the single real one at the end marks the end
  // of the message. The keys come in alphabetical order, and an empty mode is written out, not
  // dropped.
  EXPECT_EQ(steer_line("stop\nnow \"x\"", ""), "{\"instruction\":\"stop\\nnow \\\"x\\\"\",\"mode\":\"\",\"type\":\"steer\"}\n");
  const std::string id = fresh_id();
  // Without -r, read would drop the backslash of the escaped line end and the JSON would come back
  // changed.
  ASSERT_TRUE(ensure_sh(id, "stty -echo; echo ready; read -r x; printf '<%s>' \"$x\""));
  ASSERT_TRUE(wait_output(id, "ready"));
  ASSERT_TRUE(agent_steer(id, "a\nb", std::string("queue")));
  EXPECT_TRUE(wait_output(id, R"(<{"instruction":"a\nb","mode":"queue","type":"steer"}>)")) << output(id);
}

TEST_F(SessionTest, UnknownIdsAnswerNullAndAKillStillTellsTheSubscribers) {
  const std::string id = fresh_id();
  // The calls in a braced list run from left to right and all before the loop body, so the kill
  // comes last and the others meet an id that was never started.
  for (auto r : {pty_write(id, "x"), pty_resize(id, 1, 1), pty_replay(id), pty_test_run(id),
                 agent_steer(id, "x", std::nullopt), pty_kill(id)}) {
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null());
  }
  EXPECT_EQ(RecordedObservers::get().ended(id), std::vector<SessionEndReason>{SessionEndReason::Killed});
  EXPECT_FALSE(lookup_session(id));
}

TEST_F(SessionTest, FailedEnsureLeavesAnEmptySlotThatKillRemoves) {
  const std::string id = fresh_id();
  auto r = ensure(id, "/nonexistent/shell", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Could not start /nonexistent/shell: No such file or directory");
  EXPECT_EQ(RecordedObservers::get().ended(id), std::vector<SessionEndReason>{SessionEndReason::SpawnFailed});
  auto slot = lookup_session(id);
  ASSERT_TRUE(slot);
  // The registry still has an entry for the id, but the slot behind it holds no session. Callers
  // have to check both, as pid_of in the fixture does.
  EXPECT_FALSE(*lock_slot(*slot));
  EXPECT_TRUE(pty_write(id, "ignored"));
  EXPECT_TRUE(pty_replay(id)->is_null());
  ASSERT_TRUE(pty_kill(id));
  EXPECT_FALSE(lookup_session(id));
}

TEST_F(SessionTest, KillEndsEveryProcessOfAnInteractiveShellsSession) {
  const std::string id = fresh_id();
  // An interactive bash gives each background job a process group of its own, so a signal to the
  // shell's group alone would miss the sleep. The two --no options keep startup files from adding
  // output.
  ASSERT_TRUE(ensure(id, "/bin/bash", {"--norc", "--noprofile", "-i"}, {{"PS1", "$ "}}));
  // The terminal echoes the typed line. Splitting the word as "b""g=" keeps the echo from
  // containing "bg=", so only the printed result matches the search below.
  ASSERT_TRUE(pty_write(id, "sleep 1000 & echo \"b\"\"g=$!\"\n"));
  // The job's pid is complete once its line has ended.
  ASSERT_TRUE(test::wait_until([&] {
    std::string text = output(id);
    size_t at = text.rfind("bg=");
    return at != std::string::npos && text.find("\r\n", at) != std::string::npos;
  })) << output(id);
  auto pid = pid_of(id);
  ASSERT_TRUE(pid);
  const std::string text = output(id);
  const pid_t bg = std::stoi(text.substr(text.rfind("bg=") + 3));
  // The shell leads its session, so its pid is the session id. This confirms that the job belongs
  // to the session before the kill is tested on it.
  ASSERT_EQ(read_proc_stat(bg)->session, static_cast<pid_t>(*pid));

  ASSERT_TRUE(pty_kill(id));
  EXPECT_TRUE(test::wait_until([&] { return live_session_members(static_cast<pid_t>(*pid)).empty(); }, 2s));
  EXPECT_TRUE(wait_exit(id));
  EXPECT_FALSE(lookup_session(id));
  EXPECT_FALSE(session_id_for_pid(*pid));
}

TEST_F(SessionTest, ChildThatIgnoresTheHangupIsStillKilled) {
  const std::string id = fresh_id();
  ASSERT_TRUE(ensure_sh(id, "trap '' HUP; echo ready; while :; do sleep 1; done"));
  ASSERT_TRUE(wait_output(id, "ready"));
  auto slot = lookup_session(id);
  // The slot stays locked to the end of the test, and the kill function is called directly on the
  // session inside it.
  auto lock = lock_slot(*slot);
  PtySession& session = **lock;
  ASSERT_TRUE(session_child_running(session));
  ASSERT_TRUE(kill_session_child(session));
  EXPECT_FALSE(session.child);
  EXPECT_FALSE(session_child_running(session));
  EXPECT_TRUE(kill_session_child(session));  // nothing left to kill
  // A child that had died without being waited for would still have a /proc entry, so a missing
  // one shows that it was reaped.
  EXPECT_FALSE(read_proc_stat(static_cast<pid_t>(*session.pid)));  // reaped
}

TEST_F(SessionTest, AWriteThatTheProgramNeverTakesEndsWithTheTerminal) {
  // A raw-mode program that never reads: a large paste fills the terminal's
  // input and the write waits. When the program goes away, or the terminal is
  // killed (which must still get through), the write fails instead of waiting or spinning.
  struct Case {
    const char* name;
    // Lambdas without captures convert to this pointer type, so the id and pid are passed in. A
    // negative pid makes kill signal the whole process group that the child leads.
    void (*end)(const std::string& id, pid_t pid);
  } cases[] = {
      {"program killed from outside", [](const std::string&, pid_t pid) { ::kill(-pid, SIGKILL); }},
      {"terminal killed", [](const std::string& id, pid_t) { (void)pty_kill(id); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fresh_id();
    // exec replaces the shell, so the recorded pid is the sleep itself and no process is left that
    // would read the input.
    ASSERT_TRUE(ensure_sh(id, "stty raw -echo; echo ready; exec sleep 1000"));
    ASSERT_TRUE(wait_output(id, "ready"));
    const auto pid = static_cast<pid_t>(*pid_of(id));
    // readlink writes no terminating zero; the zeroed array and the size less one provide it.
    char tty[64] = {};
    ASSERT_GT(::readlink(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), tty, sizeof tty - 1), 0);
    // A second handle on the program's side of the terminal, used to ask how much input is queued.
    // O_NOCTTY keeps it from becoming this process's controlling terminal.
    UniqueFd slave(::open(tty, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(slave);

    std::atomic<bool> wrote{false}, ended{false};
    // Starts as a null value and not as an error, so the failure checked at the end has to come
    // from pty_write.
    Result<fw::json> write_result = nullptr;
    std::thread writer([&] {
      // 1 << 20 is 1,048,576 bytes, far more than a terminal queues for a program that does not
      // read.
      write_result = pty_write(id, std::string(1 << 20, 'x'));
      wrote = true;
    });
    // The program's input queue is full: the write has begun and cannot finish.
    EXPECT_TRUE(test::wait_until([&] {
      // Linux keeps about 4096 bytes of input per terminal, so 4000 queued bytes mean that the
      // queue is practically full.
      int queued = 0;
      return ::ioctl(slave.get(), FIONREAD, &queued) == 0 && queued >= 4000;
    }));  // not ASSERT: the threads below must still be joined
    // Closed before the program ends: an open descriptor here would keep that side of the terminal
    // in use after the program has gone, and the writer might not notice the end.
    slave.reset();
    // On a thread of its own, because a kill that got stuck behind the waiting write would
    // otherwise hang the test instead of failing it.
    std::thread ender([&] {
      c.end(id, pid);
      ended = true;
    });
    const bool finished = test::wait_until([&] { return ended && wrote; }, 5s);
    if (!finished) {  // let the stuck threads finish so they can be joined
      ::kill(-pid, SIGKILL);
      (void)pty_kill(id);
    }
    ender.join();
    // write_result is a plain variable, so it may be read only after this join.
    writer.join();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(write_result);
  }
}

TEST_F(SessionTest, TeardownLeavesAPidMappingThatNamesAnotherSession) {
  const std::string id = fresh_id();
  ASSERT_TRUE(ensure_sh(id, "echo up; read x"));
  ASSERT_TRUE(wait_output(id, "up"));
  // Read before the kill, since pid_of finds no session afterwards.
  const uint32_t pid = *pid_of(id);
  // As if the pid had been reused by a newer terminal's child meanwhile.
  register_session_pid(pid, "newer");
  ASSERT_TRUE(pty_kill(id));
  EXPECT_EQ(session_id_for_pid(pid), "newer");
}

TEST_F(SessionTest, StopAllEmptiesTheRegistryAndEndsEveryChild) {
  std::vector<std::string> ids = {fresh_id(), fresh_id()};
  std::vector<uint32_t> pids;
  for (auto& id : ids) {
    ASSERT_TRUE(ensure_sh(id, "echo up; read x"));
    ASSERT_TRUE(wait_output(id, "up"));
    pids.push_back(*pid_of(id));
  }
  // The registry is empty as soon as this returns, while the children may take longer to end; that
  // is what wait_sessions_stopped is for.
  stop_all_sessions();
  for (auto& id : ids) EXPECT_FALSE(lookup_session(id));
  EXPECT_TRUE(wait_sessions_stopped(5s));
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_FALSE(session_id_for_pid(pids[i]));
    EXPECT_TRUE(live_session_members(static_cast<pid_t>(pids[i])).empty());
    EXPECT_TRUE(wait_exit(ids[i]));
  }
  stop_all_sessions();  // nothing left: nothing happens
}

TEST_F(SessionTest, TenMegabytesArriveIntactInOrderAndWithinTheCap) {
  const std::string id = fresh_id();
  std::string received;
  size_t largest = 0;
  std::atomic<bool> done{false};
  // The listeners are in place before the shell starts, so the first events are not missed. They
  // refer to locals of this test, and done is atomic because the test thread polls it.
  app.on_main([&] {
    app.app().listen("pty-data-" + id, [&](const fw::json& payload) {
      auto bytes = base64_decode(payload.at("data").get<std::string>());
      ASSERT_TRUE(bytes);
      largest = std::max(largest, bytes->size());
      received += *bytes;
    });
    app.app().listen("pty-exit-" + id, [&](const fw::json&) { done = true; });
  });
  // Raw mode: the bytes reach us exactly as written. 1,400,000 numbered lines are about 10 MB.
  ASSERT_TRUE(ensure_sh(id, "stty raw -echo; seq 1 1400000"));
  ASSERT_TRUE(test::wait_until([&] { return done.load(); }, 60s));
  std::string expected;
  // The numbers with their line ends come to 10,088,896 bytes: 9 lines of 2 bytes, 90 of 3, and so
  // on up to 400,001 of 8. The reserve covers that without growing.
  expected.reserve(11'000'000);
  for (int i = 1; i <= 1400000; ++i) {
    expected += std::to_string(i);
    expected += '\n';
  }
  std::string got;
  // The copy is made on the main thread, where the listener was registered, so it does not run
  // alongside an append.
  app.on_main([&] { got = received; });
  ASSERT_GE(got.size(), 10'000'000u);
  // A plain truth check, so that a mismatch prints two sizes and not two texts of ten megabytes.
  EXPECT_TRUE(got == expected) << "received " << got.size() << " bytes, expected " << expected.size();
  EXPECT_LE(largest, OUTPUT_CAP);
}

TEST_F(SessionTest, EnvironmentPassesThroughValidTextOnly) {
  test::ScopedEnv path("PATH", "/usr/bin:/bin");
  // The byte ff cannot occur in UTF-8. The process's TMP is therefore not copied, and the value
  // set on env below stays in place.
  test::ScopedEnv tmp("TMP", "bad\xff");
  Environment env;
  env.set("TMP", "base-tmp");
  apply_session_env(env, "s9", {{"X", "1"}});
  EXPECT_EQ(env.get("PATH"), terminal_path_value("/usr/bin:/bin"));
  EXPECT_EQ(env.get("TMP"), "base-tmp");
  EXPECT_EQ(env.get("QUILLMERE_TERMINAL"), "s9");
  EXPECT_EQ(env.get("X"), "1");
}

}  // namespace
}  // namespace qm::terminal
