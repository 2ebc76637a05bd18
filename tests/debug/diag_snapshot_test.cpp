/*
 * Reads diagnostic snapshots from JSON, as an object or as an array of values in fixed order, and
 * writes them back. The inputs are mostly variations of one complete snapshot with a single key
 * replaced or removed, so a refusal can be traced to that key. Refusals are compared by their full
 * text.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "debug/diag_snapshot.h"
#include "framework/json.h"

namespace qm::debug {
namespace {
using fw::json;

// Holds one stack sample in each form, object and array. The extra key longTasks is ignored on
// reading and does not come back in the written text.
const char* kFull =
    R"({"timestamp":"2024-01-02T03:04:05.678Z","activeView":"chat","heapMb":12,"lastLongtask":"",)"
    R"("recentInvokes":["pong 1ms"],"longTaskCount":0,"rssMb":300,"uiStuck":true,)"
    R"("lastJsStacks":[{"time":1700000000000,"delayMs":250,"stack":"at a"},[1,12.5,"at b"]],"longTasks":[1]})";

// Parses a fresh copy on each call, so no case can disturb another.
json with(const char* key, json value) {
  json j = json::parse(kFull);
  j[key] = std::move(value);
  return j;
}
json without(const char* key) {
  json j = json::parse(kFull);
  j.erase(key);
  return j;
}

TEST(DiagSnapshot, ReadsBothFormsAndRefusesWithTheReadersTexts) {
  auto full = read_diag_snapshot(json::parse(kFull));
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->active_view, "chat");
  EXPECT_TRUE(full->ui_stuck);
  ASSERT_EQ(full->last_js_stacks.size(), 2u);
  EXPECT_EQ(full->last_js_stacks[1].delay_ms, 12.5);
  // lastJsStacks may be absent. It comes last in the array form, so eight or nine elements are
  // accepted, while seven or ten are refused below.
  EXPECT_TRUE(read_diag_snapshot(without("lastJsStacks")));
  EXPECT_TRUE(read_diag_snapshot(json::parse(R"(["t","chat",0,"",[],0,0,false])")));
  EXPECT_TRUE(read_diag_snapshot(json::parse(R"(["t","chat",0,"",[],0,0,false,[]])")));

  struct Case {
    json value;
    const char* error;
  };
  // Number types are strict for integer fields: 1.0 is refused as i64 although its value is whole.
  // delayMs takes both, as 250 and 12.5 in kFull show.
  const Case cases[] = {
      {without("uiStuck"), "missing field `uiStuck`"},
      {with("heapMb", 12.5), "invalid type: floating point `12.5`, expected u64"},
      {with("heapMb", -1), "invalid value: integer `-1`, expected u64"},
      {with("uiStuck", "yes"), "invalid type: string \"yes\", expected a boolean"},
      {with("lastJsStacks", json::parse(R"([{"time":1.0,"delayMs":1,"stack":""}])")),
       "invalid type: floating point `1.0`, expected i64"},
      {with("lastJsStacks", json::parse(R"([[1,2]])")), "invalid length 2, expected struct StackSample with 3 elements"},
      {with("lastJsStacks", json::parse(R"([7])")), "invalid type: integer `7`, expected struct StackSample"},
      {json::parse(R"(["t","chat",0,"",[],0,0])"), "invalid length 7, expected struct DiagSnapshot with 9 elements"},
      {json::parse(R"(["t","chat",0,"",[],0,0,false,[],1])"), "invalid length 10, expected fewer elements in array"},
      {json("snapshot"), "invalid type: string \"snapshot\", expected struct DiagSnapshot"},
  };
  for (const auto& c : cases) {
    auto r = read_diag_snapshot(c.value);
    ASSERT_FALSE(r) << c.value.dump();
    EXPECT_EQ(r.error().message, c.error);
  }
  // From text the strict reader refuses a key given twice.
  std::string twice = std::string(kFull);
  // Position 1 is just after the opening brace, so heapMb appears first as 1 and later as 12. A
  // parsed JSON object holds one value per key, so the repetition can be noticed only while
  // reading the text.
  twice.insert(1, R"("heapMb":1,)");
  auto dup = read_diag_snapshot_text(twice);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `heapMb`");
}

TEST(DiagSnapshot, WrittenWithEveryKeyInByteOrderAndDelayAsAFraction) {
  auto s = read_diag_snapshot(without("lastJsStacks"));
  ASSERT_TRUE(s);
  EXPECT_EQ(diag_snapshot_json(*s).dump(),
            R"({"activeView":"chat","heapMb":12,"lastJsStacks":[],"lastLongtask":"","longTaskCount":0,)"
            R"("recentInvokes":["pong 1ms"],"rssMb":300,"timestamp":"2024-01-02T03:04:05.678Z","uiStuck":true})");
  // The whole number 250 has to come out as 250.0, and the absent list above as an empty array.
  s->last_js_stacks = {{5, 250, "at a"}};
  EXPECT_EQ(diag_snapshot_json(*s)["lastJsStacks"].dump(), R"([{"delayMs":250.0,"stack":"at a","time":5}])");
}

}  // namespace
}  // namespace qm::debug
