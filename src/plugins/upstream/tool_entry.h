#pragma once
// A remote plug-in's tool entries as they arrive, made safe to hand to strict
// MCP clients: a client refuses a whole tools/list over one entry it cannot
// read, so one plug-in's broken entry would take every tool from the agent.
// An entry is normalised where it can be read for what it says, a member it
// cannot keep is left out, and a tool that cannot be offered at all is left
// out whole; each change comes with a sentence for the log.
#include <optional>
#include <string>
#include <vector>

#include "plugins/gateway/mcp_types.h"

namespace qm::plugins {

struct NormalisedTool {
  std::optional<fw::sorted_json> tool;  // nothing when the tool is left out
  std::vector<std::string> changes;   // sentences naming the tool, for the log
};

NormalisedTool normalise_plugin_tool(const fw::sorted_json& entry);

// Whether a JSON Schema for tool output can be compiled by a strict validator:
// an object schema whose keywords carry values of the kind they need and whose
// references point inside it.
bool output_schema_compiles(const fw::sorted_json& schema);


}  // namespace qm::plugins
