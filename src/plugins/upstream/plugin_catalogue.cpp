#include "plugins/upstream/plugin_catalogue.h"

#include <mutex>

namespace qm::plugins {
namespace {

class EmptyCatalogue final : public PluginCatalogue {
 public:
  std::shared_ptr<const PluginSpec> find_catalogue_plugin(std::string_view) override { return nullptr; }
  std::vector<std::shared_ptr<const PluginSpec>> enabled_plugin_ids(const std::filesystem::path&) override {
    return {};
  }
};

class NoSignIns final : public SignInStore {
 public:
  Result<std::string> refresh_sign_in(const std::string&, const std::string& name) override {
    return fail(sign_in_again_sentence(name));
  }
  void expire_cached_token(const std::string&, const std::string&) override {}
  void forget_rejected_sign_in(const std::string&, const std::string&) override {}
};

std::mutex slots_mutex;  // a leaf
std::shared_ptr<PluginCatalogue>& catalogue_slot() {
  static auto* slot = new std::shared_ptr<PluginCatalogue>(std::make_shared<EmptyCatalogue>());
  return *slot;
}
std::shared_ptr<SignInStore>& sign_in_slot() {
  static auto* slot = new std::shared_ptr<SignInStore>(std::make_shared<NoSignIns>());
  return *slot;
}

}  // namespace

std::string sign_in_again_sentence(const std::string& name) {
  return "Sign in to " + name + " again in Settings \u25B8 Plugins.";
}

void set_plugin_catalogue(std::shared_ptr<PluginCatalogue> catalogue) {
  std::lock_guard lock(slots_mutex);
  catalogue_slot() = catalogue ? std::move(catalogue) : std::make_shared<EmptyCatalogue>();
}

std::shared_ptr<PluginCatalogue> plugin_catalogue() {
  std::lock_guard lock(slots_mutex);
  return catalogue_slot();
}

void set_sign_in_store(std::shared_ptr<SignInStore> store) {
  std::lock_guard lock(slots_mutex);
  sign_in_slot() = store ? std::move(store) : std::make_shared<NoSignIns>();
}

std::shared_ptr<SignInStore> sign_in_store() {
  std::lock_guard lock(slots_mutex);
  return sign_in_slot();
}

}  // namespace qm::plugins
