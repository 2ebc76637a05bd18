/*
 * Runs the provider store against real folders in a temporary directory: inspecting a source
 * folder, installing it under the hash that inspection gave, then listing, reading, replacing and
 * removing it. The hash ties the steps together, since an install is refused when the folder no
 * longer matches it. Installed providers live in folders named by id beside approved.json, which
 * decides what is listed and in which order. Listings are cached for the whole process, so tests
 * that alter installed files behind the store's back must clear the cache to see the effect.
 */
#include "documents/provider_store.h"

#include <gtest/gtest.h>

#include "core/sha256.h"
#include "documents/provider_install.h"
#include "framework/json.h"
#include "provider_fixtures.h"

namespace qm::documents {
namespace {

using qm::test::read_text;
using qm::test::TempDir;
using qm::test::write_text;
namespace fs = std::filesystem;

// Gives each test its own store path. tmp must stay declared before docs, because docs is
// initialised from it.
struct Store : ::testing::Test {
  TempDir tmp;
  fs::path docs = tmp / "document-providers";
  // The cache outlives a single test, so it is cleared on both sides to keep one test's listing
  // out of the next.
  void SetUp() override { clear_provider_cache(); }
  void TearDown() override { clear_provider_cache(); }

  // Goes through the same two steps a caller must take, inspect and then install with the returned
  // hash, and hands the hash back for comparison. The checks are non-fatal because a fatal
  // assertion cannot be used in a function that returns a value.
  std::string install(const fs::path& folder) {
    auto inspected = inspect_user_provider(docs, folder);
    EXPECT_TRUE(inspected) << inspected.error().message;
    auto installed = install_user_provider(docs, folder, inspected->approval_hash);
    EXPECT_TRUE(installed) << installed.error().message;
    return inspected->approval_hash;
  }
};

TEST_F(Store, InspectsInstallsAndLists) {
  auto folder = test::make_provider(tmp / "src", "com.example.p", "abc", "blank.abc");
  auto inspection = inspect_user_provider(docs, folder);
  ASSERT_TRUE(inspection) << inspection.error().message;
  auto j = to_json(*inspection);
  // The three files are the manifest, the entry page and the template.
  EXPECT_EQ(j["files"], 3);
  // Nothing with this id is installed yet, so there is no version to replace.
  EXPECT_EQ(j["replaces"], nullptr);
  // The approval hash is the fingerprint of the folder's content, which is what lets a later
  // change be noticed.
  EXPECT_EQ(j["approvalHash"], fingerprint_provider_folder(folder)->fingerprint);
  // Collects the keys in iteration order, so the order of the JSON members is pinned too.
  EXPECT_EQ(std::vector<std::string>({"manifest", "approvalHash", "files", "bytes", "replaces"}),
            [&] { std::vector<std::string> k; for (auto& [key, v] : j.items()) k.push_back(key); return k; }());

  std::string hash = install(folder);
  // The whole text is compared, so indentation, key order and the missing final newline are part
  // of the expected format.
  EXPECT_EQ(read_text(docs / "approved.json"),
            "{\n  \"providers\": [\n    {\n      \"approvalHash\": \"" + hash +
                "\",\n      \"id\": \"com.example.p\"\n    }\n  ]\n}");
  auto list = list_installed_providers(docs);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].manifest);
  EXPECT_EQ(to_json(list[0])["error"], nullptr);
  auto file = installed_provider_file(docs, "com.example.p", "blank.abc");
  ASSERT_TRUE(file);
  // The hash is that of this one file's content, unlike the approval hash, which covers the
  // folder.
  EXPECT_EQ(file->sha256, sha256_hex("TMPL"));
  EXPECT_EQ(file->size, 4u);
  // With the provider installed, the same inspection now names the installed version as the one to
  // be replaced.
  EXPECT_EQ(inspect_user_provider(docs, folder)->replaces, "1.0.0");

  // Nothing transient is left behind.
  for (const auto& e : fs::directory_iterator(docs))
    EXPECT_FALSE(e.path().filename().string().starts_with(".staging-")) << e.path();
}

TEST_F(Store, RefusesChangedAndReservedFolders) {
  auto folder = test::make_provider(tmp / "src", "com.example.p");
  auto inspected = inspect_user_provider(docs, folder);
  ASSERT_TRUE(inspected);
  // Changes the folder between inspection and installation, so the hash that was approved no
  // longer describes it.
  write_text(folder / "index.html", "changed");
  auto r = install_user_provider(docs, folder, inspected->approval_hash);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "The provider changed after it was reviewed. Review it again.");
  // The refusal must leave no provider folder behind.
  EXPECT_FALSE(fs::exists(docs / "com.example.p"));

  // The manifest reader accepts this id, so the refusal comes from the store's own rule.
  auto reserved = test::make_provider(tmp / "res", "app.quillmere.sheet");
  EXPECT_EQ(inspect_user_provider(docs, reserved).error().message,
            "\"app.quillmere.sheet\" is reserved for providers included with Quillmere.");
  // The hash "x" could not match either, yet the reserved id is what gets reported, so the id is
  // checked before the hash.
  EXPECT_EQ(install_user_provider(docs, reserved, "x").error().message,
            "\"app.quillmere.sheet\" is reserved for providers included with Quillmere.");

  // The manifest is looked for directly in the chosen folder; one in a subfolder does not count.
  fs::create_directories(tmp / "nested" / "sub");
  write_text(tmp / "nested" / "sub" / "quillmere-provider.json", test::manifest_text("com.example.n"));
  EXPECT_EQ(inspect_user_provider(docs, tmp / "nested").error().message, "This folder has no quillmere-provider.json.");

  // The manifests here and in the next case are valid in themselves. What fails is that a path
  // they name does not exist in the folder.
  auto no_entry = test::make_provider(tmp / "ne", "com.example.ne");
  fs::remove(no_entry / "index.html");
  EXPECT_EQ(inspect_user_provider(docs, no_entry).error().message, "The entry page \"index.html\" is missing.");
  auto no_template = test::make_provider(tmp / "nt", "com.example.nt", "abc", "t/blank.abc");
  fs::remove(no_template / "t" / "blank.abc");
  EXPECT_EQ(inspect_user_provider(docs, no_template).error().message, "The template \"t/blank.abc\" is missing.");
}

TEST_F(Store, ReinstallReplacesTheWholeFolderAndMovesItsEntryLast) {
  auto first = test::make_provider(tmp / "one", "com.example.one");
  write_text(first / "old.js", "1");
  install(first);
  install(test::make_provider(tmp / "two", "com.example.two"));
  // If a reinstall merely copied over the existing folder, old.js would survive in the store.
  fs::remove(first / "old.js");
  install(first);
  EXPECT_FALSE(fs::exists(docs / "com.example.one" / "old.js"));
  auto approved = read_approved_providers(docs);
  ASSERT_EQ(approved.size(), 2u);
  // The installs ran one, two, one. Reinstalling moves the entry to the end and does not add a
  // second one.
  EXPECT_EQ(approved[0].id, "com.example.two");
  EXPECT_EQ(approved[1].id, "com.example.one");
}

TEST_F(Store, ListsChangedOrMissingFilesWithAnError) {
  install(test::make_provider(tmp / "src", "com.example.p"));
  ASSERT_TRUE(list_installed_providers(docs)[0].manifest);
  // Writes into the installed copy, not the source, so approved.json still holds the hash of the
  // earlier content.
  write_text(docs / "com.example.p" / "index.html", "tampered");
  // The cache answers until the approval list is written again (or the next run).
  EXPECT_TRUE(list_installed_providers(docs)[0].manifest);
  clear_provider_cache();
  auto list = list_installed_providers(docs);
  EXPECT_EQ(list[0].error, "The installed files changed after approval. Reinstall the provider.");
  // A provider whose files fail the check stays in the listing with an error, but looking it up or
  // asking for one of its files yields nothing.
  EXPECT_FALSE(find_installed_provider(docs, "com.example.p"));
  EXPECT_FALSE(installed_provider_file(docs, "com.example.p", "index.html"));

  // The approval entry remains without its folder, so the listing still has an element, now
  // carrying the system's error text.
  fs::remove_all(docs / "com.example.p");
  clear_provider_cache();
  EXPECT_EQ(list_installed_providers(docs)[0].error, "No such file or directory (os error 2)");
}

TEST_F(Store, ApprovalListReadingAndRemoval) {
  fs::create_directories(docs);
  // A "providers" member that is not a list reads as an empty list, not as a failure.
  write_text(docs / "approved.json", "{\"providers\": 5}");
  EXPECT_TRUE(read_approved_providers(docs).empty());
  // Entries whose id is not a safe folder name are dropped: "a/b", ".x" and "c:d". Both "ok"
  // entries stay, which with "keep" makes three.
  write_text(docs / "approved.json",
             "{\"providers\":[{\"id\":\"a/b\",\"approvalHash\":\"h\"},{\"id\":\".x\",\"approvalHash\":\"h\"},"
             "{\"id\":\"c:d\",\"approvalHash\":\"h\"},{\"id\":\"ok\",\"approvalHash\":\"h\"},"
             "{\"id\":\"ok\",\"approvalHash\":\"h2\"},{\"id\":\"keep\",\"approvalHash\":\"h\"}]}");
  auto approved = read_approved_providers(docs);
  ASSERT_EQ(approved.size(), 3u);
  // Approved entries are listed even though none of them has a folder yet.
  EXPECT_EQ(list_installed_providers(docs).size(), 3u);

  fs::create_directories(docs / "ok");
  // Removal takes out the folder and both entries with that id, leaving only "keep" in the file.
  ASSERT_TRUE(remove_installed_provider(docs, "ok"));
  EXPECT_FALSE(fs::exists(docs / "ok"));
  EXPECT_EQ(read_text(docs / "approved.json"),
            "{\n  \"providers\": [\n    {\n      \"approvalHash\": \"h\",\n      \"id\": \"keep\"\n    }\n  ]\n}");
  EXPECT_EQ(remove_installed_provider(docs, "ok").error().message, "That provider is not installed.");
}

TEST_F(Store, CrashedRunLeftoversAreRemoved) {
  // The leftover folders carry a 32-character suffix after their prefix.
  const std::string id(32, 'a');
  fs::create_directories(docs / (".staging-" + id) / "x");
  fs::create_directories(docs / (".old-" + id));
  fs::create_directories(docs / (".bundled-" + id));
  // Shares the ".bundled-" prefix with a leftover folder but is a file the store keeps, so a sweep
  // by prefix alone would lose it.
  write_text(docs / ".bundled-removed.json", "[]");
  write_text(docs / "approved.json.tmp", "{");
  write_text(docs / ".bundled-removed.json.tmp", "[");
  fs::create_directories(docs / "com.example.kept");
  fs::create_directories(docs / "com.example.json.tmp");  // a provider's folder, not ours to sweep
  write_text(docs / "approved.json", "{}");
  remove_crashed_run_leftovers(docs);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(docs)) left.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".bundled-removed.json", "approved.json", "com.example.json.tmp",
                                            "com.example.kept"}));
}

// Provider folders sit beside the store's own files: no id may name one.
TEST_F(Store, IdsThatNameTheStoresOwnFilesAreRefused) {
  // Leaves a working provider and its list in place, so damage done by the refused ids below would
  // show.
  std::string kept = install(test::make_provider(tmp / "kept", "com.example.kept"));
  const std::string list = read_text(docs / "approved.json");
  for (const std::string id : {"approved.json", "approved.json.tmp", "approved.json.x1"}) {
    auto folder = test::make_provider(tmp / ("src-" + id), id);
    auto inspected = inspect_user_provider(docs, folder);
    ASSERT_FALSE(inspected) << id;
    EXPECT_EQ(inspected.error().message, "Provider id \"" + id + "\" names a file of the provider store; choose another id.");
    // The install step refuses the id as well, so skipping the inspection does not get round the
    // rule.
    EXPECT_FALSE(install_user_provider(docs, folder, kept)) << id;
  }
  // A provider folder put at this path would have displaced the approval list. It must still be a
  // file with the same text.
  EXPECT_TRUE(fs::is_regular_file(docs / "approved.json"));
  EXPECT_EQ(read_text(docs / "approved.json"), list);
  clear_provider_cache();
  ASSERT_EQ(list_installed_providers(docs).size(), 1u);
  EXPECT_TRUE(list_installed_providers(docs)[0].manifest);
  // An id that merely ends like a temporary file installs and survives the next start's sweep.
  install(test::make_provider(tmp / "jt", "com.example.json.tmp"));
  remove_crashed_run_leftovers(docs);
  clear_provider_cache();
  EXPECT_EQ(list_installed_providers(docs).size(), 2u);
}

}  // namespace
}  // namespace qm::documents
