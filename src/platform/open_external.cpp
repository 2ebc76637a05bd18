#include "platform/open_external.h"

#include <cstring>
#include <system_error>
#include <thread>

#include "core/runtime.h"
#include "platform/process.h"

namespace qm::platform {
namespace {
constexpr const char* kOpener = "xdg-open";

Status exit_status_to_result(const ExitStatus& status) {
  if (status.success()) return {};
  std::string text = kOpener;
  if (status.signal != 0) text.append(" was ended by signal ").append(std::to_string(status.signal));
  else text.append(" exited with status ").append(std::to_string(status.code));
  return fail(std::move(text));
}
}  // namespace

Status open_with_default_program(const std::string& target, OpenFinished finished) {
  // In a session of its own, so a browser it starts is not tied to our terminal.
  auto child = spawn_process({.program = kOpener, .args = {target}}, {.output = ChildOutput::DevNull});
  if (!child) {
    Error e(std::string(kOpener) + ": " + os_error_text(child.error().errno_value));
    e.call = "posix_spawn";
    e.errno_value = child.error().errno_value;
    return fail(std::move(e));
  }
  // Without a thread the child is reaped in the background when dropped; the open itself went ahead.
  (void)start_detached([child = std::move(*child), finished = std::move(finished)]() mutable {
    auto status = child.wait();
    Status result = status ? exit_status_to_result(*status) : Status(fail(std::move(status).error()));
    if (finished) finished(std::move(result));
  });
  return {};
}

}  // namespace qm::platform
