#pragma once
// The plug-ins page state that several commands answer. Until the full
// builder is installed, a partial one answers from what this area holds (the
// settings store, the gateway's discovered clients, the bridge runtime) with
// empty catalogue, agent and client lists.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "framework/json_fwd.h"

namespace qm::plugins {

// Never fails: what cannot be read contributes its default.
fw::json build_plugins_state(const std::filesystem::path& data_dir, const std::optional<std::string>& error);

// The whole state needs areas above this one (agents' configurations, the
// client registry); their module installs the full builder at start.
using PluginsStateBuilder =
    std::function<fw::json(const std::filesystem::path& data_dir, const std::optional<std::string>& error)>;
void install_plugins_state_builder(PluginsStateBuilder builder);

}  // namespace qm::plugins
