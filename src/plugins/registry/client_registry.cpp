/*
 * Keeps the list of registered MCP clients in "clients.json" and switches the bridge entry in each
 * client's own configuration file on and off. An operation takes the clients lock, loads the whole
 * list, finds its client by id and reads that client's file. check_client_registration then
 * decides from the text whether the entry there is this client's, and the edits depend on its
 * answer. Changes to the list are written back as a whole, so load and save must stay under one
 * hold of the lock. The parsing, loading and saving helpers take no lock themselves.
 */
#include "plugins/registry/client_registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/guarded.h"
#include "core/strict_json.h"
#include "core/unicode_text.h"
#include "core/uuid.h"
#include "framework/json.h"
#include "integrations/config_write.h"
#include "plugins/file_access/file_access_state.h"
#include "plugins/gateway/plugin_gateway.h"
#include "plugins/mcp_config/bridge_registration.h"
#include "plugins/mcp_config/config_file_edit.h"
#include "platform/outside_file.h"

namespace qm::plugin_registry {
namespace fs = std::filesystem;
using fw::json;
using fw::sorted_json;

namespace {

// These two arrays are parallel: a text and its format share an index, so "toml" at index 4 pairs
// with ClientFormat::Toml. A new format goes into both at the same position, and into
// client_config_format.
constexpr std::string_view kFormatTexts[] = {"json", "typed-json", "open-code", "copilot", "toml"};
constexpr ClientFormat kFormats[] = {ClientFormat::Json, ClientFormat::TypedJson, ClientFormat::OpenCode,
                                     ClientFormat::Copilot, ClientFormat::Toml};
// No real bridge runs a script of this name, so any "quillmere" entry counts as another install's.
constexpr std::string_view kProbeScript = "not-a-quillmere-bridge";

// Serialises the file work of every registry operation.
Guarded<int>& clients_lock() {
  // Allocated once and not deleted, so a thread still at work while the process exits finds the
  // lock alive.
  static auto* lock = new Guarded<int>();
  return *lock;
}

// Words a JSON value for the "invalid type" messages: true becomes "boolean `true`", 3 becomes
// "integer `3`", and a string keeps its quotes. Arrays and objects are named by kind only, without
// their content.
std::string json_kind_text(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    default: return "map";
  }
}

// For "yaml" this reads: unknown variant `yaml`, expected one of `json`, `typed-json`,
// `open-code`, `copilot`, `toml`.
std::string unknown_variant_text(std::string_view text) {
  std::string out = "unknown variant `" + std::string(text) + "`, expected one of ";
  for (size_t i = 0; i < std::size(kFormatTexts); ++i)
    out += (i ? ", `" : "`") + std::string(kFormatTexts[i]) + "`";
  return out;
}

// Unknown keys are looked for before the known ones are read, so {"id": 1, "extra": 2} reports
// `extra` and not the wrong type of `id`. After that the first missing or mistyped key in kKeys
// order is reported. The texts themselves are not checked: an empty name or a relative path in the
// file is accepted here.
Result<Client> read_client_record(const json& record) {
  if (!record.is_object()) return fail("invalid type: " + json_kind_text(record) + ", expected struct Client");
  static constexpr std::string_view kKeys[] = {"id", "name", "configPath", "format"};
  for (auto it = record.begin(); it != record.end(); ++it)
    if (std::find(std::begin(kKeys), std::end(kKeys), it.key()) == std::end(kKeys))
      return fail("unknown field `" + it.key() + "`, expected one of `id`, `name`, `configPath`, `format`");
  Client c;
  for (std::string_view key : kKeys) {
    auto it = record.find(std::string(key));
    if (it == record.end()) return fail("missing field `" + std::string(key) + "`");
    if (key == "format") {
      // Handled ahead of the string check below, because a format may also be given as an object.
      c.format = TRY(read_client_format(*it));
      continue;
    }
    if (!it->is_string()) return fail("invalid type: " + json_kind_text(*it) + ", expected a string");
    std::string value = it->get<std::string>();
    if (key == "id") c.id = std::move(value);
    else if (key == "name") c.name = std::move(value);
    else c.config_path = std::move(value);
  }
  return c;
}

// The extension of the file name: after its last dot, unless that dot starts the name.
std::optional<std::string> file_extension(std::string_view path) {
  std::string name = fs::path(std::string(path)).filename().string();
  size_t dot = name.rfind('.');
  // "a.json" gives "json" and "a.tar.json" also gives "json"; ".json" has no extension, and "a."
  // has an empty one.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Counts code points, not bytes: 80 letters of two bytes each pass although they take 160 bytes.
// An empty name fails on the count, and malformed UTF-8 fails at once.
bool name_acceptable(std::string_view trimmed) {
  size_t count = 0;
  for (size_t pos = 0; pos < trimmed.size();) {
    Utf8Char c = decode_utf8_at(trimmed, pos);
    if (!c.valid) return false;
    // Refuses the control characters, U+0000 to U+001F and U+007F to U+009F. Trimming only cleans
    // the ends, so a tab or line break inside the name is caught here.
    if (c.code_point <= 0x1F || (c.code_point >= 0x7F && c.code_point <= 0x9F)) return false;
    pos += c.length;
    ++count;
  }
  return count >= 1 && count <= 80;
}

std::unexpected<Error> poisoned() { return fail(std::string(plugins::kPoisonedLock)); }

// The result points into `clients` and is null for an unknown id. Adding to or erasing from the
// vector invalidates it.
const Client* find_client(const std::vector<Client>& clients, const std::string& id) {
  for (const auto& c : clients)
    if (c.id == id) return &c;
  return nullptr;
}

Result<std::string> read_client_file(const Client& client) {
  return mcp_config::read_config_text(client.config_path);
}

// Drops the client's own entry; a file that meanwhile holds someone else's is left alone.
Status remove_bridge_from_client(const Client& client, const std::string& script_path) {
  // The ownership check runs again on the text the edit hands over, since the file may have
  // changed after the caller read it. No entry returns the text unchanged, a foreign entry fails
  // the edit, and only the client's own one reaches the removal.
  const auto format = client_config_format(client.format);
  return mcp_config::edit_config_file(
      client.config_path, {.edit = [&](const std::string& text) -> Result<std::string> {
                             if (!TRY(check_client_registration(client, text, script_path))) return text;
                             return mcp_config::remove_target_bridge_entry(text, format);
                           },
                           .keep_backup = true});
}

}  // namespace

std::string_view client_format_text(ClientFormat format) {
  for (size_t i = 0; i < std::size(kFormats); ++i)
    if (kFormats[i] == format) return kFormatTexts[i];
  return kFormatTexts[0];
}

// Accepts "toml" and {"toml": null} alike; both end in the same exact comparison against
// kFormatTexts.
Result<ClientFormat> read_client_format(const json& value) {
  std::string text;
  if (value.is_object()) {
    // The size is tested first because an empty object has no first member to look at.
    if (value.size() != 1 || !value.begin().value().is_null())
      return fail("invalid type: map, expected a format text or an object with one member and a null value");
    text = value.begin().key();
  } else if (value.is_string()) {
    text = value.get<std::string>();
  } else {
    return fail("invalid type: " + json_kind_text(value) + ", expected a format text");
  }
  for (size_t i = 0; i < std::size(kFormatTexts); ++i)
    if (text == kFormatTexts[i]) return kFormats[i];
  return fail(unknown_variant_text(text));
}

// Json, TypedJson and Copilot all keep their servers under "mcpServers" and differ only in the
// entry style. The switch has no default, which lets the compiler point out a format without a
// case; Json leaves it for the shared return below.
mcp_config::ConfigFormat client_config_format(ClientFormat format) {
  using mcp_config::EntryStyle;
  switch (format) {
    case ClientFormat::Toml: return {.toml = true, .style = EntryStyle::Plain, .key = {}};
    case ClientFormat::TypedJson: return {.toml = false, .style = EntryStyle::Typed, .key = "mcpServers"};
    case ClientFormat::OpenCode: return {.toml = false, .style = EntryStyle::OpenCode, .key = "mcp"};
    case ClientFormat::Copilot: return {.toml = false, .style = EntryStyle::Copilot, .key = "mcpServers"};
    case ClientFormat::Json: break;
  }
  return {.toml = false, .style = EntryStyle::Plain, .key = "mcpServers"};
}

json client_status_json(const ClientStatus& s) {
  json j = json::object();
  j["id"] = s.client.id;
  j["name"] = s.client.name;
  // The JSON library throws when it dumps a string that is not valid UTF-8. The lossy text is for
  // showing only; serialize_clients refuses such a path instead of altering it.
  j["configPath"] = to_lossy_utf8(s.client.config_path);
  j["format"] = std::string(client_format_text(s.client.format));
  j["registered"] = s.registered;
  j["error"] = s.error ? json(*s.error) : json(nullptr);
  j["activity"] = s.activity ? plugins::discovered_client_json(*s.activity) : json(nullptr);
  return j;
}

// One bad record fails the whole list and is not skipped. Adding and removing stop on that
// failure, so a save cannot rewrite the file without a record that could not be read.
Result<std::vector<Client>> parse_clients_text(std::string_view text) {
  auto parsed = parse_json_strict<json>(text, {.max_depth = 64, .refuse_bom = true});
  if (!parsed) return fail(parsed.error().message);
  if (!parsed->is_array()) return fail("invalid type: " + json_kind_text(*parsed) + ", expected a sequence");
  std::vector<Client> clients;
  for (const auto& record : *parsed) clients.push_back(TRY(read_client_record(record)));
  return clients;
}

// The format is written as plain text, so a record read in the object form comes back in the text
// form after the next save.
Result<std::string> serialize_clients(const std::vector<Client>& clients) {
  json list = json::array();
  for (const auto& c : clients) {
    if (!is_valid_utf8(c.config_path)) return fail("a configuration path is not valid UTF-8 text");
    json record = json::object();
    record["id"] = c.id;
    record["name"] = c.name;
    record["configPath"] = c.config_path;
    record["format"] = std::string(client_format_text(c.format));
    list.push_back(std::move(record));
  }
  return list.dump(2);
}

Result<std::vector<Client>> load_mcp_clients(const fs::path& data_dir) {
  auto text = platform::read_outside_file(data_dir / "clients.json", {.follow_links = false});
  if (!text) {
    // Only a missing file counts as an empty list. Treating another read failure as empty would
    // let the next add replace all registrations with a single one.
    if (text.error().errno_value == ENOENT) return std::vector<Client>{};
    int err = text.error().errno_value;
    // An errno of zero means the failure did not come from the system, so the reader's own message
    // is used.
    return fail(err ? os_error_sentence(err) : text.error().message);
  }
  return parse_clients_text(*text);
}

// The caller holds the clients lock from its load to this save; otherwise two operations could
// each write a list that lacks the other's change. The text is built before the disk is touched,
// so a list that cannot be serialised leaves the old file in place.
Status save_mcp_clients(const fs::path& data_dir, const std::vector<Client>& clients) {
  std::string bytes = TRY(serialize_clients(clients));
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return fail(os_error_sentence(ec.value()));
  AtomicWriteOptions options;
  // A newly created file is readable and writable by its owner only.
  options.new_mode = 0600;
  auto written = atomic_write_file(data_dir / "clients.json", bytes, options);
  if (!written) {
    int err = written.error().errno_value;
    return fail(err ? os_error_sentence(err) : written.error().message);
  }
  return {};
}

Result<std::string> canonical_config_path(std::string_view path) {
  // A C path ends at a NUL: what would be checked is not what was asked for.
  if (path.find('\0') != std::string_view::npos) return fail(std::string(kPathSentence));
  // realpath writes up to PATH_MAX bytes into a buffer given by the caller, so the size must not
  // be smaller.
  char resolved[PATH_MAX];
  if (!::realpath(std::string(path).c_str(), resolved)) return fail(os_error_sentence(errno));
  return std::string(resolved);
}

Status refuse_agent_managed_path(const std::string& canonical, const fs::path& home, const mcp_config::EnvLookup& env) {
  for (const auto& row : mcp_config::agent_config_targets(home, env)) {
    auto theirs = canonical_config_path(row.config_file.string());
    // A row whose file cannot be resolved, for example because it does not exist yet, cannot be
    // the existing file asked about. Resolving both sides also catches a link that leads to an
    // agent's file.
    if (!theirs) continue;
    if (mcp_config::same_path(*theirs, canonical))
      return fail("This configuration is already managed for " + row.name + ". Use Check agent connections instead.");
  }
  return {};
}

// Only records the client; its configuration file is read but not written, and
// set_client_connected adds the entry later. The checks that need no registry run before the lock
// is taken.
Status add_mcp_client(const fs::path& data_dir, std::string_view name, std::string_view config_path,
                      ClientFormat format) {
  std::string_view trimmed = trim_unicode_white_space(name);
  if (!name_acceptable(trimmed)) return fail(std::string(kNameSentence));

  struct stat st{};
  bool absolute = !config_path.empty() && config_path.front() == '/' &&
                  config_path.find('\0') == std::string_view::npos;
  // The order matters: a relative path is refused before stat could resolve it against the working
  // directory. A directory gets the path sentence, while other files that are not regular get
  // their own text further down.
  if (!absolute || ::stat(std::string(config_path).c_str(), &st) != 0 || S_ISDIR(st.st_mode))
    return fail(std::string(kPathSentence));

  auto extension = file_extension(config_path);
  // A path without an extension holds no value and equals none of these texts, so it fails for
  // every format.
  bool matches = format == ClientFormat::Toml ? extension == "toml" : (extension == "json" || extension == "jsonc");
  if (!matches) return fail(std::string(kExtensionSentence));

  std::string canonical = TRY(canonical_config_path(config_path));
  // Checked before the clients lock: a FIFO or device here must never hold or
  // break it. Every later read of the file is non-blocking and bounded too.
  if (!S_ISREG(st.st_mode)) return fail(not_regular_file_text(config_path));
  (void)TRY(mcp_config::read_config_text(canonical));

  // Held until the list is saved, so no other add can register the same file between the duplicate
  // check and the write.
  auto lock = clients_lock().lock();
  if (!lock) return poisoned();
  auto clients = TRY(load_mcp_clients(data_dir));
  for (const auto& c : clients)
    if (mcp_config::same_path(c.config_path, canonical)) return fail(std::string(kAlreadyRegistered));
  // Read again under the lock so that the probe judges the current text; the earlier read only
  // showed that the file can be read.
  std::string text = TRY(mcp_config::read_config_text(canonical));
  (void)TRY(mcp_config::check_agent_registration(client_config_format(format), text, kProbeScript));

  // The fresh id ties the record to its entry, where it later appears after "--client".
  clients.push_back(Client{uuid_v4(), std::string(trimmed), canonical, format});
  return save_mcp_clients(data_dir, clients);
}

// Three outcomes that callers must keep apart: false when there is no entry, true when the entry
// is this client's, and a failure when the text cannot be read as a configuration or the entry is
// someone else's.
Result<bool> check_client_registration(const Client& client, std::string_view text, std::string_view script_path) {
  auto entry = TRY(mcp_config::read_bridge_entry(client_config_format(client.format), text));
  if (!entry) return false;
  const sorted_json* list = nullptr;
  if (entry->is_object()) {
    // An "args" array wins, and "command" is looked at only without one. `list` points into
    // `entry`, which lives until the function returns.
    if (auto args = entry->find("args"); args != entry->end() && args->is_array()) list = &*args;
    else if (auto cmd = entry->find("command"); cmd != entry->end() && cmd->is_array()) list = &*cmd;
  }
  if (list) {
    auto is = [](const sorted_json& v, std::string_view s) {
      return v.is_string() && v.get_ref<const std::string&>() == s;
    };
    // Writing i + 2 < size keeps a list shorter than three from wrapping the unsigned size. The
    // window slides, so ["node", script, "--client", id] matches at i = 1, and further arguments
    // after the id do no harm.
    for (size_t i = 0; i + 2 < list->size(); ++i)
      if (is((*list)[i], script_path) && is((*list)[i + 1], "--client") && is((*list)[i + 2], client.id)) return true;
  }
  return fail(std::string(kOtherConnection));
}

// A client whose file cannot be read or holds a foreign entry carries the failure in its own row,
// and the others are still listed. A file without an entry is simply not registered, with no
// error.
std::vector<ClientStatus> client_connection_status(const std::vector<Client>& clients, std::string_view script_path) {
  std::vector<ClientStatus> out;
  for (const auto& c : clients) {
    ClientStatus s{.client = c, .registered = false, .error = std::nullopt, .activity = std::nullopt};
    auto text = read_client_file(c);
    if (!text) {
      s.error = text.error().message;
    } else if (auto ours = check_client_registration(c, *text, script_path); !ours) {
      s.error = ours.error().message;
    } else if (*ours) {
      // Finding the client's own three texts is not enough: check_agent_registration must also
      // answer true, and its failure becomes the row's error.
      auto registered = mcp_config::check_agent_registration(client_config_format(c.format), *text, script_path);
      if (registered) s.registered = *registered;
      else s.error = registered.error().message;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// A failure here concerns the lock or the list itself. The lock is held while the clients' files
// are read, so no operation of this registry changes them midway.
Result<std::vector<ClientStatus>> list_mcp_clients(const fs::path& data_dir, std::string_view script_path) {
  auto lock = clients_lock().lock();
  if (!lock) return poisoned();
  auto clients = TRY(load_mcp_clients(data_dir));
  return client_connection_status(clients, script_path);
}

Status set_client_connected(const fs::path& data_dir, const std::string& id, const std::string& script_path,
                            bool enabled) {
  auto lock = clients_lock().lock();
  if (!lock) return poisoned();
  auto clients = TRY(load_mcp_clients(data_dir));
  const Client* client = find_client(clients, id);
  if (!client) return fail(std::string(kUnknownClient));
  std::string text = TRY(read_client_file(*client));
  // A foreign entry or an unreadable configuration stops both directions here, so connecting does
  // not overwrite another connection. When connecting, the value itself is unused: a client
  // already connected has its entry registered again.
  bool ours = TRY(check_client_registration(*client, text, script_path));
  if (enabled) {
    // The runtime is looked up only for connecting; disconnecting works without Node.js or Bun.
    auto runtime = mcp_config::find_bridge_runtime(integrations::process_env());
    if (!runtime) return fail(std::string(kNoClientRuntime));
    // The order script, "--client", id is exactly what check_client_registration searches for, so
    // the two must change together.
    TRY_STATUS(mcp_config::register_bridge_in_config(client->config_path, client_config_format(client->format),
                                                     *runtime, {script_path, "--client", client->id}, std::nullopt));
  } else {
    if (!ours) return fail(std::string(kNoOwnEntry));
    TRY_STATUS(remove_bridge_from_client(*client, script_path));
  }
  // Running bridges re-read the catalogue and learn whether they still count as connected.
  ++plugins::catalog_revision;
  return {};
}

// The entry goes first and the record second. If the edit fails, the record stays and the removal
// can be repeated; if the save fails, the client is still listed, only without its entry.
Status remove_mcp_client(const fs::path& data_dir, const std::string& id, const std::string& script_path) {
  auto lock = clients_lock().lock();
  if (!lock) return poisoned();
  auto clients = TRY(load_mcp_clients(data_dir));
  const Client* client = find_client(clients, id);
  if (!client) return fail(std::string(kUnknownClient));
  // An unreadable file ends the removal here, and the registration is kept.
  std::string text = TRY(read_client_file(*client));
  // Another connection's entry or a file that no longer parses stays as it is; the registration still goes.
  if (auto ours = check_client_registration(*client, text, script_path); ours && *ours)
    TRY_STATUS(remove_bridge_from_client(*client, script_path));
  // `client` points into this vector, so it must not be used from here on.
  std::erase_if(clients, [&](const Client& c) { return c.id == id; });
  TRY_STATUS(save_mcp_clients(data_dir, clients));
  ++plugins::catalog_revision;
  return {};
}

}  // namespace qm::plugin_registry
