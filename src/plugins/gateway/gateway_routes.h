#pragma once
// One connection of the gateway: read the request, pick the route (document
// origins first, then GET /catalog, GET /view/<id>, POST /mcp), answer, and
// leave the connection to be closed. Only an authorised POST /mcp has its body
// read: the secret, Host and Origin are checked from the head, so a stranger
// cannot make the gateway read or hold a body.
#include <string_view>

namespace qm::plugins {

struct PluginGateway;

// JSON bodies nested deeper than this are refused before anything else sees them.
inline constexpr unsigned kMaxBodyDepth = 512;

// `already_read`: the bytes the server took from the connection before.
void handle_gateway_request(const PluginGateway& gateway, int fd, std::string_view already_read = {});

}  // namespace qm::plugins
