#pragma once
// The plug-ins of an end-to-end run: quillmere-driver alone reads the file that
// QUILLMERE_TEST_PLUGINS names; its rows, when given, are the whole catalogue,
// its "enabled" ids are enabled in the settings store at start, and it is the
// sign-in store. The program itself never reads it.
//   {"plugins": [{"id", "name", "description", "logo", "serverUrl", "auth",
//                 "localApp", "viewCss", "mcp", "category", "homepage",
//                 "terms", "documentProvider"}, ...],
//    "enabled": [ids...],
//    "signIns": {id: {"accessToken": t, "refreshed": [t2, ...]}}}
// A sign-in answers its current token; once that token is expired the next
// refresh takes the next "refreshed" one, and with none left it is forgotten.
// Its ids are the ones signed in. Without "signIns" the program's own sign-in
// store (credential store) answers.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "plugins/catalogue/catalogue.h"
#include "plugins/upstream/plugin_catalogue.h"

namespace qm::plugins {

struct TestPlugins {
  std::optional<std::vector<CatalogueRow>> rows;  // present when "plugins" was given
  std::vector<std::string> enabled;
  std::shared_ptr<SignInStore> sign_ins;  // null without "signIns": the real store answers
};

Result<TestPlugins> parse_test_plugins(std::string_view text);
Result<TestPlugins> read_test_plugins(const std::filesystem::path& file);

}  // namespace qm::plugins
