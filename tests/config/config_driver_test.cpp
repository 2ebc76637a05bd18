// The settings commands and the watcher through the real start-up (quillmere-driver).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/driver_client.h"
#include "support/test_support.h"

namespace qm::config {
namespace {
namespace fs = std::filesystem;
using test::ojson;

using DriverEnv = test::DriverSandbox;

size_t count_events(test::DriverClient& driver, const std::string& name) {
  size_t n = 0;
  for (const auto& l : driver.lines())
    if (l.contains("event") && l["event"] == name) ++n;
  return n;
}

TEST(ConfigCommands, ReadWriteRefuseAndWatchThroughTheDriver) {
  DriverEnv env;
  test::DriverClient driver(env.options());
  auto settings = env.folder / "quillmere.json";

  auto first = driver.call("config_read");
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  EXPECT_EQ(first["ok"].dump(), ojson({{"path", settings.string()}, {"text", nullptr}}).dump());
  EXPECT_FALSE(fs::exists(settings));
  EXPECT_TRUE(fs::exists(env.folder / "quillmere.schema.json"));

  const std::string text = "{\n  // my shells\n  \"shells\": {\"hide\": [\"zsh\",],},\n  /* later */\n}\n";
  auto written = driver.call("config_write", {{"text", text}});
  ASSERT_TRUE(written.contains("ok")) << written.dump();
  EXPECT_TRUE(written["ok"].is_null());
  EXPECT_EQ(test::read_text(settings), text);
  // The program's own save is seen by the watcher too.
  ASSERT_TRUE(driver.wait_event("config-changed", std::chrono::seconds(2)));

  auto read_back = driver.call("config_read");
  EXPECT_EQ(read_back["ok"]["text"], text);

  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"{\"a\": \"" + std::string(1024 * 1024, 'x') + "\"}", "quillmere.json is larger than 1 MiB."},
      {"{} /* open", "quillmere.json has a comment that is never closed."},
      {"[]", "quillmere.json must contain a JSON object."},
      {"{\"a\": }", "quillmere.json is not valid JSON: "},
  };
  for (const auto& [bad, sentence] : refusals) {
    auto answer = driver.call("config_write", {{"text", bad}});
    ASSERT_TRUE(answer.contains("error")) << answer.dump().substr(0, 200);
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with(sentence)) << answer["error"];
  }
  EXPECT_EQ(test::read_text(settings), text);
  for (const auto& e : fs::directory_iterator(env.folder)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();

  // A change made outside the program gives exactly one event.
  size_t before = count_events(driver, "config-changed");
  timespec later[2] = {{2000000000, 0}, {2000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, settings.c_str(), later, 0), 0);
  EXPECT_TRUE(test::wait_until([&] { return count_events(driver, "config-changed") == before + 1; },
                               std::chrono::seconds(2)));
  auto event = driver.wait_event("config-changed");
  ASSERT_TRUE(event);
  EXPECT_TRUE((*event)["payload"].is_null());
  EXPECT_EQ(driver.finish(), 0);
  EXPECT_EQ(count_events(driver, "config-changed"), before + 1);
}

}  // namespace
}  // namespace qm::config
