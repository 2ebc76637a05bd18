// The launch commands end to end: through the driver's dispatcher, as the page calls them.
#include <gtest/gtest.h>

#include "support/driver_client.h"
#include "support/test_support.h"
#include "terminal/shell_wrappers.h"

namespace qm::terminal {
namespace {

using test::DriverClient;
using test::ojson;

TEST(LaunchCommands, ThroughTheDispatcher) {
  // The profile below names /bin/bash as its host and the first detected shell must be the same
  // file, so neither check can hold without it.
  if (!std::filesystem::exists("/bin/bash")) GTEST_SKIP() << "no /bin/bash";
  test::TempDir dir;
  test::write_executable(dir / "bin/agent", "#!/bin/sh\n");
  test::DriverSandbox box;
  // The temporary folder comes first in PATH, so the bare name "agent" resolves to the script
  // written above.
  DriverClient d(box.options(
      {{"SHELL", "/bin/bash"}, {"TERM", "dumb"}, {"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}}));

  ojson shells = d.call("detect_shells")["ok"];
  ASSERT_TRUE(shells.is_array() && !shells.empty()) << shells.dump();
  EXPECT_EQ(shells[0]["path"], "/bin/bash");
  EXPECT_EQ(shells[0]["isDefault"], true);
  // The driver itself runs with TERM=dumb, so this value cannot simply have been passed through.
  EXPECT_EQ(shells[0]["env"]["TERM"], "xterm-256color");

  // The empty argument and the one with a blank must arrive as two separate words, neither dropped
  // nor split.
  ojson profile = {{"id", "p1"}, {"name", "Agent"}, {"program", "agent"}, {"args", {"", "a b"}},
                   {"shell", {{"path", "/bin/bash"}, {"args", ojson::array()}}}};
  ojson answer = d.call("resolve_terminal_profile", {{"profile", profile}});
  const std::string agent = (dir / "bin/agent").string();
  EXPECT_EQ(answer["ok"], (ojson{{"shellPath", "/bin/bash"},
                                 {"shellArgs", {"-c", std::string(kLoginWrapperScript), "/bin/bash", agent, "", "a b"}}}));
  EXPECT_EQ(answer["ok"].dump().find("\"shellPath\""), 1u);  // written before shellArgs

  profile["kind"] = "x";
  EXPECT_EQ(d.call("resolve_terminal_profile", {{"profile", profile}})["error"],
            "invalid args `profile` for command `resolve_terminal_profile`: unknown field `kind`, expected one of "
            "`id`, `name`, `program`, `args`, `shell`");
  // The unknown field has to go first, or its error would hide the name check that comes next.
  profile.erase("kind");
  profile["name"] = "  ";
  EXPECT_EQ(d.call("resolve_terminal_profile", {{"profile", profile}})["error"],
            "Use a profile name and at most 256 valid literal arguments.");
  EXPECT_EQ(d.finish(), 0);
}

}  // namespace
}  // namespace qm::terminal
