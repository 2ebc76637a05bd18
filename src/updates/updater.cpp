/*
 * Holds at most one ready update in a process-wide guarded slot and installs it on request.
 * place_ready_update fills the slot, update_restart closes the main window if it is filled, and
 * install_ready_update empties it and passes the update to install_update, which verifies the
 * installer and starts a private copy. The check command only reports a status, and the install
 * command returns an error.
 */
#include "updates/updater.h"

#include <charconv>
#include <vector>

#include "core/base64.h"
#include "core/guarded.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/unicode_text.h"
#include "platform/detached_process.h"
#include "platform/private_files.h"
#include "updates/minisign.h"
#include "framework/json.h"

#ifndef QUILLMERE_RELEASE_OWNER
#define QUILLMERE_RELEASE_OWNER "quillmere"
#endif

namespace qm::updates {
namespace {

// A function-local static is built on first use, and C++ makes that safe when several threads
// arrive together.
Guarded<std::optional<ReadyUpdate>>& ready_update_slot() {
  static Guarded<std::optional<ReadyUpdate>> slot;
  return slot;
}

// Leading zeros are refused, as semantic versions require: "0" and "10" pass, "01" and "" do not.
bool numeric_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return s.size() == 1 || s.front() != '0';
}

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" in its normal form; nothing when it is not one.
std::optional<std::string> normal_semver(std::string_view text) {
  std::string_view core = text.substr(0, text.find_first_of("-+"));
  std::string_view rest = text.substr(core.size());
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    auto dot = core.find('.', start);
    // At the last part `dot` is npos and the huge length is cut to the end of `core`. "1.2.3-rc.1"
    // splits into 1, 2 and 3, as "-rc.1" was set apart before.
    parts.push_back(core.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < 3; ++i) {
    if (!numeric_identifier(parts[i])) return std::nullopt;
    uint64_t v = 0;
    // A number too large for 64 bits is reported as an error here, so it gives no version instead
    // of a wrapped one.
    if (std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), v).ec != std::errc()) return std::nullopt;
    if (i) out += '.';
    out += std::to_string(v);
  }
  return out + std::string(rest);
}

// Takes the error code form so that a failed deletion does not throw and replace the error the
// caller is about to return.
void remove_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

// Keys and signatures arrive as base64 of a whole minisign text, whose own lines hold base64
// again; this undoes the outer layer.
Result<std::string> decode_base64_text(std::string_view text) {
  std::string_view trimmed = trim_unicode_white_space(text);
  auto bytes = base64_decode(trimmed);
  if (!bytes) return fail("invalid base64");
  if (!is_valid_utf8(*bytes)) return fail("invalid text");
  return std::move(*bytes);
}

fw::json update_status_json() {
  fw::json j = fw::json::object();
  j["state"] = "disabled";
  j["current"] = normal_semver(kVersion).value_or(kVersion);
  std::string repo(QUILLMERE_RELEASE_OWNER);
  repo += "/Quillmere";
  j["repo"] = std::move(repo);
  j["branch"] = "main";
  j["version"] = nullptr;
  j["notes"] = nullptr;
  j["page"] = nullptr;
  j["installable"] = false;
  j["ready"] = is_update_ready();
  return j;
}

// The whole value is replaced, so its earlier state does not matter; an update already waiting is
// dropped.
void place_ready_update(ReadyUpdate update) { *ready_update_slot().lock_ignoring_poison() = std::move(update); }

bool is_update_ready() {
  auto slot = ready_update_slot().lock();
  // A lock that could not be had counts as not ready.
  return slot && (**slot).has_value();
}

Status install_update(const ReadyUpdate& update, std::string_view update_public_key, const InstallOptions& options) {
  // The installer is read once, and the same bytes are verified and written out; reading the path
  // again later could pick up a changed file.
  auto fd = TRY(platform::open_for_reading(update.installer));
  auto read = platform::read_capped(fd.get(), options.max_bytes);
  if (!read) return fail("Download failed: " + read.error().message);
  if (read->over_cap) return fail("The installer is larger than allowed");
  fd.reset();

  if (trim_unicode_white_space(update_public_key).empty()) return fail("No update signing key is configured");
  auto key_text = TRY(decode_base64_text(update_public_key));
  auto key = TRY(parse_minisign_public_key(key_text));
  auto signature_text = TRY(decode_base64_text(update.signature));
  auto signature = TRY(parse_minisign_signature(signature_text));
  if (!minisign_verify(read->bytes, signature, key))
    return fail("The installer is not signed by Quillmere's release key; nothing was installed");

  // The verified bytes in memory go to a copy nobody else can reach; that copy is what runs.
  std::filesystem::path parent;
  if (options.private_parent) {
    parent = *options.private_parent;
  } else {
    auto local = local_app_data_dir();
    if (!local) return fail("no folder for the update could be found");
    parent = *local / kAppIdentifier / "updates";
  }
  TRY_STATUS(ensure_dir(parent));
  auto dir = TRY(platform::make_private_dir(parent, "update-"));
  auto name = update.installer.filename();
  // The installer's own file name, with its extension, is kept; a path without one, such as
  // "dir/", falls back to "installer".
  std::filesystem::path copy = dir / (name.empty() ? std::filesystem::path("installer") : name);
  // Mode 0700 lets the owner execute the copy, which is started next.
  if (auto s = platform::write_new_file(copy, read->bytes, 0700); !s) {
    remove_private_dir(dir);
    return fail(s.error());
  }

  // The directory is removed only on failure: after a successful start the new process is running
  // from it.
  if (auto s = platform::spawn_detached(copy); !s) {
    remove_private_dir(dir);
    return fail(s.error());
  }
  return {};
}

void install_ready_update(std::string_view update_public_key, const InstallOptions& options) {
  std::optional<ReadyUpdate> update;
  {
    auto slot = ready_update_slot().lock();
    if (!slot) return;
    // Taking the update out under the lock means two callers cannot install the same one, and a
    // failed install is not tried again. The block ends first so the lock is not held during the
    // slow work.
    update = std::exchange(**slot, std::nullopt);
  }
  if (!update) return;
  if (auto s = install_update(*update, update_public_key, options); !s)
    log_raw("[updates] the update was not installed: " + s.error().message);
}

Result<fw::json> update_check() { return update_status_json(); }

Result<fw::json> update_install() { return fail("Automatic updates are not active yet"); }

// Returns null once the close is requested; the install itself happens later, in the module's exit
// hook.
Result<fw::json> update_restart(const fw::App& app) {
  if (!is_update_ready()) return fail("No verified update is ready");
  if (!app.has_window("main")) return fail("The main window is not open");
  // The same request as the user closing it, so the page's and background mode's close handling run.
  app.close_window("main");
  return fw::json(nullptr);
}

}  // namespace qm::updates
