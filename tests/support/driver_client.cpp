/*
 * Starts a program as a child with its three standard streams on pipes, and lets tests write JSON
 * lines to it and wait for the lines it answers. Reader threads collect what the child prints into
 * vectors guarded by one mutex, and waiters are woken through a condition variable whenever
 * standard output brings more. Requests carry a fresh number, which picks their answer out of the
 * stream. Ending the child closes its input, reaps it and joins the readers, so the collected
 * output is then whole. The free functions prepare folders, environments and wrapper commands
 * before a start, and read terminal output out of the collected events afterwards.
 */
#include "support/driver_client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "core/base64.h"

extern char** environ;

namespace qm::test {

DriverClient::DriverClient(Options options) {
  std::string exe = options.executable.empty() ? std::string(QUILLMERE_TEST_BUILD_DIR) + "/quillmere-driver" : options.executable;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of this child and of others started meanwhile. A
  // stray copy of a write end would hold back the end of file that the readers and the child's
  // input depend on.
  if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");

  // Going through a map leaves one entry per name. The pairs of options.env are applied in order,
  // so the last one for a name wins. Only the first '=' splits, so "A=b=c" gives the name A and
  // the value "b=c".
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : options.env) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> env_strings;
  for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // The pointers lead into env_strings, which must be complete by now: another push_back could
  // move the strings and leave them dangling. The same holds for arg_strings and argv below.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings{exe};
  for (auto& a : options.args) arg_strings.push_back(a);
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  if (options.stderr_full) {
    // The smallest pipe, filled while its write end does not block, so the
    // program meets a full pipe from its first line.
    (void)::fcntl(err_pipe[1], F_SETPIPE_SZ, 4096);
    // The non-blocking flag belongs to the open pipe, which the child will share, so it is on only
    // while filling. Left on, the child's writes would fail with EAGAIN instead of blocking.
    const int flags = ::fcntl(err_pipe[1], F_GETFL);
    ::fcntl(err_pipe[1], F_SETFL, flags | O_NONBLOCK);
    const std::string filler(4096, '.');
    while (::write(err_pipe[1], filler.data(), filler.size()) > 0) {
    }
    ::fcntl(err_pipe[1], F_SETFL, flags);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry close-on-exec, so the child keeps exactly these as 0, 1
  // and 2. The parent closes its own copies of the child's ends after the spawn, or its readers
  // would never meet the end of file.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  int rc = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // posix_spawn returns the error number itself and need not set errno.
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  stdin_fd_ = in_pipe[1];
  out_thread_ = std::thread([this, fd = out_pipe[0]] { reader_loop(fd, true); });
  if (options.stderr_full) unread_err_fd_ = err_pipe[0];
  else err_thread_ = std::thread([this, fd = err_pipe[0]] { reader_loop(fd, false); });
}

// Does nothing unless the client was made with stderr_full, nor on a second call. The exchange
// hands the descriptor to the reader thread, which closes it, so the destructor does not close it
// again.
void DriverClient::read_stderr_from_now() {
  if (unread_err_fd_ < 0) return;
  err_thread_ = std::thread([this, fd = std::exchange(unread_err_fd_, -1)] { reader_loop(fd, false); });
}

// The child is ended first because the readers stop only at the end of file. The joins are still
// needed here: wait_exit returns without joining when it had to kill the child, and destroying a
// joinable std::thread terminates the process.
DriverClient::~DriverClient() {
  if (pid_ > 0) finish(std::chrono::seconds(5));
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  if (unread_err_fd_ >= 0) ::close(unread_err_fd_);
}

// Runs on a thread of its own for each stream and owns `fd`. Standard error is kept as plain text;
// standard output is cut into lines. A read may end in mid-line: after `{"a":1}\n{"b"` one line is
// stored and `{"b"` stays in `pending` for the next read. A last line without a newline is not
// stored.
void DriverClient::reader_loop(int fd, bool is_stdout) {
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    if (!is_stdout) {
      stderr_.append(buf, static_cast<size_t>(n));
      continue;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t pos;
    while ((pos = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, pos);
      pending.erase(0, pos + 1);
      auto j = ojson::parse(line, nullptr, false);
      // Text that is not JSON is wrapped rather than dropped, so "hello" becomes
      // {"unparsed":"hello"} and lines_ and raw_lines_ keep the same indexes.
      if (j.is_discarded()) j = ojson{{"unparsed", line}};
      lines_.push_back(std::move(j));
      raw_lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  // Set only after the last line is stored, so a waiter that has checked all the lines and sees
  // this flag knows that nothing more can come.
  if (is_stdout) out_closed_ = true;
  cv_.notify_all();
}

// A pipe may take only part of the data, so the loop goes on from where the last write stopped. On
// an error other than EINTR the rest is dropped without a report; a caller notices by the answer
// that does not come.
void DriverClient::send_line(const std::string& line) {
  std::string data = line + "\n";
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(stdin_fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Each call looks from the first line ever seen, so an old line can match again. `match` runs with
// mutex_ held and must not call a method of this client that locks it.
std::optional<ojson> DriverClient::wait_for(const std::function<bool(const ojson&)>& match,
                                            std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  size_t checked = 0;
  // One fixed end time, so lines that wake the wait without matching do not prolong it.
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    for (; checked < lines_.size(); ++checked)
      if (match(lines_[checked])) return lines_[checked];
    if (out_closed_) return std::nullopt;
    if (cv_.wait_until(lock, end) == std::cv_status::timeout) {
      // A line may have been stored just as the time ran out, so the new ones get a last look.
      for (; checked < lines_.size(); ++checked)
        if (match(lines_[checked])) return lines_[checked];
      return std::nullopt;
    }
  }
}

ojson DriverClient::call(const std::string& cmd, ojson args, const std::string& window,
                         std::chrono::milliseconds deadline, std::optional<std::string> origin) {
  int id;
  {
    std::lock_guard lock(mutex_);
    // Taken under the lock so that calls from several threads get different ids; with a shared id,
    // one call could receive the other's answer.
    id = next_id_++;
  }
  ojson msg{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}, {"window", window}};
  if (origin) msg["origin"] = *origin;
  send_line(msg.dump());
  auto answer = wait_for([id](const ojson& l) { return l.contains("id") && l["id"] == id; }, deadline);
  // Shaped like a failed invoke, so ok() fails the test and err() returns this text. It also comes
  // before the deadline when the child closes its output.
  if (!answer) return ojson{{"id", id}, {"error", "<no answer before the deadline>"}};
  return *answer;
}

ojson DriverClient::call_driver(const std::string& what, std::chrono::milliseconds deadline) {
  return call_driver(what, ojson::object(), deadline);
}

ojson DriverClient::call_driver(const std::string& what, ojson fields, std::chrono::milliseconds deadline) {
  int id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
  }
  ojson request{{"id", id}, {"driver", what}};
  // These come after "id" and "driver" and replace them on a clash. A field named "id" would break
  // the match with the answer below.
  for (auto& [key, value] : fields.items()) request[key] = std::move(value);
  send_line(request.dump());
  auto answer = wait_for([id](const ojson& l) { return l.contains("id") && l["id"] == id; }, deadline);
  if (!answer) return ojson{{"id", id}, {"error", "<no answer before the deadline>"}};
  return *answer;
}

// Gives the first such event since the start, so a second call with the same name returns the same
// event again.
std::optional<ojson> DriverClient::wait_event(const std::string& name, std::chrono::milliseconds deadline) {
  return wait_for([&](const ojson& l) { return l.contains("event") && l["event"] == name; }, deadline);
}

std::vector<std::string> DriverClient::raw_lines() {
  std::lock_guard lock(mutex_);
  return raw_lines_;
}

// Returns a copy, which the caller can walk through while the reader thread goes on adding lines.
std::vector<ojson> DriverClient::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string DriverClient::stderr_text() {
  std::lock_guard lock(mutex_);
  return stderr_;
}

// Returns -1 at once when the child has already been reaped, whatever its exit code was.
int DriverClient::finish(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return -1;
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  return wait_exit(deadline);
}

// Polls every 10 ms because waitpid has no time limit of its own. A child ended by a signal gives
// 128 plus its number, as in a shell: SIGKILL (9) gives 137.
int DriverClient::wait_exit(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return -1;
  auto end = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Once reaped, the number may be given to another process, so it must not be signalled or waited
  // for again. Joining the readers next means that everything written is in lines() and
  // stderr_text() on return.
  pid_ = -1;
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

DriverClient::Options DriverSandbox::options(
    std::vector<std::pair<std::string, std::optional<std::string>>> extra) const {
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(run);
  std::filesystem::permissions(run, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  DriverClient::Options o;
  o.env = {{"APPDATA", appdata.string()},
           {"HOME", home.string()},
           {"USERPROFILE", std::nullopt},
           {"XDG_RUNTIME_DIR", run.string()}};
  // Appended last because the client applies the pairs in order; an `extra` HOME thus replaces the
  // sandbox's.
  for (auto& kv : extra) o.env.push_back(std::move(kv));
  return o;
}

// Each event's data is base64 of its own, so it is decoded piece by piece and then joined. The
// whole output is built anew from all the lines on each call.
std::string terminal_output(DriverClient& d, const std::string& id) {
  const std::string event = "pty-data-" + id;
  std::string out;
  for (const auto& line : d.lines())
    if (line.value("event", "") == event)
      out += base64_decode(line["payload"]["data"].get<std::string>()).value_or("<bad base64>");
  return out;
}

bool wait_terminal_output(DriverClient& d, const std::string& id, const std::string& text,
                          std::chrono::milliseconds deadline, std::string* output) {
  std::string seen;
  bool found = wait_until([&] {
    // Searching the joined output finds a text that was split over two events.
    seen = terminal_output(d, id);
    return seen.find(text) != std::string::npos;
  }, deadline);
  if (output) *output = std::move(seen);
  return found;
}

// For the tag "QMOUT" and the output "x QMOUT:aGk=:END", the opening is at 2, the payload runs
// from 8 up to 12, and "aGk=" decodes to "hi". Base64 has no ':', so the payload cannot contain
// the end mark. Only the first opening is tried.
std::optional<std::string> framed_payload(const std::string& output, const std::string& tag) {
  const std::string opening = tag + ":";
  size_t start = output.find(opening);
  if (start == std::string::npos) return std::nullopt;
  start += opening.size();
  size_t end = output.find(":END", start);
  if (end == std::string::npos) return std::nullopt;
  auto decoded = base64_decode(output.substr(start, end - start));
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

::testing::AssertionResult wait_terminal_frame(DriverClient& d, const std::string& id, const std::string& tag,
                                               std::chrono::milliseconds deadline, std::string* payload) {
  std::string seen;
  std::optional<std::string> found;
  wait_until([&] {
    seen = terminal_output(d, id);
    found = framed_payload(seen, tag);
    return found.has_value();
  }, deadline);
  if (!found) return ::testing::AssertionFailure() << "no whole " << tag << " frame from " << id << " in: " << seen;
  if (payload) *payload = std::move(*found);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult wait_agent_report(DriverClient& d, const std::string& id, std::chrono::milliseconds deadline,
                                             ojson* report) {
  std::string payload;
  auto framed = wait_terminal_frame(d, id, "QMOUT", deadline, &payload);
  if (!framed) return framed;
  ojson parsed = ojson::parse(payload, nullptr, false);
  if (parsed.is_discarded()) return ::testing::AssertionFailure() << "the report is no JSON: " << payload;
  if (report) *report = std::move(parsed);
  return ::testing::AssertionSuccess();
}

// Wraps the command already in `options`, so args must be complete before. To combine it with
// run_in_private_mounts, call this first: the mounts are then made as root, and setpriv drops the
// rights afterwards.
bool run_as_ordinary_user(DriverClient::Options& options, const std::vector<std::filesystem::path>& give) {
  if (::geteuid() != 0) return false;
  for (const auto& root : give) {
    // lchown changes a symbolic link itself, so a link in the folder does not give away a target
    // outside it.
    if (::lchown(root.c_str(), kOrdinaryUid, kOrdinaryUid) != 0) throw std::runtime_error("lchown failed");
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::end(it);
         it.increment(ec))
      if (::lchown(it->path().c_str(), kOrdinaryUid, kOrdinaryUid) != 0) throw std::runtime_error("lchown failed");
  }
  std::string exe = options.executable.empty() ? std::string(QUILLMERE_TEST_BUILD_DIR) + "/quillmere-driver" : options.executable;
  std::vector<std::string> args = {"--reuid=" + std::to_string(kOrdinaryUid), "--regid=" + std::to_string(kOrdinaryUid),
                                   "--clear-groups", "--", exe};
  for (auto& a : options.args) args.push_back(std::move(a));
  options.executable = "/usr/bin/setpriv";
  options.args = std::move(args);
  return true;
}

std::optional<std::string> run_in_private_mounts(DriverClient::Options& options, const std::string& setup) {
  if (::geteuid() != 0) return "mounting needs root; the tests run as an ordinary user";
  if (::access("/usr/bin/unshare", X_OK) != 0) return "no /usr/bin/unshare";
  // Being root is not enough in some containers, so a namespace is really made once as a trial.
  int probe = std::system("/usr/bin/unshare -m --propagation private /bin/true >/dev/null 2>&1");
  if (probe != 0) return "no mount namespace can be made here";
  std::string exe = options.executable.empty() ? std::string(QUILLMERE_TEST_BUILD_DIR) + "/quillmere-driver" : options.executable;
  // After -c and the script, sh takes the next word as $0 and the rest as "$@", so the program and
  // its arguments need no quoting. With set -e a failed setup line stops the shell before the
  // program starts, and exec keeps the process id, so signals to pid() reach the program.
  std::vector<std::string> args = {"-m", "--propagation", "private", "/bin/sh", "-c",
                                   "set -e\n" + setup + "\nexec \"$0\" \"$@\"", exe};
  for (auto& a : options.args) args.push_back(std::move(a));
  options.executable = "/usr/bin/unshare";
  options.args = std::move(args);
  return std::nullopt;
}

DriverClient::Options session_bus_options(const std::filesystem::path& dir, std::vector<std::string> command,
                                          std::vector<std::pair<std::string, std::optional<std::string>>> extra) {
  for (const char* sub : {"home", "appdata", "runtime"}) std::filesystem::create_directories(dir / sub);
  std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  DriverClient::Options o;
  o.executable = "/usr/bin/dbus-run-session";
  // Ends dbus-run-session's own options, so words of `command` that start with a dash are left to
  // the command.
  o.args = {"--"};
  for (auto& word : command) o.args.push_back(std::move(word));
  o.env = {{"HOME", (dir / "home").string()},
           {"APPDATA", (dir / "appdata").string()},
           {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
           {"NO_AT_BRIDGE", "1"}};
  for (auto& kv : extra) o.env.push_back(std::move(kv));
  return o;
}

DriverClient::Options gui_probe_options(const std::filesystem::path& dir, const std::filesystem::path& script,
                                        std::vector<std::pair<std::string, std::optional<std::string>>> extra) {
  return session_bus_options(dir, {std::string(QUILLMERE_TEST_BUILD_DIR) + "/quillmere-gui-probe", script.string()},
                             std::move(extra));
}

FakeSdkAgent install_fake_sdk_agent(const DriverSandbox& sandbox, const std::filesystem::path& script) {
  FakeSdkAgent agent;
  agent.program = sandbox.root / "agent" / "node_modules" / "@anthropic-ai" / "claude-code" / "cli.mjs";
  std::filesystem::create_directories(agent.program.parent_path());
  // Throws when the target exists, so this works once per sandbox.
  std::filesystem::copy_file(script, agent.program);
  agent.bridge = (sandbox.folder / "plugins" / "mcp-bridge.cjs").string();
  std::filesystem::create_directories(sandbox.home / ".claude");
  write_text(sandbox.home / ".claude.json",
             ojson{{"mcpServers", {{"quillmere", {{"command", "node"}, {"args", {agent.bridge}}}}}}}.dump());
  return agent;
}

void connect_agents(const std::filesystem::path& plugins, const ojson& more) {
  ojson settings = more;
  // Set after the copy, so it also overrides an "agents_connected" in `more`.
  settings["agents_connected"] = true;
  std::filesystem::create_directories(plugins);
  write_text(plugins / "settings.json", settings.dump());
}

std::filesystem::path connect_agents(const DriverSandbox& sandbox, const ojson& more) {
  std::filesystem::path plugins = sandbox.folder / "plugins";
  connect_agents(plugins, more);
  return plugins;
}

// EXPECT does not stop the test, so a null value is returned for the caller to go on with; err()
// likewise gives an empty string.
ojson ok(const ojson& answer) {
  EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  return answer.contains("ok") ? answer["ok"] : ojson();
}

std::string err(const ojson& answer) {
  EXPECT_TRUE(answer.contains("error")) << answer.dump();
  return answer.contains("error") ? answer["error"].get<std::string>() : std::string();
}

void end_program(DriverClient& d, const std::string& way) {
  if (way == "SIGKILL") {
    ::kill(d.pid(), SIGKILL);
    d.wait_exit();
  } else if (way == "exit_app") {
    // The id is a string and cannot equal the numbers call() hands out. Standard input stays open,
    // so it is the command that ends the program and not the end of its input.
    d.send_line(R"({"id":"bye","cmd":"exit_app","args":{}})");
    d.wait_exit();
  } else {
    d.finish();
  }
}

}  // namespace qm::test
