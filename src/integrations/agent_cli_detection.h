#pragma once
// The installed agent CLIs for the page's launch menu.
#include <filesystem>
#include <string>
#include <vector>

#include "framework/json_fwd.h"

namespace qm::integrations {

struct DetectedAgentCli {
  std::string id;
  std::string name;
  std::string program;  // the entry point to run
};

// Catalogue rows whose program is found, resolves to an entry point and is
// runnable, in catalogue order; two rows reaching the same file (same
// canonical path) are listed once, under the earlier row.
std::vector<DetectedAgentCli> detect_agent_clis();
fw::json detected_agent_clis_json(const std::vector<DetectedAgentCli>& list);

// The command `detect_home`: the home folder (USERPROFILE, else HOME, an empty
// value counting as none), else the password database's, else "/".
std::string detect_home_text();

}  // namespace qm::integrations
