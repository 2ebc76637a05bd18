// The content search through the real start-up (quillmere-driver).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "search/search_pool.h"

#include "support/driver_client.h"
#include "support/test_support.h"

namespace qm::search {
namespace {
namespace fs = std::filesystem;
using test::ojson;

class SearchDriver : public testing::Test {
 protected:
  test::DriverSandbox env;
  test::TempDir work;
  test::DriverClient driver{env.options()};

  ojson search(const std::string& id, const std::string& query, ojson extra = ojson::object()) {
    ojson args = {{"root", work.path().string()}, {"query", query}, {"caseSensitive", true},
                  {"wholeWord", false},           {"useRegex", false}, {"batchId", id}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return driver.call("fs_search_files", args);
  }
  // Every batch of the search, once its final one has arrived.
  std::vector<ojson> batches(const std::string& id) {
    auto done = driver.wait_for(
        [&](const ojson& l) {
          return l.contains("event") && l["event"] == "search-results-batch" && l["payload"]["batchId"] == id &&
                 l["payload"]["done"] == true;
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(done) << "no final batch for " << id;
    std::vector<ojson> out;
    for (const auto& l : driver.lines())
      if (l.contains("event") && l["event"] == "search-results-batch" && l["payload"]["batchId"] == id)
        out.push_back(l["payload"]);
    return out;
  }
};

TEST_F(SearchDriver, HitsArriveInBatchesCappedAt5000WithOneFinalEventLast) {
  for (int f = 0; f < 60; ++f) {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "line " + std::to_string(i) + " needle\n";
    test::write_text(work / ("f" + std::to_string(f) + ".txt"), text);
  }
  auto answer = search("big", "needle");
  ASSERT_EQ(answer["ok"], "big") << answer.dump();
  auto all = batches("big");
  ASSERT_GE(all.size(), 2u);
  size_t hits = 0;
  std::map<std::string, int> batches_of_file;
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    EXPECT_EQ(all[i]["done"], false);
    size_t n = all[i]["matches"].size();
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 349u);
    hits += n;
    std::set<std::string> files;
    for (const auto& m : all[i]["matches"]) files.insert(m["path"]);
    for (const auto& f : files) ++batches_of_file[f];
  }
  EXPECT_EQ(hits, 5000u);
  for (const auto& [file, n] : batches_of_file) EXPECT_EQ(n, 1) << file << " was split";
  EXPECT_EQ(all.back()["done"], true);
  EXPECT_TRUE(all.back()["matches"].empty());
  const auto& first = all[0]["matches"][0];
  EXPECT_EQ(first.dump().substr(0, 9), "{\"path\":\"");
  std::vector<std::string> keys;
  for (auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "line", "col", "lineText", "matchStart", "matchEnd",
                                            "contextBefore", "contextAfter"}));
}

TEST_F(SearchDriver, ErrorsAndCancelBeforeTheStart) {
  test::write_text(work / "a.txt", "alpha\n");
  EXPECT_EQ(search("e1", "")["error"], "Empty query");
  EXPECT_EQ(search("e2", "a(?=b)", {{"useRegex", true}, {"root", (work / "missing").string()}})["error"],
            "regex parse error:\n    (?mR)a(?=b)\n          ^^^\n"
            "error: look-around, including look-ahead and look-behind, is not supported");
  EXPECT_EQ(search("e3", "alpha", {{"includePattern", "src, foo["}})["error"],
            "Invalid pattern \"foo[\": error parsing glob '**/foo[': unclosed character class; missing ']'");
  EXPECT_EQ(search("e4", "alpha", {{"root", (work / "a.txt").string()}})["error"],
            "Not a directory: " + (work / "a.txt").string());

  EXPECT_TRUE(driver.call("fs_search_cancel", {{"batchId", "early"}})["ok"].is_null());
  EXPECT_EQ(search("early", "alpha")["ok"], "early");
  auto early = batches("early");
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0].dump(), ojson({{"batchId", "early"}, {"matches", ojson::array()}, {"done", true}}).dump());

  // Without a batch id: a fresh UUID, carried by the events; no hit gives only the final event.
  auto fresh = driver.call("fs_search_files", {{"root", work.path().string()}, {"query", "zzz"}, {"caseSensitive", false},
                                               {"wholeWord", false}, {"useRegex", false}});
  std::string id = fresh["ok"];
  EXPECT_EQ(id.size(), 36u);
  auto none = batches(id);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0]["done"], true);

  // Filters, context and a found hit.
  // Written through the file commands, so the cached index is rebuilt.
  ASSERT_TRUE(driver.call("fs_write_file", {{"path", (work / "src/b.rs").string()}, {"content", "x\nalpha beta\ny\n"}})
                  .contains("ok"));
  ASSERT_TRUE(driver.call("fs_write_file", {{"path", (work / "c.txt").string()}, {"content", "alpha\n"}}).contains("ok"));
  auto found = search("f", "ALPHA", {{"caseSensitive", false}, {"includePattern", "*.RS"}, {"contextLines", 1}});
  ASSERT_EQ(found["ok"], "f");
  auto got = batches("f");
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0]["matches"].size(), 1u);
  EXPECT_EQ(got[0]["matches"][0].dump(),
            ojson({{"path", (work / "src/b.rs").string()}, {"line", 2}, {"col", 1}, {"lineText", "alpha beta"},
                   {"matchStart", 0}, {"matchEnd", 5}, {"contextBefore", {"x"}}, {"contextAfter", {"y"}}})
                .dump());
}

// Files are searched while the walk runs; a walk that collects more files
// than the index keeps must not report hits of the files it leaves out.
TEST_F(SearchDriver, HitsOnlyFromTheFilesTheIndexKeeps) {
  for (int i = 0; i < 20000; ++i) test::write_text(work / ("f" + std::to_string(100000 + i) + ".txt"), "x\n");
  test::write_text(work / "f100007.txt", "kept needle\n");
  test::write_text(work / "a" / "deeper.txt", "left out needle\n");
  ASSERT_EQ(search("keep", "needle")["ok"], "keep");
  std::vector<std::string> paths;
  for (const auto& b : batches("keep"))
    for (const auto& m : b["matches"]) paths.push_back(m["path"]);
  EXPECT_EQ(paths, std::vector<std::string>{(work / "f100007.txt").string()});
}

// A file of the cached index replaced by a FIFO (nobody writes to it) is
// skipped without blocking: every search ends, however many run after it,
// and the pool's workers stay free for the next ones.
TEST_F(SearchDriver, AFifoInTheCachedIndexNeverStopsASearch) {
  for (int i = 0; i < 8; ++i) test::write_text(work / ("f" + std::to_string(i) + ".txt"), "one needle here\n");
  ASSERT_EQ(search("warm", "needle")["ok"], "warm");
  ASSERT_EQ(batches("warm").size(), 2u);  // the index now lists every file

  const fs::path fifo = work / "f3.txt";
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Whatever happens, no thread of the driver stays blocked opening it.
  struct Unblock {
    fs::path path;
    ~Unblock() {
      int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  } unblock{fifo};

  const size_t rounds = search_pool_size() + 2;
  for (size_t r = 0; r < rounds; ++r) {
    const std::string id = "fifo" + std::to_string(r);
    ASSERT_EQ(search(id, "needle")["ok"], id);
    if (r % 2 == 1) driver.call("fs_search_cancel", {{"batchId", id}});
    auto got = batches(id);
    ASSERT_FALSE(got.empty()) << id;
    ASSERT_EQ(got.back()["done"], true) << id;
    if (r % 2 == 1) continue;
    std::set<std::string> paths;
    for (const auto& b : got)
      for (const auto& m : b["matches"]) paths.insert(m["path"]);
    EXPECT_EQ(paths.size(), 7u) << id;
    EXPECT_FALSE(paths.count(fifo.string())) << id;
  }
}

}  // namespace
}  // namespace qm::search
