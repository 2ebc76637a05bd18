#pragma once
// One JSON-RPC message posted to a remote plug-in over the MCP streamable HTTP
// transport, and the sign-in wrapper around it (bearer token, one retry after
// a 401 with a refreshed token, then the sign-in sentence). Redirects are never
// followed: a 3xx is an answer below 400 like any other, so neither the token
// nor the message reaches another address.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/http_client.h"
#include "plugins/gateway/mcp_types.h"
#include "plugins/upstream/plugin_catalogue.h"

namespace qm::plugins {

inline constexpr const char* kUpstreamProtocolVersion = "2025-06-18";
inline constexpr size_t kUpstreamBodyCap = 16 * 1024 * 1024;

// The HTTP client of one session: settings made once for the server URL (or
// the sentence that failed), and the easy handles its exchanges reuse.
struct UpstreamClient {
  Result<agent::HttpAgentSettings> settings = fail("not built");
  std::unique_ptr<agent::HttpHandlePool> pool = std::make_unique<agent::HttpHandlePool>();
};
std::shared_ptr<UpstreamClient> build_upstream_client(const std::string& server_url);

struct UpstreamReply {
  std::optional<fw::sorted_json> answer;
  std::optional<std::string> session_id;
};

struct UpstreamFailure {
  enum class Kind { Unauthorized, SessionExpired, Failed };
  Kind kind = Kind::Failed;
  std::string sentence;  // Failed
};

using UpstreamOutcome = std::variant<UpstreamReply, UpstreamFailure>;

UpstreamOutcome post_upstream_message(const UpstreamClient& client, const PluginSpec& plugin,
                                      const std::optional<std::string>& session_id, const fw::sorted_json& message,
                                      std::chrono::milliseconds limit, const std::optional<std::string>& bearer);
// Never Unauthorized. `sign_ins` is asked only for a plug-in whose auth is "oauth".
UpstreamOutcome post_with_sign_in(const UpstreamClient& client, SignInStore& sign_ins, const PluginSpec& plugin,
                                  const std::optional<std::string>& session_id, const fw::sorted_json& message,
                                  std::chrono::milliseconds limit);

// The media type before any ";", blanks around the whole value trimmed, is exactly "text/event-stream".
bool is_event_stream(std::optional<std::string_view> content_type);
// The answer to a message with id `id` in a body: the first event-stream data
// line carrying that id, or the whole body as one JSON value.
std::optional<fw::sorted_json> pick_answer(std::string_view body, bool event_stream, const fw::sorted_json& id);

}  // namespace qm::plugins
