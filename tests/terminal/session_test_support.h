#pragma once
// Shared by the session tests: a headless application whose delivered events
// are kept, the terminal observers recorded (registered once per process, as
// the program does), and helpers to read a terminal's streamed output back.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/base64.h"
#include "support/headless_app.h"
#include "support/test_support.h"
#include "terminal/pty_session.h"
#include "terminal/session_observers.h"
#include "terminal/terminal_commands.h"

namespace qm::terminal {

// What the terminal area told its observers, for every test of this process.
class RecordedObservers {
 public:
  static RecordedObservers& get() {
    static RecordedObservers* r = [] {
      auto* rec = new RecordedObservers();
      subscribe_session_ended([rec](const std::string& id, SessionEndReason reason) {
        std::lock_guard lock(rec->mutex_);
        rec->ended_.emplace_back(id, reason);
      });
      return rec;
    }();
    return *r;
  }
  // The reasons given for one id, in order.
  std::vector<SessionEndReason> ended(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::vector<SessionEndReason> out;
    for (const auto& [i, reason] : ended_)
      if (i == id) out.push_back(reason);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, SessionEndReason>> ended_;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { RecordedObservers::get(); }
  void TearDown() override {
    stop_all_sessions();
    EXPECT_TRUE(wait_sessions_stopped(std::chrono::seconds(5)));
  }

  // A session id no other test uses.
  std::string fresh_id() {
    static std::atomic<int> n{0};
    return "t" + std::to_string(::getpid()) + "-" + std::to_string(++n);
  }

  Result<fw::json> ensure(const std::string& id, const std::string& shell, std::vector<std::string> args,
                          EnvPairs env = {}, bool parse_jsonl = false) {
    return pty_ensure(EnsureRequest{.app = app.app(), .session_id = id, .shell = shell, .args = std::move(args),
                                    .cwd = std::nullopt, .env = std::move(env), .parse_jsonl = parse_jsonl});
  }
  Result<fw::json> ensure_sh(const std::string& id, const std::string& script, EnvPairs env = {}) {
    return ensure(id, "/bin/sh", {"-c", script}, std::move(env));
  }

  // Every "pty-data-<id>" payload decoded and joined, in delivery order.
  std::string output(const std::string& id) {
    std::string out;
    for (const auto& e : app.events()) {
      if (e.name != "pty-data-" + id) continue;
      auto bytes = base64_decode(e.payload.at("data").get<std::string>());
      EXPECT_TRUE(bytes);
      if (bytes) out += *bytes;
    }
    return out;
  }
  bool wait_output(const std::string& id, const std::string& needle) {
    return test::wait_until([&] { return output(id).find(needle) != std::string::npos; });
  }
  bool exited(const std::string& id) {
    for (const auto& e : app.events())
      if (e.name == "pty-exit-" + id) return true;
    return false;
  }
  bool wait_exit(const std::string& id) { return test::wait_until([&] { return exited(id); }); }

  std::optional<uint32_t> pid_of(const std::string& id) {
    auto slot = lookup_session(id);
    if (!slot) return std::nullopt;
    auto lock = lock_slot(*slot);
    if (!*lock) return std::nullopt;
    return (*lock)->pid;
  }

  test::HeadlessApp app;
};

}  // namespace qm::terminal
