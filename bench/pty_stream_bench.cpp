// Terminal output end to end: a child writes 256 MiB to its terminal and every
// "pty-data-" event is received by a native listener and decoded, as the page
// would. Each iteration also runs a bare read loop on a terminal fed the same
// way, the ceiling the kernel's pseudo-terminal allows. The two alternate so
// that both see the same machine load; the counters give both rates in MB/s
// and their ratio (goal: end to end at least 0.8 of the bare loop).
//
// BM_StreamVsBareLoopUndecoded is the same with a listener that only counts
// the bytes each event stands for: what the stream costs without the page's
// decoding on the main thread.
//
// BM_TextStreamTracking feeds ordinary text lines instead of zero bytes and
// runs each terminal with and without test tracking (the program's observer),
// beside the bare loop (goal: with tracking at least 0.9 of the bare loop).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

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

constexpr size_t kStreamBytes = size_t{256} << 20;
const std::vector<std::string> kWriter = {"-c", "head -c 256M /dev/zero"};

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
  int run = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    Usage before = usage_now();
    auto bare = bare_read_loop();
    bare_seconds += seconds_since(start);
    bare_usage += usage_now() - before;
    start = Clock::now();
    before = usage_now();
    size_t events = 0;
    auto e2e = end_to_end(bench.app, "bench" + std::to_string(++run), kWriter, &events, decode);
    e2e_seconds += seconds_since(start);
    e2e_usage += usage_now() - before;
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
  }
  const double bare_rate = static_cast<double>(bare_bytes) / bare_seconds / 1e6;
  const double e2e_rate = static_cast<double>(e2e_bytes) / e2e_seconds / 1e6;
  state.counters["bare_MBps"] = bare_rate;
  state.counters["e2e_MBps"] = e2e_rate;
  state.counters["e2e_to_bare"] = e2e_rate / bare_rate;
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

BENCHMARK(BM_StreamVsBareLoop)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamVsBareLoopUndecoded)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Terminals made while this is set get the program's test tracking.
std::atomic<bool> g_tracking{false};

// A writer of about 128 MiB of ordinary build and log lines (no test output).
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
  return {"-c", "i=0; while [ $i -lt 128 ]; do cat '" + file + "'; i=$((i+1)); done"};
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
  double seconds[3] = {0, 0, 0};
  size_t bytes[3] = {0, 0, 0};
  int run = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto bare = bare_read_loop(writer);
    seconds[0] += seconds_since(start);
    Result<size_t> e2e[2];
    for (int tracked = 0; tracked < 2; ++tracked) {
      g_tracking = tracked == 1;
      start = Clock::now();
      e2e[tracked] = end_to_end(bench.app, "text" + std::to_string(++run), writer);
      seconds[1 + tracked] += seconds_since(start);
    }
    g_tracking = false;
    for (const auto* r : {&bare, &e2e[0], &e2e[1]}) {
      if (!*r) {
        std::remove(file.c_str());
        state.SkipWithError(r->error().message.c_str());
        return;
      }
    }
    if (*e2e[0] != *bare || *e2e[1] != *bare) {
      std::remove(file.c_str());
      state.SkipWithError("bytes were lost");
      return;
    }
    bytes[0] += *bare;
    bytes[1] += *e2e[0];
    bytes[2] += *e2e[1];
  }
  std::remove(file.c_str());
  double rate[3];
  for (int i = 0; i < 3; ++i) rate[i] = static_cast<double>(bytes[i]) / seconds[i] / 1e6;
  state.counters["bare_MBps"] = rate[0];
  state.counters["e2e_MBps"] = rate[1];
  state.counters["tracked_MBps"] = rate[2];
  state.counters["tracked_to_bare"] = rate[2] / rate[0];
  state.counters["tracked_to_e2e"] = rate[2] / rate[1];
}

BENCHMARK(BM_TextStreamTracking)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
