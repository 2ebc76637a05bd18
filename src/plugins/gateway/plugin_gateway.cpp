/*
 * Starts the loopback server, publishes how to reach it, and checks the credentials requests
 * bring. A launch binds first, since the url needs the real port, then writes pid, secret and url
 * to "gateway.json", and starts serving last; the next run reads that url back to ask for the same
 * port. The process-wide slot wraps a launch so that one gateway is shared, and its neighbours
 * must be set before the first start. Header lines can be judged singly while a head arrives, and
 * the complete headers are checked separately.
 */
#include "plugins/gateway/plugin_gateway.h"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "core/atomic_file.h"
#include "core/log.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "core/unicode_text.h"
#include "core/uuid.h"
#include "framework/json_fwd.h"
#include "platform/tcp_socket.h"
#include "plugins/gateway/gateway_routes.h"
#include "plugins/gateway/neighbours.h"
#include "plugins/gateway/plugin_callers.h"
#include "platform/outside_file.h"

namespace qm::plugins {
using fw::sorted_json;

// Restarts at zero in each process, so the number alone does not identify a catalogue state across
// runs.
std::atomic<uint64_t> catalog_revision{0};

namespace {

// The port of the previous run's url, when "gateway.json" names one.
std::optional<uint16_t> previous_port(const std::filesystem::path& data_dir) {
  auto text = platform::read_outside_file(data_dir / "gateway.json", {.follow_links = false});
  if (!text) return std::nullopt;
  auto parsed = parse_json_strict<sorted_json>(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto url = parsed->find("url");
  if (url == parsed->end() || !url->is_string()) return std::nullopt;
  std::string_view u = url->get_ref<const std::string&>();
  size_t colon = u.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view digits = u.substr(colon + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
    // Testing after each digit also keeps the sum from overflowing: the value is at most 65535
    // before the next multiplication, so it never exceeds 655359. For "70000" the fifth digit
    // gives 70000 and the result is none.
    if (port > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(port);
}

// A hyphenated UUID has 36 characters; without its four hyphens 32 hex digits remain.
std::string plain_uuid() {
  std::string id = uuid_v4();
  std::erase(id, '-');
  return id;
}

struct GatewaySlot {
  std::mutex mutex;  // a leaf; held across a whole start
  std::shared_ptr<const GatewayNeighbours> neighbours;
  std::shared_ptr<PluginGateway> gateway;
};
// The slot is allocated once and never deleted, so no destructor runs for it at exit and late
// callers still find a valid mutex.
GatewaySlot& gateway_slot() {
  static auto* s = new GatewaySlot;
  return *s;
}

}  // namespace

// The instance part differs in each run, so a client that remembers a revision from an earlier
// process sees a change even when both counters stand at the same number.
std::string PluginGateway::revision() const { return instance + ":" + std::to_string(catalog_revision.load()); }

Result<std::shared_ptr<PluginGateway>> launch_plugin_gateway(GatewayOptions options) {
  if (!options.neighbours) return fail("The plugin gateway was not set up.");
  // It begins as a failure so that having no previous port and failing to bind it both lead to the
  // same fallback, port 0, where the system chooses a free one.
  Result<UniqueFd> listener = fail("no port");
  if (auto port = previous_port(options.data_dir)) listener = platform::tcp_listen_loopback(*port);
  if (!listener) listener = platform::tcp_listen_loopback(0);
  if (!listener) return fail(listener.error());
  // The port is read back from the socket because after binding port 0 it is not known otherwise.
  auto local = TRY(platform::tcp_local_endpoint(listener->get()));

  auto gateway = std::make_shared<PluginGateway>();
  gateway->app = options.app;
  gateway->url = "http://127.0.0.1:" + std::to_string(local.port);
  gateway->secret = plain_uuid();
  gateway->data_dir = options.data_dir;
  gateway->neighbours = options.neighbours;
  // The registry is a plain pointer that the gateway does not own, so one given in the options
  // must outlive the gateway.
  gateway->callers = options.callers ? options.callers : &process_caller_registry();
  gateway->read_options = options.read_options;

  sorted_json published = {
      {"pid", static_cast<uint32_t>(::getpid())}, {"secret", gateway->secret}, {"url", gateway->url}};
  // A failure to publish ends the launch before any server exists, since the bridge could not
  // learn the new secret.
  TRY_STATUS(write_file_atomically(options.data_dir / "gateway.json", published.dump()));
  gateway->instance = uuid_v4();

  // The server holds the gateway only weakly: the gateway owns the server.
  std::weak_ptr<PluginGateway> weak = gateway;
  HttpServerOptions server_options{.name = "gateway",
                                   .log_area = "plugins",
                                   .max_in_flight = options.max_in_flight,
                                   .handler = nullptr,
                                   .peer_handler = [weak](int fd, const std::string& already_read,
                                                          const platform::Ipv4Endpoint& peer) {
                                     // The locked pointer keeps the gateway alive for the whole
                                     // request. Once the gateway is gone the handler simply
                                     // returns.
                                     if (auto gw = weak.lock()) handle_gateway_request(*gw, fd, already_read, peer);
                                   },
                                   .answer_at_once = [weak](int fd, std::string_view already_read,
                                                            const platform::Ipv4Endpoint& peer)
                                       -> std::optional<HttpResponseBytes> {
                                     if (auto gw = weak.lock())
                                       return answer_gateway_request_at_once(*gw, fd, already_read, peer);
                                     return std::nullopt;
                                   },
                                   .judge_head_line = [secret = gateway->secret](std::string_view line, bool request_line) {
                                     return judge_gateway_head_line(secret, line, request_line);
                                   }};
  // The listener is moved into the server here and must not be used afterwards.
  gateway->server = TRY(HttpServer::start(std::move(*listener), std::move(server_options)));
  return gateway;
}

void set_process_gateway_neighbours(std::shared_ptr<const GatewayNeighbours> neighbours) {
  auto& s = gateway_slot();
  // Setting neighbours after a start affects no running gateway, which keeps the pointer it was
  // launched with.
  std::lock_guard lock(s.mutex);
  s.neighbours = std::move(neighbours);
}

Result<std::shared_ptr<PluginGateway>> start_plugin_gateway(const fw::App& app, const std::filesystem::path& data_dir) {
  auto& s = gateway_slot();
  std::lock_guard lock(s.mutex);
  // Once a gateway runs, the app and folder arguments of later calls are ignored. The lock is held
  // through the launch, so two first callers cannot both start one.
  if (s.gateway) return s.gateway;
  // The area's module gives the neighbours at start; nothing starts the gateway before.
  if (!s.neighbours) return fail("The plugin gateway was not set up.");
  auto gateway = TRY(launch_plugin_gateway({.app = app, .data_dir = data_dir, .neighbours = s.neighbours}));
  // The slot is filled only after a successful launch, so a failed one is tried again by the next
  // call.
  s.gateway = gateway;
  log_line("plugins", "gateway listening on " + gateway->url);
  return gateway;
}

std::shared_ptr<PluginGateway> current_gateway() {
  auto& s = gateway_slot();
  std::lock_guard lock(s.mutex);
  return s.gateway;
}

int judge_gateway_head_line(std::string_view secret, std::string_view line, bool request_line) {
  // A request line may hold a colon of its own, as in an absolute url, and must not be read as a
  // header.
  if (request_line) return 0;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return 0;
  std::string_view name = trim_unicode_white_space(line.substr(0, colon));
  // Presence alone decides, so an Origin with an empty value is refused too.
  if (ascii_iequals(name, "origin")) return -1;
  if (!ascii_iequals(name, "authorization")) return 0;
  std::string_view value = trim_unicode_white_space(line.substr(colon + 1));
  constexpr std::string_view kScheme = "Bearer ";
  // The lengths are compared first because CRYPTO_memcmp reads exactly secret.size() bytes from
  // both sides. With a 32-digit secret the value must have 7 + 32 = 39 bytes. The comparison takes
  // the same time wherever the first difference lies, so timing does not tell how much of a guess
  // was right.
  bool carries = value.size() == kScheme.size() + secret.size() && value.starts_with(kScheme) &&
                 CRYPTO_memcmp(value.data() + kScheme.size(), secret.data(), secret.size()) == 0;
  return carries ? 1 : -1;
}

bool check_gateway_auth(const PluginGateway& gateway, const HttpHeaders& headers) {
  auto authorization = header_value(headers, "Authorization");
  if (!authorization) return false;
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization->size() != kScheme.size() + gateway.secret.size() || !authorization->starts_with(kScheme) ||
      CRYPTO_memcmp(authorization->data() + kScheme.size(), gateway.secret.data(), gateway.secret.size()) != 0)
    return false;
  if (header_value(headers, "Origin")) return false;
  auto host = header_value(headers, "Host");
  return host && *host == std::string_view(gateway.url).substr(7);
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return fail("missing parent");
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return fail(Error::from_syscall("mkdir " + parent.string(), ec.value()));
  // create_directories leaves an existing folder's mode alone, so the mode is set on every write.
  // It narrows whatever folder holds the file, so do not pass a path in a folder shared with other
  // users.
  if (::chmod(parent.c_str(), 0700) != 0) return fail(Error::from_errno("chmod " + parent.string()));
  // For "gateway.json" the temporary name is ".gateway.{uuid}.tmp", with the uuid filled in.
  return atomic_write_file(path, bytes,
                           {.temp_pattern = "." + path.stem().string() + ".{uuid}.tmp", .new_mode = 0600, .force_mode = 0600});
}

std::string bridge_script_path(const std::filesystem::path& data_dir) {
  std::string path = (data_dir / "mcp-bridge.cjs").string();
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// The failure is taken by value so that its message can be moved out. The texts for a stopped
// server and a timeout tell the agent that its next request starts the server again, so a retry
// makes sense.
std::pair<std::string, std::string> app_outcome_error(AppCallFailure failure) {
  using K = AppCallFailure::Kind;
  switch (failure.kind) {
    case K::AppStopped:
      return {"The application's MCP server has stopped; the next request starts it again.", "app-stopped"};
    case K::TimedOut:
      return {"The application did not answer within " + std::to_string(failure.seconds) +
                  " s; the next request starts its server again (retry with a larger timeoutSeconds if the work is "
                  "long).",
              "timed-out"};
    case K::Cancelled:
      return {"The request was cancelled.", "cancelled"};
    case K::AppUnavailable:
      return {std::move(failure.message), "app-unavailable"};
    case K::AppFailed:
      return {std::move(failure.message), "app-failed"};
  }
  // Reached only by a kind outside the enumeration; without it such a value would run off the end
  // of the function.
  return {std::move(failure.message), "app-failed"};
}

}  // namespace qm::plugins
