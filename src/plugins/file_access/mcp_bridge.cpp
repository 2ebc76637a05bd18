/*
 * Puts the bridge script in place and has agents' configurations point to it. Installation starts
 * the gateway first and then brings the script file up to date; registration builds on it and also
 * needs connected agents and a JavaScript runtime. The runtime search uses absolute folders only.
 */
#include "plugins/file_access/mcp_bridge.h"

#include <unistd.h>

#include <mutex>

#include "core/atomic_file.h"
#include "core/paths.h"
#include "platform/fs_at.h"
#include "platform/process.h"
#include "plugins/gateway/plugin_gateway.h"
#include "plugins/settings/plugin_settings.h"
#include "platform/outside_file.h"

namespace qm::plugins {
namespace {

std::string sentence(const Error& e) { return e.os_text(); }

}  // namespace

std::optional<std::string> bridge_runtime_on(std::string_view path_value) {
  std::string absolute;
  size_t start = 0;
  // A search without a match gives npos, which min turns into the end of the text; start then
  // passes the size and the loop ends. "/usr/bin::bin:/opt/bin" becomes "/usr/bin:/opt/bin".
  while (start <= path_value.size()) {
    size_t end = std::min(path_value.find(':', start), path_value.size());
    std::string_view dir = path_value.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    if (!absolute.empty()) absolute += ':';
    absolute += dir;
  }
  if (absolute.empty()) return std::nullopt;
  if (find_executable("node", absolute)) return std::string("node");
  return find_executable("bun", absolute);
}

Status install_mcp_bridge(const fw::App& app, const std::filesystem::path& data_dir) {
  auto gateway = start_plugin_gateway(app, data_dir);
  if (!gateway) return fail(sentence(gateway.error()));
  auto path = data_dir / "mcp-bridge.cjs";
  // A script that cannot be read counts as outdated and is written again, and links are not
  // followed when comparing.
  if (auto current = platform::read_outside_file(path, {.follow_links = false}); current && *current == kBridgeScript) return {};
  if (auto written = write_file_atomically(path, kBridgeScript); !written) return fail(sentence(written.error()));
  return {};
}

Status register_bridge_with_agents(const fw::App& app, const std::filesystem::path& data_dir,
                                   const AgentConfigWriter& writer) {
  TRY_STATUS(install_mcp_bridge(app, data_dir));
  if (!load_agents_connected(data_dir)) return fail("Connect plugins to your agents first");
  auto runtime = writer.find_bridge_runtime();
  if (!runtime) return fail("Plugins need Node.js or Bun to connect agents");
  if (auto home = detect_home()) writer.connect_agent_configs(*home, *runtime, bridge_script_path(data_dir));
  return {};
}

}  // namespace qm::plugins
