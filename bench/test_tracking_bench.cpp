// Test tracking on the reader thread: decoder, classifier and tracker over a
// terminal log in 4 KiB chunks, against a bare split into lines (the
// reference), and over adversarial 16 KB lines against plain 16 KB lines of
// words. One iteration is one pass over the input. The ratios printed at the
// end are taken from the same run (goals: tracking at least 0.2 of the bare
// split on the built-in and on a generated log; adversarial lines at least 0.1
// of plain long lines).
//
//   test_tracking_bench [--input=FILE | --seed=N] [--size=BYTES] [--write-log=FILE]
//                       [--dump=FILE] [benchmark flags]
// --input replaces the built-in log (at least 2 MB of all eight runners'
// output, with colour sequences and CR LF, between build and log lines).
// --seed generates a mixed log instead: the eight runners' lines in random
// order, coloured, mostly CR LF, with build, log and stack-trace lines between
// them (3 MB unless --size says otherwise); the same seed gives the same bytes
// on every machine. --write-log saves the log in use.
// --dump runs no benchmark: it tracks the log once and writes, for every chunk
// that changed the run, the chunk's number and the whole run as published.
// Two builds of this program (before and after a change to the tracker) must
// write the same dump for the same log; that is how a faster tracker is shown
// to publish the same runs:
//   for s in 1 2 3; do old/test_tracking_bench --seed=$s --dump=old-$s;
//                      new/test_tracking_bench --seed=$s --dump=new-$s; cmp old-$s new-$s; done
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>

#include "framework/json.h"
#include "testing/test_output.h"
#include "testing/test_tracker.h"

namespace {

using namespace qm::testing;

// Chunks are cut at fixed byte offsets, so a line, a colour sequence or a multi-byte character can
// be split between two of them. The dump labels its lines by chunk (byte 10,000 falls in chunk 2),
// so dumps made with different values here can't be compared.
constexpr size_t kChunk = 4096;

// The benchmark functions receive a State and nothing else, so their inputs live here. main fills
// all four strings before it runs the benchmarks; when the functions are registered they are still
// empty.
std::string g_log;
std::string g_generated;
std::string g_adversarial;
std::string g_plain_long;

const std::string kGreen = "\x1b[32m", kRed = "\x1b[31m", kDim = "\x1b[2m", kReset = "\x1b[0m";

// The last line gets its CR LF too, so results can be joined without a separator. An empty string
// becomes a blank line.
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
    // 31 is one less than a multiple of 8, so each seed starts one case earlier than the seed
    // before: seed 0 starts at case 0, seed 1 (k = 31) at case 7, seed 2 (k = 62) at case 6.
    const unsigned k = seed * 31 + i;
    switch (k % 8) {
      case 0: out += kGreen + "   Compiling" + kReset + " " + crates[k % 8] + " v1." + std::to_string(k % 40) + ".3\r\n"; break;
      // The offset of 10 keeps the minutes at two digits, from 10 to 59.
      case 1: out += "[2024-06-11T10:" + std::to_string(10 + k % 50) + ":00Z INFO  server::http] request GET /api/items/" + std::to_string(k) + " handled in " + std::to_string(k % 97) + "ms\r\n"; break;
      case 2: out += kDim + "npm" + kReset + " WARN deprecated inflight@1.0.6: This module is not supported, and leaks memory.\r\n"; break;
      case 3: out += "warning: unused variable: `value_" + std::to_string(k) + "`\r\n  --> src/handlers/items.rs:" + std::to_string(k % 300) + ":9\r\n"; break;
      case 4: out += "webpack 5.91.0 compiled successfully in " + std::to_string(k % 3000) + " ms\r\n"; break;
      case 5: out += "    at Object.<anonymous> (/work/app/node_modules/lib/index.js:" + std::to_string(k % 900) + ":17)\r\n"; break;
      case 6: out += "$ ls -la /work/app/src\r\ndrwxr-xr-x  5 dev dev  4096 Jun 11 10:00 components\r\n"; break;
      // Ends in a bare CR, as a progress line that is drawn over. The space after \xb8 must stay:
      // a hex escape takes every hex digit that follows, and the b of "building" is one.
      case 7: out += "  \xe2\x96\xb8 building chunk " + std::to_string(k) + " of the client bundle (" + std::to_string(k % 100) + "%)\r"; break;
    }
  }
  return out;
}

// One complete run of each runner, in a fixed order, from its opening lines to its summary. The
// seed goes into test names, durations or paths so that rounds differ; the Playwright block
// doesn't use it and repeats unchanged.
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
  // Two result blocks under one command: the unit tests, then the doc tests with no tests at all.
  // Each has its own "running" and "test result" lines.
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
  // 5 << 19 is 2,621,440 bytes. The size is checked between rounds, so the log ends after a whole
  // round and runs somewhat past that figure.
  for (unsigned seed = 0; log.size() < (size_t{5} << 19); ++seed) {
    log += ordinary_lines(60, seed);
    log += runner_outputs(seed);
  }
  return log;
}

// At least 2 MiB of lines of about 16 KB, each spread over four or more chunks. Both variants have
// nearly the same line length and total size, so their rates differ by the content of the lines
// and not by how many there are.
std::string long_lines(bool adversarial) {
  const std::string spaces(16370, ' ');
  const std::string digits(16380, '7');
  std::string out;
  for (unsigned i = 0; out.size() < (size_t{1} << 21); ++i) {
    if (adversarial) {
      switch (i % 8) {
        // A long run of spaces sits between a familiar opening and one last character. A matcher
        // that rescans the run from each of its positions would take 16370 * 16371 / 2, about 134
        // million steps, for this single line; one that passes over it once takes about 16
        // thousand.
        case 0: out += "- x" + spaces + "y\r\n"; break;
        case 1: out += "Running x" + spaces + "y\r\n"; break;
        case 2: out += "= 1 passed " + std::string(16360, '1') + "\r\n"; break;
        case 3: out += digits + "\r\n"; break;
        case 4: out += "a" + std::string(16380, ':') + "\r\n"; break;
        case 5: out += "PASS" + spaces + "x\r\n"; break;
        // The same trap after another opening. Without their CR LF the eight shapes measure
        // between 16,359 bytes (case 6) and 16,389 (case 7), and 129 lines are enough to pass 2
        // MiB.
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

// ---- A generated mixed log ----
// std::mt19937_64 gives the same numbers everywhere; the draws below use only
// its raw output, so a seed means the same log on every machine.
class Draw {
 public:
  // Each draw moves the one generator on, so the text depends on the number and order of draws.
  // Adding a draw, or an entry to one of the tables, changes the log for a given seed; builds to
  // be compared must then share a saved log through --input.
  explicit Draw(uint64_t seed) : rng_(seed) {}
  // Gives 0 to n - 1, and n must not be 0. A plain modulo is used because the standard
  // distributions may give different results from one library to another; the slight bias doesn't
  // matter here.
  size_t below(size_t n) { return static_cast<size_t>(rng_() % n); }
  bool chance(unsigned percent) { return below(100) < percent; }
  std::string number(size_t n) { return std::to_string(below(n)); }
  // The table's length comes from its type, so a new entry is picked up without a change here.
  template <size_t N>
  const char* pick(const char* const (&items)[N]) { return items[below(N)]; }

 private:
  std::mt19937_64 rng_;
};

const char* const kNames[] = {"adds", "parses headers", "renders list", "handles empty input", "retries on 503",
                              "login flow", "keeps order", "divides by zero", "reads config", "écrit le fichier"};
// Without extensions, since each runner's line adds its own: "src/math" becomes src/math.test.ts,
// src/math.py or src/math.test.js.
const char* const kFiles[] = {"src/math", "src/api/items", "tests/test_api", "lib/parser", "app/routes/home",
                              "pkg/store", "internal/cache", "src/components/Button"};
const char* const kSgr[] = {"\x1b[32m", "\x1b[31m", "\x1b[33m", "\x1b[2m", "\x1b[1m", "\x1b[1;32m", "\x1b[38;5;244m",
                            "\x1b[90m", "\x1b[7m\x1b[1m"};

// Colours one word of the line now and then, the way runners and build tools do.
std::string tint(Draw& d, std::string line) {
  // The empty check must come first: below would otherwise divide by zero on the next line.
  if (line.empty() || !d.chance(40)) return line;
  // Draws a position, then walks back to the start of its word. In "ok 1 - adds" position 4, the
  // space after the 1, leads back to 3, and the 1 is coloured. In "  ---" position 1 follows a
  // space and is one itself, so the word is empty and the colour is reset at once.
  size_t at = d.below(line.size());
  while (at > 0 && line[at - 1] != ' ') --at;
  size_t end = line.find(' ', at);
  if (end == std::string::npos) end = line.size();
  // A word that begins with a non-ASCII byte, such as a check mark, stays uncoloured. The position
  // has been drawn by then but the colour hasn't, so this path uses one draw fewer.
  if ((line[at] & 0x80) != 0) return line;
  // The reset goes directly after the word, so no colour carries over into the next line.
  return line.substr(0, at) + d.pick(kSgr) + line.substr(at, end - at) + "\x1b[0m" + line.substr(end);
}

// One line of one of the eight runners, with names and numbers drawn.
std::string runner_line(Draw& d) {
  // All four values are drawn before the runner is chosen, whether or not its line uses them. With
  // the choice of runner and of line that makes six draws per call, whatever the outcome.
  // Declarators are evaluated from left to right, which fixes the order of the draws.
  const std::string name = d.pick(kNames), file = d.pick(kFiles), n = d.number(40), ms = d.number(900);
  switch (d.below(8)) {
    case 0: {  // Go
      // Each case builds all its candidate lines and draws one of them. Successive calls are
      // independent, so results can appear without the start of a run, and summaries needn't agree
      // with the tests before them.
      const std::string go[] = {"$ go test -v ./...", "=== RUN   Test" + n, "--- PASS: TestAdd" + n + " (0.0" + n + "s)",
                                "--- FAIL: TestSub" + n + " (0.01s)", "--- SKIP: TestSlow" + n + " (0.00s)",
                                "    math_test.go:" + n + ": want 1, got 2", "FAIL", "FAIL\tapp/" + file + "\t0.0" + ms + "s",
                                "ok  \tapp/" + file + "\t(cached)", "?   \tapp/cmd\t[no test files]", "PASS"};
      return go[d.below(std::size(go))];
    }
    case 1: {  // Vitest
      // The last two entries are watch-mode lines, so a rerun can turn up anywhere in the log.
      const std::string v[] = {" RUN  v3.2." + n + " /work/app", " ✓ " + file + ".test.ts (" + n + " tests) " + ms + "ms",
                               " × " + file + ".test.ts (2 tests | 1 failed) " + ms + "ms", "   × " + name,
                               "   ✓ " + name + " " + ms + "ms", " Test Files  1 failed | " + n + " passed (" + n + ")",
                               "      Tests  1 failed | " + n + " passed (" + n + ")", "   Duration  1." + ms + "s",
                               " RERUN  " + file + ".ts x1", " PASS  Waiting for file changes..."};
      return v[d.below(std::size(v))];
    }
    case 2: {  // Playwright
      const std::string p[] = {"Running " + n + " tests using 2 workers",
                               "  ✓  " + n + " [chromium] › home.spec.ts:3:5 › " + name + " (1." + n + "s)",
                               "  ✘  " + n + " [firefox] › home.spec.ts:9:5 › " + name + " (3.4s)",
                               "  -  " + n + " [webkit] › home.spec.ts:15:5 › " + name, "  " + n + " failed",
                               "  " + n + " passed (5." + n + "s)", "  " + n + " skipped"};
      return p[d.below(std::size(p))];
    }
    case 3: {  // pytest
      const std::string p[] = {"============================= test session starts ==============================",
                               "platform linux -- Python 3.11.2, pytest-7.2.1", "collected " + n + " items",
                               file + ".py::test_" + n + " PASSED                                      [ 33%]",
                               file + ".py::test_post FAILED                                    [ 66%]",
                               file + ".py::test_put SKIPPED (later)                             [100%]",
                               "=================== 1 failed, " + n + " passed, 1 skipped in 0." + ms + "s ====================",
                               "=================================== FAILURES ===================================",
                               "E       assert 1 == 2", "============================== no tests ran in 0.01s ============================="};
      return p[d.below(std::size(p))];
    }
    case 4: {  // Cargo
      // Cutting the name to four bytes leaves no space in the test's path: "login flow" with n =
      // 12 gives "test tests::logi_12 ... ok".
      const std::string c[] = {"    Finished `test` profile [unoptimized + debuginfo] target(s) in 0." + n + "s",
                               "     Running unittests src/lib.rs (target/debug/deps/app-" + ms + ")", "running " + n + " tests",
                               "test tests::" + std::string(name).substr(0, 4) + "_" + n + " ... ok", "test tests::slow ... ignored",
                               "test tests::breaks ... FAILED",
                               "test result: ok. " + n + " passed; 0 failed; 1 ignored; 0 measured; 0 filtered out; finished in 0.00s",
                               "   Doc-tests app", "failures:"};
      return c[d.below(std::size(c))];
    }
    case 5: {  // Bun
      const std::string b[] = {"bun test v1.1." + n + " (89d25807)", file + ".test.ts:", "(pass) math > " + name + " [0." + ms + "ms]",
                               "(fail) math > " + name + " [0.30ms]", "(skip) math > later", " " + n + " pass", " 1 fail",
                               "Ran " + n + " tests across 1 files. [" + ms + ".00ms]"};
      return b[d.below(std::size(b))];
    }
    case 6: {  // Node's TAP
      const std::string t[] = {"TAP version 13", "# Subtest: " + name, "ok " + n + " - " + name, "  ---", "  duration_ms: 0." + ms,
                               "  ...", "not ok " + n + " - " + name, "ok " + n + " - later # SKIP not ready", "1.." + n,
                               "# tests " + n, "# pass " + n, "# fail 1", "# skipped 1", "# duration_ms " + ms + ".2"};
      return t[d.below(std::size(t))];
    }
    default: {  // Jest
      const std::string j[] = {" RUNS  " + file + ".test.js", " PASS  " + file + ".test.js (" + ms + " ms)",
                               " FAIL  " + file + ".test.js", "  ● " + name + " › reads",
                               "    expect(received).toBe(expected)", "Test Suites: 1 failed, " + n + " passed, " + n + " total",
                               "Tests:       1 failed, " + n + " passed, " + n + " total", "Snapshots:   0 total",
                               "Time:        1." + n + " s", "  ✓ " + name + " (" + n + " ms)"};
      return j[d.below(std::size(j))];
    }
  }
}

// A line of build output, a log line or a line of a stack trace.
std::string other_line(Draw& d) {
  // Drawn before the switch, as in runner_line, so the number of draws doesn't depend on which of
  // these values a line uses. Case 0 takes one more draw for its name.
  const std::string file = d.pick(kFiles), n = d.number(400), m = d.number(90);
  switch (d.below(16)) {
    case 0: return "   Compiling " + std::string(d.pick(kNames)).substr(0, 5) + " v1." + m + ".3";
    case 1: return "[ " + m + "%] Building CXX object src/CMakeFiles/app.dir/" + file + ".cpp.o";
    case 2: return "make[2]: Entering directory '/work/app/build/" + file + "'";
    case 3: return "[2024-06-11T10:" + m + ":00Z INFO  server::http] request GET /api/items/" + n + " handled in " + m + "ms";
    case 4: return "npm WARN deprecated inflight@1.0.6: This module is not supported, and leaks memory.";
    case 5: return "warning: unused variable: `value_" + n + "`";
    case 6: return "  --> " + file + ".rs:" + n + ":9";
    case 7: return "webpack 5.91.0 compiled successfully in " + n + " ms";
    case 8: return "    at Object.<anonymous> (/work/app/node_modules/lib/index.js:" + n + ":17)";
    case 9: return "    at processTicksAndRejections (node:internal/process/task_queues:" + m + ":5)";
    case 10: return "  File \"/work/app/" + file + ".py\", line " + n + ", in handle";
    case 11: return "Traceback (most recent call last):";
    case 12: return "\t/work/app/" + file + ".go:" + n + " +0x1d";
    case 13: return "thread 'main' panicked at " + file + ".rs:" + n + ":5:";
    case 14: return "\tat com.example.app.Service.handle(Service.java:" + n + ")";
    default: return file + ".ts(" + n + ",5): error TS2322: Type 'string' is not assignable to type 'number'.";
  }
}

// Returns at least size bytes: whole lines are added until the size is reached, so the last one
// may run past it. The 512 spare bytes are room for that overrun.
std::string generated_log(uint64_t seed, size_t size) {
  Draw d(seed);
  std::string log;
  log.reserve(size + 512);
  while (log.size() < size) {
    // One draw decides both the source of the line and its ending. Below 40 it is a runner's line;
    // 0, 23, 46, 69 and 92 end in CR, the other nine multiples of 11 in LF, and the remaining 86
    // values in CR LF.
    const unsigned kind = static_cast<unsigned>(d.below(100));
    std::string line = kind < 40 ? runner_line(d) : other_line(d);
    log += tint(d, std::move(line));
    if (kind % 23 == 0) log += "\r";  // a progress line, drawn over
    else if (kind % 11 == 0) log += "\n";
    else log += "\r\n";
    // After about one line in a hundred comes a sequence that sets the window title. It has no
    // line break of its own, so the next line starts right behind it.
    if (d.chance(1)) log += "\x1b]0;app: " + std::string(d.pick(kFiles)) + "\x07";
  }
  return log;
}

// ---- The dump: every published state, for comparing two builds ----
void dump_runs(const std::string& log, std::ostream& out) {
  // The callback counts its own calls instead of reading a clock, so the time at which a dump is
  // made can't change it. The tracker holds a reference to tick, which must therefore be declared
  // first and outlive it.
  uint64_t tick = 0;
  TestTracker tracker("dump", [&tick] { return ++tick; });
  auto write = [&](size_t chunk) {
    // A chunk that changed nothing writes no line, so gaps in the chunk numbers are normal. The
    // run is dereferenced below without a check, on the understanding that a reported change means
    // there is a run.
    if (!tracker.take_changed()) return;
    const bool started = tracker.take_started();
    out << chunk << ' ' << test_run_event_json(*tracker.run(), started, 0, tracker.revision()).dump() << '\n';
  };
  size_t chunk = 0;
  for (size_t at = 0; at < log.size(); at += kChunk, ++chunk) {
    tracker.push(std::string_view(log).substr(at, kChunk));
    write(chunk);
  }
  // What finish changes is written under the number after the last chunk: a log of 10,000 bytes
  // has chunks 0, 1 and 2, and its end is recorded as 3.
  tracker.finish();
  write(chunk);
}

void track(benchmark::State& state, const std::string& input) {
  for (auto _ : state) {
    // A new tracker for each pass, so no pass inherits state from the one before; building it is
    // part of the measured time. The callback returns a constant, which keeps the cost of reading
    // a clock out of the result.
    TestTracker tracker("bench", [] { return uint64_t{1}; });
    for (size_t at = 0; at < input.size(); at += kChunk)
      tracker.push(std::string_view(input).substr(at, kChunk));
    tracker.finish();
    benchmark::DoNotOptimize(tracker.revision());
  }
  // The library turns this into the bytes_per_second counter, which RateReporter reads for the
  // ratios.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

// Does the least a reader could do: it finds the line ends and copies nothing. A line that crosses
// a chunk boundary counts as two pieces, since no text is carried over to the next chunk.
void bare_split(benchmark::State& state, const std::string& input) {
  for (auto _ : state) {
    for (size_t at = 0; at < input.size(); at += kChunk) {
      std::string_view chunk = std::string_view(input).substr(at, kChunk);
      size_t start = 0;
      for (size_t i = 0; i < chunk.size(); ++i) {
        if (chunk[i] != '\r' && chunk[i] != '\n') continue;
        // Skips empty pieces, and with them the LF of a CR LF pair. In "ab\r\ncd" the CR at 2 ends
        // "ab" and sets start to 3; the LF at 3 then finds nothing and moves start to 4.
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

void BM_BareSplit(benchmark::State& state) { bare_split(state, g_log); }
void BM_BareSplitGenerated(benchmark::State& state) { bare_split(state, g_generated); }
void BM_Track(benchmark::State& state) { track(state, g_log); }
void BM_TrackGenerated(benchmark::State& state) { track(state, g_generated); }
void BM_TrackPlainLongLines(benchmark::State& state) { track(state, g_plain_long); }
void BM_TrackAdversarialLongLines(benchmark::State& state) { track(state, g_adversarial); }

// main looks the rates up by these function names. Renaming a benchmark, or giving it an Arg,
// which is added to its name, turns its ratio into "n/a" until the strings there are changed too.
BENCHMARK(BM_BareSplit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Track)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSplitGenerated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrackGenerated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrackPlainLongLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrackAdversarialLongLines)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's rate for the ratios: the median when repetitions
// were asked for (also with --benchmark_report_aggregates_only), else the run's.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rates, medians;
  // Called with one batch of results at a time, so the maps fill up over the whole program run.
  // The base class is called first to print the usual table. Runs without a byte rate, such as
  // failed ones, are passed over.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      if (run.run_type == Run::RT_Iteration) rates[run.benchmark_name()] = it->second;
      else if (run.aggregate_name == "median") medians[run.run_name.str()] = it->second;
    }
  }
  // The median comes first because with repetitions each single run overwrites the rate of the one
  // before. Gives nothing when the benchmark didn't run, for example because a filter left it out.
  std::optional<double> rate(const std::string& name) const {
    if (auto it = medians.find(name); it != medians.end()) return it->second;
    if (auto it = rates.find(name); it != rates.end()) return it->second;
    return std::nullopt;
  }
};


std::optional<std::string> read_file(const std::string& path) {
  // Binary mode keeps CR LF as it stands in the file. The line endings are part of what is being
  // measured.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<uint64_t> number_arg(std::string_view text) {
  uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    // Tests the value before the next digit is added, so the multiplication can't overflow. The
    // limit is 1844674407370955160, which makes 18446744073709551609 the largest number accepted.
    // Signs and spaces are refused.
    if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  // Our flags first; everything else goes to the benchmark library.
  std::vector<char*> rest;
  // Left empty without --seed, which matters below: the generated log then uses seed 1, but a dump
  // or a saved log is made from g_log.
  std::optional<uint64_t> seed;
  size_t size = size_t{3} << 20;
  std::string write_log, dump;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&](std::string_view flag) -> std::optional<std::string_view> {
      // argv[0] never counts as a flag and lands in rest, where the library expects the program's
      // name. The flags are matched with their "=", so "--seed 5" isn't taken here and is passed
      // on as well.
      if (i == 0 || !arg.starts_with(flag)) return std::nullopt;
      return arg.substr(flag.size());
    };
    if (auto v = value("--input=")) {
      auto text = read_file(std::string(*v));
      if (!text) {
        std::cerr << "cannot read " << *v << "\n";
        return 2;
      }
      g_log = std::move(*text);
    } else if (auto v = value("--seed=")) {
      seed = number_arg(*v);
      if (!seed) {
        std::cerr << "--seed wants a number\n";
        return 2;
      }
    } else if (auto v = value("--size=")) {
      auto n = number_arg(*v);
      if (!n || *n == 0) {
        std::cerr << "--size wants a number of bytes\n";
        return 2;
      }
      size = static_cast<size_t>(*n);
    } else if (auto v = value("--write-log=")) {
      write_log = std::string(*v);
    } else if (auto v = value("--dump=")) {
      dump = std::string(*v);
    } else {
      rest.push_back(argv[i]);
    }
  }
  // An empty --input file leaves g_log empty and so selects the built-in log too.
  if (g_log.empty()) g_log = built_in_log();
  // Built even when --input is given, because the generated-log benchmarks run beside the others.
  g_generated = generated_log(seed.value_or(1), size);
  // The log a dump or a saved log is about: the generated one when a seed was given.
  const std::string& chosen = seed ? g_generated : g_log;
  // Saving the log doesn't end the program: a dump or the benchmarks still follow.
  if (!write_log.empty()) {
    std::ofstream out(write_log, std::ios::binary | std::ios::trunc);
    out << chosen;
    // One check covers opening and writing, since a stream that failed to open stays failed. The
    // flush brings out errors that would otherwise wait in the buffer.
    if (!out.flush()) {
      std::cerr << "cannot write " << write_log << "\n";
      return 2;
    }
  }
  // Returns before the library is initialised, so benchmark flags given along with --dump are
  // neither used nor checked.
  if (!dump.empty()) {
    std::ofstream out(dump, std::ios::binary | std::ios::trunc);
    dump_runs(chosen, out);
    if (!out.flush()) {
      std::cerr << "cannot write " << dump << "\n";
      return 2;
    }
    return 0;
  }
  g_adversarial = long_lines(true);
  g_plain_long = long_lines(false);
  int rest_count = static_cast<int>(rest.size());
  // Initialize removes the flags it knows from rest and lowers the count. Whatever remains is
  // unknown to both sides and ends the program with status 1; problems with our own flags or files
  // give 2.
  benchmark::Initialize(&rest_count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) return 1;
  std::cout << "log: " << g_log.size() << " bytes; generated log (seed " << seed.value_or(1) << "): " << g_generated.size()
            << " bytes; long-line files: " << g_plain_long.size() << " and " << g_adversarial.size() << " bytes\n";
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Either rate may be missing when a filter was used, and the result is then "n/a" instead of a
  // number.
  auto ratio = [&](const char* a, const char* b) -> std::string {
    auto x = reporter.rate(a), y = reporter.rate(b);
    if (!x || !y || *y == 0) return "n/a";
    return std::to_string(*x / *y);
  };
  // The goals are printed for the reader and not enforced: the exit status is 0 even when a ratio
  // falls short.
  std::cout << "BM_Track / BM_BareSplit: " << ratio("BM_Track", "BM_BareSplit") << " (goal >= 0.2)\n"
            << "BM_TrackGenerated / BM_BareSplitGenerated: " << ratio("BM_TrackGenerated", "BM_BareSplitGenerated")
            << " (goal >= 0.2)\n"
            << "adversarial / plain long lines: " << ratio("BM_TrackAdversarialLongLines", "BM_TrackPlainLongLines")
            << " (goal >= 0.1)\n";
  benchmark::Shutdown();
  return 0;
}
