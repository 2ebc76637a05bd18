/*
 * Describes the integrations commands to the framework as a table of names, kinds, arguments and
 * handlers. Each handler reads its typed arguments, calls one function of the integrations code
 * and returns JSON or an error. The module also hooks into release and exit, where it ends the
 * running jobs, first leaving room for new ones and then for good.
 */
#include "integrations/module.h"

#include "framework/json.h"
#include "integrations/agent_cli_detection.h"
#include "integrations/ai_integrations.h"
#include "integrations/ai_runtime.h"
#include "integrations/ai_usage.h"
#include "integrations/cli_paths.h"
#include "platform/cli_job.h"

namespace qm::integrations {
namespace {

using fw::Arg;
// Each constant serves twice: it is listed in a command's arguments and is the key by which the
// handler reads the value, so a handler must use just the ones its own entry lists.
const Arg<std::string> kId{"id"};
const Arg<std::optional<std::string>> kAcknowledgement{"acknowledgement"};
const Arg<bool> kUseApi{"useApi"};
// Takes its own reader, so a runtime argument follows the same rules as a stored one, including
// the array form and the refusal of null members.
const Arg<AiRuntime> kRuntime{"runtime", &read_ai_runtime};

// For functions that return a bare Status: success becomes JSON null, and a failure keeps its
// error.
Result<fw::json> null_on_success(Status status) {
  if (!status) return std::unexpected(std::move(status).error());
  return fw::json(nullptr);
}

}  // namespace

fw::Module integrations_module() {
  using K = fw::CommandKind;
  using fw::Args;
  using fw::CommandContext;
  return {
      .name = "integrations",
      .commands =
          {
              {"detect_home", K::InTask, {}, [](CommandContext&, const Args&) -> Result<fw::json> {
                 return fw::json(detect_home_text());
               }},
              {"detect_agent_clis", K::InTask, {}, [](CommandContext&, const Args&) -> Result<fw::json> {
                 return detected_agent_clis_json(detect_agent_clis());
               }},
              {"needs_ai_setup", K::Pooled, {}, [](CommandContext&, const Args&) -> Result<fw::json> {
                 return fw::json(TRY(needs_ai_setup()));
               }},
              {"finish_ai_setup", K::Pooled, {kUseApi}, [](CommandContext&, const Args& a) {
                 return null_on_success(finish_ai_setup(a[kUseApi]));
               }},
              {"read_ai_usage", K::Pooled, {}, [](CommandContext&, const Args&) { return read_ai_usage(); }},
              {"detect_ai_services", K::Pooled, {}, [](CommandContext&, const Args&) { return detect_ai_services(); }},
              {"save_ai_runtime", K::Pooled, {kId, kRuntime},
               [](CommandContext&, const Args& a) { return save_ai_runtime(a[kId], a[kRuntime]); }},
              {"connect_ai_service", K::Pooled, {kId, kAcknowledgement}, [](CommandContext&, const Args& a) {
                 return null_on_success(connect_ai_service(a[kId], a[kAcknowledgement]));
               }},
          },
      // Every way out (quit, exit_app, the watchdog, the crash path) ends the
      // agents' runs and every other job with their whole trees...
      .on_release = [](const fw::App&) { end_all_jobs(/*for_good=*/false); },
      // ...and once the loop has ended, none starts any more.
      .on_exit = [](const fw::App&) { end_all_jobs(/*for_good=*/true); },
  };
}

}  // namespace qm::integrations
