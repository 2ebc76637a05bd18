#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "core/atomic_file.h"
#include "support/test_support.h"

namespace qm {
namespace fs = std::filesystem;

TEST(AtomicFile, ReplacesKeepsModeAndLeavesNoTemporary) {
  test::TempDir dir;
  auto target = dir / "settings.json";
  test::write_text(target, "old");
  ::chmod(target.c_str(), 0600);
  ASSERT_TRUE(atomic_write_file(target, "new text"));
  EXPECT_EQ(test::read_text(target), "new text");
  struct stat st{};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

TEST(AtomicFile, WritesThroughSymlinkAndKeepsTheLink) {
  test::TempDir dir;
  fs::create_directory(dir / "real");
  test::write_text(dir / "real" / "file.json", "a");
  fs::create_symlink("real/file.json", dir / "link.json");
  ASSERT_TRUE(atomic_write_file(dir / "link.json", "b", {.links = LinkPolicy::write_through}));
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  EXPECT_EQ(test::read_text(dir / "real" / "file.json"), "b");
}

TEST(AtomicFile, ReplacesTheLinkItselfWhenAsked) {
  test::TempDir dir;
  test::write_text(dir / "target.json", "a");
  ::chmod((dir / "target.json").c_str(), 0644);
  fs::create_symlink(dir / "target.json", dir / "link.json");
  AtomicWriteOptions options;
  options.new_mode = 0600;
  options.links = LinkPolicy::replace;
  ASSERT_TRUE(atomic_write_file(dir / "link.json", "b", options));
  EXPECT_FALSE(fs::is_symlink(dir / "link.json"));
  EXPECT_EQ(test::read_text(dir / "link.json"), "b");
  EXPECT_EQ(test::read_text(dir / "target.json"), "a");
  struct stat st{};
  ::stat((dir / "link.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0077, 0u);  // the new file's own mode, not the link target's
}

TEST(AtomicFile, FailureLeavesTargetAndNoTemporary) {
  test::TempDir dir;
  auto missing = dir / "no-such-folder" / "x.json";
  auto r = atomic_write_file(missing, "x");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 0);
}

TEST(AtomicFile, TemporaryNamePattern) {
  test::TempDir dir;
  // A pattern without a unique part collides with an existing file: O_EXCL refuses it.
  test::write_text(dir / "fixed.tmp", "someone else's");
  auto r = atomic_write_file(dir / "t.json", "x", {.temp_pattern = "fixed.tmp"});
  EXPECT_FALSE(r);
  EXPECT_EQ(test::read_text(dir / "fixed.tmp"), "someone else's");
  EXPECT_TRUE(atomic_write_file(dir / "t.json", "x", {.temp_pattern = "t.{uuid}.tmp"}));
}

namespace {
// What stands at `path` (not following a link): the type bits of lstat.
mode_t kind_of(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & S_IFMT;
}

// A listening Unix socket of the test's own at `path`; the descriptor stays open.
int make_socket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  return fd;
}
}  // namespace

// Nothing but a regular file is ever replaced: a FIFO or a socket of the test's
// own, at the path or at the end of a link, stays what it was under every link
// policy, and the answer is a sentence naming the path.
TEST(AtomicFile, NeverReplacesANonRegularFile) {
  test::TempDir dir;
  auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto sock = dir / "sock";
  int sock_fd = make_socket(sock);
  fs::create_directory(dir / "folder");
  fs::create_symlink(fifo, dir / "to-fifo.json");
  fs::create_symlink(sock, dir / "to-sock.json");
  fs::create_symlink(dir / "folder", dir / "to-folder.json");
  fs::create_symlink(dir / "nothing", dir / "dangling.json");

  struct Case {
    fs::path path;
    LinkPolicy links;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {fifo, LinkPolicy::refuse, fifo.string() + " is not a regular file"},
      {fifo, LinkPolicy::write_through, fifo.string() + " is not a regular file"},
      {sock, LinkPolicy::replace, sock.string() + " is not a regular file"},
      {dir / "folder", LinkPolicy::write_through, ""},
      {dir / "to-fifo.json", LinkPolicy::refuse, link_not_followed_text(dir / "to-fifo.json")},
      {dir / "to-fifo.json", LinkPolicy::write_through, (dir / "to-fifo.json").string() + " is not a regular file"},
      {dir / "to-sock.json", LinkPolicy::write_through, (dir / "to-sock.json").string() + " is not a regular file"},
      {dir / "to-folder.json", LinkPolicy::write_through, ""},
      {dir / "dangling.json", LinkPolicy::write_through, (dir / "dangling.json").string() + " is not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = atomic_write_file(c.path, "secret", {.links = c.links});
    ASSERT_FALSE(r) << c.path;
    if (c.sentence.empty()) {  // a folder: what a rename over it says
      EXPECT_EQ(r.error().errno_value, EISDIR);
      continue;
    }
    EXPECT_EQ(r.error().message, c.sentence);
    EXPECT_EQ(r.error().errno_value, 0);
  }
  EXPECT_EQ(kind_of(fifo), S_IFIFO);
  EXPECT_EQ(kind_of(sock), S_IFSOCK);
  EXPECT_EQ(kind_of(dir / "folder"), S_IFDIR);
  EXPECT_TRUE(fs::is_empty(dir / "folder"));
  EXPECT_FALSE(fs::exists(dir / "nothing"));
  for (const char* link : {"to-fifo.json", "to-sock.json", "to-folder.json", "dangling.json"})
    EXPECT_EQ(kind_of(dir / link), S_IFLNK) << link;
  // Nothing was left behind: only what the test made.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 7);
  ::close(sock_fd);
}

// A file of the program's own is never followed through a link: refused by default.
TEST(AtomicFile, NoReplaceCreatesOnlyWhereNothingIsAtTheName) {
  test::TempDir dir;
  ASSERT_TRUE(atomic_write_file(dir / "new", "fresh", {.force_mode = 0600u, .no_replace = true}));
  EXPECT_EQ(test::read_text(dir / "new"), "fresh");
  struct stat st{};
  ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Whatever stands at the name stays as it was: a file, a FIFO, a link (even to nothing).
  test::write_text(dir / "file", "kept");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("file", dir / "link");
  fs::create_symlink("absent", dir / "dangling");
  for (const char* name : {"new", "file", "fifo", "link", "dangling"}) {
    SCOPED_TRACE(name);
    auto refused = atomic_write_file(dir / name, "other", {.no_replace = true});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().errno_value, EEXIST);
  }
  EXPECT_EQ(test::read_text(dir / "new"), "fresh");
  EXPECT_EQ(test::read_text(dir / "file"), "kept");
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "fifo")));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
  EXPECT_FALSE(fs::exists(dir / "absent"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 5);
}

TEST(AtomicFile, OwnFileBehindALinkIsRefused) {
  test::TempDir dir;
  test::write_text(dir / "elsewhere.json", "theirs");
  fs::create_symlink(dir / "elsewhere.json", dir / "store.json");
  auto r = atomic_write_file(dir / "store.json", "ours");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, link_not_followed_text(dir / "store.json"));
  EXPECT_EQ(test::read_text(dir / "elsewhere.json"), "theirs");
  EXPECT_EQ(kind_of(dir / "store.json"), S_IFLNK);
}

// Written through, a file with more than one name is rewritten in place, so
// every name sees the new text; its inode stays.
TEST(AtomicFile, HardLinkedFileIsWrittenInPlace) {
  test::TempDir dir;
  test::write_text(dir / "a.txt", "old");
  fs::create_hard_link(dir / "a.txt", dir / "b.txt");
  struct stat before{};
  ::stat((dir / "a.txt").c_str(), &before);
  ASSERT_TRUE(atomic_write_file(dir / "a.txt", "new text", {.links = LinkPolicy::write_through}));
  EXPECT_EQ(test::read_text(dir / "a.txt"), "new text");
  EXPECT_EQ(test::read_text(dir / "b.txt"), "new text");
  struct stat after{};
  ::stat((dir / "a.txt").c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 2);
}

// The owner and group stay those of the old file (run as root, the file is
// given to another owner first; as anyone else the check is that of the mode).
TEST(AtomicFile, KeepsOwnerGroupAndMode) {
  test::TempDir dir;
  auto target = dir / "shared.txt";
  test::write_text(target, "old");
  ::chmod(target.c_str(), 0664);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(target.c_str(), 4242, 4343), 0);
  }
  ASSERT_TRUE(atomic_write_file(target, "new", {.links = LinkPolicy::write_through}));
  struct stat st{};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
  }
  EXPECT_EQ(test::read_text(target), "new");
}

// A process killed while writing leaves no temporary file: the write runs past
// a file-size limit, so the kernel kills the writer mid-way (SIGXFSZ).
TEST(AtomicFile, KilledWriterLeavesNothingBehind) {
  test::TempDir dir;
  auto target = dir / "book.xlsx";
  test::write_text(target, "original");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    rlimit limit{1 << 20, 1 << 20};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::string big(8 << 20, 'x');
    (void)atomic_write_file(target, big, {.temp_pattern = ".book.xlsx.quillmere-{id}.tmp", .links = LinkPolicy::write_through});
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(test::read_text(target), "original");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"book.xlsx"});
}

// Written through, a file the user may not write is refused as a direct write
// would be (root may write anything, so this is checked as another user only).
TEST(AtomicFile, ReadOnlyFileIsRefusedLikeADirectWrite) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write a read-only file";
  test::TempDir dir;
  auto target = dir / "locked.txt";
  test::write_text(target, "old");
  ::chmod(target.c_str(), 0444);
  auto r = atomic_write_file(target, "new", {.links = LinkPolicy::write_through});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errno_value, EACCES);
  EXPECT_EQ(test::read_text(target), "old");
}

}  // namespace qm
