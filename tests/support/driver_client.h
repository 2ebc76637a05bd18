#pragma once
// Runs build/quillmere-driver as a child and talks its JSON-lines protocol, for
// end-to-end tests. Every wait has a deadline that fails instead of hanging.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace qm::test {

using ojson = nlohmann::ordered_json;

class DriverClient {
 public:
  struct Options {
    // Added to (or replacing in) the test's own environment; a nullopt value unsets.
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {};
    std::vector<std::string> args = {};  // after the program path
    std::string cwd = {};
    std::string executable = {};  // default: <build>/quillmere-driver
    // Standard error a pipe filled to the brim that nobody reads, until
    // read_stderr_from_now(): every write to it blocks.
    bool stderr_full = false;
  };

  explicit DriverClient(Options options);
  ~DriverClient();
  DriverClient(const DriverClient&) = delete;

  void send_line(const std::string& line);
  // Sends an invoke and waits for its answer line ({"id":..,"ok":..} or {"id":..,"error":..}).
  ojson call(const std::string& cmd, ojson args = ojson::object(), const std::string& window = "main",
             std::chrono::milliseconds deadline = std::chrono::seconds(10),
             std::optional<std::string> origin = std::nullopt);
  // Sends a driver request ({"id":..,"driver":"<what>"}) and waits for its answer line.
  ojson call_driver(const std::string& what, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // The same with the request's other fields (a "scheme" request's "uri", ...).
  ojson call_driver(const std::string& what, ojson fields, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Waits for the first line (seen or to come) that matches; nullopt at the deadline.
  std::optional<ojson> wait_for(const std::function<bool(const ojson&)>& match,
                                std::chrono::milliseconds deadline = std::chrono::seconds(10));
  std::optional<ojson> wait_event(const std::string& name, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Every line seen so far.
  std::vector<ojson> lines();
  // The same lines as the driver wrote them.
  std::vector<std::string> raw_lines();
  // Closes standard input and waits for the exit code (-1 on timeout, after killing it).
  int finish(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // Waits for the exit code with standard input left open (-1 on timeout, after killing it).
  int wait_exit(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  pid_t pid() const { return pid_; }
  std::string stderr_text();
  // For stderr_full: starts reading standard error (the filler comes first).
  void read_stderr_from_now();

 private:
  void reader_loop(int fd, bool is_stdout);
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int unread_err_fd_ = -1;
  std::thread out_thread_, err_thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ojson> lines_;
  std::vector<std::string> raw_lines_;
  std::string stderr_;
  bool out_closed_ = false;
  int next_id_ = 1000;
};

// Tests of what an ordinary user meets. When the tests run as root, the driver
// is started through setpriv as the unprivileged uid/gid kOrdinaryUid, and
// every path in `give` (recursively) is given to it first; otherwise nothing
// changes. Answers whether the driver then runs as another user.
inline constexpr unsigned kOrdinaryUid = 65534;
bool run_as_ordinary_user(DriverClient::Options& options, const std::vector<std::filesystem::path>& give);

// Starts the driver in a mount namespace of its own (unshare -m, private
// propagation) after the shell lines `setup` ran there, so mounts of the test
// (a small tmpfs, a bind mount) vanish with the driver and never reach the
// machine's own. Nothing when that can be done, else the reason (not root, no
// unshare) for the test to skip with.
std::optional<std::string> run_in_private_mounts(DriverClient::Options& options, const std::string& setup);

// A private home, application-data and runtime folder for one test's driver runs,
// so no run touches the real ones or meets another test's running instance.
struct DriverSandbox {
  TempDir root;
  std::filesystem::path appdata = root / "appdata";
  std::filesystem::path folder = appdata / "dev.quillmere.app";
  std::filesystem::path home = root / "home";
  std::filesystem::path run = root / "run";

  // The environment for the driver; `extra` pairs are added after (and win).
  DriverClient::Options options(std::vector<std::pair<std::string, std::optional<std::string>>> extra = {}) const;
};

// The decoded output of the driver terminal `id` (its "pty-data-<id>" events)
// seen so far; a payload that is not base64 shows as "<bad base64>".
std::string terminal_output(DriverClient& d, const std::string& id);
// Waits until the terminal's output holds `text`. With `output`, what the
// terminal had written when the wait ended is left there.
bool wait_terminal_output(DriverClient& d, const std::string& id, const std::string& text,
                          std::chrono::milliseconds deadline = std::chrono::seconds(10), std::string* output = nullptr);

// The payload of the first "<tag>:<base64>:END" frame in `output` (how the
// tests' node programs report from inside a terminal), decoded; nullopt until
// a whole frame is there or when it is not base64.
std::optional<std::string> framed_payload(const std::string& output, const std::string& tag);
// Waits until terminal `id` has written a whole `tag` frame and leaves its
// payload in `payload`; a failure shows what the terminal had written.
::testing::AssertionResult wait_terminal_frame(DriverClient& d, const std::string& id, const std::string& tag,
                                               std::chrono::milliseconds deadline, std::string* payload);
// The fake agents' report ("QMOUT:<base64 JSON>:END") from terminal `id`,
// parsed into `report`.
::testing::AssertionResult wait_agent_report(DriverClient& d, const std::string& id, std::chrono::milliseconds deadline,
                                             ojson* report);

// Options for `command` (a program and its arguments) in a private D-Bus
// session, with the home, application data and runtime folders under `dir`
// (made here) and no accessibility bus; `extra` pairs are added after.
DriverClient::Options session_bus_options(const std::filesystem::path& dir, std::vector<std::string> command,
                                          std::vector<std::pair<std::string, std::optional<std::string>>> extra = {});
// The GUI probe running `script`, that way.
DriverClient::Options gui_probe_options(const std::filesystem::path& dir, const std::filesystem::path& script,
                                        std::vector<std::pair<std::string, std::optional<std::string>>> extra = {});

// An agent program the terminals recognise: `script` copied to where the agent
// CLI's package installs it under the sandbox, and the sandbox home's
// ".claude.json" naming the program's installed bridge as its "quillmere" server.
struct FakeSdkAgent {
  std::filesystem::path program;
  std::string bridge;
};
FakeSdkAgent install_fake_sdk_agent(const DriverSandbox& sandbox, const std::filesystem::path& script);

// Plug-in settings with agents connected: "settings.json" in `plugins` (made
// here) holding "agents_connected": true after the keys of `more`.
void connect_agents(const std::filesystem::path& plugins, const ojson& more = ojson::object());
// The same for the sandbox's own plug-ins folder, which is returned.
std::filesystem::path connect_agents(const DriverSandbox& sandbox, const ojson& more = ojson::object());

// An invoke's answer: its "ok" value, or its "error" sentence; the other form fails the test.
ojson ok(const ojson& answer);
std::string err(const ojson& answer);

// The ways the program can end while a job of it runs: "the end of standard
// input" (finish), "exit_app" and "SIGKILL". end_program ends it in that way
// and waits for its exit.
inline const std::vector<std::string> kProgramEnds = {"the end of standard input", "exit_app", "SIGKILL"};
void end_program(DriverClient& d, const std::string& way);

}  // namespace qm::test
