/*
 * Keeps the provider's key in the system credential store and leaves just an account name in the
 * settings object. Storing makes a fresh account, writes the entry and then changes the caller's
 * object in memory; saving that object to disk is up to the caller. Reading follows the reference
 * back, logs the detailed cause and answers one of the fixed sentences.
 */
#include "agent/provider_key.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/paths.h"
#include "core/unicode_text.h"
#include "core/uuid.h"
#include "framework/json_fwd.h"
#include "platform/secret_store.h"

namespace qm::agent {
using fw::sorted_json;

namespace {

platform::SecretKey key_for(const std::string& account) { return {kKeyService, account}; }

size_t utf16_units(std::string_view text) {
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    auto c = decode_utf8_at(text, i);
    // Code points from 0x10000 up take a surrogate pair, so "a" followed by a four-byte emoji
    // counts 1 + 2 = 3; an invalid sequence counts as one.
    units += c.valid && c.code_point >= 0x10000 ? 2 : 1;
    i += c.length;
  }
  return units;
}

}  // namespace

Result<std::optional<std::string>> read_provider_key(const sorted_json& config) {
  if (auto ref = config.find("apiKeyRef"); ref != config.end() && ref->is_string()) {
    auto read = platform::secret_store()->read(key_for(ref->get<std::string>()));
    if (!read) {
      log_line("agent", "reading the saved API key failed: " + read.error().detail);
      if (read.error().kind == platform::SecretFailure::NoService) return fail(kStoreAccessSentence);
      return fail(kKeyUnavailableSentence);
    }
    if (!*read) return fail(kKeyUnavailableSentence);
    return *read;
  }
  if (auto key = config.find("apiKey"); key != config.end() && key->is_string())
    return std::optional<std::string>(key->get<std::string>());
  return std::optional<std::string>();
}

Result<std::string> store_provider_key(sorted_json& config, std::string_view key) {
  // Checked before the store is touched; exactly 1280 units still pass.
  if (utf16_units(key) > kMaxKeyUtf16Units) return fail(kStoreSaveSentence);
  std::string account = uuid_v4();
  std::string label = std::string(kProductName) + " " + kVersion + " AI provider API key";
  auto written = platform::secret_store()->write(key_for(account), label, key);
  if (!written) {
    log_line("agent", "saving the API key failed: " + written.error().detail);
    if (written.error().kind == platform::SecretFailure::NoService) return fail(kStoreAccessSentence);
    return fail(kStoreSaveSentence);
  }
  config.erase("apiKey");
  // Replaces any earlier reference without deleting the entry it named, so that account must be
  // noted before this call to be passed to delete_provider_key.
  config["apiKeyRef"] = account;
  return account;
}

void delete_provider_key(const std::string& account) {
  auto removed = platform::secret_store()->remove(key_for(account));
  if (!removed) log_line("agent", "removing an old API key entry failed: " + removed.error().detail);
}

}  // namespace qm::agent
