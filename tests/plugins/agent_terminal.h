#pragma once
// An agent in a driver terminal: file access set to "ask", the terminal
// "term-1" of project "proj" opened on the project folder, and the agent's
// command line run in it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/driver_client.h"

namespace qm::test {

// Whether the official MCP SDK is installed under `node_dir` (the node_packages target).
inline ::testing::AssertionResult node_sdk_in(const std::string& node_dir) {
  if (std::filesystem::exists(node_dir + "/node_modules/@modelcontextprotocol/sdk")) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the node packages are missing: build the node_packages target (npm ci)";
}

inline ::testing::AssertionResult start_agent_terminal(DriverClient& d, const std::filesystem::path& project,
                                                       const std::string& command) {
  ojson access = d.call("plugins_set_files_access", {{"access", "ask"}});
  if (!access.contains("ok")) return ::testing::AssertionFailure() << "file access: " << access.dump();
  ojson synced = d.call("plugins_sync_workspace",
                        {{"terminals", ojson::array({ojson::array({"term-1", "proj", project.string()})})},
                         {"dirtyPaths", ojson::array()}});
  if (!synced.contains("ok")) return ::testing::AssertionFailure() << "workspace: " << synced.dump();
  ojson ensure = d.call("pty_ensure", {{"sessionId", "term-1"},
                                       {"shell", "/bin/sh"},
                                       {"args", {"-c", command}},
                                       {"cwd", project.string()},
                                       {"env", ojson::array()}});
  if (!ensure.contains("ok")) return ::testing::AssertionFailure() << "terminal: " << ensure.dump();
  return ::testing::AssertionSuccess();
}

// What the terminal "term-1" has written so far.
inline std::string agent_terminal_output(DriverClient& d) { return terminal_output(d, "term-1"); }

}  // namespace qm::test
