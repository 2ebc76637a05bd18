#include "integrations/cli_paths.h"

#include <gtest/gtest.h>

namespace qm::integrations {
namespace {

TEST(CleanPathInput, CleansOrRefusesTypedPaths) {
  struct Case { std::string in; std::string out; std::string error; };
  const Case cases[] = {
      {"  \"/opt/my tools/agent\"  ", "/opt/my tools/agent", ""},
      {"' /opt/agent '", " /opt/agent ", ""},  // the inside of the quotes is kept
      {"\u00a0/usr/bin/codex\u3000", "/usr/bin/codex", ""},
      {"/usr/bin/codex\"", "/usr/bin/codex\"", ""},  // only a leading quote needs its partner
      {"", "", ""},
      {"   ", "", ""},
      {"\"\"", "", ""},
      {"\"", "", "Remove incomplete quotes around the path."},
      {"\"/opt/agent'", "", "Remove incomplete quotes around the path."},
      {"  '/opt/agent", "", "Remove incomplete quotes around the path."},
      {std::string("/opt/a\0b", 8), "", "Paths must not contain NUL or line breaks."},
      {"/opt/a\nb", "", "Paths must not contain NUL or line breaks."},
      {"\"/opt/agent\"\r", "", "Paths must not contain NUL or line breaks."},
  };
  for (const Case& c : cases) {
    auto got = clean_path_input(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message;
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message, c.error) << c.in;
    }
  }
}

}  // namespace
}  // namespace qm::integrations
