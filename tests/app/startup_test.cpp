/*
 * Covers what happens before the window opens: the webview's extra arguments are put into the
 * environment, the option that removes integrations is recognised, and the application context is
 * built. Each test calls one start-up function and checks its result, with environment changes
 * scoped to the test.
 */
#include <gtest/gtest.h>

#include "app/startup.h"
#include "support/test_support.h"

namespace qm::app {

TEST(Startup, WebviewArgumentsGainTheScrollbarSwitchOnce) {
  const std::string flag = "--disable-features=msEdgeFluentOverlayScrollbar";
  struct Case {
    std::optional<std::string> before;
    std::string after;
  };
  // Existing arguments are kept and the switch goes after a space. Presence is a plain substring
  // match, so the row ending in "Extra" counts as having it and stays unchanged.
  const Case cases[] = {
      {std::nullopt, flag},
      {"", flag},
      {"--foo", "--foo " + flag},
      {"--x " + flag + "Extra", "--x " + flag + "Extra"},
      {"--x=\xff", flag},  // not text: counts as empty
  };
  for (const auto& c : cases) {
    test::ScopedEnv v("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", c.before);
    set_webview_arguments();
    EXPECT_EQ(std::string(std::getenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS")), c.after);
  }
}

TEST(Startup, RemoveIntegrationsOptionIsExactAndStopsStartUp) {
  test::TempDir home;
  // Set before the first call, so that a lookup through this variable finds a temporary folder and
  // not the real profile.
  test::ScopedEnv up("USERPROFILE", home.path().string());
  EXPECT_TRUE(handle_remove_integrations_option({"quillmere", "--version", "--remove-agent-integrations"}));
  EXPECT_FALSE(handle_remove_integrations_option({"--remove-agent-integrations"}));  // the program path is skipped
  EXPECT_FALSE(handle_remove_integrations_option({"quillmere", "--remove-agent-integrations=1"}));
  EXPECT_FALSE(handle_remove_integrations_option({"quillmere", "--Remove-Agent-Integrations"}));
  // With no usable profile folder the answer is still true: it says that the option was given, not
  // that something was removed.
  test::ScopedEnv empty("USERPROFILE", "");
  EXPECT_TRUE(handle_remove_integrations_option({"quillmere", "--remove-agent-integrations"}));
}

TEST(Startup, ContextDescribesTheMainWindowAndPolicy) {
  auto ctx = application_context();
  ASSERT_EQ(ctx.windows.size(), 1u);
  EXPECT_EQ(ctx.windows[0].label, "main");
  EXPECT_EQ(ctx.windows[0].title, "Quillmere");
  EXPECT_EQ(ctx.windows[0].width, 1280);
  EXPECT_EQ(ctx.windows[0].height, 800);
  EXPECT_EQ(ctx.version, "0.4.3");
  const std::string csp = ctx.content_security_policy;
  EXPECT_TRUE(csp.starts_with("default-src 'self'; "));
  EXPECT_NE(csp.find("object-src 'none'"), std::string::npos);
  EXPECT_TRUE(csp.ends_with("form-action 'none'"));
}

}  // namespace qm::app
