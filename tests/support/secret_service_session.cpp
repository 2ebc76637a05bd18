/*
 * Starts a private keyring service as a tree of child processes and takes it down again. start()
 * looks for the programs, makes the folders, brings up an X display for the locked case, then runs
 * the helper script and waits for the one line it prints, the bus address, which doubles as the
 * signal that the keyring is ready. The object keeps the write end of the helper's standard input
 * open for as long as the session lives; the destructor closes it to let the script finish. When a
 * step of start() fails, the half-built object's destructor ends whatever was already running.
 */
#include "support/secret_service_session.h"

#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace qm::test {
namespace {

// system() returns 0 only when the shell's own lookup finds the program. The name goes into the
// shell line as it is, so pass plain program names.
bool on_path(const std::string& program) {
  std::string line = "command -v " + program + " >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

// Entries of this process whose name is in `set` are left out and the new ones appended, so an
// overridden name does not appear twice. With PATH=/bin and DISPLAY=:0 inherited and {"DISPLAY",
// ""} given, the result is PATH=/bin and DISPLAY= (set but empty, not removed).
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [n, v] : set) replaced = replaced || n == name;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [n, v] : set) env.push_back(n + "=" + v);
  return env;
}

// Returns the child's pid, or -1 when fork fails. A program that cannot be executed shows up only
// as exit status 127, so callers notice it by their pipe closing. The child leads a process group
// of its own, which the destructor relies on to signal the whole group.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdin_fd, int stdout_fd,
            int keep_fd = -1) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  // dup2 leaves close-on-exec off on the copy, so a pipe end opened with O_CLOEXEC reaches the
  // program as descriptor 0 or 1.
  if (stdin_fd >= 0) ::dup2(stdin_fd, 0);
  if (stdout_fd >= 0) ::dup2(stdout_fd, 1);
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);
  // This descriptor keeps its number, because the program is told that number on its command line;
  // clearing the flag lets it survive the exec.
  if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ::execvpe(args[0], args.data(), envp.data());
  ::_exit(127);
}

// The helper under dbus-run-session: the keyring daemon, the wait for its
// name, the lock when asked, the bus address on standard output, then it waits
// for its standard input to close.
constexpr const char* kHelper = R"SH(
set -u
printf 'quillmere-test' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
daemon=$!
owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true
}
i=0
until owned; do i=$((i+1)); [ "$i" -gt 400 ] && exit 3; sleep 0.025; done
# The login keyring is made by the first unlock; wait until it is listed.
i=0
until dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Service string:Collections 2>/dev/null \
    | grep -q collection/login; do i=$((i+1)); [ "$i" -gt 400 ] && exit 4; sleep 0.025; done
if [ "${QM_LOCK_KEYRING:-}" = 1 ]; then
  dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null || exit 5
fi
echo "$DBUS_SESSION_BUS_ADDRESS"
cat >/dev/null
kill "$daemon" 2>/dev/null
wait
)SH";

}  // namespace

std::unique_ptr<SecretServiceSession> SecretServiceSession::start(Keyring keyring, std::string* why_not) {
  for (const char* program : {"dbus-run-session", "dbus-send", "gnome-keyring-daemon"}) {
    if (!on_path(program)) {
      *why_not = std::string("no Secret Service test environment: ") + program + " is not installed";
      return nullptr;
    }
  }
  // From here each early return runs the destructor, which acts only on the pids and the
  // descriptor already stored in the object.
  std::unique_ptr<SecretServiceSession> s(new SecretServiceSession());
  auto data = s->dir_ / "data";
  auto run = s->dir_ / "run";
  std::filesystem::create_directories(data);
  // This folder becomes XDG_RUNTIME_DIR, which must be open to its owner alone, hence mode 0700.
  std::filesystem::create_directories(run);
  ::chmod(run.c_str(), 0700);
  // QM_LOCK_KEYRING has to stay the third entry: the locked branch overwrites it by index.
  std::vector<std::pair<std::string, std::string>> set = {
      {"XDG_DATA_HOME", data.string()}, {"XDG_RUNTIME_DIR", run.string()}, {"QM_LOCK_KEYRING", "0"}};
  if (keyring == Keyring::Locked) {
    if (!on_path("Xvfb")) {
      *why_not = "no locked-keyring test environment: Xvfb is not installed";
      return nullptr;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      *why_not = "pipe failed";
      return nullptr;
    }
    // Xvfb picks a free display itself and writes its number to the descriptor named after
    // -displayfd; reading "99" gives the display ":99". The parent then closes its own write end,
    // so an Xvfb that dies early ends the read at once instead of after 20 seconds.
    s->xvfb_pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0",
                          "640x480x24"},
                         environment_with({}), -1, -1, fds[1]);
    ::close(fds[1]);
    auto number = read_line_within(fds[0], std::chrono::seconds(20));
    ::close(fds[0]);
    if (!number) {
      *why_not = "no locked-keyring test environment: Xvfb did not start";
      return nullptr;
    }
    s->display_ = ":" + *number;
    set.emplace_back("DISPLAY", *s->display_);
    set[2].second = "1";
  } else {
    // An empty value hides an inherited DISPLAY from the session's processes.
    set.emplace_back("DISPLAY", "");
  }
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    *why_not = "pipe failed";
    return nullptr;
  }
  s->session_pid_ = spawn({"dbus-run-session", "--", "sh", "-c", kHelper}, environment_with(set), in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  // Stored before the wait, so that a failed start also closes it and lets the helper end.
  s->session_stdin_ = in[1];
  // The helper polls twice, each time sleeping up to 10 seconds in all (400 times 0.025). When it
  // gives up it exits without printing, and the read ends with nullopt.
  auto address = read_line_within(out[0], std::chrono::seconds(20));
  ::close(out[0]);
  if (!address || address->empty()) {
    *why_not = "no Secret Service test environment: gnome-keyring-daemon did not start on a private session bus";
    return nullptr;
  }
  s->bus_address_ = *address;
  return s;
}

// Closing the pipe comes first: the helper's cat ends only at end of input, and only then does the
// script kill the daemon and exit.
SecretServiceSession::~SecretServiceSession() {
  if (session_stdin_ >= 0) ::close(session_stdin_);
  if (session_pid_ > 0) {
    int status = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // waitpid answers 0 while the child still runs; its pid or an error ends the loop. After 5
    // seconds the negative pid sends SIGKILL to the whole group, and a blocking wait reaps the
    // child.
    while (::waitpid(session_pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(-session_pid_, SIGKILL);
        ::waitpid(session_pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The display goes last, after the session that may still be using it.
  if (xvfb_pid_ > 0) {
    ::kill(xvfb_pid_, SIGTERM);
    ::waitpid(xvfb_pid_, nullptr, 0);
  }
}

std::vector<std::pair<std::string, std::optional<std::string>>> SecretServiceSession::env() const {
  std::vector<std::pair<std::string, std::optional<std::string>>> out = {{"DBUS_SESSION_BUS_ADDRESS", bus_address_}};
  if (display_) out.emplace_back("DISPLAY", *display_);
  return out;
}

// The assignment stands before the line, so in a pipeline only the first command gets the address.
// The quotes keep the shell from reading characters such as ';' in it. Output is dropped when the
// status is not 0.
std::optional<std::string> SecretServiceSession::run(const std::string& shell_line) const {
  std::string line = "DBUS_SESSION_BUS_ADDRESS='" + bus_address_ + "' " + shell_line;
  int status = -1;
  std::string out = command_output(line, &status);
  if (status != 0) return std::nullopt;
  return out;
}

}  // namespace qm::test
