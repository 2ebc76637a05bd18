#pragma once
// Sessions with applications' own MCP servers: one server per (terminal, app),
// JSON-RPC lines over its standard input and output.
//
// Wire: one message per line both ways. We write compact JSON with members in
// byte order and one LF; the first line of every session is the "initialize"
// request with id 1. Lines from the server are trimmed and parsed; lines that
// do not parse, notifications and answers to unknown ids are ignored. Invalid
// UTF-8 or a line over 16 MiB ends the session as if the server had stopped.
//
// The server runs in a job of its own (its own session, from before its first
// instruction); ending a session ends that whole tree. Each session has a
// reader and a writer thread; the writer alone writes the server's input.
//
// Lock order: the session table, then a session's child lock. The table lock
// is never held while a server starts, shakes hands or ends, nor while the
// terminal registry is asked.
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

// The session for (terminal, app), started now (with its handshake) or reused
// when it is alive and has the same program and arguments (the folder plays no
// part). Sessions whose terminal is gone, or that are dead, are swept first.
std::variant<AppMcpSessionRef, AppCallFailure> start_app_mcp_session(const std::string& terminal,
                                                                     const std::string& app_id,
                                                                     const std::string& program,
                                                                     const std::vector<std::string>& arguments,
                                                                     const std::filesystem::path& folder);
// One request; the answer's "result" (null when absent). Blocks the caller
// until the answer, the limit, a cancellation (the thread's request watcher)
// or the server's end. Reaching the limit marks the session dead, so the next
// start replaces its server; a cancellation tells the server and keeps it.
std::variant<fw::sorted_json, AppCallFailure> app_mcp_request(const AppMcpSessionRef& session,
                                                              const std::string& method, fw::sorted_json params,
                                                              std::chrono::nanoseconds limit);
// Ends every session of the terminal.
void end_terminal_app_sessions(const std::string& terminal);
// Ends every session; never waits for the session table's lock (a thread stuck
// holding it must not keep the program from ending).
void close_app_sessions();

}  // namespace qm::plugins
