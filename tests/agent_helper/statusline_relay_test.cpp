// The status-line relay as Claude Code runs it: the helper executable with the
// status JSON on its standard input.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "integrations/claude_statusline.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace qm::agent_helper {
namespace {
namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

Result<ProcessOutput> relay(const fs::path& hooks, std::string input) {
  Environment env = Environment::current();
  env.unset("QUILLMERE_STATUSLINE");
  return run_process({.program = std::string(QUILLMERE_BUILD_DIR) + "/quillmere-agent-helper",
                      .args = {"statusline-relay", hooks.string()},
                      .env = std::move(env)},
                     {.timeout = std::chrono::seconds(60), .input = std::move(input)});
}

// Whatever Claude Code sends, the user's own status line still shows and the
// relay never fails.
TEST(StatuslineRelay, HostileInputStillChainsTheUsersStatusLine) {
  test::TempDir dir;
  fs::path hooks = dir / ".claude/hooks";
  fs::create_directories(hooks);
  write_text(hooks / integrations::kChainFileName, "cat >/dev/null; printf mine");
  const size_t deep = 100000;
  const std::string cases[] = {
      "{\"rate_limits\": " + std::string(deep, '[') + std::string(deep, ']') + "}",
      std::string(deep, '[') + std::string(deep, ']'),
      "{\"rate_limits\": {\"a\": " + std::string(deep, '{') + "}",
      "not json",
  };
  for (const auto& input : cases) {
    auto run = relay(hooks, input);
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_TRUE(run->status.success()) << "signal " << run->status.signal << " for " << input.substr(0, 20);
    EXPECT_EQ(run->out, "mine") << input.substr(0, 20);
  }
}

// The usage file is replaced whole and private; anything but a regular file at
// its name stays what it was.
TEST(StatuslineRelay, SavesUsagePrivatelyAndLeavesAFifoAtItsNameAlone) {
  test::TempDir dir;
  fs::path hooks = dir / ".claude/hooks";
  fs::create_directories(hooks);
  write_text(hooks / integrations::kChainFileName, "cat >/dev/null; printf mine");
  const std::string input = R"({"rate_limits":{"five_hour":{"used_percentage":35,"resets_at":4102444800}}})";
  fs::path usage = dir / ".claude" / integrations::kUsageFileName;

  auto run = relay(hooks, input);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->out, "mine");
  struct stat st {};
  ASSERT_EQ(::lstat(usage.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(read_text(usage).find("35"), std::string::npos);

  fs::remove(usage);
  ASSERT_EQ(::mkfifo(usage.c_str(), 0600), 0);
  run = relay(hooks, input);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->out, "mine");
  ASSERT_EQ(::lstat(usage.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  for (const auto& entry : fs::directory_iterator(dir / ".claude"))
    EXPECT_TRUE(entry.path().filename() == "hooks" || entry.path() == usage) << entry.path();
}

}  // namespace
}  // namespace qm::agent_helper
