#pragma once
// The plug-in gateway: one loopback HTTP server per process through which every
// agent tool call enters (the bridge script posts to it), and from which the
// catalogue revision and plug-in views are served. Started once, on the port of
// the previous run when it is free; its address and a fresh bearer secret are
// published in "gateway.json" (mode 0600, in a 0700 folder) for the bridge. It
// runs until the process ends.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "framework/app.h"
#include "plugins/gateway/http_server.h"
#include "plugins/gateway/http_wire.h"

namespace qm::plugins {

struct GatewayNeighbours;
class CallerRegistry;

// Moves whenever what agents may see changes; the bridge polls it.
extern std::atomic<uint64_t> catalog_revision;

struct PluginGateway {
  fw::App app;
  std::string url;       // "http://127.0.0.1:<port>"
  std::string secret;    // 32 lower-case hex digits
  std::string instance;  // a hyphenated UUID, new each run
  std::filesystem::path data_dir;
  std::shared_ptr<const GatewayNeighbours> neighbours;
  CallerRegistry* callers = nullptr;
  HttpReadOptions read_options;
  std::shared_ptr<HttpServer> server;

  uint16_t port() const { return server ? server->port() : 0; }
  // "<instance>:<catalog_revision>", read now.
  std::string revision() const;
};

struct GatewayOptions {
  fw::App app = {};
  std::filesystem::path data_dir = {};
  std::shared_ptr<const GatewayNeighbours> neighbours = nullptr;  // required
  CallerRegistry* callers = nullptr;                    // null: the process's
  size_t max_in_flight = 64;
  HttpReadOptions read_options = {};
};

// Starts a gateway outside the process's slot (tests and the benchmark run
// several): binds, writes "gateway.json" and starts serving.
Result<std::shared_ptr<PluginGateway>> launch_plugin_gateway(GatewayOptions options);

// What the process's gateway is built with, given once by the plug-in area's
// module at start, before anything can start it.
void set_process_gateway_neighbours(std::shared_ptr<const GatewayNeighbours> neighbours);

// The process's gateway: started on the first call, the same one afterwards
// (without touching "gateway.json" again). A failed start leaves nothing behind.
Result<std::shared_ptr<PluginGateway>> start_plugin_gateway(const fw::App& app, const std::filesystem::path& data_dir);
// The running gateway of the process, or null; never starts one.
std::shared_ptr<PluginGateway> current_gateway();

// A head line as the waiting heads see it: 1 for the Authorization header
// with the secret, -1 for another Authorization or an Origin, else 0.
int judge_gateway_head_line(std::string_view secret, std::string_view line, bool request_line);

// The bearer secret, no Origin header at all, and exactly our own address as Host.
bool check_gateway_auth(const PluginGateway& gateway, const HttpHeaders& headers);

// Writes a private file in one step: created (or replaced) with mode 0600, its
// folder created or set to 0700. Fails with "missing parent" for a bare name.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// "<data dir>/mcp-bridge.cjs" with forward slashes, as agents' configurations hold it.
std::string bridge_script_path(const std::filesystem::path& data_dir);

// How a failed call of an application's MCP server is told to the agent.
struct AppCallFailure {
  enum class Kind { AppStopped, TimedOut, Cancelled, AppUnavailable, AppFailed };
  Kind kind;
  uint64_t seconds = 0;      // TimedOut
  std::string message = {};  // AppUnavailable, AppFailed
};
// The message and the machine code.
std::pair<std::string, std::string> app_outcome_error(AppCallFailure failure);

}  // namespace qm::plugins
