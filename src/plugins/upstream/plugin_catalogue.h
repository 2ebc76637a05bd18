#pragma once
// Two seams the plug-in paths read and other areas fill:
//   - the plug-in catalogue (its rows and which of them the user enabled);
//   - the sign-in store (the bearer tokens of plug-ins that need a sign-in).
// Until an owner registers one (from its module's start step), there are no
// plug-ins and no sign-ins.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "plugins/gateway/mcp_types.h"

namespace qm::plugins {

class PluginCatalogue {
 public:
  virtual ~PluginCatalogue() = default;
  // The row of the id (first match in catalogue order), or null.
  virtual std::shared_ptr<const PluginSpec> find_catalogue_plugin(std::string_view id) = 0;
  // The rows of the enabled ids, in the settings' order; ids not in the catalogue are skipped.
  virtual std::vector<std::shared_ptr<const PluginSpec>> enabled_plugin_ids(const std::filesystem::path& data_dir) = 0;
};

class SignInStore {
 public:
  virtual ~SignInStore() = default;
  // The access token to send, or a sentence ("Sign in to <name> again in Settings ▸ Plugins.").
  virtual Result<std::string> refresh_sign_in(const std::string& id, const std::string& name) = 0;
  // The server refused this token: the next refresh must not hand it out again.
  virtual void expire_cached_token(const std::string& id, const std::string& rejected) = 0;
  // Refused twice: forget the sign-in unless it changed meanwhile.
  virtual void forget_rejected_sign_in(const std::string& id, const std::string& rejected) = 0;
};

std::string sign_in_again_sentence(const std::string& name);

void set_plugin_catalogue(std::shared_ptr<PluginCatalogue> catalogue);
// Never null: the empty catalogue until one is set.
std::shared_ptr<PluginCatalogue> plugin_catalogue();

void set_sign_in_store(std::shared_ptr<SignInStore> store);
// Never null: a store without sign-ins until one is set.
std::shared_ptr<SignInStore> sign_in_store();

}  // namespace qm::plugins
