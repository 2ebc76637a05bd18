#pragma once
// Desktop app discovery: the declared scriptable apps merged with the
// catalogue's apps that bring their own MCP server, cached for five minutes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/apps/desktop_entries.h"
#include "plugins/catalogue/app.h"
#include "plugins/catalogue/catalogue.h"
#include "plugins/catalogue/local_app_status.h"

namespace qm::plugins {

// A scan: the records, or nothing when it could not run.
using AppScanner = std::function<std::optional<std::vector<ScanRecord>>()>;

// Discovered apps with their cache.
class AppDiscovery {
 public:
  explicit AppDiscovery(AppScanner scanner) : scanner_(std::move(scanner)) {}
  // From the cache unless `refresh`, the cache is missing or 300 s old. One
  // scan runs at a time; callers that waited for it take its result.
  std::vector<App> discover(bool refresh);

 private:
  const AppScanner scanner_;
  std::mutex mutex_;  // the slot only
  std::mutex scan_;   // one scan at a time
  std::optional<std::vector<App>> apps_;
  std::chrono::steady_clock::time_point stored_;
  uint64_t generation_ = 0;
};
// The process's discovery, over the desktop entries.
AppDiscovery& process_app_discovery();

std::vector<App> discover_com_apps(bool refresh);

// The scan records turned into apps (system ids, programs in the Windows
// folder and versioned duplicates dropped), sorted by lower-cased name.
std::vector<App> apps_from_records(const std::vector<ScanRecord>& records);

std::optional<std::string> find_app_executable(std::string_view command, std::string_view id, std::string_view name);
std::optional<App> catalogue_mcp_app(const PluginSpec& row);

// Discovery with the "applications" section of the user's settings applied
// ("hide", then the valid "add" entries).
std::vector<App> list_desktop_apps(bool refresh);
std::vector<App> apply_app_settings(std::vector<App> discovered, const fw::json& section);
std::optional<App> find_desktop_app(std::string_view id);

std::optional<App> find_local_app(std::string_view catalogue_id, AppDiscovery& from = process_app_discovery());
// {"installed", "canEdit", "connected", "driver", "message"}; never fails.
LocalAppStatus catalogue_app_status(std::string_view catalogue_id, AppDiscovery& from = process_app_discovery());

}  // namespace qm::plugins
