// Terminal output end to end: a child writes zero bytes to its terminal and
// every "pty-data-" event is received by a native listener and decoded, as the
// page would. Each iteration is one round of 32 MiB through a terminal session
// and one through a bare read loop on a terminal fed the same way, the ceiling
// the kernel's pseudo-terminal allows. The two take turns, and which one goes
// first swaps from round to round, so that both see the same machine.
//
// Single rounds of two identical read loops differ by up to a factor of two on
// a shared host, so the figure is the median over the rounds of each round's
// ratio (e2e_to_bare, goal: at least 0.95), with the middle half of the
// rounds' ratios beside it (e2e_to_bare_p25, _p75) to show this run's spread,
// and the ratio of the total rates (e2e_to_bare_total).
//
// BM_StreamVsBareLoopUndecoded is the same with a listener that only counts
// the bytes each event stands for: what the stream costs without the page's
// decoding on the main thread.
//
// BM_BareLoopVsItself runs the bare loop against itself the same way: the
// noise of this machine during the run, which the other ratios include.
//
// BM_TextStreamTracking feeds ordinary text lines instead of zero bytes and
// runs each terminal with and without test tracking (the program's observer),
// beside the bare loop, in rounds the same way (goal: with tracking at least
// 0.9 of the bare loop).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/base64.h"
#include "framework/app.h"
#include "framework/json.h"
#include "framework/headless/headless_host.h"
#include "platform/pty.h"
#include "terminal/pty_session.h"
#include "terminal/session_observers.h"
#include "terminal/terminal_commands.h"
#include "testing/test_output.h"

namespace {

using namespace qm;

constexpr size_t kStreamBytes = size_t{32} << 20;
const std::vector<std::string> kWriter = {"-c", "head -c 32M /dev/zero"};
constexpr int kRounds = 40;

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// What this process's threads have used so far (the writer is a child, not counted).
struct Usage {
  long switches = 0;   // context switches, voluntary or not
  double cpu_ms = 0;   // user and system time
  Usage operator-(const Usage& o) const { return {switches - o.switches, cpu_ms - o.cpu_ms}; }
  Usage& operator+=(const Usage& o) {
    switches += o.switches;
    cpu_ms += o.cpu_ms;
    return *this;
  }
};
Usage usage_now() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return {u.ru_nvcsw + u.ru_nivcsw, ms(u.ru_utime) + ms(u.ru_stime)};
}

// A headless application whose loop runs on its own thread.
struct BenchApp {
  fw::App app;
  std::thread loop;
  BenchApp() {
    fw::Builder builder;
    fw::AppContext ctx{.product_name = "Bench", .version = "0", .identifier = "bench", .windows = {},
                       .content_security_policy = ""};
    app = *builder.build(std::move(ctx), std::make_unique<fw::HeadlessHost>());
    std::promise<void> ready;
    auto ready_future = ready.get_future();
    loop = std::thread([this, &ready] {
      app.run([&ready](fw::App&, fw::RunEvent e) {
        if (e == fw::RunEvent::Ready) ready.set_value();
      });
    });
    ready_future.wait();
  }
  ~BenchApp() {
    app.exit(0);
    loop.join();
  }
};

// Reads the whole stream with nothing else to do. Answers the bytes read.
Result<size_t> bare_read_loop(const std::vector<std::string>& writer = kWriter) {
  auto master = TRY(PtyMaster::open({.rows = 24, .cols = 2000}));
  auto child = TRY(master.spawn({.program = "/bin/sh", .args = writer, .cwd = std::nullopt, .env = Environment::current()}));
  auto reader = TRY(master.clone_reader());
  char block[4096];
  size_t got = 0;
  for (;;) {
    size_t n = TRY(reader.read(block, sizeof block));
    if (n == 0) break;
    got += n;
  }
  (void)child.wait();
  return got;
}

// The q-quantile (0 to 1) of the values, by the nearest rank.
double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

// The figures of `name`_to_`base`: the median of the rounds' ratios, their
// middle half, and the ratio of the total rates.
void report_ratios(benchmark::State& state, const std::string& key, const std::vector<double>& ratios,
                   double total_ratio) {
  if (ratios.empty()) return;
  state.counters[key] = quantile(ratios, 0.5);
  state.counters[key + "_p25"] = quantile(ratios, 0.25);
  state.counters[key + "_p75"] = quantile(ratios, 0.75);
  state.counters[key + "_total"] = total_ratio;
}

enum class Decode { Yes, CountOnly };

// The bytes a padded base64 text stands for, without decoding it.
size_t base64_byte_count(const std::string& text) {
  size_t pad = 0;
  for (size_t i = text.size(); i > 0 && pad < 2 && text[i - 1] == '='; --i) ++pad;
  return text.size() / 4 * 3 - pad;
}

// Runs the stream as a terminal session and decodes every data event. Answers
// the bytes decoded; `events` (when given) gets the number of data events.
Result<size_t> end_to_end(const fw::App& app, const std::string& id,
                          const std::vector<std::string>& writer = kWriter, size_t* events = nullptr,
                          Decode decode = Decode::Yes) {
  std::mutex mutex;
  std::condition_variable cv;
  size_t decoded = 0, count = 0;  // written on the main thread until `done`
  bool done = false, bad = false;
  auto data_listener = app.listen("pty-data-" + id, [&](const fw::json& payload) {
    ++count;
    const auto& text = payload["data"].get_ref<const std::string&>();
    if (decode == Decode::CountOnly) {
      if (text.size() % 4 != 0) bad = true;
      else decoded += base64_byte_count(text);
      return;
    }
    auto bytes = base64_decode(text);
    if (!bytes) bad = true;
    else decoded += bytes->size();
  });
  auto exit_listener = app.listen("pty-exit-" + id, [&](const fw::json&) {
    std::lock_guard lock(mutex);
    done = true;
    cv.notify_all();
  });
  auto ensured = terminal::pty_ensure({.app = app, .session_id = id, .shell = "/bin/sh", .args = writer});
  if (ensured) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
  }
  (void)terminal::pty_kill(id);
  app.unlisten(data_listener);
  app.unlisten(exit_listener);
  if (!ensured) return std::unexpected(ensured.error());
  std::lock_guard lock(mutex);
  if (bad) return fail("an event held bad base64");
  if (events) *events = count;
  return decoded;
}

void stream_vs_bare_loop(benchmark::State& state, Decode decode) {
  BenchApp bench;
  double bare_seconds = 0, e2e_seconds = 0;
  size_t bare_bytes = 0, e2e_bytes = 0, e2e_events = 0;
  Usage bare_usage, e2e_usage;
  std::vector<double> ratios;
  int run = 0;
  for (auto _ : state) {
    double round_seconds[2] = {0, 0};  // bare, end to end
    Result<size_t> bare = size_t{0}, e2e = size_t{0};
    size_t events = 0;
    const bool bare_first = run % 2 == 0;
    ++run;
    for (int turn = 0; turn < 2; ++turn) {
      const bool is_bare = (turn == 0) == bare_first;
      auto start = Clock::now();
      Usage before = usage_now();
      if (is_bare) bare = bare_read_loop();
      else e2e = end_to_end(bench.app, "bench" + std::to_string(run), kWriter, &events, decode);
      round_seconds[is_bare ? 0 : 1] = seconds_since(start);
      (is_bare ? bare_usage : e2e_usage) += usage_now() - before;
    }
    bare_seconds += round_seconds[0];
    e2e_seconds += round_seconds[1];
    e2e_events += events;
    if (!bare || !e2e) {
      state.SkipWithError((bare ? e2e.error() : bare.error()).message.c_str());
      return;
    }
    if (*bare != kStreamBytes || *e2e != kStreamBytes) {
      state.SkipWithError("bytes were lost");
      return;
    }
    bare_bytes += *bare;
    e2e_bytes += *e2e;
    ratios.push_back(round_seconds[0] / round_seconds[1]);
  }
  const double bare_rate = static_cast<double>(bare_bytes) / bare_seconds / 1e6;
  const double e2e_rate = static_cast<double>(e2e_bytes) / e2e_seconds / 1e6;
  state.counters["bare_MBps"] = bare_rate;
  state.counters["e2e_MBps"] = e2e_rate;
  report_ratios(state, "e2e_to_bare", ratios, e2e_rate / bare_rate);
  // Per MB streamed: how often the page is told, how often our threads slept
  // or were preempted, and the CPU time they took.
  const double bare_mb = static_cast<double>(bare_bytes) / 1e6, e2e_mb = static_cast<double>(e2e_bytes) / 1e6;
  state.counters["e2e_events_per_MB"] = static_cast<double>(e2e_events) / e2e_mb;
  state.counters["bare_csw_per_MB"] = static_cast<double>(bare_usage.switches) / bare_mb;
  state.counters["e2e_csw_per_MB"] = static_cast<double>(e2e_usage.switches) / e2e_mb;
  state.counters["bare_cpu_us_per_MB"] = bare_usage.cpu_ms * 1e3 / bare_mb;
  state.counters["e2e_cpu_us_per_MB"] = e2e_usage.cpu_ms * 1e3 / e2e_mb;
}

void BM_StreamVsBareLoop(benchmark::State& state) { stream_vs_bare_loop(state, Decode::Yes); }
void BM_StreamVsBareLoopUndecoded(benchmark::State& state) { stream_vs_bare_loop(state, Decode::CountOnly); }

// The bare loop against itself in the same rounds: what "the same speed"
// looks like on this machine during this run (bare_again_to_bare near 1, with
// its spread), to read the ratios above against.
void BM_BareLoopVsItself(benchmark::State& state) {
  std::vector<double> ratios;
  double seconds[2] = {0, 0};
  for (auto _ : state) {
    double round_seconds[2] = {0, 0};
    for (int turn = 0; turn < 2; ++turn) {
      auto start = Clock::now();
      auto got = bare_read_loop();
      round_seconds[turn] = seconds_since(start);
      if (!got || *got != kStreamBytes) {
        state.SkipWithError(got ? "bytes were lost" : got.error().message.c_str());
        return;
      }
    }
    // Which loop counts as the second one swaps from round to round, as the session's turn does above.
    const int again = ratios.size() % 2 == 0 ? 1 : 0;
    seconds[0] += round_seconds[1 - again];
    seconds[1] += round_seconds[again];
    ratios.push_back(round_seconds[1 - again] / round_seconds[again]);
  }
  report_ratios(state, "bare_again_to_bare", ratios, seconds[0] / seconds[1]);
}

BENCHMARK(BM_StreamVsBareLoop)->Iterations(kRounds)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamVsBareLoopUndecoded)->Iterations(kRounds)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareLoopVsItself)->Iterations(kRounds)->Unit(benchmark::kMillisecond)->UseRealTime();

// Terminals made while this is set get the program's test tracking.
std::atomic<bool> g_tracking{false};

// A writer of about 32 MiB of ordinary build and log lines (no test output).
std::vector<std::string> text_writer(const std::string& file) {
  static const char* const lines[] = {
      "   Compiling serde v1.0.197",
      "[2024-06-11T10:00:00Z INFO  server::http] request GET /api/items/42 handled in 3ms",
      "npm WARN deprecated inflight@1.0.6: This module is not supported, and leaks memory.",
      "warning: unused variable: `value`",
      "  --> src/handlers/items.rs:120:9",
      "webpack 5.91.0 compiled successfully in 1200 ms",
      "    at Object.<anonymous> (/work/app/node_modules/lib/index.js:17:17)",
      "drwxr-xr-x  5 dev dev  4096 Jun 11 10:00 components",
  };
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  size_t written = 0;
  for (unsigned i = 0; written < (size_t{1} << 20); ++i) {
    std::string line = std::string(lines[i % 8]) + " #" + std::to_string(i) + "\n";
    out << line;
    written += line.size();
  }
  return {"-c", "i=0; while [ $i -lt 32 ]; do cat '" + file + "'; i=$((i+1)); done"};
}

void BM_TextStreamTracking(benchmark::State& state) {
  static std::once_flag once;
  std::call_once(once, [] {
    terminal::set_output_observer_factory([](const std::string& id) -> std::shared_ptr<terminal::OutputObserver> {
      if (!g_tracking.load()) return nullptr;
      return testing::TestOutput::create(id);
    });
  });
  BenchApp bench;
  const std::string file = "/tmp/quillmere-text-bench-" + std::to_string(::getpid()) + ".log";
  const auto writer = text_writer(file);
  // Bare loop, untracked session, tracked session; each round starts with the next one.
  double seconds[3] = {0, 0, 0};
  size_t bytes[3] = {0, 0, 0};
  std::vector<double> to_bare, to_e2e;
  int round = 0, run = 0;
  for (auto _ : state) {
    Result<size_t> got[3];
    double round_seconds[3] = {0, 0, 0};
    const int first = round++ % 3;
    for (int turn = 0; turn < 3; ++turn) {
      const int kind = (first + turn) % 3;
      g_tracking = kind == 2;
      auto start = Clock::now();
      got[kind] = kind == 0 ? bare_read_loop(writer) : end_to_end(bench.app, "text" + std::to_string(++run), writer);
      round_seconds[kind] = seconds_since(start);
    }
    g_tracking = false;
    for (const auto& r : got) {
      if (!r) {
        std::remove(file.c_str());
        state.SkipWithError(r.error().message.c_str());
        return;
      }
    }
    if (*got[1] != *got[0] || *got[2] != *got[0]) {
      std::remove(file.c_str());
      state.SkipWithError("bytes were lost");
      return;
    }
    for (int i = 0; i < 3; ++i) {
      bytes[i] += *got[i];
      seconds[i] += round_seconds[i];
    }
    to_bare.push_back(round_seconds[0] / round_seconds[2]);
    to_e2e.push_back(round_seconds[1] / round_seconds[2]);
  }
  std::remove(file.c_str());
  double rate[3];
  for (int i = 0; i < 3; ++i) rate[i] = static_cast<double>(bytes[i]) / seconds[i] / 1e6;
  state.counters["bare_MBps"] = rate[0];
  state.counters["e2e_MBps"] = rate[1];
  state.counters["tracked_MBps"] = rate[2];
  report_ratios(state, "tracked_to_bare", to_bare, rate[2] / rate[0]);
  report_ratios(state, "tracked_to_e2e", to_e2e, rate[2] / rate[1]);
}

BENCHMARK(BM_TextStreamTracking)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
