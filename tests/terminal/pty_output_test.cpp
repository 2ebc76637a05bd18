/*
 * Exercises a capped byte buffer that a reader thread pushes into and another thread empties,
 * getting everything gathered so far as one base64 text. The tests compare each take with the
 * encoding of the same bytes in one piece, and read the push outcome to learn whether a flush has
 * to be queued. A push that does not fit waits inside the call, so such pushes run on threads of
 * their own while the test polls the waiter count under the buffer's mutex. A take or a close has
 * to free a waiting push before its thread is joined, or the join would never return.
 */
#include "terminal/pty_output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "support/test_support.h"

namespace qm::terminal {
namespace {

size_t waiters(PtyOutput& out) {
  std::lock_guard lock(out.mutex);
  return out.waiters;
}

// Pushes from a thread of its own and records the outcome.
struct BackgroundPush {
  std::atomic<bool> done{false};
  std::atomic<PushOutcome> outcome{PushOutcome::Appended};
  // Declared last, so that done and outcome are initialised before the thread starts writing to
  // them.
  std::thread thread;
  BackgroundPush(PtyOutput& out, std::string bytes)
      : thread([this, &out, bytes = std::move(bytes)] {
          outcome = pty_output_push(out, bytes);
          // Set after the outcome, so whoever sees done as true also reads the final outcome.
          done = true;
        }) {}
  ~BackgroundPush() { thread.join(); }
};

TEST(PtyOutput, TakeEncodesEveryPushedByteWhateverTheSplit) {
  struct Case {
    const char* name;
    std::vector<std::string> pushes;
    std::string expected;
  };
  // "ab" then "cdefg" is seven bytes: two full groups of three and a lone "g", which becomes
  // "Zw==". The bytes 00 80 are given with a length because the zero byte would otherwise end the
  // string.
  const std::vector<Case> cases = {
      {"empty buffer", {}, ""},
      {"one byte pads twice", {"a"}, "YQ=="},
      {"two bytes pad once", {"ab"}, "YWI="},
      {"three single bytes make one group", {"a", "b", "c"}, "YWJj"},
      {"leftover filled by the next push", {"ab", "cdefg"}, "YWJjZGVmZw=="},
      {"leftover not filled", {"a", "b"}, "YWI="},
      {"high bytes", {std::string("\xff\xfe"), std::string("\x00\x80", 2)}, "//4AgA=="},
      {"empty push changes nothing", {"", "abc", ""}, "YWJj"},
  };
  for (const auto& c : cases) {
    PtyOutput out;
    for (const auto& p : c.pushes) EXPECT_NE(pty_output_push(out, p), PushOutcome::Closed) << c.name;
    EXPECT_EQ(pty_output_take(out), c.expected) << c.name;
    // The padded tail counts as taken too; no leftover byte is held back for the next take.
    EXPECT_EQ(out.pending, 0u) << c.name;
  }
}

TEST(PtyOutput, RandomSplitsMatchOneShotEncoding) {
  std::mt19937 rng(42);
  PtyOutput out;
  for (int round = 0; round < 50; ++round) {
    std::string all;
    // Nobody takes while a round fills, so it has to stay under the cap. It ends at 59,999 + 699 =
    // 60,698 bytes at most.
    while (all.size() < 60000) {
      std::string piece(rng() % 700, '\0');
      for (auto& ch : piece) ch = static_cast<char>(rng());
      ASSERT_NE(pty_output_push(out, piece), PushOutcome::Closed);
      all += piece;
    }
    const std::string text = pty_output_take(out);
    ASSERT_EQ(text, base64_encode(all)) << "round " << round;
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, all);
  }
}

TEST(PtyOutput, OnlyTheFirstPushAfterATakeQueuesAFlush) {
  PtyOutput out;
  EXPECT_EQ(pty_output_push(out, "a"), PushOutcome::AppendedQueueFlush);
  EXPECT_EQ(pty_output_push(out, "b"), PushOutcome::Appended);
  EXPECT_EQ(pty_output_push(out, ""), PushOutcome::Appended);
  EXPECT_EQ(pty_output_take(out), "YWI=");
  EXPECT_EQ(pty_output_push(out, "c"), PushOutcome::AppendedQueueFlush);
}

TEST(PtyOutput, PushAfterCloseChangesNothing) {
  PtyOutput out;
  ASSERT_EQ(pty_output_push(out, "abcd"), PushOutcome::AppendedQueueFlush);
  pty_output_close(out);
  EXPECT_EQ(pty_output_push(out, "more"), PushOutcome::Closed);
  // Pending counts raw bytes, so "abcd" is 4 although its text is 8 characters long.
  EXPECT_EQ(out.pending, 4u);
  // A flush queued before the close still gets what was pushed.
  EXPECT_EQ(pty_output_take(out), "YWJjZA==");
}

TEST(PtyOutput, FullBufferMakesThePusherWaitUntilATake) {
  PtyOutput out;
  const std::string full(OUTPUT_CAP, 'x');
  ASSERT_EQ(pty_output_push(out, full), PushOutcome::AppendedQueueFlush);
  EXPECT_EQ(out.pending, OUTPUT_CAP);

  BackgroundPush late(out, "y");
  // Seeing the waiter first proves that the push is blocked; without this, done could be false
  // just because the thread had not started yet.
  ASSERT_TRUE(test::wait_until([&] { return waiters(out) == 1; }));
  EXPECT_FALSE(late.done);

  const std::string text = pty_output_take(out);
  EXPECT_EQ(text, base64_encode(full));
  ASSERT_TRUE(test::wait_until([&] { return late.done.load(); }));
  // The take emptied the buffer, so the late push is the first one after it and has to ask for a
  // new flush.
  EXPECT_EQ(late.outcome, PushOutcome::AppendedQueueFlush);
  EXPECT_EQ(pty_output_take(out), "eQ==");
}

TEST(PtyOutput, TakeWakesOneWaiterAndCloseWakesAll) {
  PtyOutput out;
  ASSERT_NE(pty_output_push(out, std::string(OUTPUT_CAP, 'x')), PushOutcome::Closed);
  // Each waiter needs more than half the cap, so one take makes room for one only.
  BackgroundPush first(out, std::string(40000, 'a'));
  BackgroundPush second(out, std::string(40000, 'b'));
  ASSERT_TRUE(test::wait_until([&] { return waiters(out) == 2; }));

  (void)pty_output_take(out);
  // Adding the two flags counts the finished pushes. The loser has to be waiting again, hence the
  // check for one waiter.
  ASSERT_TRUE(test::wait_until([&] { return (first.done + second.done) == 1 && waiters(out) == 1; }));
  EXPECT_EQ(out.pending, 40000u);

  pty_output_close(out);
  ASSERT_TRUE(test::wait_until([&] { return first.done && second.done; }));
  // Either thread may win the room, so the winner is read off and the other one must have been
  // closed.
  const bool first_won = first.outcome != PushOutcome::Closed;
  EXPECT_EQ((first_won ? second : first).outcome.load(), PushOutcome::Closed);
  EXPECT_EQ(waiters(out), 0u);
}

TEST(PtyOutput, ReaderAndMainThreadMoveEveryByteInOrder) {
  // A producer far faster than the consumer: back-pressure must keep every
  // byte, in order, and never let more than the cap wait.
  PtyOutput out;
  std::string sent;
  // i * 31 alone repeats every 256 bytes; i / 7 stretches the pattern, so a lost or swapped block
  // shows up.
  for (size_t i = 0; i < 600000; ++i) sent.push_back(static_cast<char>(i * 31 + i / 7));
  std::atomic<size_t> flushes_asked{0};
  std::thread reader([&] {
    std::mt19937 rng(1);
    size_t at = 0;
    while (at < sent.size()) {
      const size_t n = std::min<size_t>(sent.size() - at, 1 + rng() % 5000);
      const auto outcome = pty_output_push(out, std::string_view(sent).substr(at, n));
      EXPECT_NE(outcome, PushOutcome::Closed);
      if (outcome == PushOutcome::AppendedQueueFlush) ++flushes_asked;
      at += n;
    }
    pty_output_close(out);
  });
  std::string received;
  for (;;) {
    bool closed;
    {
      // The flag is read before the take: once it is true all pushes are over, and the take below
      // collects the last bytes.
      std::lock_guard lock(out.mutex);
      EXPECT_LE(out.pending, OUTPUT_CAP);
      closed = out.closed;
    }
    // Each take is padded on its own, so the texts are decoded one by one and the bytes joined,
    // not the texts.
    auto decoded = base64_decode(pty_output_take(out));
    ASSERT_TRUE(decoded.has_value());
    received += *decoded;
    if (closed) break;
  }
  reader.join();
  received += *base64_decode(pty_output_take(out));
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
  EXPECT_GT(flushes_asked.load(), 0u);
}

}  // namespace
}  // namespace qm::terminal
