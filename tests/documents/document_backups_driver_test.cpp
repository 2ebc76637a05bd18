// Saving documents through quillmere-driver when things go wrong half-way: a
// backup copy that meets a full disk leaves nothing, so retention only ever
// counts whole copies; a save killed at any moment leaves nothing of ours that
// the next save does not take away.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "core/base64.h"
#include "core/sha256.h"
#include "support/driver_client.h"

namespace qm::documents {
namespace {

using qm::test::DriverClient;
using qm::test::DriverSandbox;
using qm::test::ojson;
using qm::test::read_text;
using qm::test::write_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Saver {
  DriverClient& d;
  fs::path doc;
  int n = 0;
  ojson save(const std::string& version, const std::string& bytes, std::chrono::milliseconds deadline = 20s) {
    std::string id = "save-" + std::to_string(++n);
    d.send_line(ojson{{"id", id}, {"cmd", "document_save"}, {"window", "main"},
                      {"headers", {{"X-Document-Path", doc.string()}, {"x-document-version", version}}},
                      {"body_base64", base64_encode(bytes)}}
                    .dump());
    auto answer = d.wait_for([&](const ojson& l) { return l.contains("id") && l["id"] == id && !l.contains("event"); },
                             deadline);
    return answer ? *answer : ojson{{"error", "no answer"}};
  }
};

// The backups folder as the driver sees it (in its own mount namespace): name → size.
std::map<std::string, uint64_t> listed(DriverClient& d, const fs::path& dir) {
  std::map<std::string, uint64_t> out;
  auto answer = d.call("fs_list_dir", {{"path", dir.string()}});
  for (const auto& e : answer["ok"]) out[e["name"].get<std::string>()] = e["size"].is_number() ? e["size"].get<uint64_t>() : 0;
  return out;
}

// Copies that fail part-way, on a small file system of the test's own (a tmpfs
// mounted inside the driver's namespace) or, where no mount can be made, under
// a file-size limit: no broken copy is left and the good ones stay.
void full_disk_case(bool mounted) {
  DriverSandbox sandbox;
  fs::path backups = sandbox.folder / "document-backups";
  fs::create_directories(backups);
  DriverClient::Options options = sandbox.options();
  const std::string big(300 * 1024, 'a');
  if (mounted) {
    auto skipped = qm::test::run_in_private_mounts(options, "mount -t tmpfs -o size=1m,mode=0700 qm-test '" + backups.string() + "'");
    if (skipped) GTEST_SKIP() << *skipped;
  } else {
    // No file may grow past 400 KiB: the document (300 KiB) is written, the copy of a larger one is not.
    options.executable = "/bin/sh";
    options.args = std::vector<std::string>{"-c", "ulimit -f 400; trap '' XFSZ; exec \"$0\"",
                                            std::string(QUILLMERE_BUILD_DIR) + "/quillmere-driver"};
  }
  fs::path doc = sandbox.root / "w" / "sheet.bin";
  fs::create_directories(doc.parent_path());
  write_text(doc, mounted ? big : big + big);  // 300 or 600 KiB
  DriverClient d(options);
  Saver s{d, doc};
  std::string current = read_text(doc);
  if (mounted) {
    // Three copies of 300 KiB fill 900 KiB of the 1 MiB; the fourth cannot be made.
    for (int i = 0; i < 3; ++i) {
      std::string next = big;
      next[0] = static_cast<char>('b' + i);
      auto answer = s.save(sha256_hex(current), next);
      ASSERT_EQ(answer["ok"], sha256_hex(next)) << i << answer.dump();
      current = next;
    }
  }
  auto before = listed(d, backups);
  auto refused = s.save(sha256_hex(current), "short");
  EXPECT_EQ(refused["error"],
            std::string("Could not save: ") + (mounted ? "No space left on device (os error 28)" : "File too large (os error 27)") +
                ". The original was not changed.")
      << refused.dump();
  EXPECT_EQ(listed(d, backups), before);  // nothing half-written beside the good copies
  for (const auto& [name, size] : before) EXPECT_EQ(size, big.size()) << name;
  EXPECT_EQ(before.size(), mounted ? 3u : 0u);
  EXPECT_EQ(d.call("fs_read_file", {{"path", doc.string()}})["ok"], current);
  EXPECT_EQ(d.finish(), 0);
}

TEST(DocumentBackups, ACopyThatMeetsAFullDiskLeavesNothing) { full_disk_case(true); }
TEST(DocumentBackups, ACopyCutShortByAFileSizeLimitLeavesNothing) { full_disk_case(false); }

// Only whole copies count: our own leftovers in the backups folder go, other
// entries are not counted, and the five newest copies stay.
TEST(DocumentBackups, RetentionCountsOnlyWholeCopies) {
  DriverSandbox sandbox;
  fs::path backups = sandbox.folder / "document-backups";
  fs::create_directories(backups);
  fs::path leftover = backups / ".quillmere-backup-0123456789abcdef0123456789abcdef.tmp";
  write_text(leftover, "half");
  fs::create_directories(backups / "000000000000001-folder-x");
  fs::path doc = sandbox.root / "w" / "a.txt";
  fs::create_directories(doc.parent_path());
  write_text(doc, "v0");
  DriverClient d(sandbox.options());
  Saver s{d, doc};
  for (int i = 1; i <= 7; ++i) {
    std::string next = "v" + std::to_string(i);
    ASSERT_EQ(s.save(sha256_hex("v" + std::to_string(i - 1)), next)["ok"], sha256_hex(next));
  }
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::is_directory(backups / "000000000000001-folder-x"));
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(backups))
    if (e.is_regular_file()) kept.push_back(read_text(e.path()));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"v2", "v3", "v4", "v5", "v6"}));
  EXPECT_EQ(d.finish(), 0);
}

// Whatever a killed save left beside the document is ours to take away on the
// next save; a file that only looks similar stays. Then saves of 24 MiB are
// killed at moments spread over their run, and each next save leaves the
// folder holding the document alone.
TEST(DocumentBackups, AKilledSaveLeavesNothingTheNextSaveKeeps) {
  DriverSandbox sandbox;
  fs::path dir = sandbox.root / "w";
  fs::create_directories(dir);
  fs::path doc = dir / "big.txt";
  write_text(doc, "v0");
  write_text(dir / ".big.txt.quillmere-0123456789abcdef0123456789abcdef.tmp", "left by a killed save");
  write_text(dir / ".big.txt.quillmere-mine.tmp", "the user's");
  {
    DriverClient d(sandbox.options());
    Saver s{d, doc};
    ASSERT_EQ(s.save(sha256_hex("v0"), "v1")["ok"], sha256_hex("v1"));
    EXPECT_EQ(d.finish(), 0);
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".big.txt.quillmere-mine.tmp", "big.txt"}));
  fs::remove(dir / ".big.txt.quillmere-mine.tmp");

  const std::string large(24 << 20, 'x');
  std::mt19937 random(61);
  for (int round = 0; round < 3; ++round) {
    std::string current = read_text(doc);
    {
      DriverClient d(sandbox.options());
      Saver s{d, doc};
      std::string id = "killed";
      d.send_line(ojson{{"id", id}, {"cmd", "document_save"}, {"window", "main"},
                        {"headers", {{"X-Document-Path", doc.string()}, {"x-document-version", sha256_hex(current)}}},
                        {"body_base64", base64_encode(large)}}
                      .dump());
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
      ::kill(d.pid(), SIGKILL);
      d.wait_exit(10s);
    }
    current = read_text(doc);
    DriverClient d(sandbox.options());
    Saver s{d, doc};
    std::string next = "after " + std::to_string(round);
    ASSERT_EQ(s.save(sha256_hex(current), next)["ok"], sha256_hex(next)) << round;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"big.txt"}) << round;
    EXPECT_EQ(d.finish(), 0);
  }
}

}  // namespace
}  // namespace qm::documents
