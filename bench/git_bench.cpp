// Git status, a one-file diff and a page of the log in a large repository:
// ~50,000 tracked files in 500 folders, 300 commits, a few hundred modified and
// 100 untracked files. Each iteration runs our command body through the command
// table and the same git runs (argv and environment) started bare (posix_spawnp,
// both pipes drained), in alternating order so both see the same machine load. Counters: the medians
// in milliseconds and their ratio (goal: at most 1.05).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "framework/command_table.h"
#include "framework/json.h"
#include "git/git_runner.h"
#include "git/module.h"
#include "platform/process.h"

namespace {

using namespace qm;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 500;
constexpr int kFilesPerFolder = 100;
constexpr int kCommits = 300;
constexpr int kModified = 300;
constexpr int kUntracked = 100;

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
struct BigRepo {
  fs::path top;
  std::string modified_path = file_name(37, 3);  // the second of the locally edited files
  BigRepo() {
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
    for (int c = 0; c < kCommits; ++c) {
      std::string msg = "commit " + std::to_string(c);
      stream += "commit refs/heads/main\ncommitter Bench <bench@example.invalid> " + std::to_string(1700000000 + c) +
                " +0000\ndata " + std::to_string(msg.size()) + "\n" + msg + "\n";
      if (c == 0) {
        for (int d = 0; d < kFolders; ++d)
          for (int f = 0; f < kFilesPerFolder; ++f)
            blob(file_name(d, f), "line one of " + file_name(d, f) + "\nline two\nline three\n");
      } else {
        for (int k = 0; k < 5; ++k) {
          int d = (c * 7 + k * 13) % kFolders, f = (c * 11 + k) % kFilesPerFolder;
          blob(file_name(d, f), "line one of " + file_name(d, f) + "\nchanged in " + msg + "\nline three\n");
        }
      }
    }
    must_run(top, {"fast-import", "--quiet"}, stream);
    must_run(top, {"checkout", "-q", "-f", "main"});
    for (int i = 0; i < kModified; ++i) {
      std::ofstream(top / file_name((i * 37) % kFolders, (i * 3) % kFilesPerFolder), std::ios::app) << "local edit\n";
    }
    fs::create_directories(top / "untracked");
    for (int i = 0; i < kUntracked; ++i) std::ofstream(top / ("untracked/new" + std::to_string(i) + ".txt")) << "new\n";
    // Entries written in the same second as the index are racily clean and re-read on every status.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    must_run(top, {"update-index", "-q", "--refresh"});
    std::fprintf(stderr, "repository built in %.1f s\n", std::chrono::duration<double>(Clock::now() - began).count());
  }
  ~BigRepo() {
    std::error_code ec;
    fs::remove_all(top, ec);
  }
};

BigRepo& repo() {
  static BigRepo r;
  return r;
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
void compare(benchmark::State& state, const std::string& command, const fw::json& page_args,
             const std::vector<std::vector<std::string>>& git_runs) {
  BigRepo& r = repo();
  auto table = fw::CommandTable::create(git::git_module().commands);
  if (!table) throw std::runtime_error(table.error().message);
  const fw::CommandEntry* entry = table->find(command);
  std::vector<std::vector<std::string>> argvs;
  for (const auto& args : git_runs) argvs.push_back(git::git_command_line(r.top, args));
  fw::CommandContext ctx{};
  std::vector<double> ours, raw;
  bool ours_first = true;
  for (auto _ : state) {
    auto run_ours = [&] {
      auto start = Clock::now();
      auto args = fw::read_args(*entry, page_args);
      auto answer = entry->body(ctx, *args);
      if (!answer) throw std::runtime_error(answer.error().message);
      benchmark::DoNotOptimize(answer);
      ours.push_back(ms_since(start));
    };
    auto run_raw = [&] {
      auto start = Clock::now();
      for (const auto& argv : argvs) run_bare(argv, git::git_environment());
      raw.push_back(ms_since(start));
    };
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
}

void BM_git_status(benchmark::State& state) {
  compare(state, "git_status", {{"root", repo().top.string()}},
          std::vector<std::vector<std::string>>{{"status", "--porcelain=v1", "-z", "-uall"}});
}

void BM_git_diff_one_file(benchmark::State& state) {
  const std::string path = repo().modified_path;
  compare(state, "git_diff", {{"root", repo().top.string()}, {"path", path}, {"kind", "unstaged"}},
          std::vector<std::vector<std::string>>{{"diff", "--", path}});
}

// The HEAD check, then one page of 100 commits over all refs.
void BM_git_log(benchmark::State& state) {
  compare(state, "git_log", {{"root", repo().top.string()}, {"max", 100}},
          std::vector<std::vector<std::string>>{
              {"rev-parse", "--verify", "HEAD"},
              {"log", "--all", "--topo-order", "--decorate=short", "-n100", "--skip=0",
               "--pretty=format:%h%x1f%an%x1f%ar%x1f%s%x1f%p%x1f%D%x1f%ct%x1f%ae", "HEAD"}});
}

BENCHMARK(BM_git_status)->Iterations(21)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_git_diff_one_file)->Iterations(41)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_git_log)->Iterations(101)->Unit(benchmark::kMillisecond);

}  // namespace
