#include "plugins/upstream/plugin_catalogue.h"

#include <mutex>

namespace qm::plugins {
namespace {

class NoSignIns final : public SignInStore {
 public:
  Result<std::string> refresh_sign_in(const std::string&, const std::string& name) override {
    return fail(sign_in_again_sentence(name));
  }
  void expire_cached_token(const std::string&, const std::string&) override {}
  void forget_rejected_sign_in(const std::string&, const std::string&) override {}
  bool signed_in(const std::string&) override { return false; }
};

std::mutex slots_mutex;  // a leaf
std::shared_ptr<SignInStore>& sign_in_slot() {
  static auto* slot = new std::shared_ptr<SignInStore>(std::make_shared<NoSignIns>());
  return *slot;
}

}  // namespace

std::string sign_in_again_sentence(const std::string& name) {
  return "Sign in to " + name + " again in Settings \u25B8 Plugins.";
}

void set_sign_in_store(std::shared_ptr<SignInStore> store) {
  std::lock_guard lock(slots_mutex);
  sign_in_slot() = store ? std::move(store) : std::make_shared<NoSignIns>();
}

bool sign_in_store_is_default() {
  std::lock_guard lock(slots_mutex);
  return dynamic_cast<NoSignIns*>(sign_in_slot().get()) != nullptr;
}

std::shared_ptr<SignInStore> sign_in_store() {
  std::lock_guard lock(slots_mutex);
  return sign_in_slot();
}

}  // namespace qm::plugins
