// What terminal output costs the driver, against a bare C reader of the same
// terminals, from the kernel's accounting of each process's CPU time.
//
// For each count of terminals (1, 20 and 200 by default) a round runs:
//  - quillmere-driver as the page's stand-in sees it: N terminals started with
//    pty_ensure, each running a writer that prints --mb MiB of text lines into
//    its terminal, the driver reading, tracking and emitting "pty-data-" events
//    on its standard output, which this program reads and throws away;
//  - a bare reader (this program in another mode): N terminals of its own with
//    the same writers, one poll loop reading every byte and nothing else.
// CPU is the process's own utime + stime (/proc/<pid>/stat for the driver,
// getrusage for the bare reader), writers not counted. The two take turns and
// swap order every round; the ratio is the median of the rounds' ratios.
// Memory is the driver's resident size: at start, at its peak, after every
// terminal ended (each keeps its replay history), 12 s after the page closed
// them all (pty_kill; the threads that ran those commands leave after 10 s
// idle), and per idle terminal (N shells that print a line and wait).
//
//   taskset -c 2,3 build/bench/driver_cpu_bench          # pinned to 2 cores
//   build/bench/driver_cpu_bench --terminals=20 --rounds=5 --mb=2
// Options: --driver=PATH (default: the build's quillmere-driver), --terminals=LIST,
// --rounds=R (3), --mb=M (1), --min-total=M (16: a row with fewer writers gives
// each more, so that every round moves at least M MiB), --idle=N (200; 0 skips
// the idle figure).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

// ---- the writer: text lines into its terminal ----

int run_writer(size_t bytes) {
  std::string block;
  unsigned line = 0;
  while (block.size() < 65536) {
    char text[128];
    int n = std::snprintf(text, sizeof text, "test module_%u::case_%u ... ok  (output line %08u of the writer)\n",
                          line % 97, line, line);
    block.append(text, static_cast<size_t>(n));
    ++line;
  }
  size_t left = bytes;
  while (left > 0) {
    size_t n = std::min(left, block.size());
    const char* p = block.data();
    size_t todo = n;
    while (todo > 0) {
      ssize_t w = ::write(1, p, todo);
      if (w < 0) {
        if (errno == EINTR) continue;
        return 1;
      }
      p += w;
      todo -= static_cast<size_t>(w);
    }
    left -= n;
  }
  return 0;
}

std::string writer_command(size_t bytes) { return "exec '" + self_path() + "' --write=" + std::to_string(bytes); }

// ---- the bare reader ----

struct BareFigures {
  double cpu_ms = 0;
  size_t bytes = 0;
};

int run_bare(int terminals, size_t bytes) {
  std::vector<int> masters;
  std::vector<pid_t> children;
  const std::string command = writer_command(bytes);
  for (int i = 0; i < terminals; ++i) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) < 0 || ::unlockpt(master) < 0) return 2;
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 2000;
    ::ioctl(master, TIOCSWINSZ, &ws);
    char name[128];
    if (::ptsname_r(master, name, sizeof name) != 0) return 2;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      int slave = ::open(name, O_RDWR);
      if (slave < 0) ::_exit(127);
      ::ioctl(slave, TIOCSCTTY, 0);
      for (int fd = 0; fd <= 2; ++fd) ::dup2(slave, fd);
      if (slave > 2) ::close(slave);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid < 0) return 2;
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    masters.push_back(master);
    children.push_back(pid);
  }
  std::vector<pollfd> fds;
  for (int m : masters) fds.push_back({m, POLLIN, 0});
  static char block[65536];
  size_t got = 0;
  size_t open = fds.size();
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return 2;
    }
    for (auto& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      for (;;) {
        ssize_t n = ::read(p.fd, block, sizeof block);
        if (n > 0) {
          got += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno == EAGAIN) break;
        if (n < 0 && errno == EINTR) continue;
        ::close(p.fd);  // EIO or end: every writer of it is gone
        p.fd = -1;
        --open;
        break;
      }
    }
  }
  for (pid_t c : children) ::waitpid(c, nullptr, 0);
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  std::printf("%.3f %zu\n", ms(u.ru_utime) + ms(u.ru_stime), got);
  return 0;
}

// Runs this program as the bare reader and reads its figures.
std::optional<BareFigures> bare_round(int terminals, size_t bytes) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) < 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    const std::string self = self_path();
    const std::string mode = "--bare=" + std::to_string(terminals) + ":" + std::to_string(bytes);
    ::execl(self.c_str(), self.c_str(), mode.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  BareFigures f;
  std::istringstream in(text);
  if (!(in >> f.cpu_ms >> f.bytes) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return f;
}

// ---- the driver ----

struct ProcFigures {
  double cpu_ms = 0;
  double rss_mb = 0;
  double anon_mb = 0;  // the part that is no file's pages (the program's own code and data files are shared)
  double peak_mb = 0;
};

ProcFigures proc_figures(pid_t pid) {
  ProcFigures f;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis; utime and stime are the 14th and 15th.
  size_t at = text.rfind(')');
  if (at != std::string::npos) {
    std::istringstream in(text.substr(at + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    f.cpu_ms = (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    auto kb = [&line] { return std::stod(line.substr(line.find(':') + 1)) / 1024.0; };
    if (line.starts_with("VmRSS:")) f.rss_mb = kb();
    if (line.starts_with("VmHWM:")) f.peak_mb = kb();
    if (line.starts_with("RssAnon:")) f.anon_mb = kb();
  }
  return f;
}

// A driver child with a throwaway application folder, talked to over pipes.
class Driver {
 public:
  Driver(const std::string& program, const fs::path& root) {
    fs::create_directories(root / "appdata");
    fs::create_directories(root / "home");
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) < 0 || ::pipe2(out, O_CLOEXEC) < 0) return;
    const std::string log = (root / "driver.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (err >= 0) ::dup2(err, 2);
      ::setenv("APPDATA", (root / "appdata").c_str(), 1);
      ::setenv("HOME", (root / "home").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
      ::unsetenv("USERPROFILE");
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Driver() {
    if (to_ >= 0) ::close(to_);
    // The driver ends its terminals and exits once its input closes.
    drain_until([] { return false; }, std::chrono::seconds(30));
    if (pid_ > 0) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (from_ >= 0) ::close(from_);
  }
  bool ok() const { return pid_ > 0 && to_ >= 0; }
  pid_t pid() const { return pid_; }

  void send(const std::string& line) {
    std::string text = line + "\n";
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(to_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

  // Reads output lines until `done` holds (checked after each read) or the
  // deadline; counts the events seen. False at the deadline or the end.
  template <typename Done>
  bool drain_until(Done done, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    static char block[1 << 16];
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      ssize_t n = ::read(from_, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return done();
      scan(std::string_view(block, static_cast<size_t>(n)));
    }
    return true;
  }

  size_t exits = 0, data_events = 0, answers = 0;
  size_t data_bytes = 0;  // the terminal bytes the "pty-data-" events stand for

 private:
  // Counts whole lines; a line's start decides what it is.
  void scan(std::string_view bytes) {
    for (;;) {
      size_t end = bytes.find('\n');
      if (end == std::string_view::npos) {
        partial_.append(bytes);
        return;
      }
      if (partial_.empty()) {
        line(bytes.substr(0, end));
      } else {
        partial_.append(bytes.substr(0, end));
        line(partial_);
        partial_.clear();
      }
      bytes.remove_prefix(end + 1);
    }
  }
  void line(std::string_view text) {
    if (text.starts_with("{\"id\"")) {
      ++answers;
    } else if (text.starts_with("{\"event\":\"pty-exit-")) {
      ++exits;
    } else if (text.starts_with("{\"event\":\"pty-data-")) {
      ++data_events;
      constexpr std::string_view key = "\"data\":\"";
      size_t from = text.find(key);
      if (from == std::string_view::npos) return;
      from += key.size();
      size_t to = text.find('"', from);
      size_t chars = to - from, pad = 0;
      while (pad < 2 && chars > pad && text[from + chars - 1 - pad] == '=') ++pad;
      data_bytes += chars / 4 * 3 - pad;
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string partial_;
};

std::string ensure_line(int n, const std::string& id, const std::string& script) {
  return "{\"id\":" + std::to_string(n) + ",\"cmd\":\"pty_ensure\",\"args\":{\"sessionId\":\"" + id +
         "\",\"shell\":\"/bin/sh\",\"args\":[\"-c\",\"" + script + "\"],\"env\":[]},\"window\":\"main\"}";
}

struct DriverFigures {
  double cpu_ms = 0;  // spent from the first start to the last exit
  size_t bytes = 0;
  double start_mb = 0, peak_mb = 0, end_mb = 0, settled_mb = 0;
  double start_anon_mb = 0, settled_anon_mb = 0;
  bool ok = false;
};

// Waits for the driver to answer a first command: it is up.
bool driver_up(Driver& d) {
  d.send("{\"id\":0,\"cmd\":\"pty_busy_count\",\"args\":{},\"window\":\"main\"}");
  return d.drain_until([&] { return d.answers >= 1; }, std::chrono::seconds(30));
}

DriverFigures driver_round(const std::string& program, const fs::path& root, int terminals, size_t bytes) {
  DriverFigures f;
  Driver d(program, root);
  if (!d.ok() || !driver_up(d)) return f;
  const ProcFigures before = proc_figures(d.pid());
  f.start_mb = before.rss_mb;
  f.start_anon_mb = before.anon_mb;
  std::string batch;
  const std::string script = writer_command(bytes);
  for (int i = 0; i < terminals; ++i) batch += ensure_line(i + 1, "t" + std::to_string(i), script) + "\n";
  batch.pop_back();
  d.send(batch);
  if (!d.drain_until([&] { return d.exits >= static_cast<size_t>(terminals); }, std::chrono::seconds(600))) return f;
  const ProcFigures after = proc_figures(d.pid());
  f.cpu_ms = after.cpu_ms - before.cpu_ms;
  f.bytes = d.data_bytes;
  f.peak_mb = after.peak_mb;
  f.end_mb = after.rss_mb;
  // An ended terminal keeps its history for a later replay until the page
  // closes it: what is left once every one of them is closed too.
  std::string kills;
  for (int i = 0; i < terminals; ++i)
    kills += "{\"id\":" + std::to_string(terminals + i + 1) + ",\"cmd\":\"pty_kill\",\"args\":{\"sessionId\":\"t" +
             std::to_string(i) + "\"},\"window\":\"main\"}\n";
  kills.pop_back();
  const size_t answered = d.answers;
  d.send(kills);
  if (!d.drain_until([&] { return d.answers >= answered + static_cast<size_t>(terminals); }, std::chrono::seconds(120)))
    return f;
  // The command threads that waited for the kills leave after 10 s idle.
  d.drain_until([] { return false; }, std::chrono::seconds(12));
  const ProcFigures settled = proc_figures(d.pid());
  f.settled_mb = settled.rss_mb;
  f.settled_anon_mb = settled.anon_mb;
  f.ok = true;
  return f;
}

// The driver's resident size per idle terminal: N shells that print a line and wait.
std::optional<double> idle_cost_mb(const std::string& program, const fs::path& root, int terminals) {
  Driver d(program, root);
  if (!d.ok() || !driver_up(d)) return std::nullopt;
  // One terminal first, so that what the first spawn sets up once is in the base.
  d.send(ensure_line(1, "w", "echo up; exec cat"));
  if (!d.drain_until([&] { return d.data_events >= 1; }, std::chrono::seconds(30))) return std::nullopt;
  d.drain_until([] { return false; }, std::chrono::seconds(1));
  const double base = proc_figures(d.pid()).anon_mb;
  const size_t seen = d.data_events;
  std::string batch;
  for (int i = 0; i < terminals; ++i) batch += ensure_line(i + 2, "i" + std::to_string(i), "echo up; exec cat") + "\n";
  batch.pop_back();
  d.send(batch);
  if (!d.drain_until([&] { return d.data_events >= seen + static_cast<size_t>(terminals); }, std::chrono::seconds(120)))
    return std::nullopt;
  d.drain_until([] { return false; }, std::chrono::seconds(1));
  return (proc_figures(d.pid()).anon_mb - base) / terminals;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string driver = (fs::path(self_path()).parent_path().parent_path() / "quillmere-driver").string();
  std::vector<int> counts = {1, 20, 200};
  int rounds = 3, idle = 200;
  double mb = 1;
  double min_total_mb = 16;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view key) -> std::optional<std::string> {
      if (!a.starts_with(key)) return std::nullopt;
      return std::string(a.substr(key.size()));
    };
    if (auto v = value("--write=")) return run_writer(std::stoull(*v));
    if (auto v = value("--bare=")) {
      size_t colon = v->find(':');
      return run_bare(std::stoi(v->substr(0, colon)), std::stoull(v->substr(colon + 1)));
    }
    if (auto v = value("--driver=")) {
      driver = *v;
    } else if (auto v = value("--terminals=")) {
      counts.clear();
      std::istringstream in(*v);
      for (std::string item; std::getline(in, item, ',');) counts.push_back(std::stoi(item));
    } else if (auto v = value("--rounds=")) {
      rounds = std::stoi(*v);
    } else if (auto v = value("--mb=")) {
      mb = std::stod(*v);
    } else if (auto v = value("--min-total=")) {
      min_total_mb = std::stod(*v);
    } else if (auto v = value("--idle=")) {
      idle = std::stoi(*v);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  char pattern[] = "/tmp/driver-cpu-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 2;
  const fs::path root = pattern;
  const size_t bytes = static_cast<size_t>(mb * 1048576);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  int cores = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  std::printf("driver %s, %d cores allowed, %.2f MiB per writer, %d rounds\n", driver.c_str(), cores, mb, rounds);
  std::printf("%9s %14s %14s %7s %9s %9s %9s %9s\n", "terminals", "driver ms/MB", "bare ms/MB", "ratio", "start MB",
              "peak MB", "end MB", "closed MB");
  int status = 0;
  for (int n : counts) {
    // The driver's CPU comes in clock ticks of 10 ms: with few terminals each
    // writer prints more, so that a round's figure is not a handful of ticks.
    const size_t row_bytes = std::max(bytes, static_cast<size_t>(min_total_mb * 1048576 / n));
    std::vector<double> ratios, driver_ms, bare_ms;
    DriverFigures last;
    for (int r = 0; r < rounds; ++r) {
      std::optional<BareFigures> bare;
      DriverFigures ours;
      const fs::path folder = root / ("r" + std::to_string(n) + "-" + std::to_string(r));
      if (r % 2 == 0) bare = bare_round(n, row_bytes);
      ours = driver_round(driver, folder, n, row_bytes);
      if (r % 2 == 1) bare = bare_round(n, row_bytes);
      if (!bare || !ours.ok || ours.bytes == 0 || bare->bytes == 0) {
        std::fprintf(stderr, "round %d with %d terminals failed (driver bytes %zu)\n", r, n, ours.bytes);
        status = 1;
        continue;
      }
      const double d = ours.cpu_ms / (static_cast<double>(ours.bytes) / 1048576.0);
      const double b = bare->cpu_ms / (static_cast<double>(bare->bytes) / 1048576.0);
      driver_ms.push_back(d);
      bare_ms.push_back(b);
      ratios.push_back(b > 0 ? d / b : 0);
      last = ours;
    }
    if (ratios.empty()) continue;
    std::printf("%9d %14.2f %14.2f %7.2f %9.1f %9.1f %9.1f %9.1f\n", n, median(driver_ms), median(bare_ms),
                median(ratios), last.start_mb, last.peak_mb, last.end_mb, last.settled_mb);
    std::printf("          anonymous memory: %.1f MB at start, %.1f MB once closed\n", last.start_anon_mb,
                last.settled_anon_mb);
    if (row_bytes != bytes)
      std::printf("          %.2f MiB per writer in this row (at least %.0f MiB in all)\n", row_bytes / 1048576.0,
                  min_total_mb);
    std::printf("          rounds' ratios:");
    for (double r : ratios) std::printf(" %.2f", r);
    std::printf("\n");
    std::fflush(stdout);
  }
  if (idle > 0) {
    if (auto cost = idle_cost_mb(driver, root / "idle", idle))
      std::printf("idle terminal: %.3f MB of anonymous memory each (%d terminals)\n", *cost, idle);
    else
      status = 1;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}
