/*
 * Checks how a blank file for an extension is obtained from the template of an installed provider,
 * and which refusals replace it. Most tests go through a fixture that calls the lookup on a
 * temporary store and counts how often it reports an installation. The lookup itself brings the
 * built-in spreadsheet provider into the store, so a first request can change what is installed.
 * The fixture therefore resets both the listing cache and the synchronisation state before each of
 * its tests.
 */
#include "documents/provider_templates.h"

#include <gtest/gtest.h>

#include "documents/builtin_providers.h"
#include "documents/provider_install.h"
#include "documents/provider_store.h"
#include "provider_fixtures.h"

namespace qm::documents {
namespace {

using qm::test::TempDir;
using qm::test::write_text;
namespace fs = std::filesystem;

// Runs before any test of this executable sets a handle (none does).
TEST(ProviderTemplates, NothingBeforeTheApplicationHandle) {
  // Without the handle even "exe" and an empty extension get the start-up message, so that check
  // comes before the extension is looked at.
  for (const char* ext : {"xlsx", "exe", ""}) {
    auto r = create_file_from_template(ext);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Quillmere is still starting.");
  }
}

struct Templates : ::testing::Test {
  TempDir tmp;
  fs::path docs = tmp / "document-providers";
  int installed_events = 0;
  void SetUp() override {
    clear_provider_cache();
    // Without this reset a synchronisation done in an earlier test could count as done here,
    // although this store is new and empty.
    reset_bundled_sync_for_testing();
  }
  // The callback raises the counter, which lets tests tell whether a request installed something.
  Result<TemplateFile> get(std::string_view ext) {
    return template_from_store(docs, ext, [&] { ++installed_events; });
  }
  void install(const fs::path& folder) {
    auto inspected = inspect_provider_package(docs, folder);
    ASSERT_TRUE(inspected) << inspected.error().message;
    ASSERT_TRUE(install_provider_package(docs, folder, inspected->approval_hash));
  }
};

// Checks the embedded files as data, with no store involved. The manifest comes first and the
// blank workbook last.
TEST(BuiltinProviders, TheSpreadsheetEditorIsCarriedWhole) {
  ASSERT_EQ(builtin_providers().size(), 1u);
  const auto& sheet = builtin_providers()[0];
  EXPECT_EQ(sheet.name, "spreadsheet");
  ASSERT_EQ(sheet.files.size(), 16u);
  EXPECT_EQ(sheet.files.front().path, "quillmere-provider.json");
  EXPECT_EQ(sheet.files.back().path, "blank.xlsx");
  auto manifest = embedded_provider_manifest(sheet.files);
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(manifest->id, "app.quillmere.spreadsheet");
  // 33554432 bytes is 32 MiB, the largest value the manifest reader accepts.
  EXPECT_EQ(manifest->max_bytes, 33554432u);
  EXPECT_EQ(embedded_provider_manifest({}).error().message, "The bundled provider has no manifest.");
}

TEST_F(Templates, BuiltInSpreadsheetFirstWhateverTheSpelling) {
  // A user's provider for xlsx with a template is installed before the built-in one.
  install(test::make_provider(tmp / "user", "com.example.sheets", "xlsx", "blank.xlsx", 0, "User sheets"));
  // Leading dots and upper case are stripped, so this asks for "xlsx", which both providers offer.
  auto first = get("..XLSX");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(installed_events, 1);  // the synchronisation installed the spreadsheet editor
  EXPECT_EQ(first->provider_name, "Spreadsheet editor");
  // These four bytes open a ZIP archive, the container format of .xlsx files.
  EXPECT_TRUE(first->bytes.starts_with("PK\x03\x04"));
  for (const char* spelling : {"xlsx", ".XLSX"}) {
    auto again = get(spelling);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bytes, first->bytes);
  }
  // Still 1 after three requests: the later ones found the provider already installed.
  EXPECT_EQ(installed_events, 1);
}

TEST_F(Templates, RefusalsUseTheNormalisedExtension) {
  struct Case {
    const char* ext;
    const char* message;
  };
  // Messages show the extension in lower case without its leading dots. "..." has nothing left
  // after that, hence ". files".
  const Case cases[] = {
      {"EXE", ".exe files cannot be created by agents."},
      {".Exe", ".exe files cannot be created by agents."},
      {"appref-ms", ".appref-ms files cannot be created by agents."},
      {"desktop", ".desktop files cannot be created by agents."},
      {"MD", "No document provider can create .md files. Install one that can, or create the file another way."},
      {"...", "No document provider can create . files. Install one that can, or create the file another way."},
      {"notemplate",
       "No document provider can create .notemplate files. Install one that can, or create the file another way."},
  };
  // This provider handles the extension but offers no template, and the answer is the same as for
  // an extension with no provider.
  install(test::make_provider(tmp / "nt", "com.example.nt", "notemplate"));
  for (const auto& c : cases) {
    auto r = get(c.ext);
    ASSERT_FALSE(r) << c.ext;
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST_F(Templates, SizeLimitAndChangedCopies) {
  auto folder = test::make_provider(tmp / "p", "com.example.p", "abc", "blank.abc", 8);
  write_text(folder / "blank.abc", "12345678");  // exactly maxBytes
  install(folder);
  auto exact = get("abc");
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->bytes, "12345678");

  // One byte over the limit of 8. The package still installs; the size is only refused when the
  // template is requested.
  write_text(folder / "blank.abc", "123456789");
  install(folder);
  EXPECT_EQ(get("abc").error().message, "The provider's template is too large.");

  write_text(folder / "blank.abc", "abcdefgh");
  install(folder);
  ASSERT_TRUE(list_installed_providers(docs)[0].manifest);  // the listing is cached now
  // The replacement has the same length, so size cannot give it away. The cached listing still
  // counts the provider as good, so the refusal shows that the template's content is checked again
  // when it is read.
  write_text(docs / "com.example.p" / "blank.abc", "ABCDEFGH");
  EXPECT_EQ(get("abc").error().message, "Could not read the blank .abc: the installed files changed after approval");

  fs::remove(docs / "com.example.p" / "blank.abc");
  // The link points to a file with the approved bytes, so comparing content would not be enough to
  // refuse it.
  fs::create_symlink(folder / "blank.abc", docs / "com.example.p" / "blank.abc");
  EXPECT_TRUE(get("abc").error().message.starts_with("Could not read the blank .abc: "));
}

}  // namespace
}  // namespace qm::documents
