#include <gtest/gtest.h>

#include <csignal>

#include "core/fault.h"
#include "debug/civil_time.h"
#include "debug/crash_handler.h"
#include "framework/json.h"
#include "platform/stack_trace.h"
#include "support/test_support.h"

namespace qm::debug {
namespace {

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
  test::ScopedEnv appdata("APPDATA", base.path().string());
  EXPECT_EQ(crash_box_text("boom", "x.cpp:3"),
            "Application crashed:\n\nboom\n\nAt: x.cpp:3\n\nCheck " + (base / "Quillmere/logs/").string() +
                " for diagnostics.");
  EXPECT_EQ(crash_box_text("boom", "").find("At:"), std::string::npos);
}

[[gnu::noinline]] std::string named_frame_probe() {
  return platform::render_stack_trace(platform::resolve_frames(capture_frames()));
}

TEST(CrashReport, StackFramesNameOurFunctionsWithFileAndLine) {
  std::string trace = named_frame_probe();
  EXPECT_NE(trace.find("qm::debug::(anonymous namespace)::named_frame_probe"), std::string::npos) << trace;
  EXPECT_NE(trace.find("crash_test.cpp:"), std::string::npos) << trace;
}

TEST(CrashReportDeathTest, ASegmentationFaultPrintsTheBannerAndDiesBySigsegv) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_crash_handler(fw::App{});
        std::raise(SIGSEGV);
      },
      testing::KilledBySignal(SIGSEGV), "NATIVE PANIC[^\n]*\nMessage: fatal signal SIGSEGV");
  EXPECT_EXIT(
      {
        install_crash_handler(fw::App{});
        volatile int* nowhere = nullptr;
        *nowhere = 1;
      },
      testing::KilledBySignal(SIGSEGV), "Message: fatal signal SIGSEGV");
}

}  // namespace
}  // namespace qm::debug
