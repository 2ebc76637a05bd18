#pragma once
// The provider's API key in the system credential store. The configuration
// file names the entry ("apiKeyRef", a fresh v4 UUID per stored key); the entry
// is the Secret Service item with schema and "service" "com.quillmere.agent"
// and "account" that UUID. A key of more than 1280 UTF-16 code units is refused.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "framework/json_fwd.h"

namespace qm::agent {

inline constexpr const char* kKeyService = "com.quillmere.agent";
inline constexpr const char* kStoreAccessSentence = "Could not access the system credential store.";
inline constexpr const char* kStoreSaveSentence =
    "Could not save the API key in the system credential store. Unlock it or use an environment variable.";
inline constexpr const char* kKeyUnavailableSentence =
    "The saved API key is unavailable. Unlock the system credential store or enter the key again.";
inline constexpr size_t kMaxKeyUtf16Units = 1280;

// The saved key: the store entry named by a string "apiKeyRef", else a string
// "apiKey" as it is, else nothing. A named entry that cannot be read fails;
// there is no fallback then.
Result<std::optional<std::string>> read_provider_key(const fw::sorted_json& config);

// Stores the key under a new account; on success removes "apiKey", sets
// "apiKeyRef" and answers the account. On failure the object is unchanged.
Result<std::string> store_provider_key(fw::sorted_json& config, std::string_view key);

// Deletes the entry; every failure is ignored.
void delete_provider_key(const std::string& account);

}  // namespace qm::agent
