// Git status, a one-file diff and a page of the log in a large repository:
// ~50,000 tracked files in 500 folders, 300 commits, a few hundred modified and
// 100 untracked files; and the same three in a small repository (20 files), where
// what each command costs besides git shows most. Each iteration sends the page's
// command to a quillmere-driver child (standard input held open, as the page's
// commands go) and times it to its answer line, and runs the same git runs
// (argv and environment) started bare (posix_spawnp, both pipes drained), in
// alternating order so both see the same machine load. Counters: the medians in
// milliseconds and their ratio (goal in the large repository: at most 1.05),
// and the runner alone called in this process (runner_ms).
// Run it pinned as the figures are quoted: taskset -c 0,1 build/git_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "framework/json.h"
#include "git/git_runner.h"
#include "platform/process.h"

namespace {

using namespace qm;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The shape of a test repository.
struct Shape {
  int folders, files_per_folder, commits, modified, untracked;
};
constexpr Shape kLarge{500, 100, 300, 300, 100};
constexpr Shape kSmall{2, 10, 20, 3, 2};

std::string file_name(int folder, int file) {
  return "dir" + std::to_string(folder) + "/file" + std::to_string(file) + ".txt";
}

void must_run(const fs::path& dir, std::vector<std::string> args, const std::optional<std::string>& input = {}) {
  args.insert(args.begin(), {"-C", dir.string()});
  // fast-import frees and grows its heap once per blob; a top pad spares 200,000 brk calls.
  Environment env = Environment::current();
  env.set("GLIBC_TUNABLES", "glibc.malloc.top_pad=67108864");
  auto r = run_process({.program = "git", .args = std::move(args), .env = env}, {.input = input});
  if (!r || !r->status.success())
    throw std::runtime_error("git failed: " + (r ? r->err : r.error().message));
}

// Builds the repository once per process with fast-import, then checks it out.
struct BenchRepo {
  fs::path top;
  std::string modified_path;  // one of the locally edited files
  explicit BenchRepo(const Shape& shape) {
    const auto began = Clock::now();
    char tmpl[] = "/tmp/qm-git-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    top = tmpl;
    must_run(top, {"init", "-q", "-b", "main"});
    std::string stream;
    stream.reserve(size_t{8} << 20);
    auto blob = [&](const std::string& path, const std::string& text) {
      stream += "M 100644 inline " + path + "\ndata " + std::to_string(text.size()) + "\n" + text + "\n";
    };
    for (int c = 0; c < shape.commits; ++c) {
      std::string msg = "commit " + std::to_string(c);
      stream += "commit refs/heads/main\ncommitter Bench <bench@example.invalid> " + std::to_string(1700000000 + c) +
                " +0000\ndata " + std::to_string(msg.size()) + "\n" + msg + "\n";
      if (c == 0) {
        for (int d = 0; d < shape.folders; ++d)
          for (int f = 0; f < shape.files_per_folder; ++f)
            blob(file_name(d, f), "line one of " + file_name(d, f) + "\nline two\nline three\n");
      } else {
        for (int k = 0; k < 5; ++k) {
          int d = (c * 7 + k * 13) % shape.folders, f = (c * 11 + k) % shape.files_per_folder;
          blob(file_name(d, f), "line one of " + file_name(d, f) + "\nchanged in " + msg + "\nline three\n");
        }
      }
    }
    must_run(top, {"fast-import", "--quiet"}, stream);
    must_run(top, {"checkout", "-q", "-f", "main"});
    for (int i = 0; i < shape.modified; ++i) {
      const std::string name = file_name((i * 37) % shape.folders, (i * 3) % shape.files_per_folder);
      std::ofstream(top / name, std::ios::app) << "local edit\n";
      if (i == std::min(1, shape.modified - 1)) modified_path = name;
    }
    fs::create_directories(top / "untracked");
    for (int i = 0; i < shape.untracked; ++i)
      std::ofstream(top / ("untracked/new" + std::to_string(i) + ".txt")) << "new\n";
    // Entries written in the same second as the index are racily clean and re-read on every status.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    must_run(top, {"update-index", "-q", "--refresh"});
    std::fprintf(stderr, "repository %s built in %.1f s\n", top.c_str(),
                 std::chrono::duration<double>(Clock::now() - began).count());
  }
  ~BenchRepo() {
    std::error_code ec;
    fs::remove_all(top, ec);
  }
};

BenchRepo& large_repo() {
  static BenchRepo r(kLarge);
  return r;
}

BenchRepo& small_repo() {
  static BenchRepo r(kSmall);
  return r;
}

// One quillmere-driver child for the whole run, talked to as the page does:
// one JSON line per command on its standard input, held open, and its answer
// line read back on this thread (no reader thread, no parse beyond the id, so
// the time is the driver's). It has a private home, application data and
// runtime folder; this process takes the same environment first, so the bare
// runs see what the driver's git sees (the same HOME, hence the same global
// configuration).
class Driver {
 public:
  Driver() {
    char tmpl[] = "/tmp/qm-git-bench-home-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    for (const char* sub : {"home", "appdata", "run"}) fs::create_directories(root_ / sub);
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("APPDATA", (root_ / "appdata").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::unsetenv("USERPROFILE");
    auto child = spawn_process({.program = QM_DRIVER_PATH, .env = Environment::current()},
                               {.input = ChildInput::Pipe, .output = ChildOutput::Pipe, .discard_stderr = true});
    if (!child) throw std::runtime_error("quillmere-driver: " + child.error().message);
    child_.emplace(std::move(*child));
  }
  ~Driver() {
    child_->stdin_fd().reset();
    (void)child_->wait();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Sends one command and answers its answer line; throws on an error answer.
  std::string call(const std::string& command, const fw::json& args) {
    const std::string id = std::to_string(++last_id_);
    std::string line = "{\"id\":" + id + ",\"cmd\":" + fw::dump_json(command) + ",\"args\":" + fw::dump_json(args) +
                       ",\"window\":\"main\"}\n";
    for (std::string_view rest = line; !rest.empty();) {
      ssize_t put = ::write(child_->stdin_fd().get(), rest.data(), rest.size());
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) throw std::runtime_error("quillmere-driver closed its input");
      rest.remove_prefix(static_cast<size_t>(put));
    }
    // Events and earlier answers are skipped.
    const std::string answer_head = "{\"id\":" + id + ",";
    for (;;) {
      std::string answer = next_line();
      if (!answer.starts_with(answer_head)) continue;
      if (answer.compare(answer_head.size(), 5, "\"ok\":") != 0) throw std::runtime_error(command + ": " + answer);
      return answer;
    }
  }

 private:
  std::string next_line() {
    for (;;) {
      size_t lf = buffer_.find('\n', scanned_);
      if (lf != std::string::npos) {
        std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      char chunk[65536];
      ssize_t got = ::read(child_->stdout_fd().get(), chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) throw std::runtime_error("quillmere-driver ended");
      buffer_.append(chunk, static_cast<size_t>(got));
    }
  }

  fs::path root_;
  std::optional<ChildProcess> child_;
  std::string buffer_;
  size_t scanned_ = 0;
  int last_id_ = 0;
};

Driver& driver() {
  static Driver d;
  return d;
}

// The same argv and environment as ours, started without our layers.
void run_bare(const std::vector<std::string>& args, const Environment& env) {
  std::vector<std::string> words = {"git"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries;
  for (const auto& [k, v] : env.pairs()) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("posix_spawnp");
  std::string collected;
  char buf[65536];
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (auto& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(p.fd);
        p.fd = -1;
        --open_fds;
      } else {
        collected.append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status;
  ::waitpid(pid, &status, 0);
  benchmark::DoNotOptimize(collected);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// `git_runs`: the runs the command makes, one after another.
void compare(benchmark::State& state, BenchRepo& r, const std::string& command, fw::json page_args,
             const std::vector<std::vector<std::string>>& git_runs) {
  Driver& d = driver();
  page_args["root"] = r.top.string();
  std::vector<std::vector<std::string>> argvs;
  for (const auto& args : git_runs) argvs.push_back(git::git_command_line(r.top, args));
  const Environment env = git::git_environment();
  auto once_ours = [&] {
    auto answer = d.call(command, page_args);
    benchmark::DoNotOptimize(answer);
  };
  // Warm both sides (the page cache, the driver's first run) before timing.
  once_ours();
  for (const auto& argv : argvs) run_bare(argv, env);
  std::vector<double> ours, raw, runner;
  bool ours_first = true;
  for (auto _ : state) {
    auto run_ours = [&] {
      auto start = Clock::now();
      once_ours();
      ours.push_back(ms_since(start));
    };
    auto run_raw = [&] {
      auto start = Clock::now();
      for (const auto& argv : argvs) run_bare(argv, env);
      raw.push_back(ms_since(start));
    };
    // The runner alone, called in this process: what the command path adds is ours_ms - runner_ms.
    {
      auto start = Clock::now();
      for (const auto& args : git_runs)
        if (!git::spawn_git(r.top, args)) throw std::runtime_error("spawn_git failed");
      runner.push_back(ms_since(start));
    }
    if (ours_first) {
      run_ours();
      run_raw();
    } else {
      run_raw();
      run_ours();
    }
    ours_first = !ours_first;
  }
  state.counters["ours_ms"] = median(ours);
  state.counters["raw_ms"] = median(raw);
  state.counters["ratio"] = median(ours) / median(raw);
  state.counters["runner_ms"] = median(runner);
}

std::vector<std::vector<std::string>> status_runs() { return {{"status", "--porcelain=v1", "-z", "-uall"}}; }

std::vector<std::vector<std::string>> diff_runs(const BenchRepo& r) { return {{"diff", "--", r.modified_path}}; }

// One page of 100 commits over all refs and HEAD.
std::vector<std::vector<std::string>> log_runs() {
  return {{"log", "--all", "--topo-order", "--decorate=short", "-n100", "--skip=0",
           "--pretty=format:%h%x1f%an%x1f%ar%x1f%s%x1f%p%x1f%D%x1f%ct%x1f%ae"}};
}

void BM_git_status(benchmark::State& state) { compare(state, large_repo(), "git_status", {}, status_runs()); }

void BM_git_diff_one_file(benchmark::State& state) {
  BenchRepo& r = large_repo();
  compare(state, r, "git_diff", {{"path", r.modified_path}, {"kind", "unstaged"}}, diff_runs(r));
}

void BM_git_log(benchmark::State& state) { compare(state, large_repo(), "git_log", {{"max", 100}}, log_runs()); }

void BM_small_git_status(benchmark::State& state) { compare(state, small_repo(), "git_status", {}, status_runs()); }

void BM_small_git_diff_one_file(benchmark::State& state) {
  BenchRepo& r = small_repo();
  compare(state, r, "git_diff", {{"path", r.modified_path}, {"kind", "unstaged"}}, diff_runs(r));
}

void BM_small_git_log(benchmark::State& state) { compare(state, small_repo(), "git_log", {{"max", 100}}, log_runs()); }

// A command that starts no git (it looks for ".git" only): the command path's own round trip.
void BM_command_round_trip(benchmark::State& state) {
  Driver& d = driver();
  const fw::json args = {{"root", small_repo().top.string()}};
  std::vector<double> times;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(d.call("git_repo_root", args));
    times.push_back(ms_since(start));
  }
  state.counters["ours_ms"] = median(times);
}

BENCHMARK(BM_git_status)->Iterations(21)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_git_diff_one_file)->Iterations(41)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_git_log)->Iterations(101)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_small_git_status)->Iterations(201)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_small_git_diff_one_file)->Iterations(201)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_small_git_log)->Iterations(201)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_command_round_trip)->Iterations(201)->Unit(benchmark::kMillisecond);

}  // namespace
