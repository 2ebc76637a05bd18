#include "plugins/apps/app_mcp_session.h"

namespace qm::plugins {

// Until sessions are built, no application's server can be started.
std::variant<AppMcpSessionRef, AppCallFailure> start_app_mcp_session(const std::string&, const std::string&,
                                                                     const std::string&,
                                                                     const std::vector<std::string>&,
                                                                     const std::filesystem::path&) {
  return AppCallFailure{AppCallFailure::Kind::AppUnavailable, 0,
                        "Applications' MCP servers cannot be started in this build."};
}
std::variant<wjson, AppCallFailure> app_mcp_request(const AppMcpSessionRef&, const std::string&, wjson,
                                                    std::chrono::nanoseconds) {
  return AppCallFailure{AppCallFailure::Kind::AppStopped};
}
void end_terminal_app_sessions(const std::string&) {}
void close_app_sessions() {}

}  // namespace qm::plugins
