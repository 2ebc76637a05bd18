/*
 * Runs a table of strings through escape_log_text. Control characters, DEL and the C1 control
 * U+009B must come out as visible escapes, while other non-ASCII text and a cut-off UTF-8 sequence
 * pass unchanged.
 */
#include "core/log.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Log, ControlCharactersOfOutsideTextAreEscaped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text, é and 日本", "plain text, é and 日本"},
      {"x\n[pty] forged", "x\\n[pty] forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\x1b[2Jclear", "\\x1b[2Jclear"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b" "31m", "c1 \\u009b31m"},
      {"latin \xc2\xa0 stays", "latin \xc2\xa0 stays"},
      {"cut \xc2", "cut \xc2"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_log_text(in), out) << in;
}

}  // namespace
}  // namespace qm
