#pragma once
// Sessions with applications' own MCP servers: one server per (terminal, app),
// JSON-RPC lines over its standard input and output.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "plugins/gateway/mcp_types.h"
#include "plugins/gateway/plugin_gateway.h"

namespace qm::plugins {

struct AppMcpSession;
using AppMcpSessionRef = std::shared_ptr<AppMcpSession>;

// The session for (terminal, app), started now (with its handshake) or reused.
std::variant<AppMcpSessionRef, AppCallFailure> start_app_mcp_session(const std::string& terminal,
                                                                     const std::string& app_id,
                                                                     const std::string& program,
                                                                     const std::vector<std::string>& arguments,
                                                                     const std::filesystem::path& folder);
// One request; the answer's "result" (null when absent). Blocks the caller
// until the answer, the limit, a cancellation (the thread's request watcher)
// or the server's end.
std::variant<wjson, AppCallFailure> app_mcp_request(const AppMcpSessionRef& session, const std::string& method,
                                                    wjson params, std::chrono::nanoseconds limit);
// Ends every session of the terminal.
void end_terminal_app_sessions(const std::string& terminal);
// Ends every session; never waits for the session table's lock.
void close_app_sessions();

}  // namespace qm::plugins
