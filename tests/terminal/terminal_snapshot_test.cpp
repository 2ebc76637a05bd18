/*
 * Runs the terminal snapshot against real shell processes and a temporary application-data folder,
 * then compares the JSON reports it leaves on disk. snapshot_terminal_sessions works from the
 * app's live sessions, while write_terminal_snapshot is given id and process pairs directly, so
 * failures can be set up without starting a terminal. Reports end up under APPDATA, which the
 * fixture redirects for each test. The remaining tests cover the rules for identities and restore
 * references and the limits on reading a report back.
 */
#include "terminal/terminal_snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "terminal/session_test_support.h"
#include "terminal/terminal_identity.h"

namespace qm::terminal {
namespace {

namespace fs = std::filesystem;

// appdata has to be declared before appdata_env: members are initialised in that order, and the
// variable takes its value from the folder's path.
class SnapshotTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
  }
  fs::path report(const std::string& id) { return appdata.path() / "dev.quillmere.app" / "terminal-sessions" / (id + ".json"); }
  void write_report(const std::string& id, const std::string& text) {
    fs::create_directories(report(id).parent_path());
    test::write_text(report(id), text);
  }
  // Files other than the reports themselves (a leftover temporary file would show here).
  size_t stray_files() {
    size_t n = 0;
    // Iterating a missing folder throws, so call this only once the folder exists. Only the
    // extension is compared, so a folder named locked.json passes for a report too.
    for (auto& e : fs::directory_iterator(report("x").parent_path()))
      if (e.path().extension() != ".json") ++n;
    return n;
  }

  test::TempDir appdata;
  test::ScopedEnv appdata_env{"APPDATA", appdata.path().string()};
};

TEST_F(SnapshotTest, RecordsIdleAndBusyShellsAndChecksAgents) {
  test::TempDir bin;
  // A program named like an agent: its process name is "claude".
  test::write_executable(bin / "claude", "#!/bin/sh\necho agent-up\nsleep 100\n", fs::perms::owner_all);

  const std::string idle = fresh_id(), busy = fresh_id(), ended = fresh_id(), agent = fresh_id();
  ASSERT_TRUE(ensure_sh(idle, "echo up; read x"));
  // The trailing true stops the shell from replacing itself with sleep, so the terminal keeps a
  // shell with a running child. The idle shell above waits in the builtin read and has no child.
  ASSERT_TRUE(ensure_sh(busy, "echo up; sleep 100; true"));
  ASSERT_TRUE(ensure_sh(ended, "echo up"));
  ASSERT_TRUE(ensure(agent, (bin / "claude").string(), {}));
  for (const auto& id : {idle, busy, ended}) ASSERT_TRUE(wait_output(id, "up"));
  ASSERT_TRUE(wait_exit(ended));
  ASSERT_TRUE(wait_output(agent, "agent-up"));
  write_report(idle, R"({"agent":"shell","id":"shell","cwd":"/work/project"})");

  // The agent has not reported its session yet: the close is refused.
  auto refused = snapshot_terminal_sessions(app.app());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The open claude session has not reported its restore reference yet");

  const std::string agent_report = R"({"agent":"claude","id":"abc-123","cwd":"/p","path":"/x"})";
  write_report(agent, agent_report);
  ASSERT_TRUE(snapshot_terminal_sessions(app.app()));
  // The idle shell keeps the cwd from its earlier report, and the keys come back sorted, which
  // shows the file was written anew. The agent's report below stays byte for byte as it was,
  // including its extra path key.
  EXPECT_EQ(test::read_text(report(idle)), R"({"agent":"shell","cwd":"/work/project","id":"shell"})");
  EXPECT_EQ(test::read_text(report(busy)), R"({"agent":"unreported","cwd":null,"id":"unreported"})");
  EXPECT_EQ(test::read_text(report(ended)), R"({"agent":"shell","cwd":null,"id":"shell"})");
  EXPECT_EQ(test::read_text(report(agent)), agent_report);
  EXPECT_EQ(stray_files(), 0u);
  // The records read back as reports.
  auto back = read_session_report(report(busy));
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->agent, "unreported");
}

TEST_F(SnapshotTest, NoPlainSessionsTouchesNothing) {
  ASSERT_TRUE(snapshot_terminal_sessions(app.app()));
  ASSERT_TRUE(write_terminal_snapshot(app.app(), {}));
  EXPECT_FALSE(fs::exists(report("x").parent_path()));
}

TEST_F(SnapshotTest, EntryFailures) {
  // A process that is gone: keep the window open.
  auto gone = write_terminal_snapshot(app.app(), {{"s1", 0x7ffffff0u}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "Could not inspect terminal s1; keeping it open");
  // An id no report can be named for is skipped; the other terminals are still saved.
  ASSERT_TRUE(write_terminal_snapshot(app.app(), {{"../x", std::nullopt}, {"after-bad", std::nullopt}}));
  EXPECT_EQ(test::read_text(report("after-bad")), R"({"agent":"shell","cwd":null,"id":"shell"})");
  // A report that cannot be replaced: the first entry is already written.
  write_report("first", "{}");
  fs::create_directories(report("locked"));  // a folder where the report should be
  auto blocked = write_terminal_snapshot(app.app(), {{"first", std::nullopt}, {"locked", std::nullopt}});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message.starts_with("Could not save terminal locked: ")) << blocked.error().message;
  EXPECT_EQ(test::read_text(report("first")), R"({"agent":"shell","cwd":null,"id":"shell"})");
  EXPECT_EQ(stray_files(), 0u);
}

TEST_F(SnapshotTest, ReportsOnlyForSafeIdentitiesInAPrivateFolder) {
  for (const std::string& good : std::vector<std::string>{"a", "Z9", "tab-1_x", std::string(512, 'a')}) {
    EXPECT_TRUE(is_safe_identity(good)) << good;
    EXPECT_TRUE(session_report_path(good)) << good;
  }
  // Letters, digits, - and _ are accepted up to 512 bytes, but the first character may not be - or
  // _. The last name here is one byte past the limit.
  for (const std::string& bad : std::vector<std::string>{"", "x.y", "a b", "\xc3\xa9", "a\nb", "-a", "_a", "..", "a/b", "a:b", std::string(513, 'a')}) {
    EXPECT_FALSE(is_safe_identity(bad)) << bad;
    auto path = session_report_path(bad);
    ASSERT_FALSE(path) << bad;
    EXPECT_EQ(path.error().message, "invalid terminal identity");
  }
  // Reports hold working folders: the folder and the application-data folder are the user's alone.
  ASSERT_TRUE(session_report_path("s1"));
  // No report has been written in this test, so the folders inspected below were created by
  // session_report_path itself.
  struct stat st{};
  ASSERT_EQ(::stat(report("s1").parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(report("s1").parent_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SnapshotTest, ReadsReportsUpTo8192Bytes) {
  // The fixed text takes 36 bytes, 34 before the cwd value and 2 after it, so 8156 letters bring
  // the file to exactly 8192.
  write_report("exact", R"({"agent":"claude","id":"a","cwd":")" + std::string(8192 - 36, 'c') + R"("})");
  ASSERT_EQ(fs::file_size(report("exact")), 8192u);
  auto exact = read_session_report(report("exact"));
  ASSERT_TRUE(exact && *exact) << (exact ? "" : exact.error().message);
  EXPECT_EQ((*exact)->id, "a");

  write_report("big", std::string(8193, ' '));
  auto big = read_session_report(report("big"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "Agent session report is too large");

  // A missing file is a success holding no report, hence the extra dereference; malformed JSON and
  // a wrongly typed field are errors.
  EXPECT_FALSE(*read_session_report(report("missing")));
  write_report("bad", "{not json");
  EXPECT_FALSE(read_session_report(report("bad")));
  write_report("typed", R"({"agent":1})");
  EXPECT_FALSE(read_session_report(report("typed")));
}

TEST_F(SnapshotTest, RestoreReferences) {
  // References differ from terminal identities in allowing a dot, though not as the first
  // character.
  struct Case {
    std::string ref;
    bool valid;
  } cases[] = {{"abc", true},   {std::string(512, 'a'), true}, {std::string(513, 'a'), false},
               {"-abc", false}, {"", false},                   {"a.b_c-d", true},
               {"a/b", false},  {".a", false},                  {"é", false}};
  for (const auto& c : cases) EXPECT_EQ(is_valid_restore_reference(c.ref), c.valid) << c.ref;
}

}  // namespace
}  // namespace qm::terminal
