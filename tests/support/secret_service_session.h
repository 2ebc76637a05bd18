#pragma once
// A private Secret Service for tests: gnome-keyring-daemon (secrets component)
// on a session bus of its own, run under dbus-run-session with a fresh keyring
// folder. Unlocked: the login keyring exists and is open. Locked: it exists and
// is locked, under a private Xvfb display, so that writing opens a prompt
// nobody answers.
//
// Where the environment cannot be started (no dbus-run-session,
// gnome-keyring-daemon or Xvfb), start() answers nullptr and says why; tests
// then GTEST_SKIP with that reason, never pass silently.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace qm::test {

class SecretServiceSession {
 public:
  enum class Keyring { Unlocked, Locked };
  static std::unique_ptr<SecretServiceSession> start(Keyring keyring, std::string* why_not);
  ~SecretServiceSession();
  SecretServiceSession(const SecretServiceSession&) = delete;

  const std::string& bus_address() const { return bus_address_; }
  const std::optional<std::string>& display() const { return display_; }
  // DBUS_SESSION_BUS_ADDRESS (and DISPLAY when locked) for a child's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env() const;
  // Runs a command (a shell line) on this bus; answers its standard output, or nullopt on failure.
  std::optional<std::string> run(const std::string& shell_line) const;

 private:
  SecretServiceSession() = default;
  TempDir dir_;
  pid_t session_pid_ = -1;
  int session_stdin_ = -1;
  pid_t xvfb_pid_ = -1;
  std::string bus_address_;
  std::optional<std::string> display_;
};

}  // namespace qm::test
