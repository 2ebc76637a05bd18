// The docking commands' number handling, and their answers without X11.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "plugins/apps/app_windows.h"
#include "plugins/apps/docking_commands.h"
#include "support/driver_client.h"
#include "support/test_support.h"

namespace qm::test {
namespace {

// The whole text must be one optional sign followed by decimal digits. Blanks, trailing letters, a
// second sign and a hex prefix make it unreadable instead of being skipped, and leading zeros do
// not change the base, so 007 is 7.
TEST(DockingCommands, ParsesSignedDecimalHandles) {
  struct Case {
    std::string text;
    std::optional<int64_t> value;
  };
  // Both int64 limits parse, and the numbers one step beyond them give no value, so an overflow is
  // neither wrapped nor clamped.
  const std::vector<Case> cases = {
      {"0", 0},
      {"123", 123},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"12ab", std::nullopt},
      {" 12", std::nullopt},
      {"1 ", std::nullopt},
      {"+-1", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(plugins::parse_window_handle(c.text), c.value) << "'" << c.text << "'";
}

// The pane offset is scaled, rounded and added to the origin: 10.5 * 1.5 = 15.75, which becomes
// 16, and 100 + 16 = 116. A NaN offset on origin 0 must give 0.
TEST(DockingCommands, ScalesPanesToScreenPixels) {
  constexpr int32_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
  struct Case {
    int64_t origin;
    double value, scale;
    int32_t expected;
  };
  // Origins are 64-bit, so 2^40 is an accepted input although no int32 can hold it; the result
  // then stops at the int32 limit.
  const std::vector<Case> cases = {
      {100, 10.5, 1.5, 116},  // 15.75 rounds to 16
      {0, 2.5, 1, 3},         // halves away from zero
      {0, -2.5, 1, -3},
      {10, 0.4, 1, 10},
      {0, std::nan(""), 2, 0},
      {hi, 5, 1, hi},  // the sum saturates
      {lo, -5, 1, lo},
      {0, 1e12, 1, hi},  // the product is clamped
      {int64_t{1} << 40, 0, 1, hi},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plugins::pane_to_screen(c.origin, c.value, c.scale), c.expected) << c.origin << " + " << c.value;
}

TEST(DockingCommands, WithoutX11DockingFailsAtOnce) {
  DriverSandbox sandbox;
  // Both display variables are passed as absent, so the answers do not depend on the desktop the
  // test happens to run under.
  DriverClient driver(sandbox.options({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}));
  ojson args = {{"hwnd", "4194305"}, {"dockId", "pane"}, {"x", 0},         {"y", 0},
                {"width", 10},       {"height", 10},     {"visible", true}, {"focus", false}};
  EXPECT_EQ(err(driver.call("app_window_dock", args)), "Application windows need an X11 display.");
  // The same arguments sent from another window get the window refusal, not the display error, so
  // the caller is checked before the display.
  EXPECT_EQ(err(driver.call("app_window_dock", args, "detached-1")), "Only the main app window can manage file access.");
  // Nothing is docked, so releasing and closing have nothing to give back.
  EXPECT_EQ(ok(driver.call("app_window_release", {{"hwnd", "4194305"}, {"dockId", "pane"}})), nullptr);
  EXPECT_EQ(ok(driver.call("app_window_prepare_close")), nullptr);
  EXPECT_EQ(ok(driver.call("app_window_cancel_close")), nullptr);
  EXPECT_EQ(driver.finish(), 0);
}

// Another window hears the refusal whatever it sent: missing, ill-typed or
// unreadable arguments included.
TEST(DockingCommands, OtherWindowsAreRefusedBeforeTheirArgumentsAreRead) {
  DriverSandbox sandbox;
  DriverClient driver(sandbox.options({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}));
  // An empty object, wrongly typed members and a bare string. Six commands from three windows make
  // 54 calls, and one answer fits them all only while the window check comes before any argument
  // is decoded.
  const ojson bad_args[] = {ojson::object(), ojson{{"hwnd", 7}, {"dockId", false}, {"appId", 1}}, ojson("text")};
  for (const char* command : {"app_window_dock", "app_window_release", "app_window_open", "apps_list",
                              "app_window_prepare_close", "app_window_cancel_close"})
    for (const char* window : {"detached-doc", "detached-doc-1", "test-window"})
      for (const auto& args : bad_args)
        EXPECT_EQ(err(driver.call(command, args, window)), "Only the main app window can manage file access.")
            << command << " from " << window << " with " << args.dump();
  // The main window still hears the argument error.
  EXPECT_EQ(err(driver.call("app_window_dock", ojson::object())), "command app_window_dock missing required key hwnd");
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace qm::test
