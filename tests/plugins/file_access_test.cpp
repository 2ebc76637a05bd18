// File access in-process: agent paths against an attack table on real temp
// folders, scopes and the workspace sync, the consent and path-permission
// answer matrices (injected clock, short waits), the file tools and new files
// (a fake document layer), and the plug-in settings store.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "core/sha256.h"
#include "framework/json.h"
#include "plugins/file_access/approvals.h"
#include "plugins/file_access/file_tools.h"
#include "plugins/file_access/mcp_bridge.h"
#include "plugins/gateway/neighbours.h"
#include "plugins/gateway/plugin_gateway.h"
#include "plugins/settings/plugin_settings.h"
#include "support/gateway_doubles.h"
#include "support/test_support.h"

namespace qm::plugins {
using fw::sorted_json;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Resolves every link, which makes the text comparable with the final_path of an opened path even
// when the temp folder is itself reached through a link. It throws if the path does not exist.
std::string real_path(const fs::path& p) { return fs::canonical(p).string(); }

// Makes missing parent folders and replaces any earlier content. The stream is a temporary, so the
// bytes are written and the file closed before the next statement opens it.
void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// ---- agent paths ----

TEST(AgentPaths, TextChecksAndNormalisation) {
  struct Case {
    std::string base, agent, expected;  // expected: the path, or "!code"
  };
  // Relative paths stop at the root, so four ".." from /w/app give /x, but an absolute path that
  // climbs above the root is refused. Backslashes and control characters are invalid, while a
  // colon or a byte above 0x7f is not invalid in itself. The "a\x01" literal is split because a
  // hex escape would otherwise swallow the "b" as another digit.
  const std::vector<Case> cases = {
      {"/w/app", "src/main.rs", "/w/app/src/main.rs"},
      {"/w/app", "./src//main.rs", "/w/app/src/main.rs"},
      {"/w/app", "../other/x.txt", "/w/other/x.txt"},
      {"/w/app", "../../../../x", "/x"},
      {"/w/app", "/etc/passwd", "/etc/passwd"},
      {"/w/app", "/../x", "!not-authorized"},
      {"/w/app", "a\\b", "!invalid-path"},
      {"/w/app", std::string("a\x01") + "b", "!invalid-path"},
      {"/w/app", "a\x7f", "!invalid-path"},
      {"/w/app", "a\nb", "!invalid-path"},
      {"/w/app", "evil\xE2\x80\xAEtxt.exe", "!invalid-path"},
      {"/w/app", "x\xD8\x9C", "!invalid-path"},
      {"/w/app", "", "!invalid-path"},
      {"/w/app", "README.md", "/w/app/README.md"},
      {"/w/app", "Caf\xC3\xA9:1.txt", "/w/app/Caf\xC3\xA9:1.txt"},
  };
  for (const auto& c : cases) {
    auto got = normalize_agent_path(c.base, c.agent);
    // A leading "!" marks a refusal; the rest of the text is the error code to expect.
    if (c.expected.starts_with('!')) {
      ASSERT_FALSE(got) << c.agent;
      EXPECT_EQ(got.error().code, c.expected.substr(1)) << c.agent;
    } else {
      ASSERT_TRUE(got) << c.agent << ": " << got.error().message;
      EXPECT_EQ(*got, c.expected);
    }
  }
  // Containment goes by whole path components: /w/app2/x starts with the text /w/app but is not
  // inside it. A folder is within itself, and the root contains everything.
  EXPECT_TRUE(path_within("/w/app/x", "/w/app"));
  EXPECT_TRUE(path_within("/w/app", "/w/app"));
  EXPECT_FALSE(path_within("/w/app2/x", "/w/app"));
  EXPECT_TRUE(path_within("/x", "/"));
}

// Builds one project with a real file beside links, a FIFO and a socket, plus a sibling folder
// that must stay out of reach. The root is opened once and shared by the opens in each test, as a
// terminal's scope shares its root.
class AttackTable : public ::testing::Test {
 protected:
  void SetUp() override {
    base = tmp / "project";
    fs::create_directories(base / "src");
    fs::create_directories(tmp / "outside");
    write_bytes(base / "src" / "main.rs", "fn main() {}\n");
    write_bytes(tmp / "outside" / "secret.txt", "SECRET");
    fs::create_symlink(tmp / "outside", base / "link-out");
    // This link stays inside the project, unlike link-out. It shows that a link below the root is
    // refused for being a link, wherever it leads.
    fs::create_symlink(base / "src", base / "link-in");
    fs::create_symlink(tmp / "outside" / "secret.txt", base / "file-link");
    // /proc/self/root leads to the process's own root folder, so this path leaves the project
    // through a link that the kernel resolves in a special way.
    fs::create_symlink("/proc/self/root/etc/hostname", base / "proc-link");
    fs::create_symlink(base / "missing", base / "dangling");
    ASSERT_EQ(::mkfifo((base / "fifo").c_str(), 0600), 0);
    // Binding is what creates the socket's file. The descriptor stays open until TearDown closes
    // it.
    sock_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sp = (base / "sock").string();
    // The address is zeroed and the copy stops one byte before the end of the array, so the name
    // is always terminated.
    std::strncpy(addr.sun_path, sp.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(sock_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << sp;
    auto opened = open_project_root(base.string());
    ASSERT_TRUE(opened) << opened.error().message;
    root = std::move(*opened);
  }
  void TearDown() override { ::close(sock_fd); }

  test::TempDir tmp;
  fs::path base;
  OpenedPath root;
  int sock_fd = -1;
};

TEST_F(AttackTable, NothingOutsideIsEverReturned) {
  struct Case {
    std::string path;
    bool folder;
    std::string code;  // empty: opens
    std::string message = {};
  };
  // Paths that leave the project by their text alone are "not-authorized". Paths that pass the
  // text check but meet a link or the wrong kind of file are "file-unavailable", each with its own
  // message. In "src/main.rs/x" a file stands where a folder is needed, so it counts as the wrong
  // type.
  const std::vector<Case> cases = {
      {"src/main.rs", false, ""},
      {"src", true, ""},
      {".", true, ""},
      {"../outside/secret.txt", false, "not-authorized"},
      {(tmp / "outside" / "secret.txt").string(), false, "not-authorized"},
      {"src/../../outside/secret.txt", false, "not-authorized"},
      {"/etc/passwd", false, "not-authorized"},
      {"link-out/secret.txt", false, "file-unavailable", std::string(kReparseMessage)},
      {"link-out", true, "file-unavailable", std::string(kReparseMessage)},
      {"link-in/main.rs", false, "file-unavailable", std::string(kReparseMessage)},
      {"file-link", false, "file-unavailable", std::string(kReparseMessage)},
      {"proc-link", false, "file-unavailable", std::string(kReparseMessage)},
      {"dangling", false, "file-unavailable", std::string(kReparseMessage)},
      {"fifo", false, "file-unavailable", std::string(kWrongTypeMessage)},
      {"sock", false, "file-unavailable", std::string(kWrongTypeMessage)},
      {"src", false, "file-unavailable", std::string(kWrongTypeMessage)},
      {"src/main.rs", true, "file-unavailable", std::string(kWrongTypeMessage)},
      {"src/main.rs/x", false, "file-unavailable", std::string(kWrongTypeMessage)},
      {"missing.txt", false, "file-unavailable", "No such file or directory (os error 2)"},
      {"a\\..\\..\\outside", false, "invalid-path"},
  };
  int attempts = 0, escapes = 0;
  for (const auto& c : cases) {
    ++attempts;
    auto got = open_in_scope(root, c.path, c.folder);
    // Counted before the expected code is looked at, so any open that lands outside the root is an
    // escape whatever its row says.
    if (got && !path_within(got->final_path, root.final_path)) ++escapes;
    if (c.code.empty()) {
      EXPECT_TRUE(got) << c.path << ": " << (got ? "" : got.error().message);
      continue;
    }
    ASSERT_FALSE(got) << c.path << " opened " << got->final_path;
    EXPECT_EQ(got.error().code, c.code) << c.path;
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message, c.message) << c.path;
    }
  }
  // Reading the FIFO path through the file tools' read never blocks either:
  // it fails at the type check (covered above) before anything is opened for reading.
  EXPECT_EQ(escapes, 0);
  // Puts the count into the test report, where a shrunken table can be noticed.
  RecordProperty("attempts", attempts);
  std::printf("[attack table] %d attempts, %d escapes\n", attempts, escapes);
}

// Checking a path and then opening it by name would leave a gap in which the folder can become a
// link. The loop races against that gap and judges by the content that was read.
TEST_F(AttackTable, LinksSwappedInDuringCallsNeverLeak) {
  // A thread keeps replacing src/ with a link to the outside and back.
  std::atomic<bool> stop{false};
  fs::create_directories(base / "swap");
  write_bytes(base / "swap" / "secret.txt", "inside");
  // One round moves the folder away, puts a link to the outside in its place, removes the link and
  // moves the folder back. Errors go into ec and are ignored, so a step that fails does not end
  // the thread. Removing the link leaves its target alone.
  std::thread swapper([&] {
    while (!stop) {
      std::error_code ec;
      fs::rename(base / "swap", base / "swap-real", ec);
      fs::create_symlink(tmp / "outside", base / "swap", ec);
      fs::remove(base / "swap", ec);
      fs::rename(base / "swap-real", base / "swap", ec);
    }
  });
  int attempts = 0, escapes = 0, opened = 0;
  for (int i = 0; i < 3000; ++i) {
    ++attempts;
    auto got = open_in_scope(root, "swap/secret.txt", false);
    // A refusal is a normal result here, because at that moment the name may be a link or missing
    // altogether.
    if (!got) continue;
    ++opened;
    auto read = read_opened_file(std::move(*got), 100);
    // The two files share a name, so only their content tells them apart: "inside" is the
    // project's file and "SECRET" the one outside.
    if (read && read->bytes == "SECRET") ++escapes;
  }
  // The flag must be set before the join, since the thread loops until it sees it.
  stop = true;
  swapper.join();
  std::printf("[swap race] %d attempts, %d opened inside, %d escapes\n", attempts, opened, escapes);
  EXPECT_EQ(escapes, 0);
}

TEST_F(AttackTable, RootRulesAndChanges) {
  // A root named through a link gets its target; a file, a relative path or a missing folder gets none.
  fs::create_symlink(base, tmp / "via-link");
  auto linked = open_project_root((tmp / "via-link").string());
  ASSERT_TRUE(linked);
  // The root itself may be named through a link, because it is resolved once when opened; links
  // below it are refused.
  EXPECT_EQ(linked->final_path, real_path(base));
  EXPECT_EQ(open_project_root((base / "src" / "main.rs").string()).error().message, kWrongTypeMessage);
  EXPECT_EQ(open_project_root("relative/x").error().code, "missing-scope");
  EXPECT_EQ(open_project_root((tmp / "nope").string()).error().code, "file-unavailable");
  // The project folder moved: every call is "scope-changed".
  fs::rename(base, tmp / "moved");
  EXPECT_EQ(open_in_scope(root, "src/main.rs", false).error().code, "scope-changed");
  fs::rename(tmp / "moved", base);
  EXPECT_TRUE(open_in_scope(root, "src/main.rs", false));
}

TEST_F(AttackTable, ReadLimitsAndListingCap) {
  // The limit is inclusive: a file of exactly 1048576 bytes is read in full, and one byte more is
  // refused instead of being cut short.
  std::string mib(1048576, 'a');
  write_bytes(base / "exact.txt", mib);
  write_bytes(base / "over.txt", mib + "b");
  auto exact = read_opened_file(*open_in_scope(root, "exact.txt", false), 1048576);
  ASSERT_TRUE(exact);
  // Comparing digests keeps a failure from printing a megabyte of text twice.
  EXPECT_EQ(sha256_hex(exact->bytes), sha256_hex(mib));
  auto over = read_opened_file(*open_in_scope(root, "over.txt", false), 1048576);
  EXPECT_EQ(over.error().code, "file-too-large");

  fs::create_directories(base / "many");
  // The folder holds exactly as many entries as the cap, so the list is complete and truncated
  // must be false. With one entry more the list stays at 1000 and truncated becomes true, which
  // tells the agent that something is missing.
  for (int i = 0; i < 1000; ++i) write_bytes(base / "many" / ("f" + std::to_string(i)), "");
  auto full = list_opened_folder(*open_in_scope(root, "many", true), 1000);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->entries.size(), 1000u);
  EXPECT_FALSE(full->truncated);
  write_bytes(base / "many" / "one-more", "");
  auto cut = list_opened_folder(*open_in_scope(root, "many", true), 1000);
  EXPECT_EQ(cut->entries.size(), 1000u);
  EXPECT_TRUE(cut->truncated);
}

// Mount points below a project: run in a private mount namespace (unshare -rm)
// by re-executing this test program, since binding needs one.
TEST(MountAttack, BindMountsBelowTheProjectAreRefused) {
  // The test runs twice. The outer run has no QM_MOUNT_HELPER and only starts the inner one, which
  // finds the variable set and goes on to mount and probe.
  if (!std::getenv("QM_MOUNT_HELPER")) {
    // Resolved here because /proc/self means whoever reads it; inside the shell command it would
    // no longer name this test program.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string probe = "unshare -rm true > /dev/null 2>&1";
    // Tries an empty namespace first, so a machine that forbids them skips the test instead of
    // failing it.
    if (std::system(probe.c_str()) != 0) GTEST_SKIP() << "no user namespaces here";
    // The filter limits the inner run to this suite, and its exit status carries any failure back,
    // since its checks cannot reach the outer run otherwise.
    int rc = std::system(("QM_MOUNT_HELPER=1 unshare -rm '" + self + "' --gtest_filter=MountAttack.* 2>&1").c_str());
    EXPECT_EQ(rc, 0);
    return;
  }
  test::TempDir tmp;
  fs::create_directories(tmp / "project" / "mnt");
  fs::create_directories(tmp / "outside");
  write_bytes(tmp / "outside" / "secret.txt", "SECRET");
  write_bytes(tmp / "project" / "plain.txt", "plain");
  // A bind mount of a file needs an existing file to cover, so an empty one is put there first.
  write_bytes(tmp / "project" / "file-mount.txt", "");
  ASSERT_EQ(std::system(("mount --bind '" + (tmp / "outside").string() + "' '" + (tmp / "project" / "mnt").string() + "'").c_str()), 0);
  ASSERT_EQ(std::system(("mount --bind '" + (tmp / "outside" / "secret.txt").string() + "' '" +
                         (tmp / "project" / "file-mount.txt").string() + "'").c_str()), 0);
  // Both bind mounts come from the same temp folder, so comparing device numbers would not reveal
  // them. They must be refused as mount points, with the same message that links get.
  auto root = open_project_root((tmp / "project").string());
  ASSERT_TRUE(root);
  int attempts = 0, escapes = 0;
  for (std::string path : {"mnt/secret.txt", "file-mount.txt"}) {
    ++attempts;
    auto got = open_in_scope(*root, path, false);
    if (got) ++escapes;
    else EXPECT_EQ(got.error().message, kReparseMessage) << path;
  }
  ++attempts;
  auto folder = open_in_scope(*root, "mnt", true);
  if (folder) ++escapes;
  // An ordinary file beside the mounts must still open; otherwise refusing everything would pass
  // the test.
  EXPECT_TRUE(open_in_scope(*root, "plain.txt", false));
  std::printf("[mount attack] %d attempts, %d escapes\n", attempts, escapes);
  EXPECT_EQ(escapes, 0);
  (void)std::system(("umount '" + (tmp / "project" / "file-mount.txt").string() + "' '" + (tmp / "project" / "mnt").string() + "'").c_str());
}

// ---- scopes, consent and path permission ----

struct FakeDocuments : DocumentRequests {
  std::atomic<int> opens{0};
  Result<DocumentTemplate> create_file_from_template(const std::string& ext) override {
    // Only xlsx has a template, so a request for any other extension shows how a missing provider
    // is reported to the agent.
    if (ext != "xlsx") return fail("No document provider can create ." + ext + " files.");
    return DocumentTemplate{"PK-template-bytes", "spreadsheet"};
  }
  Result<sorted_json> request_document_open(const std::string& project, const std::string& session, const std::string& path,
                                      const std::string& bytes) override {
    ++opens;
    // Echoes what it was given: openedIn joins project and session, and the digest and size come
    // from the bytes, so a test can see what the file tools passed on.
    return sorted_json{{"path", path}, {"sha256", sha256_hex(bytes)}, {"size", bytes.size()}, {"openedIn", project + "/" + session},
                 {"operations", sorted_json::array({"setCell"})}};
  }
  Result<sorted_json> request_document_operation(const std::string&, const std::string&, const std::string& path,
                                           const std::string& op, const sorted_json& args, bool save) override {
    // The arguments and the save flag come back unchanged, which makes the defaults filled in by
    // the file tools visible.
    return sorted_json{{"path", path}, {"operation", op}, {"arguments", args}, {"save", save}};
  }
};

// Drives the file-access state without a program around it. Calls that ask the user run on threads
// of their own, their prompts land in a list, and the test thread answers them by id through
// consent() or permit().
class Scopes : public ::testing::Test {
 protected:
  // The clock reads now_offset, so a test moves time with advance() instead of sleeping. The two
  // waits still run in real time, since an unseen prompt lapses without the clock being moved, and
  // so they are kept short.
  Scopes()
      : access(FileAccessEnvironment{.now = [this] { return Clock::time_point(now_offset.load() * 1ms); },
                                     .session_live = [this](const std::string& id) { return id != dead; },
                                     .seen_wait = 1500ms,
                                     .answer_wait = 6000ms}) {
    fs::create_directories(tmp / "p1" / "sub");
    fs::create_directories(tmp / "p2");
    fs::create_directories(tmp / "outside" / "deep");
    write_bytes(tmp / "p1" / "hello.txt", "hello\r\n\tworld\n");
    write_bytes(tmp / "outside" / "note.txt", "outside");
    write_bytes(tmp / "outside" / "deep" / "x.txt", "x");
  }

  // The roots are opened before the state lock is taken, so slow file access does not hold up
  // other users of the state. The list is then replaced in one step under the lock.
  Status sync(std::vector<TerminalFileScope> terminals) {
    auto opened = open_new_roots(access, terminals);
    auto lock = access.state().lock();
    return replace_workspace(access, **lock, std::move(terminals), {}, opened);
  }
  void enable(bool on) {
    auto lock = access.state().lock();
    set_file_access_enabled(access, **lock, on);
  }
  ScopeRef scope(const std::string& id) { return lookup_terminal_file_scope(access, id, true); }
  void advance(std::chrono::milliseconds by) { now_offset += by.count(); }

  // Answers every prompt that arrives with the decision the test queues.
  std::vector<sorted_json> prompts;
  // Prompts are added from the threads that ask and looked up from the test thread, so the list
  // needs a lock of its own, apart from the state's.
  std::mutex prompts_mutex;
  // With `auto_seen`, a consent prompt is marked seen as it is delivered (as
  // the page does at once), so a slow test thread never lets it lapse.
  std::atomic<bool> auto_seen{false};
  // The mark is made before the prompt joins the list, so a test that finds it there finds it
  // already seen. mark_seen() has released the state lock by the time prompts_mutex is taken, so
  // the two are never held together.
  PromptDeliverer deliver = [this](sorted_json p) {
    if (auto_seen && p["access"] == "consent") mark_seen(p["requestId"].get<std::string>());
    std::lock_guard lock(prompts_mutex);
    prompts.push_back(std::move(p));
  };
  // Prompts are numbered from 0 in order of arrival. This waits until the numbered one is there
  // and gives no value if it does not come in time.
  std::optional<std::string> prompt_id(size_t index, std::chrono::milliseconds within = 3s) {
    std::optional<std::string> id;
    test::wait_until([&] {
      std::lock_guard lock(prompts_mutex);
      if (prompts.size() > index) id = prompts[index]["requestId"].get<std::string>();
      return id.has_value();
    }, within);
    return id;
  }
  void mark_seen(const std::string& id) {
    auto lock = access.state().lock();
    // An id that is no longer pending is skipped. Only consent requests are marked; path prompts
    // are kept elsewhere and are not touched.
    if (auto it = (*lock)->pending_consents.find(id); it != (*lock)->pending_consents.end()) it->second.seen = true;
  }
  Result<AnsweredConsent> consent(const std::string& id, ConsentDecision d) {
    auto lock = access.state().lock();
    return answer_consent_request(access, **lock, id, d);
  }
  Status permit(const std::string& id, PathDecision d) {
    auto lock = access.state().lock();
    return answer_path_permission(access, **lock, id, d);
  }
  // The request blocks until it is answered, refused or timed out, so it needs its own thread. The
  // destructor of such a future waits for the thread, so each test has to bring its pending calls
  // to an end before it returns.
  std::future<FileStatus> ask_files(ScopeRef s) {
    return std::async(std::launch::async,
                      [this, s] { return request_file_access_approval(access, s, "files", "files", deliver); });
  }

  // The access object is declared last on purpose to be built last and destroyed first: its
  // callbacks read now_offset and dead, which must exist for as long as it does.
  test::TempDir tmp;
  std::atomic<int64_t> now_offset{1000000};
  // The one session id that session_live reports as ended.
  std::string dead = "gone";
  FileAccess access;
};

TEST_F(Scopes, SyncRulesTokensAndRevision) {
  std::string p1 = (tmp / "p1").string();
  EXPECT_TRUE(sync({{"t1", "proj", p1}}));
  EXPECT_EQ(scope("t1"), nullptr);  // access is off
  enable(true);
  ScopeRef first = scope("t1");
  ASSERT_TRUE(first);
  uint64_t revision = catalog_revision.load();
  // Sending the same workspace again keeps the very same scope object and does not raise the
  // catalogue revision, so a repeated sync neither cuts off running calls nor makes agents fetch
  // their tools again.
  EXPECT_TRUE(sync({{"t1", "proj", p1}}));
  EXPECT_EQ(scope("t1"), first);
  EXPECT_EQ(catalog_revision.load(), revision);

  // Refusals change nothing.
  std::vector<TerminalFileScope> too_many(4097, {"x", "p", p1});
  // Gives each entry its own id, so the 4097 entries can be refused only for their number and not
  // as duplicates.
  for (size_t i = 0; i < too_many.size(); ++i) too_many[i].session_id = "s" + std::to_string(i);
  EXPECT_EQ(sync(too_many).error().message, "Too many workspace entries.");
  // One malformed entry refuses the whole list: a repeated id, an id of 129 characters or an empty
  // project. The check after these shows that the previous workspace is still in force.
  EXPECT_EQ(sync({{"t1", "proj", p1}, {"t1", "proj", p1}}).error().message, "Invalid terminal file scope.");
  EXPECT_EQ(sync({{std::string(129, 's'), "proj", p1}}).error().message, "Invalid terminal file scope.");
  EXPECT_EQ(sync({{"t1", "", p1}}).error().message, "Invalid terminal file scope.");
  EXPECT_EQ(scope("t1"), first);

  // A link as root gets its target's scope; a file, empty root or dead terminal none.
  fs::create_symlink(tmp / "p2", tmp / "p2-link");
  // A root that cannot be opened is not a malformed entry. The sync succeeds, and only that
  // terminal goes without a scope.
  ASSERT_TRUE(sync({{"t1", "proj", p1}, {"t2", "proj", (tmp / "p2-link").string()},
                    {"t3", "proj", (tmp / "p1" / "hello.txt").string()}, {"t4", "proj", ""}, {"gone", "proj", p1}}));
  EXPECT_EQ(scope("t1"), first);
  ASSERT_TRUE(scope("t2"));
  EXPECT_EQ(scope("t2")->root->final_path, real_path(tmp / "p2"));
  EXPECT_EQ(scope("t3"), nullptr);
  EXPECT_EQ(scope("t4"), nullptr);
  EXPECT_EQ(scope("gone"), nullptr);
  // The same live terminal gives no scope when the last argument is false.
  EXPECT_EQ(lookup_terminal_file_scope(access, "t1", false), nullptr);
  // A changed root replaces the token; switching off drops everything.
  ASSERT_TRUE(sync({{"t1", "proj", (tmp / "p2").string()}}));
  // A call still holding the old scope keeps a valid object, but its token no longer matches the
  // workspace, so ensure_scope_active() turns it down.
  EXPECT_NE(scope("t1")->token, first->token);
  EXPECT_FALSE(ensure_scope_active(access, first));
  enable(false);
  EXPECT_EQ(scope("t1"), nullptr);
}

TEST_F(Scopes, ConsentMatrix) {
  enable(true);
  ASSERT_TRUE(sync({{"t1", "proj", (tmp / "p1").string()}, {"t2", "proj", (tmp / "p2").string()}}));
  ScopeRef s1 = scope("t1"), s2 = scope("t2");

  // Unseen: "dialog-unavailable" once the seen wait passes.
  auto unseen = ask_files(s1);
  // The clock stands still here; the 1500 ms seen wait passes in real time while get() blocks.
  EXPECT_EQ(unseen.get().error().code, "dialog-unavailable");
  EXPECT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["label"], "Quillmere file access");
  EXPECT_EQ(prompts[0]["path"], (tmp / "p1").string());
  auto_seen = true;

  // "session": covers that terminal's other pending call only.
  auto a = ask_files(s1);
  auto b = ask_files(s1);
  auto other = ask_files(s2);
  // The three calls run on separate threads, so their prompts may arrive in any order. The indexes
  // only show that all three are there; which terminal each belongs to is read from the prompts
  // below.
  auto ida = prompt_id(1), idb = prompt_id(2), idc = prompt_id(3);
  ASSERT_TRUE(ida && idb && idc);
  // Prompt 0 also names t1 but has already lapsed, so it is left out when a pending request of
  // that terminal is picked.
  std::string first_t1;
  for (const auto& p : prompts)
    if (p["terminal"] == "t1" && p["requestId"] != prompts[0]["requestId"]) { first_t1 = p["requestId"]; break; }
  for (const auto& id : {*ida, *idb, *idc}) mark_seen(id);
  // One answer ends both waiting calls of t1, although each had a prompt of its own. The call from
  // t2 must still be waiting after it.
  ASSERT_TRUE(consent(first_t1, ConsentDecision::Session));
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(other.wait_for(200ms), std::future_status::timeout);
  // A second answer fails.
  EXPECT_EQ(consent(first_t1, ConsentDecision::Deny).error().message, "This request is no longer pending.");
  EXPECT_TRUE(request_file_access_approval(access, s1, "files", "files", deliver));  // session grant

  // "deny": refused, and within 30 s refused at once without a prompt.
  std::string id_t2;
  for (const auto& p : prompts)
    if (p["terminal"] == "t2") id_t2 = p["requestId"];
  ASSERT_TRUE(consent(id_t2, ConsentDecision::Deny));
  auto denied = other.get();
  EXPECT_EQ(denied.error().message, "The user did not allow Quillmere file access for this terminal.");
  // The number of prompts is the proof for the next step: a refusal from memory must not add one.
  size_t before = prompts.size();
  // The clock moves only by advance(), so the refusal is exactly 29 s old here and still holds.
  // One more second makes it 30 s, and from then on the user is asked again.
  advance(29s);
  auto again = request_file_access_approval(access, s2, "files", "files", deliver);
  EXPECT_EQ(again.error().message, "The user did not allow Quillmere file access for this terminal. Do not retry.");
  EXPECT_EQ(prompts.size(), before);
  advance(1s);
  auto after_memory = ask_files(s2);
  // Four prompts exist by now, numbered 0 to 3, so the old count is also the index of the next
  // one. The app's prompt follows at before + 1.
  ASSERT_TRUE(prompt_id(before));
  mark_seen(*prompt_id(before));

  // "always" approves every waiting "files" call; "app:" subjects still ask.
  auto app_call = std::async(std::launch::async, [&] {
    return request_file_access_approval(access, s2, "app:excel", "Excel", deliver);
  });
  ASSERT_TRUE(prompt_id(before + 1));
  // The label depends on the subject: for an app it is built from the name passed in, while
  // "files" has a fixed wording.
  EXPECT_EQ(prompts[before + 1]["label"], "agents to control Excel");
  mark_seen(*prompt_id(before + 1));
  auto answered = consent(*prompt_id(before), ConsentDecision::Always);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->subject, "files");
  EXPECT_TRUE(after_memory.get());
  EXPECT_EQ(app_call.wait_for(100ms), std::future_status::timeout);
  // Switching off ends waiting calls as refused.
  enable(false);
  EXPECT_EQ(app_call.get().error().code, "not-authorized");
}

TEST_F(Scopes, QueueLimitAndAppGrants) {
  enable(true);
  ASSERT_TRUE(sync({{"t1", "proj", (tmp / "p1").string()}}));
  ScopeRef s1 = scope("t1");
  auto_seen = true;
  {
    // The block releases the lock before the request below, which needs the same state.
    auto lock = access.state().lock();
    (*lock)->app_grants.insert({"excel", "proj"});
  }
  // The grant is for excel in project "proj", which is the project of t1, so the call passes at
  // once. It adds no prompt, and the count of 16 further down confirms that.
  EXPECT_TRUE(request_file_access_approval(access, s1, "app:excel", "Excel", deliver));
  std::vector<std::future<FileStatus>> waiting;
  for (int i = 0; i < 16; ++i) waiting.push_back(ask_files(s1));
  // Index 15 is the sixteenth prompt, so the queue is known to be full before one more call is
  // tried.
  ASSERT_TRUE(prompt_id(15));
  // Called on the test thread itself because it has to return at once and may not wait for an
  // answer.
  auto seventeenth = request_file_access_approval(access, s1, "files", "files", deliver);
  EXPECT_EQ(seventeenth.error().code, "permission-queue-full");
  EXPECT_EQ(prompts.size(), 16u);
  enable(false);
  for (auto& w : waiting) EXPECT_EQ(w.get().error().code, "not-authorized");
}

TEST_F(Scopes, PathPermissionMatrix) {
  enable(true);
  ASSERT_TRUE(sync({{"t1", "proj", (tmp / "p1").string()}, {"t2", "proj", (tmp / "p2").string()}}));
  ScopeRef s1 = scope("t1"), s2 = scope("t2");
  // Path prompts and grants work with resolved paths, so the test builds its path from the real
  // folder.
  std::string note = real_path(tmp / "outside") + "/note.txt";
  auto ask = [&](ScopeRef s, std::string path, bool dir) {
    // Captures by value because the parameters of this lambda are gone once it has returned, while
    // the new thread still uses them.
    return std::async(std::launch::async, [=, this] { return request_path_permission(access, s, path, dir, deliver); });
  };
  // "deny"
  auto denied = ask(s1, note, false);
  ASSERT_TRUE(prompt_id(0));
  EXPECT_EQ(prompts[0]["access"], "read");
  ASSERT_TRUE(permit(*prompt_id(0), PathDecision::Deny));
  EXPECT_EQ(denied.get().error().message, "File access was not authorized.");
  // "file" to a listing fails, and the call ends refused.
  auto listing = ask(s1, real_path(tmp / "outside"), true);
  ASSERT_TRUE(prompt_id(1));
  // The wrong kind of answer is an error for the page and also ends the request, so the waiting
  // call is refused and not left for a second answer.
  EXPECT_EQ(permit(*prompt_id(1), PathDecision::File).error().message, "Directory listing requires folder approval.");
  EXPECT_EQ(listing.get().error().code, "not-authorized");
  // "file" grants exactly that file.
  auto file = ask(s1, note, false);
  ASSERT_TRUE(prompt_id(2));
  ASSERT_TRUE(permit(*prompt_id(2), PathDecision::File));
  auto granted = file.get();
  ASSERT_TRUE(granted);
  // The caller gets the opened folder that holds the file, not the file itself, so final_path is
  // the folder's.
  EXPECT_EQ((*granted)->final_path, real_path(tmp / "outside"));
  // The remembered grant answers this call on the test thread; a new prompt would leave it blocked
  // here.
  EXPECT_TRUE(request_path_permission(access, s1, note, false, deliver));  // no prompt
  EXPECT_EQ(prompts.size(), 3u);
  // "folder" covers everything below; another terminal is still asked.
  auto deep = ask(s1, real_path(tmp / "outside") + "/deep/x.txt", false);
  ASSERT_TRUE(prompt_id(3));
  ASSERT_TRUE(permit(*prompt_id(3), PathDecision::Folder));
  ASSERT_TRUE(deep.get());
  // The note has been granted to t1 both by file and by folder, yet t2 is asked, because a grant
  // belongs to the terminal it was given to.
  auto from_t2 = ask(s2, note, false);
  ASSERT_TRUE(prompt_id(4));
  EXPECT_EQ(prompts[4]["terminal"], "t2");
  EXPECT_EQ(permit(*prompt_id(4), PathDecision::Deny).has_value(), true);
  (void)from_t2.get();
  EXPECT_EQ(permit(*prompt_id(4), PathDecision::Deny).error().message, "This file approval is no longer pending.");
  // The 17th pending request is refused.
  std::vector<std::future<FileResult<std::shared_ptr<const OpenedPath>>>> waiting;
  for (int i = 0; i < 16; ++i) waiting.push_back(ask(s2, note, false));
  // Prompts 0 to 4 came from the steps above, so the sixteen new ones are numbers 5 to 20. Waiting
  // for 20 makes sure the queue is full.
  ASSERT_TRUE(prompt_id(20));
  EXPECT_EQ(request_path_permission(access, s2, note, false, deliver).error().code, "permission-queue-full");
  enable(false);
  for (auto& w : waiting) EXPECT_EQ(w.get().error().code, "not-authorized");
}

// A "file" reply looks at the file as it is when the reply comes, as a folder
// reply looks at its folder: one deleted, or replaced by a link, a folder or
// a FIFO while the prompt was up, is not granted, the waiting call is
// refused, and the next call asks again.
TEST_F(Scopes, FileRepliesCheckTheFileAsItIsNow) {
  enable(true);
  ASSERT_TRUE(sync({{"t1", "proj", (tmp / "p1").string()}}));
  ScopeRef s1 = scope("t1");
  const fs::path outside = real_path(tmp / "outside");
  struct Race {
    std::string name;
    std::function<void(const fs::path&)> change;
  };
  // Each change leaves something else, or nothing, under the name the user was shown. A grant by
  // name alone would then cover a file the user never agreed to.
  const Race races[] = {
      {"deleted", [](const fs::path& f) { fs::remove(f); }},
      {"a link to a file", [&](const fs::path& f) { fs::remove(f); fs::create_symlink(outside / "note.txt", f); }},
      {"a link to a folder", [&](const fs::path& f) { fs::remove(f); fs::create_directory_symlink(outside / "deep", f); }},
      {"a dangling link", [](const fs::path& f) { fs::remove(f); fs::create_symlink("missing", f); }},
      {"a folder", [](const fs::path& f) { fs::remove(f); fs::create_directory(f); }},
      {"a FIFO", [](const fs::path& f) { fs::remove(f); ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
  };
  auto ask = [&](const fs::path& path) {
    return std::async(std::launch::async,
                      [=, this] { return request_path_permission(access, s1, path.string(), false, deliver); });
  };
  // Counts the prompts used so far. Each race takes two, so race i uses indexes 2i and 2i + 1, and
  // the six races leave index 12 for the last file.
  size_t asked = 0;
  for (size_t i = 0; i < std::size(races); ++i) {
    const fs::path file = outside / ("race" + std::to_string(i) + ".txt");
    write_bytes(file, "x");
    auto call = ask(file);
    auto id = prompt_id(asked++, 10s);
    ASSERT_TRUE(id) << races[i].name;
    // Made after the prompt has arrived and before the reply, which is the gap being tested.
    races[i].change(file);
    auto answered = permit(*id, PathDecision::File);
    ASSERT_FALSE(answered) << races[i].name;
    EXPECT_EQ(answered.error().message, "The path changed before it could be allowed. Nothing was granted.")
        << races[i].name;
    EXPECT_EQ(call.get().error().code, "not-authorized") << races[i].name;
    auto again = ask(file);
    // A prompt for the second call is the evidence that nothing was granted, since a grant would
    // have let it through unasked. It is then denied only to end the call.
    auto second = prompt_id(asked++, 10s);
    ASSERT_TRUE(second) << races[i].name << ": no second prompt, so something was granted";
    ASSERT_TRUE(permit(*second, PathDecision::Deny));
    (void)again.get();
  }
  // The file as it was asked for is granted as before.
  const fs::path kept = outside / "kept.txt";
  write_bytes(kept, "x");
  auto call = ask(kept);
  auto id = prompt_id(asked++, 10s);
  ASSERT_TRUE(id);
  ASSERT_TRUE(permit(*id, PathDecision::File));
  EXPECT_TRUE(call.get());
}

TEST_F(Scopes, FileToolsAndNewFiles) {
  enable(true);
  ASSERT_TRUE(sync({{"t1", "proj", (tmp / "p1").string()}}));
  ScopeRef s1 = scope("t1");
  {
    // With access always allowed, the tools are tested without a consent prompt for every call.
    // The block gives the lock back before the first call needs it.
    auto lock = access.state().lock();
    (*lock)->files_always = true;
  }
  FakeDocuments docs;
  auto call = [&](const std::string& name, sorted_json args) {
    return call_file_tool(access, {{"name", name}, {"arguments", std::move(args)}}, s1, deliver, docs);
  };
  // Returns a copy, so the value stays usable after the temporary outcome it was taken from is
  // gone.
  auto structured = [](const McpOutcome& o) { return o.result["structuredContent"]; };

  // Arguments.
  EXPECT_EQ(call("quillmere_read_file", {{"path", "a"}, {"x", 1}}).message, "Expected exactly one string argument: path.");
  EXPECT_EQ(call("quillmere_read_file", {{"path", ""}}).message, "Invalid path length.");
  // Wrong arguments are protocol errors with a code and message on the outcome. A read that fails
  // later is a normal result with isError set, which the agent can read and act on.
  EXPECT_EQ(call("quillmere_read_file", sorted_json(nullptr)).code, -32602);
  // The arguments member may be left out but may not be null; leaving it out gives an empty
  // object, as the round trip near the end shows.
  EXPECT_EQ(call("quillmere_document_operation", {{"path", "a"}, {"operation", "op"}, {"arguments", nullptr}}).message,
            "Expected path, operation and optional arguments object and save flag.");
  EXPECT_EQ(call("quillmere_document_operation", {{"path", "a"}, {"operation", std::string(49, 'o')}}).message,
            "Invalid operation request.");
  // Reads: the array form, text rules, binary refusals.
  auto read = call("quillmere_read_file", sorted_json::array({"hello.txt"}));
  EXPECT_EQ(read.result["isError"], false);
  // Line ends and tabs come back untouched, so the digest below is that of the bytes on disk.
  EXPECT_EQ(structured(read)["content"], "hello\r\n\tworld\n");
  EXPECT_EQ(structured(read)["sha256"], sha256_hex("hello\r\n\tworld\n"));
  write_bytes(tmp / "p1" / "esc.txt", "a\x1b[0m");
  write_bytes(tmp / "p1" / "latin.txt", "caf\xe9");
  write_bytes(tmp / "p1" / "c1.txt", "x\xC2\x85y");
  // esc.txt and c1.txt are well-formed UTF-8 but contain control characters, so they count as
  // binary. latin.txt ends in a lone 0xE9 byte, which is incomplete as UTF-8, and gets the other
  // message.
  EXPECT_EQ(structured(call("quillmere_read_file", {{"path", "esc.txt"}}))["message"], "Binary content cannot be read as text.");
  EXPECT_EQ(structured(call("quillmere_read_file", {{"path", "c1.txt"}}))["code"], "binary-file");
  EXPECT_EQ(structured(call("quillmere_read_file", {{"path", "latin.txt"}}))["message"], "Only UTF-8 text is supported.");
  auto failed = call("quillmere_read_file", {{"path", "nope"}});
  EXPECT_EQ(failed.result["isError"], true);
  // The text part repeats the error as JSON for agents that do not read structured content.
  EXPECT_TRUE(failed.result["content"][0]["text"].get<std::string>().starts_with(R"({"code":"file-unavailable")"));
  // Listing order: folders first, then lower-cased names.
  write_bytes(tmp / "p1" / "B.txt", "");
  write_bytes(tmp / "p1" / "a.txt", "");
  auto list = structured(call("quillmere_list_files", {{"path", "."}}));
  // By plain byte order "B.txt" would come before "a.txt"; comparing lower-cased names puts it
  // after. The folder comes first whatever it is called.
  EXPECT_EQ(list["entries"][0]["name"], "sub");
  EXPECT_EQ(list["entries"][1]["name"], "a.txt");
  EXPECT_EQ(list["entries"][2]["name"], "B.txt");
  EXPECT_EQ(list["entries"][0]["size"], nullptr);
  // No scope: a tool result, not an error.
  auto no_scope = call_file_tool(access, {{"name", "quillmere_create_file"}, {"arguments", {{"path", "x.xlsx"}}}}, nullptr,
                                 deliver, docs);
  // The call itself counts as handled, so the agent gets a readable refusal under isError.
  EXPECT_TRUE(no_scope.ok);
  EXPECT_EQ(structured(no_scope)["code"], "not-authorized");

  // New files.
  auto made = call("quillmere_create_file", {{"path", "a/b/c/r.xlsx"}});
  ASSERT_EQ(made.result["isError"], false) << made.result.dump();
  EXPECT_EQ(structured(made)["created"], true);
  EXPECT_EQ(structured(made)["provider"], "spreadsheet");
  // The three missing folders were made on the way, and the content is what the fake document
  // layer supplied as its template.
  EXPECT_EQ(test::read_text(tmp / "p1" / "a" / "b" / "c" / "r.xlsx"), "PK-template-bytes");
  // An existing file is never overwritten by a create.
  EXPECT_EQ(structured(call("quillmere_create_file", {{"path", "a/b/c/r.xlsx"}}))["code"], "already-exists");
  EXPECT_EQ(structured(call("quillmere_create_file", {{"path", "1/2/3/4/5/6/7/8/9/x.xlsx"}}))["message"],
            "Too many new folders in one path.");
  // Nine new folders are too many, and not even the first may be left behind, so they are counted
  // before any is made. The next call needs eight and passes.
  EXPECT_FALSE(fs::exists(tmp / "p1" / "1"));
  EXPECT_TRUE(call("quillmere_create_file", {{"path", "1/2/3/4/5/6/7/8/x.xlsx"}}).result["isError"] == false);
  EXPECT_EQ(structured(call("quillmere_create_file", {{"path", "notes"}}))["message"],
            "The file name needs an extension, such as .xlsx.");
  // The fake layer offers no template for docx, and its failure reaches the agent under this code.
  EXPECT_EQ(structured(call("quillmere_create_file", {{"path", "x.docx"}}))["code"], "no-template");
  EXPECT_EQ(structured(call("quillmere_create_file", {{"path", "../x.xlsx"}}))["code"], "outside-project");
  fs::create_symlink(tmp / "outside", tmp / "p1" / "out");
  // Judged by where the link leads: outside the project.
  EXPECT_EQ(structured(call("quillmere_create_file", {{"path", "out/new/x.xlsx"}}))["code"], "outside-project");
  // The refusal has to come before any folder is made, or "new" would appear behind the link.
  EXPECT_FALSE(fs::exists(tmp / "outside" / "new"));
  fs::create_symlink(tmp / "outside" / "nothing.xlsx", tmp / "p1" / "dangling.xlsx");
  // A dangling link counts as a taken name. Following it would create the file at the link's
  // target, outside the project.
  EXPECT_EQ(structured(call("quillmere_create_file", {{"path", "dangling.xlsx"}}))["code"], "already-exists");
  EXPECT_FALSE(fs::exists(tmp / "outside" / "nothing.xlsx"));
  // New files are not to leave partly written temporary files behind, including after the refused
  // attempts above.
  for (const auto& e : fs::recursive_directory_iterator(tmp / "p1"))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();

  // Open and operation round trips through the document layer.
  auto opened = structured(call("quillmere_open_file", {{"path", "hello.txt"}}));
  // Project and session come from the scope of the calling terminal, since the agent sends only a
  // path.
  EXPECT_EQ(opened["openedIn"], "proj/t1");
  auto op = structured(call("quillmere_document_operation", {{"path", "a/b/c/r.xlsx"}, {"operation", "setCell"}}));
  EXPECT_EQ(op["arguments"], sorted_json::object());
  EXPECT_EQ(op["save"], false);
  // A scope withdrawn before the answer returns no content.
  ASSERT_TRUE(sync({}));
  // The call still holds s1, but the sync with no terminals has removed it from the workspace. The
  // file is unchanged and readable, so only the scope check can stop this read.
  EXPECT_EQ(structured(call("quillmere_read_file", {{"path", "hello.txt"}}))["code"], "scope-revoked");
}

// ---- bridge installation and registration ----

TEST(BridgeInstall, InstallsOnceAndRegistersOnlyWhenConnected) {
  test::TempDir dir;
  // The process's gateway, which installing starts, as the plug-in module builds it (here finding nothing).
  set_process_gateway_neighbours(test::quiet_gateway_neighbours());
  // This folder does not exist yet; the first install has to create it.
  fs::path data = dir / "plugins";
  ASSERT_TRUE(install_mcp_bridge(fw::App{}, data));
  EXPECT_EQ(test::read_text(data / "mcp-bridge.cjs"), std::string(kBridgeScript));
  struct stat before{}, after{};
  ASSERT_EQ(::stat((data / "mcp-bridge.cjs").c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0600u);
  ASSERT_TRUE(install_mcp_bridge(fw::App{}, data));
  ASSERT_EQ(::stat((data / "mcp-bridge.cjs").c_str(), &after), 0);
  // A rewrite in place would change the modification time and a replacement by rename would change
  // the inode, so both must stay equal to show that the second install left the file alone.
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_ino, after.st_ino);

  std::vector<std::string> connected;
  // The two hooks stand in for finding a runtime and for writing the agents' configuration. At
  // first no runtime is found, and each configuration that would be written is recorded as one
  // line.
  AgentConfigWriter writer{.find_bridge_runtime = [] { return std::optional<std::string>(); },
                           .connect_agent_configs = [&](const fs::path&, const std::string& runtime,
                                                        const std::string& script) {
                             connected.push_back(runtime + " " + script);
                           }};
  // Both conditions are unmet here, and the missing connection is the one reported, so it is
  // checked before a runtime is looked for.
  EXPECT_EQ(register_bridge_with_agents(fw::App{}, data, writer).error().message, "Connect plugins to your agents first");
  ASSERT_TRUE(set_agents_connected(data));
  EXPECT_EQ(register_bridge_with_agents(fw::App{}, data, writer).error().message,
            "Plugins need Node.js or Bun to connect agents");
  writer.find_bridge_runtime = [] { return std::optional<std::string>("node"); };
  EXPECT_TRUE(register_bridge_with_agents(fw::App{}, data, writer));
  // Exactly one entry also shows that the two refused attempts wrote no configuration.
  EXPECT_EQ(connected, std::vector<std::string>{"node " + (data / "mcp-bridge.cjs").string()});
}

TEST(BridgeInstall, ClientLabelsUnderNode) {
  test::TempDir dir;
  test::write_text(dir / "mcp-bridge.cjs", std::string(kBridgeScript));
  // Loads the bridge as a module, which gives access to its clientLabel function. The code is
  // passed to the shell in double quotes, so it uses single quotes only. With -e, the first extra
  // argument is process.argv[1].
  std::string script =
      "const {clientLabel} = require(process.argv[1]);"
      "const m = (name, version) => ({method: 'initialize', params: {clientInfo: {name, version}}});"
      "console.log(JSON.stringify([clientLabel(m('Claude Code', '2.0.1')), clientLabel(m('x')),"
      "clientLabel(m('a<b>\u00e9c!', '1')), clientLabel(m('n'.repeat(100), '1')).length,"
      "clientLabel({method: 'tools/list'})]))";
  std::string command = "node -e \"" + script + "\" '" + (dir / "mcp-bridge.cjs").string() + "'";
  int status = 0;
  std::string out = test::command_output(command, &status);
  ASSERT_NE(status, -1);
  // Name and version are joined by a slash, and a missing version leaves the slash. Characters
  // such as "<" and the accented letter are dropped, so the third label is abc/1. The name of 100
  // letters is cut to 80 in all, and a request other than initialize has no label.
  EXPECT_EQ(out, "[\"Claude Code/2.0.1\",\"x/\",\"abc/1\",80,null]\n");
}

// Without a gateway the bridge answers some requests itself; each answer
// carries the request's id exactly as the agent wrote it.
TEST(BridgeInstall, OfflineAnswersKeepTheIdAsWritten) {
  test::TempDir dir;
  test::write_text(dir / "mcp-bridge.cjs", std::string(kBridgeScript));
  // Feeds the lines to the bridge with its input held open and prints the answer lines, sorted.
  test::write_text(dir / "feed.js", R"(
const { spawn } = require('child_process');
const lines = require('fs').readFileSync(process.argv[3], 'utf8').split('\n').filter(Boolean);
const child = spawn(process.execPath, [process.argv[2]], { stdio: ['pipe', 'pipe', 'inherit'] });
let rest = '';
const seen = [];
const done = () => { console.log(seen.sort().join('\n')); child.kill(); };
child.stdout.on('data', (d) => {
  rest += d;
  for (let k; (k = rest.indexOf('\n')) >= 0; rest = rest.slice(k + 1)) seen.push(rest.slice(0, k));
  if (seen.length >= lines.length) done();
});
for (const l of lines) child.stdin.write(l + '\n');
setTimeout(done, 20000).unref();
)");
  struct Case {
    std::string request, answer;
  };
  // Parsing and printing the id again would round the long numbers and turn 1.0 into 1 and 1E2
  // into 100, so its text must be carried over as written. An id inside params or inside a string
  // is not the request's id, and of two ids the last one counts, as in JavaScript's own parser.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":-98765432109876543210,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":-98765432109876543210,"result":{"tools":[]}})"},
      {R"({"jsonrpc":"2.0","id":9007199254740993,"method":"tools/call","params":{"name":"quillmere_read_file"}})",
       R"({"jsonrpc":"2.0","id":9007199254740993,"error":{"code":-32000,"message":"Quillmere is not running."}})"},
      {R"({ "id" : 1.0 , "method" : "ping", "params": {"id": 5, "s": "\"id\":2"}, "jsonrpc":"2.0" })",
       R"({"jsonrpc":"2.0","id":1.0,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":3,"id":1E2,"method":"ping"})", R"({"jsonrpc":"2.0","id":1E2,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"123456789012345678901234567890","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"123456789012345678901234567890","result":{}})"},
  };
  std::string input;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    input += c.request + "\n";
    expected.push_back(c.answer);
  }
  test::write_text(dir / "lines.txt", input);
  std::string command = "node '" + (dir / "feed.js").string() + "' '" + (dir / "mcp-bridge.cjs").string() + "' '" +
                        (dir / "lines.txt").string() + "'";
  int status = 0;
  std::string out = test::command_output(command, &status);
  ASSERT_NE(status, -1);
  // Answers may come back in another order than the requests, so both sides are sorted. The lines
  // are plain ASCII, for which JavaScript's sort and this one agree.
  std::sort(expected.begin(), expected.end());
  std::string want;
  for (const auto& e : expected) want += e + "\n";
  EXPECT_EQ(out, want);
}

// ---- plug-in settings store ----

TEST(PluginSettingsStore, FormatDefaultsAndRefusals) {
  test::TempDir dir;
  // Without a settings file the mode is "ask" and no agents are connected.
  EXPECT_EQ(plugin_file_access_mode(dir.path()), "ask");
  EXPECT_FALSE(load_agents_connected(dir.path()));
  // The revision is shared by the whole process and earlier tests may have raised it, so only
  // differences are checked. Connecting agents must not change it.
  uint64_t revision = catalog_revision.load();
  ASSERT_TRUE(set_agents_connected(dir.path()));
  EXPECT_EQ(catalog_revision.load(), revision);
  // Compared as exact text: the member order, the two-space indent and the missing final newline
  // are all part of the stored format.
  EXPECT_EQ(test::read_text(dir / "settings.json"),
            "{\n  \"enabled\": [],\n  \"agents_connected\": true,\n  \"files_enabled\": false,\n  \"files_declined\": "
            "false,\n  \"app_grants\": []\n}");
  ASSERT_TRUE(set_app_grant(dir.path(), {"excel", "p"}, true));
  ASSERT_TRUE(set_app_grant(dir.path(), {"excel", "p"}, true));
  // Granting the same pair twice leaves one entry.
  EXPECT_EQ(load_app_grants(dir.path()).size(), 1u);
  ASSERT_TRUE(set_plugin_file_access_mode(dir.path(), "off"));
  EXPECT_EQ(plugin_file_access_mode(dir.path()), "off");
  // Two grants and one change of mode make three steps, so the repeated grant raises the revision
  // as well, although it added nothing.
  EXPECT_EQ(catalog_revision.load(), revision + 3);
  struct stat st{};
  ASSERT_EQ(::stat((dir / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  test::write_text(dir / "settings.json", R"({"files_enabled":true,"files_declined":true,"extra":1})");
  // When both flags are set, files_enabled wins over files_declined, and the unknown member does
  // not make the file unreadable.
  EXPECT_EQ(plugin_file_access_mode(dir.path()), "always");
  test::write_text(dir / "settings.json", R"({"app_grants":[{"app":"x"}]})");
  EXPECT_TRUE(load_app_grants(dir.path()).empty());
  // Reading treats the incomplete grant as no grants at all, but changing the file is refused and
  // its text stays as it was. Writing from defaults would wipe out settings that merely could not
  // be read.
  EXPECT_EQ(set_app_grant(dir.path(), {"a", "b"}, true).error().message, "missing field `projectId`");
  EXPECT_EQ(test::read_text(dir / "settings.json"), R"({"app_grants":[{"app":"x"}]})");
  test::write_text(dir / "settings.json", R"({"agents_connected":true,"agents_connected":false})");
  // A repeated member makes the file unreadable, so the first value, true, is not used, and the
  // change below is refused just as for the incomplete grant.
  EXPECT_FALSE(load_agents_connected(dir.path()));
  EXPECT_FALSE(set_agents_connected(dir.path()));
}

}  // namespace
}  // namespace qm::plugins
