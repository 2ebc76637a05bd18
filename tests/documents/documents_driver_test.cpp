// The provider commands through the real start-up (quillmere-driver), with a
// fresh application-data folder per test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "provider_fixtures.h"
#include "support/driver_client.h"

namespace qm::documents {
namespace {

using qm::test::DriverClient;
using qm::test::DriverSandbox;
using qm::test::ojson;
using qm::test::read_text;
using qm::test::write_text;
namespace fs = std::filesystem;

constexpr const char* kChanged = "document-providers-changed";

using qm::test::err;
using qm::test::ok;
// Counts only the lines received so far and does not wait, so an expected event has to be waited
// for first.
size_t events(DriverClient& d, const std::string& name) {
  size_t n = 0;
  for (const auto& line : d.lines())
    if (line.contains("event") && line["event"] == name) ++n;
  return n;
}
// Keeps the order of the list, so comparing the result checks the order too.
std::vector<std::string> ids(const ojson& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p["id"]);
  return out;
}

TEST(DocumentsDriver, FirstListingInstallsTheSpreadsheetOnce) {
  DriverSandbox sandbox;
  fs::path docs = sandbox.folder / "document-providers";
  {
    DriverClient d(sandbox.options());
    auto list = ok(d.call("document_providers_list"));
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["id"], "app.quillmere.spreadsheet");
    EXPECT_EQ(list[0]["error"], nullptr);
    EXPECT_EQ(list[0]["manifest"]["name"], "Spreadsheet editor");
    EXPECT_EQ(list[0]["manifest"]["operations"].size(), 3u);
    // The first listing installs the spreadsheet and sends this event. The calls after it must
    // find it installed and send no second one, so the count stays 1.
    ASSERT_TRUE(d.wait_event(kChanged));
    ok(d.call("document_providers_list"));
    ok(d.call("document_providers_bundled"));
    EXPECT_EQ(events(d, kChanged), 1u);

    auto bundled = ok(d.call("document_providers_bundled"));
    // Compared as text, so the order of the keys counts too: "name", then "manifest", with "id"
    // first inside it.
    EXPECT_EQ(bundled.dump().substr(0, 50), R"([{"name":"spreadsheet","manifest":{"id":"app.quill)");
    EXPECT_EQ(bundled[0]["installed"], true);
  }
  EXPECT_TRUE(fs::is_regular_file(docs / "app.quillmere.spreadsheet" / "blank.xlsx"));
  std::string approved = read_text(docs / "approved.json");
  // regex_match must cover the whole file, so this fixes the two-space indent, the order of the
  // keys and the lack of a final line feed.
  EXPECT_TRUE(std::regex_match(approved, std::regex("\\{\n  \"providers\": \\[\n    \\{\n      \"approvalHash\": "
                                                    "\"[0-9a-f]{64}\",\n      \"id\": \"app.quillmere.spreadsheet\"\n"
                                                    "    \\}\n  \\]\n\\}")))
      << approved;
  std::string salt = read_text(docs / ".origin-salt");
  EXPECT_TRUE(std::regex_match(salt, std::regex("[0-9a-f]{32}"))) << salt;
  struct stat st{};
  ASSERT_EQ(::stat((docs / ".origin-salt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(docs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The salt is kept across runs; a later run finds the spreadsheet current.
  DriverClient again(sandbox.options());
  EXPECT_EQ(ids(ok(again.call("document_providers_list"))), std::vector<std::string>{"app.quillmere.spreadsheet"});
  EXPECT_EQ(events(again, kChanged), 0u);
  EXPECT_EQ(read_text(docs / ".origin-salt"), salt);
}

TEST(DocumentsDriver, SaltIsKeptOnlyInItsExactForm) {
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  // An upper-case salt is kept although new ones are lower-case; the same digits with a line feed
  // behind them are not accepted and are replaced.
  for (const auto& [stored, kept] : {std::pair{upper, true}, std::pair{upper + "\n", false}}) {
    DriverSandbox sandbox;
    fs::path docs = sandbox.folder / "document-providers";
    // The file has to be there before the driver starts, so that it finds a stored salt.
    fs::create_directories(docs);
    write_text(docs / ".origin-salt", stored);
    DriverClient d(sandbox.options());
    ok(d.call("document_providers_list"));
    std::string now = read_text(docs / ".origin-salt");
    if (kept) EXPECT_EQ(now, stored);
    else EXPECT_TRUE(std::regex_match(now, std::regex("[0-9a-f]{32}"))) << now;
  }
  // No folder can be made where a file stands: the run goes on without the store.
  DriverSandbox sandbox;
  fs::create_directories(sandbox.folder);
  // A plain file stands under the folder's name, so nothing can be installed: the listing gives an
  // empty list, not an error, and a removal gets the usual refusal.
  write_text(sandbox.folder / "document-providers", "");
  DriverClient d(sandbox.options());
  EXPECT_TRUE(ok(d.call("document_providers_list")).empty());
  EXPECT_EQ(err(d.call("document_provider_remove", {{"id", "x.y"}})), "That provider is not installed.");
}

TEST(DocumentsDriver, RemovedSpreadsheetStaysRemovedUntilInstalledAgain) {
  DriverSandbox sandbox;
  fs::path docs = sandbox.folder / "document-providers";
  {
    DriverClient d(sandbox.options());
    ok(d.call("document_providers_list"));
    EXPECT_EQ(ok(d.call("document_provider_remove", {{"id", "app.quillmere.spreadsheet"}})), nullptr);
    size_t seen = 0;
    // The first event belongs to the install by the listing, the second to the removal. ++seen
    // stands behind the other conditions, so it counts only lines with this event.
    ASSERT_TRUE(d.wait_for([&](const ojson& l) { return l.contains("event") && l["event"] == kChanged && ++seen == 2; }));
    EXPECT_EQ(err(d.call("document_provider_remove", {{"id", "app.quillmere.spreadsheet"}})),
              "That provider is not installed.");
    // The refused second removal sent no event.
    EXPECT_EQ(events(d, kChanged), 2u);
  }
  EXPECT_EQ(read_text(docs / ".bundled-removed.json"), "[\"app.quillmere.spreadsheet\"]");
  EXPECT_FALSE(fs::exists(docs / "app.quillmere.spreadsheet"));

  DriverClient d(sandbox.options());
  // A new run would install the spreadsheet on its first listing; the id in .bundled-removed.json
  // is what holds it back.
  EXPECT_TRUE(ok(d.call("document_providers_list")).empty());
  EXPECT_EQ(ok(d.call("document_providers_bundled"))[0]["installed"], false);
  // The name must match in case: "Spreadsheet" is refused, "spreadsheet" is found.
  EXPECT_EQ(err(d.call("document_provider_install_bundled", {{"name", "Spreadsheet"}})),
            "No bundled document provider named Spreadsheet.");
  auto manifest = ok(d.call("document_provider_install_bundled", {{"name", "spreadsheet"}}));
  EXPECT_EQ(manifest["id"], "app.quillmere.spreadsheet");
  // Installing by name takes the id out of the record again; the file stays, holding an empty
  // array.
  EXPECT_EQ(read_text(docs / ".bundled-removed.json"), "[]");
  EXPECT_EQ(ids(ok(d.call("document_providers_list"))), std::vector<std::string>{"app.quillmere.spreadsheet"});
  EXPECT_EQ(ok(d.call("document_providers_bundled"))[0]["installed"], true);
}

TEST(DocumentsDriver, InstallsAReviewedFolderAndNoticesChangedCopies) {
  DriverSandbox sandbox;
  fs::path docs = sandbox.folder / "document-providers";
  fs::path folder = test::make_provider(sandbox.root / "viewer", "com.example.viewer", "abc", "blank.abc");
  std::string hash;
  {
    DriverClient d(sandbox.options());
    auto inspection = ok(d.call("document_provider_inspect", {{"path", folder.string()}}));
    hash = inspection["approvalHash"];
    // The three are the manifest, index.html and the template; the template's text is the 4 bytes
    // added to the two file sizes below.
    EXPECT_EQ(inspection["files"], 3);
    EXPECT_EQ(inspection["bytes"], fs::file_size(folder / "quillmere-provider.json") + fs::file_size(folder / "index.html") + 4);
    EXPECT_EQ(inspection["replaces"], nullptr);
    // The fixture's manifest has no "mimeTypes"; the inspection fills in an empty array.
    EXPECT_EQ(inspection["manifest"]["fileTypes"].dump(),
              R"([{"label":"Thing","extensions":["abc"],"mimeTypes":[],"template":"blank.abc"}])");

    // The hash was taken before this write, so it no longer fits the folder and the install is
    // refused. A fresh inspection gives the hash that the second install needs.
    write_text(folder / "index.html", "changed after review");
    EXPECT_EQ(err(d.call("document_provider_install", {{"path", folder.string()}, {"approvalHash", hash}})),
              "The provider changed after it was reviewed. Review it again.");
    hash = ok(d.call("document_provider_inspect", {{"path", folder.string()}}))["approvalHash"];
    auto manifest = ok(d.call("document_provider_install", {{"path", folder.string()}, {"approvalHash", hash}}));
    EXPECT_EQ(manifest["id"], "com.example.viewer");
    ASSERT_TRUE(d.wait_event(kChanged));
    auto list = ok(d.call("document_providers_list"));
    // The viewer comes before the spreadsheet, so the list is in ascending order neither of ids
    // nor of names.
    EXPECT_EQ(ids(list), (std::vector<std::string>{"com.example.viewer", "app.quillmere.spreadsheet"}));
    EXPECT_EQ(ok(d.call("document_provider_inspect", {{"path", folder.string()}}))["replaces"], "1.0.0");
  }
  EXPECT_NE(read_text(docs / "approved.json").find(hash), std::string::npos);

  std::string page = read_text(docs / "com.example.viewer" / "index.html");
  // Flips the lowest bit of the first byte ('c', 0x63, becomes 'b', 0x62). The length stays the
  // same, so only a check of the content can notice it.
  page[0] ^= 1;
  write_text(docs / "com.example.viewer" / "index.html", page);
  DriverClient d(sandbox.options());
  auto list = ok(d.call("document_providers_list"));
  ASSERT_EQ(list.size(), 2u);
  // The changed provider stays in the list with an error and no manifest, and the spreadsheet is
  // still listed beside it.
  EXPECT_EQ(list[0]["manifest"], nullptr);
  EXPECT_EQ(list[0]["error"], "The installed files changed after approval. Reinstall the provider.");
}

TEST(DocumentsDriver, RefusesBadFoldersWithTheirSentences) {
  DriverSandbox sandbox;
  DriverClient d(sandbox.options());
  auto inspect = [&](const fs::path& p) { return err(d.call("document_provider_inspect", {{"path", p.string()}})); };

  fs::path big = test::make_provider(sandbox.root / "big", "com.example.big");
  // 64 KiB is 65536 bytes, so this is one over. The text is not JSON at all, yet the answer is
  // about the size: that is checked before parsing.
  write_text(big / "quillmere-provider.json", std::string(65537, ' '));
  EXPECT_EQ(inspect(big), "quillmere-provider.json is larger than 64 KiB.");

  fs::path link = test::make_provider(sandbox.root / "link", "com.example.link");
  fs::create_symlink("/etc/passwd", link / "passwd");
  EXPECT_EQ(inspect(link), "\"passwd\" is a link; providers must contain real files.");

  fs::path fifo = test::make_provider(sandbox.root / "fifo", "com.example.fifo");
  ASSERT_EQ(::mkfifo((fifo / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(inspect(fifo), "\"pipe\" is not a regular file; providers must contain real files.");

  fs::path many = test::make_provider(sandbox.root / "many", "com.example.many");
  // make_provider wrote two files, so 511 more make 513, one above the limit.
  for (int i = 0; i < 511; ++i) write_text(many / ("f" + std::to_string(i)), "");
  EXPECT_EQ(inspect(many), "The provider is too large (512 files and 32 MiB maximum).");

  EXPECT_EQ(inspect(test::make_provider(sandbox.root / "res", "app.quillmere.mine")),
            "\"app.quillmere.mine\" is reserved for providers included with Quillmere.");
  // The manifest says "MD" and the message ".md": upper case does not get an extension past the
  // check.
  EXPECT_EQ(inspect(test::make_provider(sandbox.root / "md", "com.example.md", "MD")),
            "\".md\" files are edited as text in Quillmere and cannot be taken over by a provider.");
  // Inspecting installs nothing, so it sends no change event.
  EXPECT_EQ(events(d, kChanged), 0u);
}

}  // namespace
}  // namespace qm::documents
