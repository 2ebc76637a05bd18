/*
 * Connects test tracking to the page and to the terminals. testing_module returns the commands and
 * the scheme handler the page uses, with a start hook that registers three things with the
 * terminal area: a factory for output observers, a decorator for the launch stage, and a
 * subscriber that forgets a session's browser state.
 */
#include "testing/module.h"

#include "core/log.h"
#include "framework/json.h"
#include "terminal/session_observers.h"
#include "testing/test_browser.h"
#include "testing/test_frame_cache.h"
#include "testing/test_output.h"
#include "testing/test_preview.h"

namespace qm::testing {
namespace {

const fw::Arg<std::string> kImageId{"imageId"};

Result<fw::json> test_browser_freeze(fw::CommandContext&, const fw::Args& args) {
  auto copy = snapshot_frame(args[kImageId]);
  // An empty result becomes an error, so the page can tell a lost frame from an answer.
  if (!copy) return fail("Browser frame is no longer available");
  return fw::json(*copy);
}

}  // namespace

fw::Module testing_module() {
  return {
      .name = "testing",
      .commands =
          {
              {"test_browser_freeze", fw::CommandKind::Pooled, {kImageId}, test_browser_freeze},
              {"test_preview",
               fw::CommandKind::Pooled,
               {kPreviewId, kPreviewAction, kPreviewUrl, kPreviewBounds, kPreviewVisible},
               test_preview},
          },
      .schemes = {{"test-frame", handle_test_frame_scheme}},
      .on_start =
          [](const fw::StartInputs&) {
            terminal::set_output_observer_factory(
                [](const std::string& id) -> std::shared_ptr<terminal::OutputObserver> { return TestOutput::create(id); });
            // Last step before a terminal's child starts: its environment is complete.
            terminal::add_spawn_decorator({
                .name = "browser observation",
                .stage = terminal::SpawnStage::Launch,
                .apply =
                    [](terminal::SpawnPlan& plan) -> Status {
                      // A failure is only logged and the decorator still reports success, so a
                      // missing browser observation does not fail the spawn.
                      if (auto s = enable_browser_observation(plan.app, plan.id, plan.command); !s)
                        log_raw("[testing] Could not enable browser observation: " + s.error().message);
                      return {};  // the terminal starts unobserved
                    },
            });
            // The reason is ignored. A failed spawn is announced here too, so the id may be one
            // whose terminal never ran.
            terminal::subscribe_session_ended(
                [](const std::string& id, terminal::SessionEndReason) { forget_test_browser_session(id); });
          },
  };
}

}  // namespace qm::testing
