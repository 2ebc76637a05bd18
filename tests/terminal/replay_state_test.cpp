/*
 * Feeds terminal output to a parser that tracks which modes are switched on, and to a history that
 * keeps the last REPLAY_CAP bytes. Both live in one ReplayState, and rendering joins them: a reset
 * of the modes, the active modes again, then the history. The parser's position is kept from one
 * feed to the next, so a sequence may be cut anywhere. The case table therefore runs once with its
 * own chunks and once more with each stream cut at every position.
 */
#include "terminal/replay_state.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qm::terminal {
namespace {

// The start of every non-empty rendering. The final l switches the listed modes off, so a terminal
// that still has some of them on begins from a known state.
constexpr std::string_view kReset = "\x1b[?1;9;66;1000;1002;1003;1004;1006;1016;2004l";

std::string csi(std::string_view body) { return "\x1b[" + std::string(body); }

ReplayState fed(const std::vector<std::string>& chunks) {
  ReplayState state;
  for (const auto& chunk : chunks) replay_feed(state, chunk);
  return state;
}

struct ModeCase {
  const char* name;
  std::vector<std::string> chunks;
  // Expected in ascending order, not in the order they were set: 1003, 1006 and then 9 give {9,
  // 1006}, as 9 replaces 1003 in the tracking group.
  std::vector<uint16_t> modes;
};

const std::vector<ModeCase>& mode_cases() {
  // A hex escape swallows every hex digit after it, so ESC followed by c has to be written as two
  // literals. In the length cases the question mark counts too: "?", 126 zeros and "1" make 128
  // bytes, and one more zero is over the limit.
  static const std::vector<ModeCase> cases = {
      {"plain text", {"hello\r\n"}, {}},
      {"one mouse-tracking mode replaces another", {csi("?1000h"), csi("?1002h")}, {1002}},
      {"several modes in one sequence", {csi("?1000;1006h")}, {1000, 1006}},
      {"switching a mouse mode off clears its group", {csi("?1000h") + csi("?1002l")}, {}},
      {"encoding group is exclusive", {csi("?1006h") + csi("?1016h")}, {1016}},
      {"tracking and encoding groups are separate", {csi("?1003h") + csi("?1006h") + csi("?9h")}, {9, 1006}},
      {"untracked private and public modes", {csi("?1049h") + csi("4h")}, {}},
      {"without the question mark nothing changes", {csi("1h") + csi("2004h")}, {}},
      {"keypad by ESC =", {"\x1b="}, {66}},
      {"keypad off by ESC >", {"\x1b=", "\x1b>"}, {}},
      {"soft reset keeps mouse modes",
       {csi("?1;66;1004;2004;1000h") + csi("!p")},
       {1000}},
      {"soft reset with parameters", {csi("?1;2004h") + csi("1;2:3!p")}, {}},
      {"not a soft reset: other byte before !", {csi("?1h") + csi("?!p") + csi("a!p")}, {1}},
      {"not a soft reset: no !", {csi("?1h") + csi("p")}, {1}},
      {"full reset clears modes", {csi("?1;2004;1000h") + "\x1b" "c"}, {}},
      {"sequence split across chunks", {"text\x1b[?", "2004h more"}, {2004}},
      {"split right after ESC", {"\x1b", "[?1h"}, {1}},
      {"split inside the number", {"\x1b[?10", "00h"}, {1000}},
      {"split before the final byte", {"\x1b[?1;66", "h"}, {1, 66}},
      {"OSC title holding sequence text", {"\x1b]0;title [?1h\x07" + csi("?2004h")}, {2004}},
      {"ESC inside an OSC string ends it", {"\x1b]0;title \x1b[?1h\x07"}, {1}},
      {"OSC ended by ESC backslash", {"\x1b]0;[?1h\x1b\\", csi("?1004h")}, {1004}},
      {"OSC split across chunks", {"\x1b]0;ti", "tle[?1h\x07"}, {}},
      {"DCS string ignores BEL", {"\x1bPq\x07[?1h", "\x1b\\" + csi("?1h")}, {1}},
      {"leading plus", {csi("?+1h")}, {1}},
      {"value above 65535", {csi("?65536h")}, {}},
      {"empty piece skipped, others count", {csi("?1;;9h")}, {1, 9}},
      {"bad pieces skipped", {csi("?-1;+;++1;1<;1 ;2004h")}, {2004}},
      {"leading zeros", {csi("?0001h")}, {1}},
      {"CAN abandons a sequence", {"\x1b[?1\x18" "h"}, {}},
      {"SUB abandons a sequence", {"\x1b[?1\x1a" "h"}, {}},
      {"ESC restarts a sequence", {"\x1b[?9\x1b[?1h"}, {1}},
      {"control bytes inside a sequence are ignored", {"\x1b[?1\r\nh"}, {1}},
      {"high byte abandons a sequence", {"\x1b[?1\xc3h"}, {}},
      {"controls after ESC keep waiting", {"\x1b\x7f\x01="}, {66}},
      {"other byte after ESC ends it", {"\x1b(B=" + csi("?1h")}, {1}},
      {"128 parameter bytes are kept", {csi("?" + std::string(126, '0') + "1h")}, {1}},
      {"129 parameter bytes abandon the sequence", {csi("?" + std::string(127, '0') + "1h")}, {}},
  };
  return cases;
}

TEST(ReplayState, ModesFollowTheStream) {
  for (const auto& c : mode_cases()) {
    EXPECT_EQ(fed(c.chunks).active_modes(), c.modes) << c.name;
  }
}

TEST(ReplayState, EverySplitOfTheStreamGivesTheSameModes) {
  // Whatever the read boundaries, the parser must end where one read would.
  for (const auto& c : mode_cases()) {
    std::string whole;
    for (const auto& chunk : c.chunks) whole += chunk;
    // The cuts at 0 and at the full length leave one chunk empty, so an empty feed is covered as
    // well.
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
      ReplayState state = fed({whole.substr(0, cut), whole.substr(cut)});
      ASSERT_EQ(state.active_modes(), c.modes) << c.name << " cut at " << cut;
      // The history keeps the sequences themselves, not just the visible text.
      ASSERT_EQ(state.history.str(), whole) << c.name;
    }
  }
}

TEST(ReplayState, AbandonedSequenceLeavesItsFinalByteAsText) {
  // After 129 parameter bytes the sequence is dropped; "h" is plain text, and a
  // later sequence still works.
  ReplayState state = fed({csi("?" + std::string(128, '1') + "h" + csi("?2004h"))});
  EXPECT_EQ(state.active_modes(), std::vector<uint16_t>{2004});
  // The later sequence has been completed, so the parser is outside any sequence again and the
  // next byte would count as text.
  EXPECT_EQ(state.state, ParserState::Ground);
}

TEST(ReplayState, RenderResetsThenReappliesModesThenHistory) {
  ReplayState state = fed({"a" + csi("?2004h") + "b", csi("?1006;1h") + "\x1b=" + "c"});
  // Each active mode gets a sequence of its own in ascending order, although 2004 was set first
  // and 1006 and 1 came together. The history follows unchanged, with its original sequences still
  // in it.
  const std::string expected = std::string(kReset) + csi("?1h") + csi("?66h") + csi("?1006h") + csi("?2004h") +
                               "a" + csi("?2004h") + "b" + csi("?1006;1h") + "\x1b=" + "c";
  EXPECT_EQ(replay_render(state), expected);
}

TEST(ReplayState, RenderOfEmptyHistoryIsEmptyWhateverTheModes) {
  ReplayState state;
  // Set directly, so a mode is on while no byte has been stored. Rendering then gives nothing at
  // all, not even the reset.
  replay_set_mode(state, 1000, true);
  replay_feed(state, "");
  EXPECT_EQ(replay_render(state), "");
  EXPECT_EQ(state.active_modes(), std::vector<uint16_t>{1000});
}

TEST(ReplayState, FullResetKeepsHistory) {
  ReplayState state = fed({csi("?1h"), "\x1b" "c"});
  // The full reset has cleared mode 1, so nothing is reapplied between the reset and the history.
  // The "?1h" expected here is part of the history.
  EXPECT_EQ(replay_render(state), std::string(kReset) + csi("?1h") + "\x1b" "c");
}

TEST(ReplayState, HistoryKeepsTheLastCapBytes) {
  std::string big(300000, '\0');
  // The letters repeat every 23 bytes, so a tail that starts a byte too early or too late does not
  // match.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);

  ReplayState one_chunk = fed({big});
  EXPECT_EQ(one_chunk.history.str(), big.substr(big.size() - REPLAY_CAP));

  ReplayState exact = fed({big.substr(0, REPLAY_CAP)});
  EXPECT_EQ(exact.history.str(), big.substr(0, REPLAY_CAP));
  // A history filled exactly to the cap has lost nothing yet; one more byte pushes out just the
  // oldest one.
  replay_feed(exact, "!");
  EXPECT_EQ(exact.history.str(), big.substr(1, REPLAY_CAP - 1) + "!");
}

TEST(ReplayState, RingMatchesAPlainTailThroughManyWraps) {
  // Random chunk sizes, some above the cap, checked against a simple model.
  std::mt19937 rng(5);
  ReplayState state;
  std::string model;
  for (int i = 0; i < 400; ++i) {
    size_t n = rng() % 9000;
    if (i % 97 == 0) n = REPLAY_CAP + rng() % 1000;
    // This overrides the line above at step 0, where the history is empty and the chunk is exactly
    // REPLAY_CAP bytes. From then on the history is full, so the same formula gives an empty
    // chunk.
    if (i % 53 == 0) n = REPLAY_CAP - state.history.size();  // fill exactly to the cap
    std::string chunk(n, '\0');
    // Values below 128 include ESC, so the parser runs through random sequences too, and these
    // must not disturb what is stored.
    for (auto& ch : chunk) ch = static_cast<char>(rng() % 128);
    replay_feed(state, chunk);
    model += chunk;
    if (model.size() > REPLAY_CAP) model.erase(0, model.size() - REPLAY_CAP);
    ASSERT_EQ(state.history.size(), model.size()) << "step " << i;
    // The size is compared at every step, the whole content at every tenth and once more after the
    // loop.
    if (i % 10 == 0) {
      ASSERT_TRUE(state.history.str() == model) << "step " << i;
    }
  }
  EXPECT_TRUE(state.history.str() == model);
}

}  // namespace
}  // namespace qm::terminal
