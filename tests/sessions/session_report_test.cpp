/*
 * Checks the way from a report file to a claim on an agent session. Parsing turns JSON text into a
 * Report or nothing; reading adds limits on the file's size and kind before that. Claims then tie
 * one agent session to one terminal until the terminal is forgotten, and they outlast the test
 * that made them, so the claims test releases its own at the end.
 */
#include "sessions/session_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>

#include "support/test_support.h"

namespace qm::sessions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ParseReport, MembersAndTypes) {
  // A null member counts as absent, and unknown members are ignored whatever their type.
  auto full = parse_report(
      R"({"agent":"claude","id":"s1","path":null,"cwd":"/w","permission_mode":"plan","flags":["-y"],"extra":{"x":1}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->agent, "claude");
  EXPECT_EQ(full->id, "s1");
  EXPECT_EQ(full->path, std::nullopt);
  EXPECT_EQ(full->cwd, "/w");
  EXPECT_EQ(full->permission_mode, "plan");
  EXPECT_EQ(full->flags, std::vector<std::string>{"-y"});

  auto minimal = parse_report(R"({"agent":"claude","id":"s1","unknown":true})");
  ASSERT_TRUE(minimal);
  EXPECT_TRUE(minimal->flags.empty());

  // One bad member rejects the whole report: a missing agent or id, a wrong type even inside
  // flags, or the same key given twice.
  for (const char* bad : {R"({"id":"s1"})", R"({"agent":"claude"})", R"({"agent":"claude","id":5})",
                          R"({"agent":"claude","id":"s1","cwd":3})", R"({"agent":"claude","id":"s1","flags":"-y"})",
                          R"({"agent":"claude","id":"s1","flags":[1]})", R"(["claude"])", "not json",
                          R"({"agent":"claude","id":"s1","id":"s2"})"}) {
    EXPECT_FALSE(parse_report(bad)) << bad;
  }
}

class ReportFile : public ::testing::Test {
 protected:
  fs::path file(const std::string& name) { return dir / name; }
  test::TempDir dir;
};

TEST_F(ReportFile, SizeLimit) {
  std::string head = R"({"agent":"claude","id":"s1","pad":")";
  // The 2 stands for the closing quote and brace, so head, padding and ending add up to the limit
  // exactly.
  std::string exact = head + std::string(kMaxReportBytes - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), kMaxReportBytes);
  test::write_text(file("exact.json"), exact);
  // A trailing space is still valid JSON, so only the size can refuse this file.
  test::write_text(file("over.json"), exact + " ");
  EXPECT_TRUE(read_session_report(file("exact.json")));
  EXPECT_FALSE(read_session_report(file("over.json")));
  EXPECT_FALSE(read_session_report(file("missing.json")));
}

TEST_F(ReportFile, OnlyARegularFileUnderItsOwnName) {
  test::write_text(file("target.json"), R"({"agent":"claude","id":"s1"})");
  fs::create_symlink(file("target.json"), file("link.json"));
  // Opening a FIFO for reading normally blocks until a writer comes, and here none does.
  ASSERT_EQ(::mkfifo(file("fifo.json").c_str(), 0600), 0);
  fs::create_directory(file("dir.json"));
  EXPECT_TRUE(read_session_report(file("target.json")));
  EXPECT_FALSE(read_session_report(file("link.json")));
  EXPECT_FALSE(read_session_report(file("dir.json")));
  // A FIFO nobody writes to must not hold the reader.
  auto fifo = std::async(std::launch::async, [&] { return read_session_report(file("fifo.json")); });
  ASSERT_EQ(fifo.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(fifo.get());
}

TEST(Claims, OneTerminalPerAgentSession) {
  Report a{.agent = "claude", .id = "claim-1"};
  EXPECT_EQ(claim_key(a), "claude:claim-1");
  Report pi{.agent = "pi", .id = "s1", .path = "/p/s.jsonl"};
  // pi's key uses the session file when there is one and falls back to the id.
  EXPECT_EQ(claim_key(pi), "pi:/p/s.jsonl");
  pi.path.reset();
  EXPECT_EQ(claim_key(pi), "pi:s1");

  forget_session_report("never-claimed");
  EXPECT_TRUE(claim_agent_session(a, "t-first"));
  // Claiming again from the same terminal succeeds, so a rebuild is not refused.
  EXPECT_TRUE(claim_agent_session(a, "t-first"));
  EXPECT_FALSE(claim_agent_session(a, "t-second"));
  Report b{.agent = "codex", .id = "claim-1"};
  EXPECT_TRUE(claim_agent_session(b, "t-first"));  // one terminal may hold several
  // Forgetting a terminal that holds nothing must not release another's claim.
  forget_session_report("t-second");
  EXPECT_FALSE(claim_agent_session(a, "t-second"));
  // Releases both of t-first's claims, so two other terminals can take one each.
  forget_session_report("t-first");
  EXPECT_TRUE(claim_agent_session(a, "t-second"));
  EXPECT_TRUE(claim_agent_session(b, "t-third"));
  forget_session_report("t-second");
  forget_session_report("t-third");
}

}  // namespace
}  // namespace qm::sessions
