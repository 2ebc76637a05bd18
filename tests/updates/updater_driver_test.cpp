// The updater's commands as the page reaches them, through quillmere-driver.
#include <gtest/gtest.h>

#include "support/driver_client.h"
#include "support/test_support.h"

namespace qm::updates {
namespace {
using test::ojson;

TEST(UpdaterDriver, CommandsAnswerThePage) {
  test::DriverSandbox box;
  test::DriverClient d(box.options());
  EXPECT_EQ(d.call("update_check")["ok"].dump(),
            R"({"state":"disabled","current":"0.4.3","repo":"quillmere/Quillmere","branch":"main","version":null,)"
            R"("notes":null,"page":null,"installable":false,"ready":false})");
  EXPECT_EQ(d.call("update_install")["error"], "Automatic updates are not active yet");
  EXPECT_EQ(d.call("update_restart")["error"], "No verified update is ready");
  EXPECT_EQ(d.finish(), 0);
  // Nothing was ready, so the exit step said nothing.
  EXPECT_EQ(d.stderr_text().find("[updates]"), std::string::npos) << d.stderr_text();
}

}  // namespace
}  // namespace qm::updates
