// The round trip of a plain plug-in tools/call through the gateway against the
// same call sent straight to the plug-in.
//
// In this process: a minimal MCP responder on loopback (the plug-in, keeping
// its connections open as remote servers do), and the
// real gateway with a fake catalogue and terminal whose one enabled plug-in is
// that responder. One client, a new connection per request as the bridge
// makes, sends the same tools/call to the gateway (forwarded over the upstream
// session) and straight to the responder, in alternating blocks.
//
//   plugin_forward_bench [--requests N]
// The last line is JSON: {"requests","gateway_median_us","direct_median_us","ratio"}
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/tcp_socket.h"
#include "plugins/gateway/http_server.h"
#include "plugins/gateway/neighbours.h"
#include "plugins/gateway/plugin_callers.h"
#include "plugins/gateway/plugin_gateway.h"
#include "plugins/signin/sign_in_cache.h"
#include "plugins/upstream/upstream_session.h"
#include "plugins/views/plugin_views.h"
#include "support/gateway_doubles.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace qp = qm::plugins;
using json = nlohmann::json;

// The plug-in's answer to one JSON-RPC message: status, extra headers, body.
std::string answer_message(const std::string& body) {
  json message = json::parse(body, nullptr, false);
  if (!message.is_object() || !message.contains("id"))
    return "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n";
  std::string method = message.value("method", "");
  json result = json::object();
  if (method == "tools/list") result = {{"tools", {{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}}}};
  if (method == "tools/call") result = {{"content", {{{"type", "text"}, {"text", "pong"}}}}};
  std::string text = json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump();
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  if (method == "initialize") head += "mcp-session-id: bench-session\r\n";
  return head + "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
}

// The plug-in: a minimal MCP responder that keeps connections open, as remote
// servers do (requests on one connection come one after the other).
void serve_connection(int fd, const std::string& already_read) {
  std::string buffer = already_read;
  char chunk[16384];
  for (;;) {
    size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      auto n = qm::platform::recv_within(fd, chunk, sizeof chunk, 30s);
      if (!n || *n == 0) return;
      buffer.append(chunk, *n);
    }
    size_t length = 0;
    std::string head = buffer.substr(0, head_end);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = head.find("content-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 15));
    while (buffer.size() < head_end + 4 + length) {
      auto n = qm::platform::recv_within(fd, chunk, sizeof chunk, 30s);
      if (!n || *n == 0) return;
      buffer.append(chunk, *n);
    }
    std::string body = buffer.substr(head_end + 4, length);
    buffer.erase(0, head_end + 4 + length);
    if (!qm::platform::send_all_until(fd, answer_message(body), Clock::now() + 10s)) return;
    if (head.find("\r\nconnection: close") != std::string::npos) return;
  }
}

// On the loopback server's kept threads, like the gateway itself.
std::shared_ptr<qp::HttpServer> start_responder() {
  auto listener = qm::platform::tcp_listen_loopback(0);
  if (!listener) return nullptr;
  auto server = qp::HttpServer::start(std::move(*listener), {.name = "bench plug-in", .handler = serve_connection});
  return server ? *server : nullptr;
}

std::string post_bytes(uint16_t port, const std::string& body, const std::string& extra) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One request on a new connection; the microseconds it took, or -1.
long one_round_trip(uint16_t port, const std::string& bytes, std::string* answer_out = nullptr) {
  auto t0 = Clock::now();
  auto fd = qm::platform::tcp_connect_loopback(port);
  if (!fd) return -1;
  if (!qm::platform::send_all_until(fd->get(), bytes, Clock::now() + 10s)) return -1;
  std::string answer;
  char buf[16384];
  for (;;) {
    auto n = qm::platform::recv_within(fd->get(), buf, sizeof buf, 10s);
    if (!n) return -1;
    if (*n == 0) break;
    answer.append(buf, *n);
  }
  if (!answer.starts_with("HTTP/1.1 200 OK\r\n") || answer.find("pong") == std::string::npos) return -1;
  if (answer_out) *answer_out = answer;
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
}

long median(std::vector<long> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 2000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--requests") requests = std::max(10, std::atoi(argv[i + 1]));

  auto responder = start_responder();
  if (!responder) return 1;
  uint16_t plugin_port = responder->port();

  auto spec = std::make_shared<qp::PluginSpec>();
  spec->id = "bench";
  spec->name = "Bench";
  spec->server_url = "http://127.0.0.1:" + std::to_string(plugin_port) + "/mcp";
  qp::GatewayNeighbours n = qm::test::quiet_neighbours();
  n.enabled_plugins = [spec](const std::filesystem::path&) {
    return std::vector<std::shared_ptr<const qp::PluginSpec>>{spec};
  };
  n.find_catalogue_plugin = [spec](std::string_view id) {
    return id == spec->id ? std::shared_ptr<const qp::PluginSpec>(spec) : nullptr;
  };
  // The program's own session table; the bench plug-in needs no sign-in.
  auto sessions = std::make_shared<qp::UpstreamSessions>(qp::make_credential_sign_in_store());
  n.upstream_session = [sessions](const qp::PluginGateway&, const std::shared_ptr<const qp::PluginSpec>& plugin,
                                  const std::string& terminal) -> std::shared_ptr<qp::UpstreamSession> {
    return sessions->session(plugin, terminal);
  };
  n.views = qp::make_plugin_views();
  qp::CallerEnvironment env = qp::system_caller_environment();
  env.session_for_pid = [](uint32_t) { return std::optional<std::string>("t1"); };
  env.session_live = [](const std::string&) { return true; };
  qp::CallerRegistry callers(env);
  char tmpl[] = "/tmp/plugin-forward-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  auto gateway = qp::launch_plugin_gateway(
      {.data_dir = tmpl, .neighbours = std::make_shared<qp::GatewayNeighbours>(n), .callers = &callers});
  if (!gateway) {
    std::cerr << gateway.error().message << '\n';
    return 1;
  }
  const auto& gw = **gateway;

  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"bench_echo","arguments":{}}})";
  const std::string direct_body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{}}})";
  const std::string via_gateway = post_bytes(gw.port(), body,
                                             "Authorization: Bearer " + gw.secret + "\r\nx-quillmere-terminal: t1\r\n"
                                             "x-quillmere-pid: " + std::to_string(::getpid()) + "\r\n");
  const std::string direct =
      post_bytes(plugin_port, direct_body, "Connection: close\r\nmcp-session-id: bench-session\r\n");

  std::string sample;
  if (one_round_trip(gw.port(), via_gateway, &sample) < 0) {
    std::cerr << "the gateway did not forward the call\n" << sample << '\n';
    return 1;
  }
  std::vector<long> through, straight;
  int errors = 0;
  const int block = 100;
  for (int done = 0; done < requests; done += block) {
    for (int i = 0; i < block; ++i) {
      long us = one_round_trip(gw.port(), via_gateway);
      if (us < 0) ++errors;
      else through.push_back(us);
    }
    for (int i = 0; i < block; ++i) {
      long us = one_round_trip(plugin_port, direct);
      if (us < 0) ++errors;
      else straight.push_back(us);
    }
  }
  long g = median(through), d = median(straight);
  json out = {{"requests", requests},
              {"errors", errors},
              {"gateway_median_us", g},
              {"direct_median_us", d},
              {"ratio", d > 0 ? static_cast<double>(g) / static_cast<double>(d) : 0.0}};
  std::filesystem::remove_all(tmpl);
  std::cout << out.dump() << std::endl;
  std::_Exit(errors == 0 ? 0 : 1);
}
