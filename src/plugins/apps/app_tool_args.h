#pragma once
// The agents' arguments to the app tools, read strictly: an object by key
// (unknown keys refused), an array by position, nothing else.
#include <cstdint>
#include <optional>
#include <string>

#include "plugins/gateway/mcp_types.h"

namespace qm::plugins {

struct ListArguments {
  bool refresh = false;
};
struct RunArguments {
  std::string app;
  std::string script;
  std::optional<uint64_t> timeout_seconds;
};
struct Arguments {
  std::string app;
  std::optional<std::string> tool;
  std::optional<fw::sorted_json> arguments;  // an object
  std::optional<uint64_t> timeout_seconds;
};

// Each takes the tool call's "arguments" (null when missing).
std::optional<ListArguments> read_list_arguments(const fw::sorted_json& value);
std::optional<RunArguments> read_run_arguments(const fw::sorted_json& value);
std::optional<Arguments> read_app_arguments(const fw::sorted_json& value);

// The first 4000 characters, marked with a line break and "…" when cut.
std::string script_preview(const std::string& script);

// Absent: 120 s; else clamped into 5..240 s.
uint64_t clamp_timeout_seconds(const std::optional<uint64_t>& requested);

}  // namespace qm::plugins
