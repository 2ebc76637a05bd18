#include "platform/core_dump.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <thread>

#include "core/paths.h"
#include "platform/folder_fd.h"
#include "platform/process.h"

namespace qm::platform {
namespace {
// Withdraws the tracing permission however the dump ends.
struct PtracerGrant {
  explicit PtracerGrant(pid_t pid) { (void)::prctl(PR_SET_PTRACER, static_cast<unsigned long>(pid), 0, 0, 0); }
  ~PtracerGrant() { (void)::prctl(PR_SET_PTRACER, 0UL, 0, 0, 0); }
};
}  // namespace

bool write_core_dump(const CoreDumpRequest& request) {
  auto gcore = find_executable("gcore", env_var("PATH").value_or(""));
  if (!gcore) return false;
  const std::string pid = std::to_string(::getpid());
  // gcore names its file "<prefix>.<pid>"; ours is made first so that it is private from the start.
  const std::string prefix = request.name + ".part";
  const std::string partial = prefix + "." + pid;
  auto file = create_file_at(request.dir_fd, partial, 0600);
  if (!file) return false;
  auto drop_partial = [&] { (void)remove_file_at(request.dir_fd, partial); };

  auto child = spawn_process({.program = *gcore, .args = {"-o", prefix, pid}, .cwd = request.folder},
                             {.input = ChildInput::DevNull, .output = ChildOutput::DevNull});
  if (!child) {
    drop_partial();
    return false;
  }
  std::optional<ExitStatus> status;
  {
    PtracerGrant grant(child->pid());
    const auto deadline = std::chrono::steady_clock::now() + request.limit;
    for (;;) {
      auto waited = child->try_wait();
      if (!waited) break;
      if (*waited) {
        status = **waited;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!status) {
      (void)child->kill(std::chrono::milliseconds(200), SIGKILL);
      // A debugger killed while attached can leave our threads stopped.
      (void)::kill(::getpid(), SIGCONT);
    }
  }
  if (!status || !status->success()) {
    drop_partial();
    return false;
  }
  // gcore reports success whenever the file exists; only a written core counts.
  auto info = entry_info_at(request.dir_fd, partial);
  if (!info || !info->is_regular || info->size < 64) {
    drop_partial();
    return false;
  }
  if (!set_file_mode(file->get(), 0600) || !rename_at(request.dir_fd, partial, request.name)) {
    drop_partial();
    return false;
  }
  return true;
}

}  // namespace qm::platform
