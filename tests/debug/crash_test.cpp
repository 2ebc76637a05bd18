/*
 * Takes the crash report from its pieces up to a dying process. The functions that build dates,
 * banner, JSON and box text are compared with exact strings, a real stack is captured and
 * rendered, and death tests install the handler in a child process and crash it there. The child
 * has to die by SIGSEGV as well as print the report, so a handler that reports and then exits
 * normally fails.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <csignal>
#include <thread>

#include "core/fault.h"
#include "debug/civil_time.h"
#include "debug/crash_handler.h"
#include "framework/json.h"
#include "platform/fatal_signals.h"
#include "platform/stack_trace.h"
#include "support/test_support.h"

namespace qm::debug {
namespace {

// Times before 1970 are clamped to the epoch, so -5 gives the same text as 0. The year 2000 is a
// leap year because 400 divides it, while 2100 is not: 4107542400 is the day after 28 February,
// hence 1 March.
TEST(CrashReport, UtcDatesByTheGregorianCalendar) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},          {-5, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},  {1709251199, "2024-02-29T23:59:59Z"},
      {4107542400, "2100-03-01T00:00:00Z"}, {1234567890, "2009-02-13T23:31:30Z"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(iso_utc(secs), text) << secs;
  EXPECT_EQ(compact_utc(1234567890), "2009-02-13-233130");
  EXPECT_EQ(compact_utc(-1), "1970-01-01-000000");
}

TEST(CrashReport, BannerEventAndBoxTexts) {
  EXPECT_EQ(crash_banner("m", "src/a.cpp:150", "   0: f\n   1: g"),
            "\n═══ NATIVE PANIC ═══\nMessage: m\nLocation: src/a.cpp:150\nStacktrace:\n   0: f\n   1: g\n"
            "═════════════════\n");
  EXPECT_EQ(crash_report_json("m", "a.cpp:1", "s", "1970-01-01T00:00:00Z").dump(),
            R"({"source":"native","message":"m","location":"a.cpp:1","stacktrace":"s","timestamp":"1970-01-01T00:00:00Z"})");
  test::TempDir base;
  // The log folder in the box text is built from APPDATA, so a temporary folder makes the expected
  // path known.
  test::ScopedEnv appdata("APPDATA", base.path().string());
  EXPECT_EQ(crash_box_text("boom", "x.cpp:3"),
            "Application crashed:\n\nboom\n\nAt: x.cpp:3\n\nCheck " + (base / "Quillmere/logs/").string() +
                " for diagnostics.");
  // An empty location leaves out the whole "At:" part, not just its value.
  EXPECT_EQ(crash_box_text("boom", "").find("At:"), std::string::npos);
}

// noinline keeps this a real call, so the captured stack holds a frame with its own name.
[[gnu::noinline]] std::string named_frame_probe() {
  return platform::render_stack_trace(platform::resolve_frames(capture_frames()));
}

TEST(CrashReport, StackFramesNameOurFunctionsWithFileAndLine) {
  std::string trace = named_frame_probe();
  EXPECT_NE(trace.find("qm::debug::(anonymous namespace)::named_frame_probe"), std::string::npos) << trace;
  EXPECT_NE(trace.find("crash_test.cpp:"), std::string::npos) << trace;
}

TEST(CrashReportDeathTest, ASegmentationFaultPrintsTheBannerAndDiesBySigsegv) {
  // The threadsafe style runs the test binary again for the child, which repeats the lines before
  // EXPECT_EXIT, so the display variables are unset there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The box's text goes to standard error.
  test::ScopedEnv no_display("DISPLAY", std::nullopt);
  test::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  EXPECT_EXIT(
      {
        install_crash_handler(fw::App{});
        std::raise(SIGSEGV);
      },
      testing::KilledBySignal(SIGSEGV), "NATIVE PANIC[^\n]*\nMessage: fatal signal SIGSEGV");
  // Here the signal comes from a real bad write instead of raise(); volatile keeps the compiler
  // from dropping the store.
  EXPECT_EXIT(
      {
        install_crash_handler(fw::App{});
        volatile int* nowhere = nullptr;
        *nowhere = 1;
      },
      testing::KilledBySignal(SIGSEGV), "Message: fatal signal SIGSEGV");
}

// The volatile buffer makes each call use at least 256 bytes of stack. Adding frame[0] after the
// inner call returns prevents a tail call, which could turn the recursion into a loop that never
// overflows.
[[gnu::noinline]] size_t recurse_without_end(size_t depth) {
  if (depth == SIZE_MAX) return 0;
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  return recurse_without_end(depth + 1) + frame[0];
}

// Every thread started after the handlers, by any means, overflows into a
// report: the banner, then the box's text (no display here).
TEST(CrashReportDeathTest, AStackOverflowOnAnyThreadIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::ScopedEnv no_display("DISPLAY", std::nullopt);
  test::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  // In this pattern a dot stands in for the opening parenthesis, and ".*" runs across the stack
  // trace lines between banner and box text.
  const char* report =
      "NATIVE PANIC[^\n]*\nMessage: fatal signal SIGSEGV .invalid memory access.\nLocation: unknown\n"
      ".*Application Crashed\nApplication crashed:\n\nfatal signal SIGSEGV .invalid memory access.";
  EXPECT_EXIT(
      {
        install_crash_handler(fw::App{});
        std::thread([] { (void)recurse_without_end(0); }).join();
      },
      testing::KilledBySignal(SIGSEGV), report);
  EXPECT_EXIT(
      {
        install_crash_handler(fw::App{});
        pthread_t t;
        ::pthread_create(&t, nullptr, [](void*) -> void* { return reinterpret_cast<void*>(recurse_without_end(0)); },
                         nullptr);
        ::pthread_join(t, nullptr);
      },
      testing::KilledBySignal(SIGSEGV), report);
}

// An alternate signal stack belongs to one thread, so each thread has to ask about itself. With
// its own stack full, a thread can run a handler on no other. Joining before the flags are read
// avoids a race.
TEST(CrashReport, EveryNewThreadHasAnAlternateSignalStack) {
  bool on_std_thread = false, on_pthread = false;
  std::thread([&] { on_std_thread = platform::thread_has_alternate_stack(); }).join();
  pthread_t t;
  ASSERT_EQ(::pthread_create(&t, nullptr,
                             [](void* out) -> void* {
                               *static_cast<bool*>(out) = platform::thread_has_alternate_stack();
                               return nullptr;
                             },
                             &on_pthread),
            0);
  ::pthread_join(t, nullptr);
  EXPECT_TRUE(on_std_thread);
  EXPECT_TRUE(on_pthread);
}

}  // namespace
}  // namespace qm::debug
