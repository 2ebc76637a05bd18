/*
 * Pins how two environment variables become the data policy: each row sets or unsets both, reads
 * the policy again and compares both fields, and a last check fixes the JSON form.
 */
#include <gtest/gtest.h>

#include "debug/data_policy.h"
#include "support/test_support.h"
#include "framework/json.h"

namespace qm::debug {

TEST(DataPolicy, EnvironmentTable) {
  struct Case {
    std::optional<std::string> persist, days;
    bool want_persist;
    uint32_t want_days;
  };
  // Of the values tried, just "0" turns persistence off; "false" and "" leave it on. Days are held
  // to 1..365, so "0" gives 1 and "400" gives 365. Text that is no unsigned 32-bit number gives 7:
  // 4294967295 still parses and becomes 365, 4294967296 does not.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, 7}, {"0", std::nullopt, false, 7}, {"false", std::nullopt, true, 7},
      {"", "0", true, 1},                    {std::nullopt, "400", true, 365}, {std::nullopt, "+30", true, 30},
      {std::nullopt, "-3", true, 7},         {std::nullopt, "ten", true, 7}, {std::nullopt, " 30", true, 7},
      {std::nullopt, "30 ", true, 7},        {std::nullopt, "4294967296", true, 7}, {std::nullopt, "4294967295", true, 365},
      {std::nullopt, "++3", true, 7},        {std::nullopt, "", true, 7},
  };
  for (const auto& c : cases) {
    test::ScopedEnv p("QUILLMERE_PERSIST_SCROLLBACK", c.persist);
    test::ScopedEnv d("QUILLMERE_RETENTION_DAYS", c.days);
    auto policy = get_data_policy();
    EXPECT_EQ(policy.persist_scrollback, c.want_persist) << c.persist.value_or("<unset>");
    EXPECT_EQ(policy.retention_days, c.want_days) << c.days.value_or("<unset>");
  }
  EXPECT_EQ(data_policy_json({false, 9}).dump(), R"({"persistScrollback":false,"retentionDays":9})");
}

}  // namespace qm::debug
