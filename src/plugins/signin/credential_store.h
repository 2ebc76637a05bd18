#pragma once
// One text per plug-in id in the system credential store, under the service
// "com.quillmere.plugins": a head entry (account = the id) holding
// "parts:<n>" and n pieces ("<id>#<i>") of at most 1000 Unicode scalar values.
// Never a file or the environment: a store that cannot be reached is an error.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/secret_store.h"

namespace qm::plugins {

inline constexpr const char* kSignInService = "com.quillmere.plugins";
inline constexpr std::size_t kCredentialPieceChars = 1000;
inline constexpr std::size_t kCredentialMaxPieces = 64;

// The store the functions below use: platform::secret_store() unless a test put one here.
void set_credential_backend(std::shared_ptr<platform::SecretStore> store);

Result<std::optional<std::string>> read_credential_entry(const std::string& account);
Status write_credential_entry(const std::string& account, std::string_view text);
void delete_credential_entry(const std::string& account);

// "parts:<n>" with n ≤ 64 (optional "+", leading zeros), else none.
std::optional<std::size_t> parse_credential_head(std::string_view value);
std::vector<std::string> split_credential_text(std::string_view text);

Result<std::optional<std::string>> read_credential(const std::string& id);
Status write_credential(const std::string& id, std::string_view text);
void delete_credential(const std::string& id);

}  // namespace qm::plugins
