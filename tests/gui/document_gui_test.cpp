// Document views under Xvfb: the main page plays the document view's host for
// the built-in spreadsheet (connect, read, ready, set-cells, save) and for a
// fixture provider that reports what its page can reach.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/driver_client.h"
#include "support/http_fixtures.h"
#include "support/test_support.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;

// Runs a GUI probe program against scratch copies of a workbook and a document fixture, then
// checks the one JSON result it prints. Placeholders in the fixture files and the script are
// filled in first, so the page knows the workbook path, the fixture folder and a loopback URL. The
// workbook's archive entries are compared with an untouched copy after the save, and a connection
// counter shows whether the fixture's navigation got out.
std::string replace_text(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // replaced again: "a" to "aa" in "ba" gives "baa" and stops. The pattern must not be empty.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The entries of two archives whose contents differ (or that only one has).
std::set<std::string> changed_entries(const fs::path& a, const fs::path& b) {
  auto names = [](const fs::path& z) {
    std::set<std::string> out;
    std::string list = command_output("unzip -Z1 '" + z.string() + "'");
    size_t start = 0;
    // A name counts only once its newline is found.
    for (size_t nl; (nl = list.find('\n', start)) != std::string::npos; start = nl + 1)
      out.insert(list.substr(start, nl - start));
    return out;
  };
  // The union of both name lists is compared, so added and removed entries are looked at too.
  std::set<std::string> all = names(a), in_b = names(b), changed;
  all.insert(in_b.begin(), in_b.end());
  for (const auto& n : all)
    if (command_output("unzip -p '" + a.string() + "' '" + n + "'") != command_output("unzip -p '" + b.string() + "' '" + n + "'"))
      changed.insert(n);
  return changed;
}

// Counts connections on a loopback port (the fixture's navigation must never arrive).
class CountingServer {
 public:
  int port() const { return listener_.port(); }
  int count() const { return count_; }

 private:
  // Declared before the listener, so it exists before the first callback and outlives the last
  // one.
  std::atomic<int> count_{0};
  LoopbackListener listener_{[this](int) { ++count_; }};
};

TEST(DocumentGui, SpreadsheetRoundTripAndFixtureConfinement) {
  ASSERT_TRUE(std::getenv("DISPLAY")) << "run under xvfb-run";
  TempDir dir;
  CountingServer nav;
  const fs::path source(QUILLMERE_SOURCE_DIR);
  fs::path book = dir / "book.xlsx";
  fs::copy_file(source / "src/documents/builtin/spreadsheet/blank.xlsx", book);
  fs::path original = dir / "original.xlsx";
  // Taken before the probe runs, because the save writes into the book itself.
  fs::copy_file(book, original);
  fs::path fixture = dir / "fixture";
  fs::create_directories(fixture);
  const std::string nav_url = "http://127.0.0.1:" + std::to_string(nav.port()) + "/away";
  for (const char* name : {"quillmere-provider.json", "index.html", "main.js"})
    write_text(fixture / name, replace_text(read_text(source / "tests/gui/document_fixture" / name), "@NAV_URL@", nav_url));
  std::string script = read_text(source / "tests/gui/document_probe.js");
  script = replace_text(script, "@DOC_PATH@", book.string());
  script = replace_text(script, "@FIXTURE_DIR@", fixture.string());
  write_text(dir / "probe.js", script);

  DriverClient probe(gui_probe_options(dir.path(), dir / "probe.js"));
  auto line = probe.wait_for([](const ojson& l) { return l.contains("probe"); }, std::chrono::seconds(150));
  probe.finish(std::chrono::seconds(30));
  ASSERT_TRUE(line) << "no probe result; stderr:\n" << probe.stderr_text();
  const ojson& r = (*line)["probe"];
  // The result is const, and reading a missing key from a const object is undefined, so a failure
  // report has to end the test here.
  ASSERT_FALSE(r.contains("failure")) << r.dump() << "\n" << probe.stderr_text();
  EXPECT_EQ(r["snapshotIsBuffer"], true);
  EXPECT_EQ(r["ready"], true);
  EXPECT_EQ(r["setCells"], ojson({{"ok", true}})) << r.dump();
  EXPECT_EQ(r["savedIsBuffer"], true);
  EXPECT_EQ(r["save"], ojson({{"ok", r["expectedVersion"]}})) << r.dump();
  // Unpacked contents are compared, so new timestamps or compression in the archive do not count
  // as changes.
  EXPECT_EQ(changed_entries(original, book), (std::set<std::string>{"xl/workbook.xml", "xl/worksheets/sheet1.xml"}))
      << r.dump();

  const ojson& f = r["fixture"];
  ASSERT_TRUE(f.is_object()) << r.dump();
  EXPECT_EQ(f["rtc"], "undefined");
  EXPECT_EQ(f["webkitRtc"], "undefined");
  EXPECT_EQ(f["bridge"], "undefined");
  // The handler may exist in the page, but then calling it must have been refused.
  if (f["handler"] != "undefined") {
    EXPECT_TRUE(f["invoke"].get<std::string>().starts_with("refused")) << f.dump();
  }
  EXPECT_EQ(nav.count(), 0);
}

}  // namespace
}  // namespace qm::test
