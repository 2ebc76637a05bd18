// Terminal output end to end: a child writes 256 MiB to its terminal and every
// "pty-data-" event is received by a native listener and decoded, as the page
// would. Each iteration also runs a bare read loop on a terminal fed the same
// way, the ceiling the kernel's pseudo-terminal allows. The two alternate so
// that both see the same machine load; the counters give both rates in MB/s
// and their ratio (goal: end to end at least 0.8 of the bare loop).
#include <benchmark/benchmark.h>

#include <chrono>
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
#include "terminal/terminal_commands.h"

namespace {

using namespace qm;

constexpr size_t kStreamBytes = size_t{256} << 20;
const std::vector<std::string> kWriter = {"-c", "head -c 256M /dev/zero"};

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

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
Result<size_t> bare_read_loop() {
  auto master = TRY(PtyMaster::open({.rows = 24, .cols = 2000}));
  auto child = TRY(master.spawn({.program = "/bin/sh", .args = kWriter, .cwd = std::nullopt, .env = Environment::current()}));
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

// Runs the stream as a terminal session and decodes every data event. Answers the bytes decoded.
Result<size_t> end_to_end(const fw::App& app, const std::string& id) {
  std::mutex mutex;
  std::condition_variable cv;
  size_t decoded = 0;  // written on the main thread until `done`
  bool done = false, bad = false;
  auto data_listener = app.listen("pty-data-" + id, [&](const fw::json& payload) {
    auto bytes = base64_decode(payload["data"].get_ref<const std::string&>());
    if (!bytes) bad = true;
    else decoded += bytes->size();
  });
  auto exit_listener = app.listen("pty-exit-" + id, [&](const fw::json&) {
    std::lock_guard lock(mutex);
    done = true;
    cv.notify_all();
  });
  auto ensured = terminal::pty_ensure({.app = app, .session_id = id, .shell = "/bin/sh", .args = kWriter});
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
  return decoded;
}

void BM_StreamVsBareLoop(benchmark::State& state) {
  BenchApp bench;
  double bare_seconds = 0, e2e_seconds = 0;
  size_t bare_bytes = 0, e2e_bytes = 0;
  int run = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto bare = bare_read_loop();
    bare_seconds += seconds_since(start);
    start = Clock::now();
    auto e2e = end_to_end(bench.app, "bench" + std::to_string(++run));
    e2e_seconds += seconds_since(start);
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
}

BENCHMARK(BM_StreamVsBareLoop)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
