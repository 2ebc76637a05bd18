#pragma once
// The external MCP clients the user registered ("clients.json" in the plug-in
// data folder), and connecting each by writing or removing the one "quillmere"
// server entry in its own configuration file. Whether a client is connected is
// never stored: it is read from its file each time.
//
// One process-wide clients lock serialises every operation's work on
// "clients.json" and on the clients' files. It is not re-entrant, and no
// operation here calls another that takes it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "framework/json_fwd.h"
#include "plugins/gateway/plugin_callers.h"
#include "plugins/mcp_config/agent_table.h"

namespace qm::plugin_registry {

inline constexpr std::string_view kNameSentence = "Use a client name between 1 and 80 characters";
inline constexpr std::string_view kPathSentence = "Select an existing MCP configuration file with an absolute path";
inline constexpr std::string_view kExtensionSentence =
    "Select a JSON/JSONC or TOML configuration matching the selected format";
inline constexpr std::string_view kAlreadyRegistered = "This configuration is already registered";
inline constexpr std::string_view kUnknownClient = "Unknown MCP client";
inline constexpr std::string_view kOtherConnection =
    "The quillmere entry belongs to another connection; it was left unchanged";
inline constexpr std::string_view kNoOwnEntry =
    "This client does not contain its Quillmere connection; nothing was removed";
inline constexpr std::string_view kNoClientRuntime = "Install Node.js or Bun to connect MCP clients";

enum class ClientFormat { Json, TypedJson, OpenCode, Copilot, Toml };

std::string_view client_format_text(ClientFormat format);
// The text, or the one-member object form {"<text>": null}; case-sensitive.
Result<ClientFormat> read_client_format(const fw::json& value);
mcp_config::ConfigFormat client_config_format(ClientFormat format);

struct Client {
  std::string id;
  std::string name;
  std::string config_path;  // canonical
  ClientFormat format = ClientFormat::Json;
  bool operator==(const Client&) const = default;
};

struct ClientStatus {
  Client client;
  bool registered = false;
  std::optional<std::string> error;
  std::optional<plugins::DiscoveredClient> activity;  // filled by the plug-ins state
};
// Keys "id", "name", "configPath", "format", "registered", "error", "activity".
fw::json client_status_json(const ClientStatus& status);

// Strict: an array of objects with exactly the four keys, once each; no
// byte-order mark. The failure is the reader's text.
Result<std::vector<Client>> parse_clients_text(std::string_view text);
// Two-space indent, no final line feed, "[]" when empty. Fails on a path that is not UTF-8.
Result<std::string> serialize_clients(const std::vector<Client>& clients);

Result<std::vector<Client>> load_mcp_clients(const std::filesystem::path& data_dir);
Status save_mcp_clients(const std::filesystem::path& data_dir, const std::vector<Client>& clients);

// realpath: absolute, links resolved; the failure is "<strerror> (os error N)".
Result<std::string> canonical_config_path(std::string_view path);
// The agent table's row whose configuration file (canonicalised, installed
// agent or not) is the same file: its refusal sentence.
Status refuse_agent_managed_path(const std::string& canonical, const std::filesystem::path& home,
                                 const mcp_config::EnvLookup& env);

// Steps after the command's own path checks: name, path, extension, the
// registry's duplicates and the file's probe, then the new registration.
Status add_mcp_client(const std::filesystem::path& data_dir, std::string_view name, std::string_view config_path,
                      ClientFormat format);

// The three texts script, "--client", id in a row of the entry's "args" (or
// its "command" array); nothing when the file has no "quillmere" server.
Result<bool> check_client_registration(const Client& client, std::string_view text, std::string_view script_path);
std::vector<ClientStatus> client_connection_status(const std::vector<Client>& clients, std::string_view script_path);
Result<std::vector<ClientStatus>> list_mcp_clients(const std::filesystem::path& data_dir,
                                                   std::string_view script_path);
Status set_client_connected(const std::filesystem::path& data_dir, const std::string& id,
                            const std::string& script_path, bool enabled);
Status remove_mcp_client(const std::filesystem::path& data_dir, const std::string& id, const std::string& script_path);

}  // namespace qm::plugin_registry
