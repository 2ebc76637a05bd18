/*
 * Checks the decoder that turns an agent's JSON lines into terminal text and events. Tests feed
 * blocks to a JsonlDecoder, which carries unfinished input and already seen events from one block
 * to the next, then compare the returned text and the payloads that a Recorder collects through
 * the hooks. They cover recorded transcripts, single events, lines cut between blocks, broken or
 * very deep objects, repeats, size limits and the delayed kill. Independent cases take a fresh
 * decoder, since leftovers would change the next result.
 */
#include "terminal/jsonl_decoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace qm::terminal {
namespace {

using nlohmann::json;

const std::string kSession = "sess-1";
const std::string kEsc = "\x1b";

// The emit hook holds a pointer to this object, so the recorder must outlive the hooks and not be
// moved. There is no kill hook, so use these hooks with KillOnAgentEnd::No.
struct Recorder {
  std::vector<std::pair<std::string, json>> events;
  JsonlHooks hooks() {
    return JsonlHooks{
        .emit = [this](std::string_view name, const json& payload) { events.emplace_back(std::string(name), payload); },
        .kill_session = nullptr,
    };
  }
  // Also checks that each event went out under the one name the page listens to.
  std::vector<json> payloads() const {
    std::vector<json> out;
    for (const auto& [name, payload] : events) {
      EXPECT_EQ(name, "agent-event");
      out.push_back(payload);
    }
    return out;
  }
};

// Joins the text of all blocks, so it hides which block produced what; expect_blocks checks that.
std::string decode_all(JsonlDecoder& decoder, const std::vector<std::string>& blocks, const JsonlHooks& hooks,
                       KillOnAgentEnd kill = KillOnAgentEnd::No) {
  std::string out;
  for (const auto& block : blocks) out += decode_jsonl_chunk(decoder, block, hooks, kSession, kill);
  return out;
}

// The newline matters: a line with a brace in it is held back until it is complete.
std::string render_one(const std::string& line, Recorder& recorder) {
  JsonlDecoder decoder;
  return decode_all(decoder, {line + "\n"}, recorder.hooks());
}

// Each piece keeps its newline, so joining the pieces gives the input again: "a\nb" becomes "a\n"
// and "b". Empty text gives no pieces.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(at, end - at));
    at = end;
  }
  return lines;
}

// The last block may be shorter: 10 bytes in blocks of 4 give 4, 4 and 2. `size` must be above
// zero, or the loop would not advance.
std::vector<std::string> blocks_of(const std::string& text, size_t size) {
  std::vector<std::string> blocks;
  for (size_t at = 0; at < text.size(); at += size) blocks.push_back(text.substr(at, size));
  return blocks;
}

std::string fixture(const std::string& name) {
  return test::read_text(std::filesystem::path(QUILLMERE_TERMINAL_FIXTURES) / name);
}

// Blocks fed in turn to one decoder, and what each block makes it write.
struct BlockCase {
  const char* name;
  std::vector<std::string> blocks;
  std::vector<std::string> outputs;  // per block
};

// Comparing block by block checks when text appears as well as what appears: text held back and
// text shown at once would look the same once joined.
void expect_blocks(const std::vector<BlockCase>& cases) {
  for (const auto& c : cases) {
    Recorder recorder;
    JsonlDecoder decoder;
    // The loop indexes both lists by the same number, so a case with uneven lists stops here.
    ASSERT_EQ(c.blocks.size(), c.outputs.size());
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      EXPECT_EQ(decode_jsonl_chunk(decoder, c.blocks[i], recorder.hooks(), kSession, KillOnAgentEnd::No), c.outputs[i])
          << c.name << " block " << i;
    }
  }
}

class GoldenTranscript : public testing::TestWithParam<const char*> {};

// Each fixture is a set of three files: the raw input, the text it must render, and the events,
// one JSON object per line.
TEST_P(GoldenTranscript, RendersTextAndEvents) {
  const std::string name = GetParam();
  const std::string input = fixture(name + ".in");
  const std::string expected_text = fixture(name + ".out");
  std::vector<json> expected_events;
  // Parsed before comparing, so key order and spacing in the fixture do not matter.
  for (const auto& line : split_lines(fixture(name + ".events"))) expected_events.push_back(json::parse(line));

  // The reader's 4 KiB blocks, one block per line, and small blocks that cut
  // inside lines: the pty decides where reads end.
  const std::vector<std::pair<std::string, std::vector<std::string>>> feeds = {
      {"4096-byte blocks", blocks_of(input, 4096)},
      {"one line per block", split_lines(input)},
  };
  // Both feeds must give identical text and events, since where a read ends must not change the
  // result.
  for (const auto& [feed_name, blocks] : feeds) {
    Recorder recorder;
    JsonlDecoder decoder;
    EXPECT_EQ(decode_all(decoder, blocks, recorder.hooks()), expected_text) << feed_name;
    EXPECT_EQ(recorder.payloads(), expected_events) << feed_name;
  }
}

// A new name here needs its .in, .out and .events files in the fixture folder.
INSTANTIATE_TEST_SUITE_P(Fixtures, GoldenTranscript, testing::Values("session", "broken"));

// Rendering and emitting are separate: prompt and steer lines are shown but not sent to the page,
// while an unknown type, or none at all, is sent but shows nothing.
TEST(JsonlRender, EachTypeAndItsFallbacks) {
  struct Case {
    const char* line;
    std::string text;
    bool emitted;
  };
  // Colour 36 (cyan) marks a prompt and 33 (yellow) a steer line; the closing sequence resets the
  // colour before the line ends.
  const std::string prompt_open = "\r\n" + kEsc + "[36m\xe2\x9d\xaf ";
  const std::string steer_open = "\r\n" + kEsc + "[33m[steer] ";
  const std::string close = kEsc + "[0m\r\n";
  const std::string banner_tail = "\nType a message, or use Chat UI. Ctrl+C to exit.\n\n";
  // A field of the wrong type is treated like a missing one: content 7 falls back to the
  // instruction, errorMessage 5 to "unknown error", a null model to "unknown", and the string
  // "true" in isError does not count as a failure. Fields in the wrong place, such as a top-level
  // delta or stopReason, are not used for the text.
  const std::vector<Case> cases = {
      {R"({"type":"prompt","content":"hi","instruction":"no"})", prompt_open + "hi" + close, false},
      {R"({"type":"prompt","content":7,"instruction":"instead"})", prompt_open + "instead" + close, false},
      {R"({"type":"prompt"})", prompt_open + close, false},
      {R"({"type":"steer","content":"go"})", steer_open + "go" + close, false},
      {R"({"type":"steer"})", steer_open + close, false},
      {R"({"type":"turn_end"})", "\n\n", true},
      {R"({"type":"agent_end"})", "\n", true},
      {R"({"type":"message_end","message":{"stopReason":"error","errorMessage":"boom"}})", "\n[error] boom\n", true},
      {R"({"type":"message_end","message":{"stopReason":"error","errorMessage":5}})", "\n[error] unknown error\n", true},
      {R"({"type":"message_end","message":{"stopReason":"end_turn"}})", "", true},
      {R"({"type":"message_end","stopReason":"error"})", "", true},
      {R"({"type":"sidecar_ready","model":"m","profile":"p"})", "quillmere-agent | m | p" + banner_tail, true},
      {R"({"type":"sidecar_ready","model":null})", "quillmere-agent | unknown | " + banner_tail, true},
      {R"({"type":"message_update","assistantMessageEvent":{"delta":"a\u00e9{"}})", "a\xc3\xa9{", true},
      {R"({"type":"message_update","assistantMessageEvent":{"delta":1}})", "", true},
      {R"({"type":"message_update","delta":"x"})", "", true},
      {R"({"type":"tool_execution_start","toolName":"edit"})", "\n[tool] edit...\n", true},
      {R"({"type":"tool_execution_start","toolName":["x"]})", "\n[tool] tool...\n", true},
      {R"({"type":"tool_execution_end","isError":true})", "  -> FAILED\n", true},
      {R"({"type":"tool_execution_end","isError":"true"})", "  -> done\n", true},
      {R"({"type":"tool_execution_end"})", "  -> done\n", true},
      {R"({"type":"something_new"})", "", true},
      {R"({"type":3})", "", true},
      {R"({})", "", true},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    EXPECT_EQ(render_one(c.line, recorder), c.text) << c.line;
    // Must stop the test on a mismatch, because the first event is read below.
    ASSERT_EQ(recorder.events.size(), c.emitted ? 1u : 0u) << c.line;
    if (c.emitted) {
      json expected = json::parse(c.line);
      // The page gets the object as it came, with the session id as the one addition.
      expected["session_id"] = kSession;
      EXPECT_EQ(recorder.events[0].second, expected) << c.line;
    }
  }
}

TEST(JsonlDecode, LinesAndPartialLines) {
  // Plain text without a newline is shown at once, but a tail with a brace or a leading ESC waits
  // for the rest of its line. So `x {"type":"turn` gives nothing, and the next block completes the
  // event and gives its two newlines; the "x " before it is not shown. A line beginning with ESC
  // that holds no event shows nothing either.
  const std::vector<BlockCase> cases = {
      {"plain line", {"hello\n"}, {"hello\n"}},
      {"CR LF becomes LF", {"hello\r\n"}, {"hello\n"}},
      {"lone CR inside a line stays", {"a\rb\n"}, {"a\rb\n"}},
      {"unterminated plain text is shown at once", {"abc", "def\n"}, {"abc", "def\n"}},
      {"unterminated line with a brace waits", {"x {\"type\":\"turn", "_end\"}\n"}, {"", "\n\n"}},
      {"unterminated line beginning with ESC waits", {kEsc + "[1m", "bold\n"}, {"", ""}},
      {"ESC line with an event renders the event", {kEsc + "[2K{\"type\":\"agent_end\"}\n"}, {"\n"}},
      {"line of braces that is no object", {"}}\n"}, {"}}\n"}},
      {"empty lines", {"\n\r\n"}, {"\n\n"}},
      {"object waiting on a later block keeps plain text waiting too",
       {"{\"type\":\"turn_end\",", "\"x\":1}\nnext"},
       {"", "\n\nnext"}},
  };
  expect_blocks(cases);
}

TEST(JsonlDecode, BadObjectNeverHoldsBackLaterLines) {
  // Each bad object is followed by a good event and plain text, all in one block.
  const std::vector<std::string> bad = {
      "{not json}\n",
      "{\"a\":\n1,}\n",
      "text {\n oops } more\n",
      "{\"type\":\"turn_end\"" + kEsc + "[K}\n",  // spoiled by a sequence, still JSON once stripped
  };
  for (const auto& prefix : bad) {
    Recorder recorder;
    JsonlDecoder decoder;
    const std::string out =
        decode_all(decoder, {prefix + "{\"type\":\"agent_end\"}\nstill shown\n"}, recorder.hooks());
    // Only the end is compared, since what the bad part itself shows differs from row to row.
    EXPECT_TRUE(out.ends_with("\nstill shown\n")) << prefix << " -> " << out;
    ASSERT_FALSE(recorder.events.empty()) << prefix;
    EXPECT_EQ(recorder.events.back().second["type"], "agent_end") << prefix;
    // Nothing may stay waiting, or the next block would be joined to it.
    EXPECT_TRUE(decoder.accumulated.empty()) << prefix;
  }
}

// An agent's output is outside input: an event nested a million levels deep,
// in any of the decoder's paths (one line, lines run together, a repeat), is
// shown as text and never walked.
TEST(JsonlDecode, DeepNestingIsShownAsTextInEveryPath) {
  // Code that recursed once per level could exhaust the stack at this depth.
  const size_t kLevels = 1'000'000;
  std::string arrays = "{\"type\":\"turn_end\",\"x\":" + std::string(kLevels, '[') + std::string(kLevels, ']') + "}";
  std::string objects = "{\"type\":\"turn_end\",\"x\":";
  for (size_t i = 0; i < kLevels; ++i) objects += "{\"a\":";
  // One closing brace for each nested object and one more for the event around them.
  objects += "1" + std::string(kLevels + 1, '}');
  for (const std::string* deep : {&arrays, &objects}) {
    // The second path sends the opening brace on a line of its own, so substr(1) leaves it off the
    // rest. The third sends the same line twice to reach the check for repeats.
    const std::vector<std::vector<std::string>> paths = {
        {*deep + "\n"},
        {"{\n", deep->substr(1) + "\n"},
        {*deep + "\n", *deep + "\n"},
    };
    for (const auto& blocks : paths) {
      Recorder recorder;
      JsonlDecoder decoder;
      std::vector<std::string> with_tail = blocks;
      // The good event and plain text at the end show that the decoder still works after the deep
      // input.
      with_tail.push_back("{\"type\":\"agent_end\"}\nstill shown\n");
      const std::string out = decode_all(decoder, with_tail, recorder.hooks());
      EXPECT_TRUE(out.ends_with("\nstill shown\n"));
      ASSERT_FALSE(recorder.events.empty());
      EXPECT_EQ(recorder.events.back().second["type"], "agent_end");
      // The deep event is the only one with an "x", so this shows that it was not emitted.
      for (const auto& [name, payload] : recorder.events) EXPECT_FALSE(payload.contains("x"));
    }
  }
}

TEST(JsonlDecode, RepeatsAreDroppedUntilTheSeenSetOverflows) {
  // The number makes each line a different text, while the rendered output stays the same because
  // no tool name is given.
  auto event = [](int i) { return "{\"type\":\"tool_execution_start\",\"i\":" + std::to_string(i) + "}\n"; };
  // With 50 distinct events the repeat of event 0 is still known and dropped: 50 events in all.
  // With 51 the set has been emptied, so the repeat counts as new: 51 + 1 = 52.
  for (int distinct : {50, 51}) {
    Recorder recorder;
    JsonlDecoder decoder;
    for (int i = 0; i < distinct; ++i) (void)decode_all(decoder, {event(i)}, recorder.hooks());
    const std::string again = decode_all(decoder, {event(0)}, recorder.hooks());
    // 51 texts exceed the limit of 50, which empties the set: the repeat renders again.
    EXPECT_EQ(again, distinct == 50 ? "" : "\n[tool] tool...\n") << distinct;
    EXPECT_EQ(recorder.events.size(), static_cast<size_t>(distinct == 50 ? 50 : 52)) << distinct;
  }
}

TEST(JsonlDecode, ARepeatedTurnOrRunEndStillReachesThePage) {
  // Two turns that print the same lines: the text is shown once, but the page
  // hears both turn ends (and both run ends), or it would wait on a turn that is over.
  const std::string turn = "{\"type\":\"message_update\",\"assistantMessageEvent\":{\"delta\":\"Done.\"}}\n"
                           "{\"type\":\"turn_end\"}\n";
  const std::string run_end = "{\"type\":\"agent_end\"}\n";
  Recorder recorder;
  JsonlDecoder decoder;
  const std::string first = decode_all(decoder, {turn + run_end}, recorder.hooks());
  // The same decoder is used again, so all three lines are repeats of ones it has seen.
  const std::string second = decode_all(decoder, {turn + run_end}, recorder.hooks());
  // "Done." comes from the update, two newlines from the turn end and one from the run end.
  EXPECT_EQ(first, "Done.\n\n\n");
  EXPECT_EQ(second, "");
  std::vector<std::string> types;
  for (const auto& payload : recorder.payloads()) types.push_back(payload["type"]);
  // Three events from the first pass and two from the second: the repeated message_update is
  // dropped, both ends are not.
  EXPECT_EQ(types, (std::vector<std::string>{"message_update", "turn_end", "agent_end", "turn_end", "agent_end"}));
  // A repeat spoiled by control sequences (glued back together) is heard too.
  Recorder spoiled;
  JsonlDecoder again;
  (void)decode_all(again, {"{\"type\":\"turn_end\"}\n", "{\"type\":\"turn_" + kEsc + "[Kend\"}\n"}, spoiled.hooks());
  EXPECT_EQ(spoiled.events.size(), 2u);
}

TEST(JsonlDecode, PlainTextWithBracesIsShownAsItCame) {
  // Held lines come out together once they can no longer be JSON: `function f() {` waits, `return
  // 1;` rules an object out, and both appear in the second block. In the event row the held "x {"
  // line is followed by the two newlines of turn_end. In the last row the line end inside the
  // string is dropped, so "a b" and "c" join as "a bc".
  const std::vector<BlockCase> cases = {
      {"braces in a sentence", {"Use {curly} braces\n"}, {"Use {curly} braces\n"}},
      {"code opening a block shows each line as soon as it cannot be JSON",
       {"function f() {\n", "  return 1;\n", "}\n", "after\n"},
       {"", "function f() {\n  return 1;\n", "}\n", "after\n"}},
      {"an opened object that goes wrong later", {"{\"a\": \n", "oops}\n"}, {"", "{\"a\": \noops}\n"}},
      {"blank lines inside it come back too", {"note: {\n\nplain\n"}, {"note: {\n\nplain\n"}},
      {"the line that spoiled it is read again: an event", {"x {\n{\"type\":\"turn_end\"}\n"}, {"x {\n\n\n"}},
      {"a string cut at a line end still waits", {"{\"type\":\"message_update\",\"assistantMessageEvent\":{\"delta\":\"a b\n",
                                                "c\"}}\n"}, {"", "a bc"}},
  };
  expect_blocks(cases);
}

TEST(JsonlDecode, WhatMayStillBecomeJson) {
  // An object may stop anywhere: inside a number, a word like true, a string, or just after a
  // backslash. A complete object also passes.
  for (const char* yes : {"{", "{\"a\":12", "{\"a\":tr", "{\"a\":\"abc", "{\"a\":\"ab\\", "{\"a\":{\"b\":[1,", "{\"a\":1}"})
    EXPECT_TRUE(may_become_json(yes)) << yes;
  // These cannot be saved by more input: a key without quotes, text after the closing brace, a key
  // not followed by a colon, and a brace where a key belongs.
  for (const char* no : {"{curly", "{  return 1;", "{\"a\":1}x", "{\"a\" x", "{{"}) EXPECT_FALSE(may_become_json(no)) << no;
}

TEST(JsonlDecode, OversizedAccumulationIsDroppedAndItsTailSkipped) {
  // As long as the limit by itself, so together with the opening line already waiting it goes
  // over.
  const std::string huge(kJsonlAccumulatedLimit, 'a');
  {
    Recorder recorder;
    JsonlDecoder decoder;
    // The opening, the huge line and the rest up to the closing brace are all discarded; output
    // starts again with the plain line after them.
    const std::string out = decode_all(decoder, {"{\"x\":\n" + huge + "\nend of it}\nplain\n"}, recorder.hooks());
    EXPECT_EQ(out, "plain\n");
    EXPECT_TRUE(decoder.accumulated.empty());
  }
  {
    // The skip lasts for one block only: a tail in the next block is plain text.
    Recorder recorder;
    JsonlDecoder decoder;
    // The same input, but with the tail in a second block.
    std::string out = decode_all(decoder, {"{\"x\":\n" + huge + "\n", "end of it}\n"}, recorder.hooks());
    EXPECT_EQ(out, "end of it}\n");
  }
}

TEST(JsonlDecode, LongEventInReaderSizedBlocksRendersOnce) {
  // A 2 MB event line as the reader sees it: 4 KiB at a time, cut by the pty
  // into lines that each continue the object.
  const std::string delta(2'000'000, 'z');
  std::string line = R"({"type":"message_update","assistantMessageEvent":{"delta":")" + delta + R"("}})";
  // Each step of 2000 covers the two inserted bytes and 1998 of the line. The breaks fall inside
  // the delta string, so they must be taken out again when the pieces are joined.
  for (size_t at = 1999; at < line.size(); at += 2000) line.insert(at, "\r\n");
  Recorder recorder;
  JsonlDecoder decoder;
  const std::string out = decode_all(decoder, blocks_of(line + "\n", 4096), recorder.hooks());
  // Compared as a plain condition, so that a failure does not print two strings of 2 MB.
  EXPECT_TRUE(out == delta);
  EXPECT_EQ(recorder.events.size(), 1u);
}

TEST(JsonlStrip, CompleteSequencesOnly) {
  // A sequence is removed only when it is complete: ESC, '[', its parameters and a final byte. One
  // cut short stays, since later input may finish it, and ESC ( B stays because it does not start
  // with '['. In ESC [1{y the brace is itself a valid final byte, so only "y" is left.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a" + kEsc + "[0mb", "ab"},
      {kEsc + "[38;5;244mgrey" + kEsc + "[m", "grey"},
      {kEsc + "[?25l" + kEsc + "[2J", ""},
      {"x" + kEsc + "(B", "x" + kEsc + "(B"},
      {"x" + kEsc + "[", "x" + kEsc + "["},
      {"x" + kEsc + "[12;3", "x" + kEsc + "[12;3"},
      {"x" + kEsc, "x" + kEsc},
      {kEsc + "[1{y", "y"},
      {"plain {\"a\":1}", "plain {\"a\":1}"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_csi_sequences(in), out) << in;
}

TEST(JsonlKill, AgentEndKillsTheSessionHalfASecondLaterWhenAsked) {
  // The kill comes later and from outside the test's own flow, so the record is guarded by a mutex
  // and shared: the hook holds its own reference and can still write to it after the test's
  // variables are gone.
  struct Kills {
    std::mutex mutex;
    std::vector<std::string> ids;
    std::chrono::steady_clock::time_point at;
  };
  auto kills = std::make_shared<Kills>();
  auto hooks_for = [&](std::shared_ptr<Kills> k) {
    return JsonlHooks{.emit = [](std::string_view, const json&) {},
                      .kill_session =
                          [k](const std::string& id) {
                            std::lock_guard lock(k->mutex);
                            k->ids.push_back(id);
                            k->at = std::chrono::steady_clock::now();
                          }};
  };
  auto idle_kills = std::make_shared<Kills>();

  // Without the flag first: had it wrongly started a kill, that would land before the other one.
  JsonlDecoder quiet;
  EXPECT_EQ(decode_jsonl_chunk(quiet, "{\"type\":\"agent_end\"}\n", hooks_for(idle_kills), "quiet", KillOnAgentEnd::No),
            "\n");
  JsonlDecoder other;
  // Asking for the kill is not enough by itself: a turn end with the flag set must not start one.
  EXPECT_EQ(decode_jsonl_chunk(other, "{\"type\":\"turn_end\"}\n", hooks_for(idle_kills), "other", KillOnAgentEnd::Yes),
            "\n\n");

  JsonlDecoder decoder;
  // Taken before the call, so the measured delay includes the whole wait.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(decode_jsonl_chunk(decoder, "{\"type\":\"agent_end\"}\n", hooks_for(kills), kSession, KillOnAgentEnd::Yes),
            "\n");
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lock(kills->mutex);
    return !kills->ids.empty();
  }));
  std::lock_guard lock(kills->mutex);
  EXPECT_EQ(kills->ids, std::vector<std::string>{kSession});
  // The delay is half a second; 490 ms leaves a little room for timing.
  EXPECT_GE(kills->at - start, std::chrono::milliseconds(490));
  std::lock_guard idle_lock(idle_kills->mutex);
  // Both earlier calls came before the one that killed, so with the same delay a kill from either
  // would be expected here by now.
  EXPECT_TRUE(idle_kills->ids.empty());
}

}  // namespace
}  // namespace qm::terminal
