// Terminal output end to end: a child writes 256 MiB to its terminal and every
// "pty-data-" event is received by a native listener and decoded, as the page
// would. Beside it, a bare read loop on a terminal fed the same way gives the
// ceiling the kernel's pseudo-terminal allows. Run both; the end-to-end figure
// also reports its ratio to the bare loop of the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/base64.h"
#include "framework/app.h"
#include "framework/headless/headless_host.h"
#include "platform/pty.h"
#include "terminal/pty_output.h"
#include "terminal/pty_session.h"
#include "terminal/terminal_commands.h"

namespace {

using namespace qm;

constexpr size_t kStreamBytes = size_t{256} << 20;
const std::vector<std::string> kWriter = {"-c", "head -c 256M /dev/zero"};

// The bare loop's rate in this run, for the end-to-end ratio.
double g_bare_bytes_per_second = 0;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_BareReadLoop(benchmark::State& state) {
  size_t total = 0;
  double elapsed = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto master = PtyMaster::open({.rows = 24, .cols = 2000});
    auto child = master->spawn({.program = "/bin/sh", .args = kWriter, .cwd = std::nullopt, .env = Environment::current()});
    auto reader = master->clone_reader();
    if (!master || !child || !reader) {
      state.SkipWithError("could not start the writer");
      return;
    }
    char block[4096];
    size_t got = 0;
    for (;;) {
      auto n = reader->read(block, sizeof block);
      if (!n || *n == 0) break;
      got += *n;
    }
    (void)child->wait();
    elapsed += seconds_since(start);
    if (got != kStreamBytes) state.SkipWithError("the bare loop lost bytes");
    total += got;
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
  if (elapsed > 0) g_bare_bytes_per_second = static_cast<double>(total) / elapsed;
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

void BM_EndToEnd(benchmark::State& state) {
  BenchApp bench;
  size_t total = 0;
  double elapsed = 0;
  int run = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const std::string id = "bench" + std::to_string(++run);
    std::mutex mutex;
    std::condition_variable cv;
    size_t decoded = 0;  // main thread only until `done`
    bool done = false, bad = false;
    auto data_listener = bench.app.listen("pty-data-" + id, [&](const fw::json& payload) {
      auto bytes = base64_decode(payload["data"].get_ref<const std::string&>());
      if (!bytes) bad = true;
      else decoded += bytes->size();
    });
    auto exit_listener = bench.app.listen("pty-exit-" + id, [&](const fw::json&) {
      std::lock_guard lock(mutex);
      done = true;
      cv.notify_all();
    });
    auto ensured = terminal::pty_ensure({.app = bench.app, .session_id = id, .shell = "/bin/sh", .args = kWriter});
    if (!ensured) {
      state.SkipWithError(ensured.error().message.c_str());
      return;
    }
    {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return done; });
    }
    elapsed += seconds_since(start);
    (void)terminal::pty_kill(id);
    bench.app.unlisten(data_listener);
    bench.app.unlisten(exit_listener);
    if (bad || decoded != kStreamBytes) state.SkipWithError("the stream lost or corrupted bytes");
    total += decoded;
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
  if (elapsed > 0 && g_bare_bytes_per_second > 0)
    state.counters["ratio_to_bare"] = static_cast<double>(total) / elapsed / g_bare_bytes_per_second;
}

BENCHMARK(BM_BareReadLoop)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EndToEnd)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
