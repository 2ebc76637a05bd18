#pragma once
// The bridge script agents run ("mcp-bridge.cjs" in the plug-in data folder),
// its installation, and its registration in the agents' configurations.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "framework/app.h"

namespace qm::plugins {

// The built-in script text (mcp-bridge.cjs).
extern const std::string_view kBridgeScript;

// Starts the gateway (so gateway.json exists before any agent runs the
// script), then writes the script when the file differs from the built-in
// text: atomically, mode 0600, in the 0700 folder. An up-to-date file keeps
// its time stamp. The failure is one sentence.
Status install_mcp_bridge(const fw::App& app, const std::filesystem::path& data_dir);

// What registering the bridge asks of the agent MCP configuration area.
struct AgentConfigWriter {
  // "node" when found on PATH, else the full path of bun, else nothing.
  std::function<std::optional<std::string>()> find_bridge_runtime;
  // Writes the `quillmere` server entry into every installed agent's configuration.
  std::function<void(const std::filesystem::path& home, const std::string& runtime, const std::string& script_path)>
      connect_agent_configs;
};
// "node" when an absolute folder of the ":"-separated search path holds an
// executable node; else bun's path there, as found (not resolved: version
// managers swap links). Empty or relative entries mean the working folder and
// are skipped.
std::optional<std::string> bridge_runtime_on(std::string_view path_value);

// install_mcp_bridge, then (with agents connected and a runtime the writer
// finds) the writer gives every agent's configuration the bridge.
Status register_bridge_with_agents(const fw::App& app, const std::filesystem::path& data_dir,
                                   const AgentConfigWriter& writer);

}  // namespace qm::plugins
