#include "plugins/gateway/gateway_routes.h"

#include "core/strict_json.h"
#include "framework/json_fwd.h"
#include "platform/tcp_socket.h"
#include "plugins/gateway/http_wire.h"
#include "plugins/gateway/mcp_dispatch.h"
#include "plugins/gateway/neighbours.h"
#include "plugins/gateway/plugin_callers.h"
#include "plugins/gateway/plugin_gateway.h"
#include "plugins/gateway/tool_result.h"

namespace qm::plugins {
using fw::sorted_json;

namespace {

const HttpHeaders kJson = {{"Content-Type", "application/json"}};

void answer(int fd, std::string_view status, const HttpHeaders& headers = {}, std::string_view body = {}) {
  write_http_response(fd, status, headers, body);
}

// Where an answer of the MCP route goes: onto the connection, or kept for the
// server to write when the request is answered on its accept thread.
struct Reply {
  int fd;
  HttpResponseBytes* kept = nullptr;
  void operator()(std::string_view status, const HttpHeaders& headers = {}, std::string body = {}) const {
    if (kept) *kept = http_response_pieces(status, headers, std::move(body));
    else write_http_response(fd, status, headers, body);
  }
};

// The answer to a request with this id: the result's JSON text goes where
// `append_result` puts it, at the end of the body being built.
template <typename AppendResult>
std::string result_body(std::string_view id_text, AppendResult&& append_result) {
  std::string body;
  body.reserve(64);
  body.append("{\"id\":").append(id_text).append(",\"jsonrpc\":\"2.0\",\"result\":");
  append_result(body);
  body.append("}");
  return body;
}

std::optional<std::string_view> non_empty(std::optional<std::string_view> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Plug-ins are offered to a caller with a confirmed registration or with none.
bool may_use_plugins(const PluginGateway& gw, const std::optional<std::string>& registration) {
  if (!registration) return true;
  auto clients = gw.neighbours->list_mcp_clients(gw.data_dir, bridge_script_path(gw.data_dir));
  if (!clients) return false;
  for (const auto& c : *clients)
    if (c.id == *registration && c.registered) return true;
  return false;
}

bool json_number_byte(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// The body as JSON, with the request's id as written when the reader would
// change it in the answer: a floating-point number ("1.0", "1e2", or an
// integer beyond 64 bits) or a zero ("-0"). A number too large for a double
// ("1E400") refuses the whole text; as the id it is still the request's own,
// so it is read as 0 and answered as written.
std::optional<sorted_json> parse_message(std::string_view body, std::optional<std::string>& id_text) {
  auto parsed = parse_json_strict<sorted_json>(body, {.max_depth = kMaxBodyDepth});
  if (parsed) {
    if (parsed->is_object())
      if (auto it = parsed->find("id"); it != parsed->end() && (it->is_number_float() || (it->is_number() && *it == 0)))
        if (auto raw = top_level_member_text(body, "id")) id_text = std::string(*raw);
    return std::move(*parsed);
  }
  if (parsed.error().message.find("number overflow") == std::string::npos) return std::nullopt;
  size_t end = std::min(parsed.error().position, body.size());
  while (end > 0 && !json_number_byte(body[end - 1])) --end;
  size_t start = end;
  while (start > 0 && json_number_byte(body[start - 1])) --start;
  if (start == end) return std::nullopt;
  std::string read_as_zero = std::string(body.substr(0, start)) + "0" + std::string(body.substr(end));
  auto again = parse_json_strict<sorted_json>(read_as_zero, {.max_depth = kMaxBodyDepth});
  auto raw = top_level_member_text(read_as_zero, "id");
  if (!again || !raw || raw->data() != read_as_zero.data() + start || raw->size() != 1) return std::nullopt;
  id_text = std::string(body.substr(start, end - start));
  return std::move(*again);
}

// The reply with the request's id as the request wrote it.
std::string reply_text(const sorted_json& reply, const std::optional<std::string>& id_text) {
  if (!id_text) return dump_wire(reply);
  sorted_json rest = reply;
  rest.erase("id");
  return "{\"id\":" + *id_text + "," + dump_wire(rest).substr(1);
}

// With `at_once`, only a tools/list that no plug-in takes part in is answered
// (it waits for nothing); anything else comes back false, unanswered, for a
// pool thread. Otherwise always true.
bool mcp_route(const PluginGateway& gw, int fd, const HttpRequest& request, const platform::Ipv4Endpoint& peer,
               const Reply& answer, bool at_once = false) {
  if (!check_gateway_auth(gw, request.headers)) {
    if (at_once) return false;
    answer("403 Forbidden");
    return true;
  }
  std::optional<std::string> written_id;
  auto parsed = parse_message(request.body, written_id);
  // MCP has no batches; answering one 202 would drop the requests inside.
  if (!parsed || parsed->is_array()) {
    if (at_once) return false;
    answer("400 Bad Request");
    return true;
  }
  const sorted_json& message = *parsed;
  const GatewayNeighbours& n = *gw.neighbours;

  const sorted_json* id = nullptr;
  if (message.is_object())
    if (auto it = message.find("id"); it != message.end() && !it->is_null()) id = &*it;
  auto method_it = message.is_object() ? message.find("method") : message.end();
  std::string method = method_it != message.end() && method_it->is_string() ? method_it->get<std::string>() : "";

  // Enabled plug-ins, read once; a local app's row is never offered here.
  std::vector<std::shared_ptr<const PluginSpec>> rows;
  bool rows_read = false;
  auto enabled_rows = [&]() -> const std::vector<std::shared_ptr<const PluginSpec>>& {
    if (!rows_read) {
      for (auto& row : n.enabled_plugins(gw.data_dir))
        if (row && !row->local_app) rows.push_back(std::move(row));
      rows_read = true;
    }
    return rows;
  };
  if (at_once && (!id || method != "tools/list" || !enabled_rows().empty())) return false;

  auto pid_header = header_value(request, "x-quillmere-pid");
  std::optional<uint32_t> pid;
  VerifiedCaller held;
  std::optional<uint16_t> listener_port;
  if (gw.port() != 0) listener_port = gw.port();
  std::optional<platform::Ipv4Endpoint> known_peer;
  if (peer.port != 0) known_peer = peer;
  if (parse_pid_header(pid_header)) pid = verified_caller_pid(fd, pid_header, &held, listener_port, known_peer);

  if (!id) {
    if (message.is_object() && pid) {
      auto method = message.find("method");
      if (method != message.end() && *method == "notifications/cancelled") {
        auto params = message.find("params");
        sorted_json request_id = nullptr;
        if (params != message.end() && params->is_object())
          if (auto r = params->find("requestId"); r != params->end()) request_id = *r;
        n.inflight->cancel_request(*pid, request_id);
      }
    }
    answer("202 Accepted");
    return true;
  }

  // The terminal comes from the verified process tree alone; the bridge's
  // terminal header names a session any local process could name.
  CallerIdentity identity = gw.callers->resolve_caller_identity(header_value(request, "x-quillmere-client"), pid);
  auto registration_header = header_value(request, "x-quillmere-registration");
  std::optional<std::string> registration;
  if (auto r = non_empty(registration_header)) registration = std::string(*r);

  std::vector<EnabledPlugin> plugins;
  if (identity.terminal && !enabled_rows().empty() && may_use_plugins(gw, registration)) {
    for (const auto& row : enabled_rows()) plugins.push_back({row, n.upstream_session(gw, row, *identity.terminal)});
  }
  static const sorted_json kNoParams = nullptr;
  auto params_it = message.is_object() ? message.find("params") : message.end();
  const sorted_json& params = params_it != message.end() ? *params_it : kNoParams;
  std::string revision = gw.revision();
  auto files_allowed = [&] { return n.plugin_files_not_off(gw.data_dir) && n.load_agents_connected(gw.data_dir); };
  ScopeRef scope;
  if (files_allowed())
    scope = n.lookup_terminal_file_scope(
        identity.terminal, gw.callers->client_may_use_files(n, gw.data_dir, pid, identity.terminal, registration));
  if (method == "tools/list" && plugins.empty()) {
    // Answered from text kept per revision: agents list tools often, and the
    // list moves rarely. Nothing here waits, so there is nothing to cancel.
    std::string body = result_body(written_id.value_or(dump_wire(*id)), [&](std::string& out) {
      append_tools_list_result_text(out, plugins, gw, scope, revision);
    });
    static const sorted_json kListed = {{"tools", sorted_json::array()}};
    gw.callers->record_client_activity(identity, pid, registration_header, message, kListed, revision);
    answer("200 OK", kJson, std::move(body));
    return true;
  }
  auto registration_handle = n.inflight->register_request(pid, *id, fd);
  if (method == "tools/list") {
    std::string body = result_body(written_id.value_or(dump_wire(*id)), [&](std::string& out) {
      append_tools_list_result_text(out, plugins, gw, scope, revision);
    });
    static const sorted_json kListed = {{"tools", sorted_json::array()}};
    gw.callers->record_client_activity(identity, pid, registration_header, message, kListed, revision);
    answer("200 OK", kJson, std::move(body));
    n.inflight->unregister_request(registration_handle);
    return true;
  }
  McpOutcome outcome =
      dispatch_mcp_request(method, params, McpCaller{identity.terminal, identity.agent}, plugins, gw, scope);

  sorted_json reply = {{"jsonrpc", "2.0"}, {"id", *id}};
  if (outcome.ok) {
    sorted_json& result = outcome.result;
    if (method == "tools/call" && params.is_object()) {
      auto name = params.find("name");
      // Only a call that was given a scope can have lost it: one refused
      // before it had one keeps its own answer.
      if (scope && name != params.end() &&
          (*name == "quillmere_list_files" || *name == "quillmere_read_file") &&
          (!gw.callers->client_may_use_files(n, gw.data_dir, pid, identity.terminal, registration) || !files_allowed()))
        result = tool_error_result(
            FileAccessError{"scope-revoked", "File access or the client connection was revoked."});
    }
    if ((method == "initialize" || method == "tools/list") && result.is_object()) {
      sorted_json& meta = result["_meta"];
      if (!meta.is_object()) meta = sorted_json::object();
      meta["quillmere/revision"] = revision;
    }
    gw.callers->record_client_activity(identity, pid, registration_header, message, result, revision);
    reply["result"] = std::move(result);
  } else {
    reply["error"] = {{"code", outcome.code}, {"message", std::move(outcome.message)}};
  }
  answer("200 OK", kJson, reply_text(reply, written_id));
  n.inflight->unregister_request(registration_handle);
  return true;
}

}  // namespace

void handle_gateway_request(const PluginGateway& gw, int fd, std::string_view already_read) {
  handle_gateway_request(gw, fd, already_read, platform::Ipv4Endpoint{});
}

std::optional<HttpResponseBytes> answer_gateway_request_at_once(const PluginGateway& gw, int fd,
                                                          std::string_view already_read,
                                                          const platform::Ipv4Endpoint& peer) {
  // A document request is answered here when the document server can do so
  // without a long read; a glance picks the likely ones.
  if (already_read.starts_with("GET ") && already_read.find(".localhost") != std::string_view::npos &&
      gw.neighbours->serve_document_request_at_once) {
    HttpReadOptions options = gw.read_options;
    options.already_read = already_read;
    options.only_already_read = true;
    options.wants_body = [](const HttpRequest&) { return false; };
    auto request = read_http_request(fd, options);
    if (!request) return std::nullopt;
    auto doc = gw.neighbours->serve_document_request_at_once(gw.url, request->method, request->target,
                                                             header_value(*request, "Host"));
    if (!doc) return std::nullopt;
    return http_response_pieces(doc->status, doc->headers, std::move(doc->body));
  }
  // Most requests are not a tools/list: a glance at the bytes spares reading
  // them twice (a list spelled otherwise just takes the usual way).
  if (!already_read.starts_with("POST /mcp ") || already_read.find("\"tools/list\"") == std::string_view::npos)
    return std::nullopt;
  HttpReadOptions options = gw.read_options;
  options.already_read = already_read;
  options.only_already_read = true;
  options.wants_body = [&gw](const HttpRequest& head) {
    return head.method == "POST" && head.target == "/mcp" && check_gateway_auth(gw, head.headers);
  };
  auto request = read_http_request(fd, options);
  // Anything short of a whole authorised POST /mcp takes the usual way. Its
  // Host is the gateway's own, so no document origin answers it first.
  if (!request || request->method != "POST" || request->target != "/mcp" || !check_gateway_auth(gw, request->headers))
    return std::nullopt;
  HttpResponseBytes kept;
  if (!mcp_route(gw, fd, *request, peer, Reply{fd, &kept}, true)) return std::nullopt;
  return kept;
}

void handle_gateway_request(const PluginGateway& gw, int fd, std::string_view already_read,
                            const platform::Ipv4Endpoint& peer) {
  HttpReadOptions options = gw.read_options;
  options.already_read = already_read;
  options.wants_body = [&gw](const HttpRequest& head) {
    return head.method == "POST" && head.target == "/mcp" && check_gateway_auth(gw, head.headers);
  };
  auto request = read_http_request(fd, options);
  if (!request) return answer(fd, "400 Bad Request");
  auto host = header_value(*request, "Host");
  if (auto doc = gw.neighbours->serve_document_request(gw.url, request->method, request->target, host))
    return answer(fd, doc->status, doc->headers, doc->body);
  if (request->method == "GET" && request->target == "/catalog") {
    if (!check_gateway_auth(gw, request->headers)) return answer(fd, "404 Not Found");
    return answer(fd, "200 OK", kJson, dump_wire({{"revision", gw.revision()}}));
  }
  if (request->method == "GET" && request->target.starts_with("/view/")) {
    HttpAnswer view = gw.neighbours->views->serve_view(gw, std::string_view(request->target).substr(6), host);
    return answer(fd, view.status, view.headers, view.body);
  }
  if (request->method == "POST" && request->target == "/mcp") {
    mcp_route(gw, fd, *request, peer, Reply{fd});
    return;
  }
  // MCP clients open an event stream with GET; this server has none to offer.
  if (request->method == "GET" && request->target == "/mcp" && check_gateway_auth(gw, request->headers))
    return answer(fd, "405 Method Not Allowed", {{"Allow", "POST"}});
  answer(fd, "404 Not Found");
}

}  // namespace qm::plugins
