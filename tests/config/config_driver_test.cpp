// The settings commands and the watcher through the real start-up (quillmere-driver).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>

#include "support/driver_client.h"
#include "support/test_support.h"

namespace qm::config {
namespace {
namespace fs = std::filesystem;
using test::ojson;

using DriverEnv = test::DriverSandbox;

// Goes through all lines received so far, so the count only grows and callers compare it with an
// earlier one. The contains check comes first because answers have no "event" member, and reading
// a missing key of a const object is not allowed.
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
  // A missing file is reported as null text rather than an error. Comparing dumps also fixes the
  // order of the members.
  EXPECT_EQ(first["ok"].dump(), ojson({{"path", settings.string()}, {"text", nullptr}}).dump());
  EXPECT_FALSE(fs::exists(settings));
  // The schema is put in the folder even though reading does not create the settings file itself.
  EXPECT_TRUE(fs::exists(env.folder / "quillmere.schema.json"));

  // Comments and trailing commas are accepted, and must come back byte for byte instead of being
  // reformatted.
  const std::string text = "{\n  // my shells\n  \"shells\": {\"hide\": [\"zsh\",],},\n  /* later */\n}\n";
  auto written = driver.call("config_write", {{"text", text}});
  ASSERT_TRUE(written.contains("ok")) << written.dump();
  EXPECT_TRUE(written["ok"].is_null());
  EXPECT_EQ(test::read_text(settings), text);
  // The program's own save is seen by the watcher too.
  ASSERT_TRUE(driver.wait_event("config-changed", std::chrono::seconds(2)));

  auto read_back = driver.call("config_read");
  EXPECT_EQ(read_back["ok"]["text"], text);

  // The first text is 1 MiB of x plus nine bytes of JSON around it, so it is just over the limit.
  // The last sentence is only a beginning, since the parser's own description follows it; hence
  // the starts_with below.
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
  // Checked after all four refusals: none of them may have touched the file saved before.
  EXPECT_EQ(test::read_text(settings), text);
  // A refused write must not leave its temporary file behind either.
  for (const auto& e : fs::directory_iterator(env.folder)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();

  // A change made outside the program gives exactly one event.
  size_t before = count_events(driver, "config-changed");
  // Only the time stamps change, not the text, so the event must come from the modification time.
  timespec later[2] = {{2000000000, 0}, {2000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, settings.c_str(), later, 0), 0);
  EXPECT_TRUE(test::wait_until([&] { return count_events(driver, "config-changed") == before + 1; },
                               std::chrono::seconds(2)));
  auto event = driver.wait_event("config-changed");
  ASSERT_TRUE(event);
  EXPECT_TRUE((*event)["payload"].is_null());
  EXPECT_EQ(driver.finish(), 0);
  // Counted again once the driver has ended, when no late second event can arrive any more.
  EXPECT_EQ(count_events(driver, "config-changed"), before + 1);
}

// What stands where the settings file should be can be anything: reading it
// answers at once, within bounds, and never holds up other commands.
TEST(ConfigCommands, ReadsOnlyABoundedRegularFile) {
  DriverEnv env;
  fs::create_directories(env.folder);
  auto settings = env.folder / "quillmere.json";
  test::DriverClient driver(env.options());

  // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody does
  // here. The time limits below turn such a hang into a failure.
  ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
  // Repeated so that reads which got stuck would pile up. The pty_ensure call afterwards shows
  // that another command is still answered.
  for (int i = 0; i < 8; ++i) {
    auto answer = driver.call("config_read", ojson::object(), "main", std::chrono::seconds(2));
    EXPECT_EQ(answer["error"], "quillmere.json is not a regular file.") << answer.dump();
  }
  auto ensured = driver.call("pty_ensure", {{"sessionId", "t1"}, {"shell", "/bin/sh"}, {"args", {"-c", "true"}},
                                            {"env", ojson::array()}},
                             "main", std::chrono::seconds(2));
  EXPECT_TRUE(ensured.contains("ok")) << ensured.dump();

  // A link to a FIFO of the test's own: read at once, never written over.
  fs::remove(settings);
  // Kept outside the settings folder and reached through a link, so a check of the link alone
  // would not reveal what it leads to.
  auto fifo = env.root / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, settings);
  EXPECT_EQ(driver.call("config_read", ojson::object(), "main", std::chrono::seconds(2))["error"],
            "quillmere.json is not a regular file.");
  // Writing words its refusal differently from reading: it names the full path.
  EXPECT_EQ(driver.call("config_write", {{"text", "{\"a\": 1}"}}, "main", std::chrono::seconds(5))["error"],
            settings.string() + " is not a regular file");
  struct stat st{};
  // Neither the FIFO nor the link may have been replaced by a regular file.
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(fs::is_symlink(settings));

  // A socket of the test's own, at the name and behind a link: the same sentence.
  fs::remove(settings);
  auto socket_path = env.root / "sock";
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path has a small fixed size and the strcpy below does not check it, so a longer path must
  // stop the test here.
  ASSERT_LT(socket_path.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_symlink(socket_path, settings);
  EXPECT_EQ(driver.call("config_read", ojson::object(), "main", std::chrono::seconds(2))["error"],
            "quillmere.json is not a regular file.");
  fs::remove(settings);
  // Renaming moves the socket file itself to the settings name, which covers the case without a
  // link.
  fs::rename(socket_path, settings);
  EXPECT_EQ(driver.call("config_read", ojson::object(), "main", std::chrono::seconds(2))["error"],
            "quillmere.json is not a regular file.");
  ::close(sock);

  fs::remove(settings);
  // Written directly to disk, because config_write would refuse this size before the reading limit
  // could be tested.
  test::write_text(settings, "{\"a\": \"" + std::string(1024 * 1024, 'x') + "\"}");
  EXPECT_EQ(driver.call("config_read")["error"], "quillmere.json is larger than 1 MiB.");
  EXPECT_EQ(driver.finish(), 0);
}

TEST(ConfigCommands, WriteRefusesTextAfterTheValueANulIncluded) {
  DriverEnv env;
  test::DriverClient driver(env.options());
  auto settings = env.folder / "quillmere.json";
  ASSERT_TRUE(driver.call("config_write", {{"text", "{\"kept\": 1}"}}).contains("ok"));
  // The lengths 12 and 8 are given so that the NUL bytes belong to the text. A parser that took
  // NUL as the end would see a valid object in the first and third case and accept them.
  for (const std::string& bad : std::vector<std::string>{std::string("{}\0 junk [[[", 12), std::string("{} junk"), std::string("{\"a\":1}\0", 8)}) {
    auto answer = driver.call("config_write", {{"text", bad}});
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with("quillmere.json is not valid JSON: ")) << answer["error"];
  }
  EXPECT_EQ(test::read_text(settings), "{\"kept\": 1}");
  EXPECT_EQ(driver.finish(), 0);
}

// The settings folder is private; a new settings file takes the user's umask
// and is never made wider than it allows.
TEST(ConfigCommands, PrivateFolderAndUmaskHonoured) {
  // With 022 a new file gets 0666 less 022, which is 0644. With 077 it gets 0600. The folder is
  // 0700 under both.
  for (mode_t mask : {mode_t(022), mode_t(077)}) {
    DriverEnv env;
    // A child inherits the umask when it starts, so it is changed only around the driver's start
    // and then restored for the test process.
    const mode_t old_mask = ::umask(mask);
    test::DriverClient driver(env.options());
    ::umask(old_mask);
    ASSERT_TRUE(driver.call("config_write", {{"text", "{}"}}).contains("ok"));
    struct stat st{};
    ASSERT_EQ(::stat(env.folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << mask;
    ASSERT_EQ(::stat((env.folder / "quillmere.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mask == 022 ? 0644u : 0600u) << mask;
    EXPECT_EQ(driver.finish(), 0);
  }
}

TEST(ConfigCommands, StartUpRemovesTemporariesAKilledWriteLeft) {
  DriverEnv env;
  fs::create_directories(env.folder);
  // Names of the form that is removed: "quillmere.", a lower-case UUID and ".tmp".
  const std::vector<std::string> stale = {"quillmere.0f8fad5b-d9cb-469f-a165-70867728950e.tmp",
                                          "quillmere.7c9e6679-7425-40de-944b-e07fc1f90ae7.tmp"};
  // Near misses that must survive: no UUID, another prefix, and a UUID in capitals.
  const std::vector<std::string> others = {"quillmere.not-a-uuid.tmp", "notes.tmp",
                                           "quillmere.0F8FAD5B-D9CB-469F-A165-70867728950E.tmp"};
  for (const auto& name : stale) test::write_text(env.folder / name, "{\"half\": ");
  for (const auto& name : others) test::write_text(env.folder / name, "keep");
  // Started only after the files exist, since the removal belongs to start-up.
  test::DriverClient driver(env.options());
  // Polled because the removal need not be finished when the driver is constructed.
  EXPECT_TRUE(test::wait_until([&] {
    for (const auto& name : stale)
      if (fs::exists(env.folder / name)) return false;
    return true;
  }));
  for (const auto& name : others) EXPECT_TRUE(fs::exists(env.folder / name)) << name;
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace qm::config
