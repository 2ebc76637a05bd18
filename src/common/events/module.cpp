/*
 * Registers the command that passes a page's terminal event to emit_terminal_event.
 */
#include "common/events/module.h"

#include "common/events/terminal_event_relay.h"
#include "framework/json.h"

namespace qm::events {
namespace {
// The same keys declare the command's arguments and read them in the handler, so names and types
// agree; only the target may be absent.
const fw::Arg<std::string> kEvent{"event"};
const fw::Arg<fw::json> kPayload{"payload"};
const fw::Arg<std::optional<std::string>> kTarget{"target"};
}  // namespace

fw::Module events_module() {
  return {
      .name = "events",
      .commands = {{"emit_terminal_event", fw::CommandKind::InTask, {kEvent, kPayload, kTarget},
                    [](fw::CommandContext& ctx, const fw::Args& a) {
                      return emit_terminal_event(ctx.app, a[kEvent], a[kPayload], a[kTarget]);
                    }}},
  };
}

}  // namespace qm::events
