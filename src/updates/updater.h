#pragma once
// Where the program stands with updates, and the last step of an update: at
// exit, a downloaded installer is started only when its minisign signature
// holds against the release key.
//
// Automatic updates are not active: nothing fills the ready-update slot, so the
// status says "disabled", installing is refused and the exit step finds nothing.
// The slot and the verification still behave fully for an update placed there.
//
// What runs is exactly what was verified: the installer is read once into
// memory (at most 512 MiB) and checked there; those bytes are written to a fresh
// file created exclusively inside a new folder of mode 0700, and that copy is
// started. Swapping the original file after the check changes nothing.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "framework/app.h"

namespace qm::updates {

struct ReadyUpdate {
  std::filesystem::path installer;
  std::string signature;  // base64 of the text of a minisign signature file
};

inline constexpr size_t kMaxInstallerBytes = 536870912;  // 512 MiB

// Trims white space at both ends, decodes standard base64 with canonical
// padding, and requires UTF-8. Fails with "invalid base64" or "invalid text".
Result<std::string> decode_base64_text(std::string_view text);

// The answer of update_check.
fw::json update_status_json();

// The slot. place_ready_update is for a future download step (and tests); nothing calls it today.
void place_ready_update(ReadyUpdate update);
// False when the slot is empty or its lock is poisoned.
bool is_update_ready();

struct InstallOptions {
  size_t max_bytes = kMaxInstallerBytes;
  // Where the private copy's folder is made; default: the local application-data folder.
  std::optional<std::filesystem::path> private_parent;
};

// Verifies the update against the key (base64 of a minisign public-key file)
// and starts the verified private copy. Each failure is the sentence logged at exit.
Status install_update(const ReadyUpdate& update, std::string_view update_public_key,
                      const InstallOptions& options = {});

// The exit step: takes the slot's update (at most once) and installs it;
// a failure is written as "[updates] the update was not installed: <why>".
void install_ready_update(std::string_view update_public_key, const InstallOptions& options = {});

// Command bodies.
Result<fw::json> update_check();
Result<fw::json> update_install();
Result<fw::json> update_restart(const fw::App& app);

}  // namespace qm::updates
