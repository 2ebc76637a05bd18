/*
 * Installs the program's session hooks into the configuration of the agent CLIs found below a home
 * folder. install_session_hooks goes through the agents' folders and either writes an extension or
 * plugin file, or writes a shell stub and adds a command calling it to the agent's settings.
 * Script files go through write_managed_file and settings through write_config_if_changed.
 * Repeating the installation adds no second entry, because existing ones are recognised first.
 * Script files are written before the settings that name them.
 */
#include "integrations/session_hooks.h"

#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/strict_json.h"
#include "core/unicode_text.h"
#include "framework/json_fwd.h"
#include "integrations/agent_scripts.h"
#include "integrations/config_entries.h"
#include "integrations/config_write.h"
#include "platform/outside_file.h"

namespace qm::integrations {
namespace fs = std::filesystem;
using fw::sorted_json;

namespace {

// Any error, such as a missing path or a denied lookup, counts as "not a folder", so that agent is
// passed over without a result.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}
// True for whatever exists at the path, a folder included; a failed lookup counts as absent.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Rebuilds an error that carries an errno from that number alone; one without an errno passes
// unchanged.
Error as_os_error(const Error& e) { return e.errno_value ? os_error(e.errno_value) : e; }

// Whether an event's list already holds one of our entries (directly or in a group).
bool holds_own_entry(const sorted_json& list) {
  for (const auto& e : list) {
    if (is_own_hook_entry(e)) return true;
    if (e.is_object()) {
      auto hooks = e.find("hooks");
      if (hooks != e.end() && hooks->is_array())
        for (const auto& h : *hooks)
          if (is_own_hook_entry(h)) return true;
    }
  }
  return false;
}

// Plain and Copilot entries go into the event's list as they are. A grouped entry is an object
// whose "hooks" array holds the command, which is why holds_own_entry looks one level down as
// well.
sorted_json new_entry(const HookTarget& target, const std::string& command) {
  switch (target.style) {
    case HookStyle::Plain:
      return {{"command", command}};
    case HookStyle::Copilot:
      // Copilot's Unix hooks run their "bash" member.
      return {{"bash", command}, {"timeoutSec", 10}, {"type", "command"}};
    case HookStyle::Grouped:
      break;
  }
  // The explicit array call keeps the single command object inside a list.
  return {{"hooks", sorted_json::array({{{"command", command}, {"timeout", target.timeout}, {"type", "command"}}})}};
}

Status install_hook_target(const HookTarget& target, const fs::path& helper) {
  fs::path stub = target.dir / "hooks" / std::string(kSessionStubName);
  // The stub comes first, so the settings never gain a command for a stub that could not be
  // written.
  TRY_STATUS(write_managed_file(stub, session_stub_text(helper)));
  std::string command = TRY(hook_command(stub, target.agent));

  fs::path config = target.dir / target.config_file;
  // Without a settings file the work starts from an empty object, and the file is created at the
  // end.
  AgentSettings settings{.document = sorted_json::object()};
  if (is_file(config)) {
    auto text = read_config_text(config);
    if (!text) return fail(text.error());
    auto parsed = parse_agent_settings(*text, agent_reads_comments(target.agent));
    if (!parsed) return fail(config.string() + ": " + parsed.error().message);
    settings = std::move(*parsed);
  }
  sorted_json& doc = settings.document;
  if (!doc.is_object()) return fail("agent settings must be an object");
  // An existing version is left alone, whatever its value.
  if (target.style != HookStyle::Grouped && !doc.contains("version")) doc["version"] = 1;
  if (!doc.contains("hooks")) doc["hooks"] = sorted_json::object();
  sorted_json& hooks = doc["hooks"];
  // A member of an unexpected type is refused and not overwritten, since it belongs to the user.
  // Failing here or in the loop leaves the settings file as it was, because changes are made in
  // memory until the last line.
  if (!hooks.is_object()) return fail("hooks must be an object");
  for (const auto& event : hook_events(target)) {
    if (!hooks.contains(event)) hooks[event] = sorted_json::array();
    sorted_json& list = hooks[event];
    if (!list.is_array()) return fail(event + " must be an array");
    if (!holds_own_entry(list)) {
      list.push_back(new_entry(target, command));
      continue;
    }
    // Entries we wrote with an older timeout get today's (codex keeps what its user set).
    if (target.style != HookStyle::Grouped || target.agent == "codex") continue;
    for (auto& group : list) {
      if (!group.is_object()) continue;
      auto inner = group.find("hooks");
      if (inner == group.end() || !inner->is_array()) continue;
      for (auto& h : *inner) {
        if (!h.is_object()) continue;
        auto c = h.find("command");
        // Matches the full command text, so the user's other hooks in the same group keep their
        // timeouts. With a target timeout of 10, our entry stored with 5 becomes 10.
        if (c != h.end() && c->is_string() && c->get_ref<const std::string&>() == command) h["timeout"] = target.timeout;
      }
    }
  }
  return write_config_if_changed(config, agent_settings_text(settings));
}

Status install_opencode(const fs::path& dir) {
  TRY_STATUS(write_managed_file(dir / "quillmere-session.js", kOpencodePlugin));
  // Looked up once, before anything is added: with tui.json present the entry goes there,
  // otherwise into tui.jsonc, which is created if needed. When both exist, both get it.
  bool has_json = is_file(dir / "tui.json");
  TRY_STATUS(ensure_config_list_entry(dir, has_json ? "tui.json" : "tui.jsonc", "plugin", "./quillmere-session.js"));
  if (has_json && is_file(dir / "tui.jsonc"))
    TRY_STATUS(ensure_config_list_entry(dir, "tui.jsonc", "plugin", "./quillmere-session.js"));
  TRY_STATUS(write_managed_file(dir / "quillmere-session" / "tui.js", kOpencodeTuiReexport));
  // This file names the folder and not the script, under "plugins", and is left uncreated when
  // absent.
  if (is_file(dir / "cli.json")) TRY_STATUS(ensure_config_list_entry(dir, "cli.json", "plugins", "./quillmere-session"));
  return {};
}

}  // namespace

Status write_managed_file(const fs::path& path, std::string_view bytes) {
  if (!path.has_parent_path()) return fail("missing parent");
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(os_error(ec.value()));
  // Equal bytes end the call without a write. A file that cannot be read is treated like one that
  // differs.
  if (auto old = platform::read_outside_file(path); old && *old == bytes) return {};
  // For "a.js" the temporary name has the form ".a.js.{uuid}.tmp", hidden and distinct for each
  // write.
  auto written = atomic_write_file(path, bytes, {.temp_pattern = "." + path.filename().string() + ".{uuid}.tmp", .links = LinkPolicy::write_through});
  if (!written) return fail(as_os_error(written.error()));
  return {};
}

Status ensure_config_list_entry(const fs::path& folder, std::string_view file, std::string_view key,
                                std::string_view entry) {
  fs::path path = folder / std::string(file);
  // An absent file is treated as an empty object, so the entry's list is created in it.
  std::string text = "{}";
  if (is_file(path)) text = TRY(read_config_text(path));
  auto updated = upsert_config_list_entry(text, key, entry);
  if (!updated) return fail(path.string() + ": " + updated.error().message);
  return write_config_if_changed(path, *updated);
}

Result<std::string> hook_command(const fs::path& stub, std::string_view agent) {
  const std::string& text = stub.native();
  // Inside single quotes "%", "$" and quotes are plain bytes; only line breaks
  // and bytes that are not text can break the command.
  if (text.find_first_of("\r\n") != std::string::npos || !is_valid_utf8(text)) return fail("unsupported hook path");
  // The path is quoted and the agent name is not, so the name must be one plain shell word. A stub
  // at "/h/a b/s" for codex gives: sh '/h/a b/s' codex.
  return "sh " + sh_quote(text) + " " + std::string(agent);
}

// Agents are handled independently: one failure is recorded and the next agent is still tried. The
// results hold one status for each folder found, without saying which agent it belongs to, and are
// empty when none exists.
std::vector<Status> install_session_hooks(const fs::path& home, const HookInstallOptions& options) {
  std::vector<Status> results;
  fs::path helper = options.helper.empty() ? agent_helper_path() : options.helper;
  if (fs::path pi = pi_agent_dir(home, options.env); is_dir(pi))
    results.push_back(write_managed_file(pi / "extensions" / "quillmere-session.ts", kPiExtension));
  if (fs::path oc = opencode_config_dir(home, options.env); is_dir(oc)) results.push_back(install_opencode(oc));
  for (const auto& target : agent_hook_targets(home, options.env))
    if (is_dir(target.dir)) results.push_back(install_hook_target(target, helper));
  return results;
}

}  // namespace qm::integrations
