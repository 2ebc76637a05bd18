// Test tracking on the reader thread: decoder, classifier and tracker over a
// terminal log in 4 KiB chunks, against a bare split into lines (the
// reference), and over adversarial 16 KB lines against plain 16 KB lines of
// words. One iteration is one pass over the input. The ratios printed at the
// end are taken from the same run (goals: tracking at least 0.1 of the bare
// split; adversarial lines at least 0.1 of plain long lines).
//
//   test_tracking_bench [--input=FILE] [benchmark flags]
// --input replaces the built-in log (at least 2 MB of all eight runners'
// output, with colour sequences and CR LF, between build and log lines).
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "testing/test_tracker.h"

namespace {

using namespace qm::testing;

constexpr size_t kChunk = 4096;

std::string g_log;
std::string g_adversarial;
std::string g_plain_long;

const std::string kGreen = "\x1b[32m", kRed = "\x1b[31m", kDim = "\x1b[2m", kReset = "\x1b[0m";

std::string crlf(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// Ordinary build and log output, different on every call.
std::string ordinary_lines(unsigned n, unsigned seed) {
  static const char* const crates[] = {"serde", "tokio", "regex", "hyper", "clap", "anyhow", "rand", "syn"};
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    const unsigned k = seed * 31 + i;
    switch (k % 8) {
      case 0: out += kGreen + "   Compiling" + kReset + " " + crates[k % 8] + " v1." + std::to_string(k % 40) + ".3\r\n"; break;
      case 1: out += "[2024-06-11T10:" + std::to_string(10 + k % 50) + ":00Z INFO  server::http] request GET /api/items/" + std::to_string(k) + " handled in " + std::to_string(k % 97) + "ms\r\n"; break;
      case 2: out += kDim + "npm" + kReset + " WARN deprecated inflight@1.0.6: This module is not supported, and leaks memory.\r\n"; break;
      case 3: out += "warning: unused variable: `value_" + std::to_string(k) + "`\r\n  --> src/handlers/items.rs:" + std::to_string(k % 300) + ":9\r\n"; break;
      case 4: out += "webpack 5.91.0 compiled successfully in " + std::to_string(k % 3000) + " ms\r\n"; break;
      case 5: out += "    at Object.<anonymous> (/work/app/node_modules/lib/index.js:" + std::to_string(k % 900) + ":17)\r\n"; break;
      case 6: out += "$ ls -la /work/app/src\r\ndrwxr-xr-x  5 dev dev  4096 Jun 11 10:00 components\r\n"; break;
      case 7: out += "  \xe2\x96\xb8 building chunk " + std::to_string(k) + " of the client bundle (" + std::to_string(k % 100) + "%)\r"; break;
    }
  }
  return out;
}

std::string runner_outputs(unsigned seed) {
  const std::string s = std::to_string(seed);
  std::string out;
  out += crlf({"$ go test -v ./...", "=== RUN   TestAdd" + s, "--- PASS: TestAdd" + s + " (0.00s)", "=== RUN   TestSub",
               "--- FAIL: TestSub (0.01s)", "    math_test.go:12: want 1, got 2", "FAIL", "FAIL\tapp/math\t0.012s",
               "ok  \tapp/util\t(cached)"});
  out += crlf({kDim + " RUN " + kReset + " v3.2.4 /work/app", "", " " + kGreen + "✓" + kReset + " src/a.test.ts (3 tests) 12ms",
               " " + kRed + "×" + kReset + " src/b.test.ts (2 tests | 1 failed) 30ms", "   × divides by zero " + s,
               " Test Files  1 failed | 1 passed (2)", "      Tests  1 failed | 4 passed (5)",
               "   Duration  1.2" + s + "s"});
  out += crlf({"Running 4 tests using 2 workers", "  " + kGreen + "✓" + kReset + "  1 [chromium] › home.spec.ts:3:5 › loads (1.2s)",
               "  ✘  2 [chromium] › home.spec.ts:9:5 › logs in (3.4s)", "  -  3 [chromium] › home.spec.ts:15:5 › skipped",
               "  1 failed", "  2 passed (5.1s)"});
  out += crlf({"============================= test session starts ==============================",
               "platform linux -- Python 3.11.2, pytest-7.2.1", "collected 3 items",
               "tests/test_api.py::test_get PASSED                                      [ 33%]",
               "tests/test_api.py::test_post" + s + " FAILED                                    [ 66%]",
               "tests/test_api.py::test_put SKIPPED (later)                             [100%]",
               "=================== 1 failed, 1 passed, 1 skipped in 0.42s ===================="});
  out += crlf({kGreen + "    Finished" + kReset + " `test` profile [unoptimized + debuginfo] target(s) in 0.09s",
               kGreen + "     Running" + kReset + " unittests src/lib.rs (target/debug/deps/app-" + s + ")", "", "running 2 tests",
               "test tests::adds ... " + kGreen + "ok" + kReset, "test tests::slow ... ignored", "",
               "test result: ok. 1 passed; 0 failed; 1 ignored; 0 measured; 0 filtered out; finished in 0.00s",
               "   Doc-tests app", "running 0 tests", "test result: ok. 0 passed; 0 failed; 0 ignored"});
  out += crlf({"bun test v1.1.8 (89d25807)", "", "math.test.ts:", "(pass) math > adds [0.12ms]",
               "(fail) math > divides " + s + " [0.30ms]", "", " 1 pass", " 1 fail", "Ran 2 tests across 1 files. [12.00ms]"});
  out += crlf({"TAP version 13", "# Subtest: adds", "ok 1 - adds", "  ---", "  duration_ms: 0.4", "  ...",
               "not ok 2 - subtracts " + s, "ok 3 - later # SKIP not ready", "1..3", "# tests 3", "# suites 0", "# pass 1",
               "# fail 1", "# cancelled 0", "# skipped 1", "# todo 0", "# duration_ms 41.2"});
  out += crlf({" RUNS  src/app.test.js", kGreen + " PASS " + kReset + " src/app.test.js", kRed + " FAIL " + kReset + " src/io.test.js",
               "  ● io › reads " + s, "    expect(received).toBe(expected)", "Test Suites: 1 failed, 1 passed, 2 total",
               "Tests:       1 failed, 6 passed, 7 total", "Snapshots:   0 total", "Time:        1.93 s"});
  return out;
}

std::string built_in_log() {
  std::string log;
  for (unsigned seed = 0; log.size() < (size_t{5} << 19); ++seed) {
    log += ordinary_lines(60, seed);
    log += runner_outputs(seed);
  }
  return log;
}

std::string long_lines(bool adversarial) {
  const std::string spaces(16370, ' ');
  const std::string digits(16380, '7');
  std::string out;
  for (unsigned i = 0; out.size() < (size_t{1} << 21); ++i) {
    if (adversarial) {
      switch (i % 8) {
        case 0: out += "- x" + spaces + "y\r\n"; break;
        case 1: out += "Running x" + spaces + "y\r\n"; break;
        case 2: out += "= 1 passed " + std::string(16360, '1') + "\r\n"; break;
        case 3: out += digits + "\r\n"; break;
        case 4: out += "a" + std::string(16380, ':') + "\r\n"; break;
        case 5: out += "PASS" + spaces + "x\r\n"; break;
        case 6: { out += "Finished "; for (int k = 0; k < 3270; ++k) out += "test "; out += "\r\n"; break; }
        case 7: out += "===== no tests ran" + spaces + "x\r\n"; break;
      }
    } else {
      std::string line;
      static const char* const words[] = {"build ", "the ", "module ", "value ", "request ", "server ", "client ", "done "};
      for (unsigned k = 0; line.size() < 16370; ++k) line += words[(i + k * 7) % 8];
      out += line + "\r\n";
    }
  }
  return out;
}

void track(benchmark::State& state, const std::string& input) {
  for (auto _ : state) {
    TestTracker tracker("bench", [] { return uint64_t{1}; });
    for (size_t at = 0; at < input.size(); at += kChunk)
      tracker.push(std::string_view(input).substr(at, kChunk));
    tracker.finish();
    benchmark::DoNotOptimize(tracker.revision());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void BM_BareSplit(benchmark::State& state) {
  const std::string& input = g_log;
  for (auto _ : state) {
    for (size_t at = 0; at < input.size(); at += kChunk) {
      std::string_view chunk = std::string_view(input).substr(at, kChunk);
      size_t start = 0;
      for (size_t i = 0; i < chunk.size(); ++i) {
        if (chunk[i] != '\r' && chunk[i] != '\n') continue;
        if (i > start) {
          std::string_view line = chunk.substr(start, i - start);
          benchmark::DoNotOptimize(line);
        }
        start = i + 1;
      }
      if (start < chunk.size()) {
        std::string_view rest = chunk.substr(start);
        benchmark::DoNotOptimize(rest);
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void BM_Track(benchmark::State& state) { track(state, g_log); }
void BM_TrackPlainLongLines(benchmark::State& state) { track(state, g_plain_long); }
void BM_TrackAdversarialLongLines(benchmark::State& state) { track(state, g_adversarial); }

BENCHMARK(BM_BareSplit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Track)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrackPlainLongLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrackAdversarialLongLines)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's rate for the ratios.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rates;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end() && run.run_type == Run::RT_Iteration) rates[run.benchmark_name()] = it->second;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // --input is ours; everything else goes to the benchmark library.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i > 0 && arg.starts_with("--input=")) {
      std::ifstream in(std::string(arg.substr(8)), std::ios::binary);
      if (!in) {
        std::cerr << "cannot read " << arg.substr(8) << "\n";
        return 2;
      }
      std::ostringstream text;
      text << in.rdbuf();
      g_log = text.str();
      continue;
    }
    rest.push_back(argv[i]);
  }
  if (g_log.empty()) g_log = built_in_log();
  g_adversarial = long_lines(true);
  g_plain_long = long_lines(false);
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) return 1;
  std::cout << "log: " << g_log.size() << " bytes; long-line files: " << g_plain_long.size() << " and "
            << g_adversarial.size() << " bytes\n";
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* a, const char* b) -> std::string {
    auto x = reporter.rates.find(a), y = reporter.rates.find(b);
    if (x == reporter.rates.end() || y == reporter.rates.end() || y->second == 0) return "n/a";
    return std::to_string(x->second / y->second);
  };
  std::cout << "BM_Track / BM_BareSplit: " << ratio("BM_Track", "BM_BareSplit") << " (goal >= 0.1)\n"
            << "adversarial / plain long lines: " << ratio("BM_TrackAdversarialLongLines", "BM_TrackPlainLongLines")
            << " (goal >= 0.1)\n";
  benchmark::Shutdown();
  return 0;
}
