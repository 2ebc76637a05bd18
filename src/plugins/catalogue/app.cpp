/*
 * Turns apps into JSON objects for listings; the longer form builds on the shorter one, and both
 * leave out the MCP command and launch arguments.
 */
#include "plugins/catalogue/app.h"

#include "framework/json.h"

namespace qm::plugins {

fw::json app_list_form(const App& app) {
  return {{"id", app.id}, {"name", app.name}, {"progId", app.prog_id}, {"executable", app.executable}};
}

fw::json app_values_with_driver(const std::vector<App>& apps) {
  fw::json out = fw::json::array();
  for (const auto& a : apps) {
    fw::json v = app_list_form(a);
    v["driver"] = a.driver();
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace qm::plugins
