#pragma once
// One connection of the gateway: read the request, pick the route (document
// origins first, then GET /catalog, GET /view/<id>, POST /mcp), answer, and
// leave the connection to be closed. Only an authorised POST /mcp has its body
// read: the secret, Host and Origin are checked from the head, so a stranger
// cannot make the gateway read or hold a body.
#include <optional>
#include <string>
#include <string_view>

#include "platform/tcp_socket.h"
#include "plugins/gateway/http_wire.h"

namespace qm::plugins {

struct PluginGateway;

// JSON bodies nested deeper than this are refused before anything else sees them.
inline constexpr unsigned kMaxBodyDepth = 512;

// `already_read`: the bytes the server took from the connection before.
void handle_gateway_request(const PluginGateway& gateway, int fd, std::string_view already_read = {});
// The same with the peer's address from the accept (port 0: not known).
void handle_gateway_request(const PluginGateway& gateway, int fd, std::string_view already_read,
                            const platform::Ipv4Endpoint& peer);

// The answer's bytes when the request is wholly in `already_read` and is one
// that waits for nothing (a tools/list no plug-in takes part in), with every
// check of the usual way; otherwise nothing, and nothing was answered.
std::optional<HttpResponseBytes> answer_gateway_request_at_once(const PluginGateway& gateway, int fd,
                                                          std::string_view already_read,
                                                          const platform::Ipv4Endpoint& peer);

}  // namespace qm::plugins
