#pragma once
// The plug-ins of an end-to-end run: quillmere-driver alone reads the file that
// QUILLMERE_TEST_PLUGINS names and installs it as the catalogue and the
// sign-in store. The program itself never reads it.
//   {"plugins": [{"id", "name", "description", "logo", "serverUrl", "auth",
//                 "localApp", "viewCss"}, ...],
//    "enabled": [ids...],
//    "signIns": {id: {"accessToken": t, "refreshed": [t2, ...]}}}
// A sign-in answers its current token; once that token is expired the next
// refresh takes the next "refreshed" one, and with none left it is forgotten.
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/result.h"
#include "plugins/upstream/plugin_catalogue.h"

namespace qm::plugins {

struct TestPlugins {
  std::shared_ptr<PluginCatalogue> catalogue;
  std::shared_ptr<SignInStore> sign_ins;
  bool any_enabled = false;
};

Result<TestPlugins> parse_test_plugins(std::string_view text);
Result<TestPlugins> read_test_plugins(const std::filesystem::path& file);

}  // namespace qm::plugins
