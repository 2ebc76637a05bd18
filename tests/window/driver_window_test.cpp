// The program's own start-up (through quillmere-driver, headless): the
// capability it declares and the background commands it registers.
#include <gtest/gtest.h>

#include "support/driver_client.h"
#include "support/test_support.h"

namespace qm::test {
namespace {

TEST(DriverWindow, CapabilityAndBackgroundCommands) {
  DriverSandbox box;
  DriverClient driver(box.options());
  // The page's windows may use the dialog; a browser preview may not.
  auto message = driver.call("plugin:dialog|message", {{"message", "Saved."}, {"title", "Quillmere"}});
  EXPECT_EQ(message["ok"], true) << message.dump();
  auto preview = driver.call("plugin:dialog|message", {{"message", "x"}}, "test-preview-1");
  EXPECT_EQ(preview["error"], "dialog.message not allowed. Permissions associated with this command: dialog:allow-message");
  EXPECT_EQ(driver.call("plugin:app|version", ojson::object(), "detached-doc")["ok"], "0.4.3");
  EXPECT_EQ(driver.call("plugin:shell|open", {{"path", "https://example.com"}})["error"],
            "shell.open not allowed. Permissions associated with this command: shell:allow-open");

  EXPECT_EQ(driver.call("app_background_enter", ojson::object(), "detached-doc")["error"],
            "Only the main window can move Quillmere to the background");
  auto enter = driver.call("app_background_enter");
  EXPECT_EQ(enter["error"],
            "This program runs without windows of its own and has no tray, so it cannot move to the background");
  EXPECT_EQ(driver.call("app_background_quit_started")["ok"], nullptr);
  EXPECT_EQ(driver.finish(), 0);
  EXPECT_NE(driver.stderr_text().find("[dialog] Quillmere: Saved."), std::string::npos) << driver.stderr_text();
}

}  // namespace
}  // namespace qm::test
