#pragma once
// The plug-in paths as one piece of the plug-ins module: what the gateway
// reads of the catalogue, upstream sessions and views, and the start step that
// lets ended terminals take their views and canvas checkpoints with them.
#include <memory>
#include <vector>

#include "plugins/gateway/neighbours.h"
#include "plugins/upstream/upstream_session.h"

namespace qm::plugins {

void add_plugin_paths(GatewayNeighbours& neighbours, std::shared_ptr<UpstreamSessions> sessions);
void expire_views_with_terminals();

}  // namespace qm::plugins
