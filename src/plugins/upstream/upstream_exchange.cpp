/*
 * Sends one JSON-RPC message to a plug-in's server by HTTP POST and sorts the response into a
 * reply or a typed failure. build_upstream_client prepares the connection settings,
 * post_upstream_message runs a single exchange with them, and pick_answer finds the matching
 * answer in a plain JSON or event-stream body. For "oauth" plug-ins post_with_sign_in supplies the
 * bearer token and turns a rejected one into a second try. No session state is kept here: the
 * caller passes the session id in and reacts to SessionExpired itself.
 */
#include "plugins/upstream/upstream_exchange.h"

#include "core/strict_json.h"
#include "core/text.h"
#include "core/unicode_text.h"
#include "framework/json_fwd.h"
#include "plugins/gateway/gateway_routes.h"

namespace qm::plugins {
using fw::sorted_json;

namespace {

std::optional<sorted_json> parse_outside_json(std::string_view text) {
  auto parsed = parse_json_strict<sorted_json>(text, {.max_depth = kMaxBodyDepth});
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool is_integer(const sorted_json& v) { return v.is_number_integer(); }

// Same JSON type and value: 1 and 1.0 differ; a missing id (null) never matches.
bool same_id(const sorted_json& a, const sorted_json& b) {
  if (a.is_null() || b.is_null()) return false;
  // The JSON library stores signed and unsigned integers as different types, so integers are
  // compared by value before the type check. The initialize message, for example, is built with a
  // signed 0, while a 0 parsed from the answer is unsigned.
  if (is_integer(a) && is_integer(b)) return a == b;
  if (a.type() != b.type()) return false;
  return a == b;
}

}  // namespace

std::shared_ptr<UpstreamClient> build_upstream_client(const std::string& server_url) {
  auto client = std::make_shared<UpstreamClient>();
  // A failure to build the settings is kept in the client instead of being returned;
  // post_upstream_message reports its message before sending anything.
  auto settings = agent::build_http_agent(server_url);
  if (settings) {
    settings->connect_timeout = std::chrono::seconds(10);
    settings->max_redirects = 0;
  }
  client->settings = std::move(settings);
  return client;
}

bool is_event_stream(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  std::string_view v = trim_ascii(*content_type);
  // "text/event-stream; charset=utf-8" is cut to "text/event-stream" and matches. The comparison
  // is case-sensitive.
  if (auto semi = v.find(';'); semi != std::string_view::npos) v = v.substr(0, semi);
  return v == "text/event-stream";
}

std::optional<sorted_json> pick_answer(std::string_view body, bool event_stream, const sorted_json& id) {
  // A plain body is returned without comparing its id; only event-stream answers are matched by
  // id.
  if (!event_stream) return parse_outside_json(body);
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t end = body.find('\n', pos);
    std::string_view line = body.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 5 && line.starts_with("data:")) {
      // Each data line is parsed as a complete JSON value of its own. Lines that do not parse,
      // values that are not objects and messages with another id, such as notifications sent ahead
      // of the answer, are passed over.
      if (auto value = parse_outside_json(trim_ascii(line.substr(5)))) {
        const sorted_json* got = nullptr;
        if (value->is_object())
          if (auto it = value->find("id"); it != value->end()) got = &*it;
        if (got && same_id(*got, id)) return value;
      }
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

UpstreamOutcome post_upstream_message(const UpstreamClient& client, const PluginSpec& plugin,
                                      const std::optional<std::string>& session_id, const sorted_json& message,
                                      std::chrono::milliseconds limit, const std::optional<std::string>& bearer) {
  if (!client.settings) return UpstreamFailure{UpstreamFailure::Kind::Failed, client.settings.error().message};
  // The client is shared between calls, so the limit of this call goes into a copy of its
  // settings.
  agent::HttpAgentSettings settings = *client.settings;
  settings.total_timeout = limit;
  agent::HttpRequest request;
  request.method = "POST";
  request.url = plugin.server_url;
  request.headers = {{"content-type", "application/json"},
                     {"accept", "application/json, text/event-stream"},
                     {"mcp-protocol-version", kUpstreamProtocolVersion}};
  if (session_id) request.headers.emplace_back("mcp-session-id", *session_id);
  if (bearer) request.headers.emplace_back("authorization", "Bearer " + *bearer);
  request.headers.emplace_back("Expect:", "");
  request.body = dump_wire(message);
  agent::HttpCallOptions options;
  options.body_cap = kUpstreamBodyCap;
  options.pool = client.pool.get();
  // For a status of 400 or more only the number is read below, so the body is not needed.
  options.skip_error_bodies = true;

  auto response = agent::http_send(settings, std::move(request), options);
  if (!response) {
    std::string detail = response.error().detail.empty() ? response.error().text() : response.error().detail;
    return UpstreamFailure{UpstreamFailure::Kind::Failed, "Could not reach the plugin server: " + detail};
  }
  long status = response->status;
  if (status >= 400) {
    // Without a bearer token there is nothing to refresh, so a 401 then falls through to the plain
    // failure naming the status. A 404 likewise means an expired session only when a session id
    // was sent.
    if (status == 401 && bearer) return UpstreamFailure{UpstreamFailure::Kind::Unauthorized, {}};
    if (status == 404 && session_id) return UpstreamFailure{UpstreamFailure::Kind::SessionExpired, {}};
    return UpstreamFailure{UpstreamFailure::Kind::Failed, "The plugin server answered " + std::to_string(status)};
  }
  UpstreamReply reply;
  reply.session_id = response->header("mcp-session-id");
  bool stream = is_event_stream(response->header("content-type"));
  if (!is_valid_utf8(response->body))
    return UpstreamFailure{UpstreamFailure::Kind::Failed, "stream did not contain valid UTF-8"};
  const sorted_json* id = nullptr;
  if (message.is_object())
    if (auto it = message.find("id"); it != message.end() && !it->is_null()) id = &*it;
  // A notification expects no answer, so its body is ignored once it has passed the UTF-8 check.
  // The reply still carries the session id header.
  if (!id) return reply;
  reply.answer = pick_answer(response->body, stream, *id);
  return reply;
}

UpstreamOutcome post_with_sign_in(const UpstreamClient& client, SignInStore& sign_ins, const PluginSpec& plugin,
                                  const std::optional<std::string>& session_id, const sorted_json& message,
                                  std::chrono::milliseconds limit) {
  if (plugin.auth != "oauth") return post_upstream_message(client, plugin, session_id, message, limit, std::nullopt);
  std::string last_token;
  // If token A gets a 401 it is expired and token B is fetched; if B gets a 401 too, the loop ends
  // and the sign-in is forgotten. Any other outcome, SessionExpired included, returns at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto token = sign_ins.refresh_sign_in(plugin.id, plugin.name);
    if (!token) return UpstreamFailure{UpstreamFailure::Kind::Failed, token.error().message};
    auto outcome = post_upstream_message(client, plugin, session_id, message, limit, *token);
    auto* failure = std::get_if<UpstreamFailure>(&outcome);
    if (!failure || failure->kind != UpstreamFailure::Kind::Unauthorized) return outcome;
    // This has to come before the next refresh_sign_in, so that the store knows which token the
    // server turned down.
    sign_ins.expire_cached_token(plugin.id, *token);
    last_token = std::move(*token);
  }
  sign_ins.forget_rejected_sign_in(plugin.id, last_token);
  return UpstreamFailure{UpstreamFailure::Kind::Failed, sign_in_again_sentence(plugin.name)};
}

}  // namespace qm::plugins
