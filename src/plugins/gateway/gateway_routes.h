#pragma once
// One connection of the gateway: read the request, pick the route (document
// origins first, then GET /catalog, GET /view/<id>, POST /mcp), answer, and
// leave the connection to be closed.
namespace qm::plugins {

struct PluginGateway;

// JSON bodies nested deeper than this are refused before anything else sees them.
inline constexpr unsigned kMaxBodyDepth = 512;

void handle_gateway_request(const PluginGateway& gateway, int fd);

}  // namespace qm::plugins
