// The status-line relay as Claude Code runs it: the helper executable with the
// status JSON on its standard input.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qm::agent_helper
