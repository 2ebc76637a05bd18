// Codex rate limits turned into usage windows, and the bounded scan for JSON
// embedded in a CLI's output.
#include <gtest/gtest.h>

#include <chrono>

#include "framework/json.h"
#include "integrations/ai_detection.h"
#include "integrations/ai_usage.h"

namespace qm::integrations {
namespace {

// Checks one window at a time: its kind, its label, and when a reset empties it or the input is
// refused.
TEST(CodexUsage, WindowLabelsAndResets) {
  struct Case {
    fw::json window;
    bool exists;
    std::string kind, label;
    double used;
    std::optional<int64_t> resets;
  };
  const int64_t now = 1000;
  // Whole hours are labelled in hours, other short windows in minutes, long ones in days rounded
  // to the nearest: 2159 / 1440 is just under 1.5 and gives 1, 2160 gives 2. A reset equal to now
  // has already happened, so usage falls to 0 and the time is dropped; a fractional-type reset is
  // ignored but usage stays. For INT64_MAX the remainder is 1087, so it rounds up, and adding half
  // a day before dividing would overflow. The last four rows are refused for type, zero length or
  // a value beyond int64_t.
  const Case cases[] = {
      {{{"windowDurationMins", 60}, {"usedPercent", 5}}, true, "session", "1-hour", 5, {}},
      {{{"windowDurationMins", 90}, {"usedPercent", 5}}, true, "session", "90-minute", 5, {}},
      {{{"windowDurationMins", 1440}, {"usedPercent", 5}}, true, "weekly", "1-day", 5, {}},
      {{{"windowDurationMins", 2159}, {"usedPercent", 5}}, true, "weekly", "1-day", 5, {}},
      {{{"windowDurationMins", 2160}, {"usedPercent", 5}}, true, "weekly", "2-day", 5, {}},
      {{{"windowDurationMins", 43200}, {"usedPercent", 5}}, true, "weekly", "30-day", 5, {}},
      {{{"windowDurationMins", 300}, {"usedPercent", 5}, {"resetsAt", 2000}}, true, "session", "5-hour", 5, 2000},
      {{{"windowDurationMins", 300}, {"usedPercent", 5}, {"resetsAt", 1000}}, true, "session", "5-hour", 0, {}},
      {{{"windowDurationMins", 300}, {"usedPercent", 5}, {"resetsAt", 1.7e9}}, true, "session", "5-hour", 5, {}},
      {{{"windowDurationMins", INT64_MAX}, {"usedPercent", 1.5}}, true, "weekly",
       std::to_string(INT64_MAX / 1440 + 1) + "-day", 1.5, {}},
      {{{"windowDurationMins", 300.0}, {"usedPercent", 5}}, false, "", "", 0, {}},
      {{{"windowDurationMins", 0}, {"usedPercent", 5}}, false, "", "", 0, {}},
      {{{"windowDurationMins", 300}, {"usedPercent", "5"}}, false, "", "", 0, {}},
      {{{"windowDurationMins", 18446744073709551615u}, {"usedPercent", 5}}, false, "", "", 0, {}},
  };
  for (const auto& c : cases) {
    auto w = codex_usage_window(fw::json{{"primary", c.window}}, "primary", now);
    ASSERT_EQ(w.has_value(), c.exists) << c.window.dump();
    // For a refused window there are no further fields to compare.
    if (!w) continue;
    EXPECT_EQ(w->kind, c.kind) << c.window.dump();
    EXPECT_EQ(w->label, c.label) << c.window.dump();
    EXPECT_EQ(w->used_percent, c.used) << c.window.dump();
    EXPECT_EQ(w->resets_at, c.resets) << c.window.dump();
  }
}

TEST(CodexUsage, MappingOrderWarningsAndPlan) {
  // 10080 minutes are seven days and come first in the input, but the five-hour window must come
  // first in the result.
  fw::json result = fw::json::parse(R"({"rateLimits":{
      "primary":{"windowDurationMins":10080,"usedPercent":1},
      "secondary":{"windowDurationMins":300,"usedPercent":2},
      "spendControlReached":true,"rateLimitReachedType":"x","planType":"pro"}})");
  auto mapped = map_codex_rate_limits(result, 0);
  ASSERT_TRUE(mapped);
  ASSERT_EQ(mapped->windows.size(), 2u);
  EXPECT_EQ(mapped->windows[0].label, "5-hour");
  // Exactly seven days is called "Weekly", not "7-day".
  EXPECT_EQ(mapped->windows[1].label, "Weekly");
  // Both limit flags are set, and the spend limit takes precedence.
  EXPECT_EQ(mapped->warning, "Spend limit reached. Codex is paused until the limit is raised.");
  EXPECT_EQ(mapped->plan, "pro");
  result["rateLimits"]["spendControlReached"] = false;
  // An empty type still counts as a reached limit; its presence as a string is enough.
  result["rateLimits"]["rateLimitReachedType"] = "";
  EXPECT_EQ(map_codex_rate_limits(result, 0)->warning, "Codex reports that a usage limit is reached.");
  EXPECT_EQ(map_codex_rate_limits(fw::json::object(), 0).error().message,
            "Codex did not report subscription limits for this account.");
  // Pins the length of the request text, so an edit to it has to be made here as well.
  EXPECT_EQ(codex_usage_requests().size(), 211u);
}

TEST(EmbeddedJson, FindsTheObjectAfterNoiseAndStaysLinearOnHostileOutput) {
  auto response = [](const fw::json& v) { return v.is_object() && v.contains("response"); };
  // The second object also breaks, because another brace follows where a comma or closing brace is
  // due. Its inner object is complete and comes before the last one, so it is the match.
  auto found = find_embedded_json("Loaded {x\n{\"a\":{\"response\":1} \n{\"response\":\"hi\"}", response);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->dump(), R"({"response":1})");

  // Every "{" opens an object that reads to the end before it fails.
  std::string hostile;
  while (hostile.size() < 256000) hostile += "{\"k\":[1,";
  // The text holds 32000 opening braces in 256000 bytes. Reading from each of them to the end
  // would take about 4 billion steps, which the time limit below is meant to expose.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(find_embedded_json(hostile, response));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace qm::integrations
