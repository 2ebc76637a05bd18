#include "shell/second_launch.h"

#include "shell/cli/launch_path.h"
#include "core/log.h"
#include "core/paths.h"
#include "framework/single_instance.h"
#include "core/unicode_text.h"
#include "platform/unix_socket.h"
#include "framework/json.h"

namespace qm::shell {
namespace {

void report_ignored(const Error& e) { log_raw("[launch] Ignoring arguments: " + e.message); }

// Parses, resolves and builds; an empty request when nothing is asked.
Result<LaunchRequest> request_for(std::span<const std::string> args, const std::filesystem::path& launch_folder,
                                  const std::optional<std::filesystem::path>& home) {
  auto outcome = TRY(parse_launch_args(args));
  auto* launch = std::get_if<LaunchArgs>(&outcome);
  if (!launch) return LaunchRequest{};
  auto resolved = TRY(resolve_launch_path(std::move(*launch), launch_folder, home));
  return launch_request_from(resolved);
}

}  // namespace

LaunchRequest launch_request_from(const LaunchArgs& args) {
  LaunchRequest r;
  if (args.path) {
    std::error_code ec;
    auto st = std::filesystem::status(*args.path, ec);
    r.is_file = !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
    // The page gets text: ill-formed UTF-8 in a name becomes U+FFFD.
    r.path = to_lossy_utf8(args.path->native());
  }
  r.terminal = args.terminal;
  r.agent = args.agent;
  r.panel = args.panel;
  r.settings = args.settings;
  return r;
}

bool queue_launch_from_command_line(std::span<const std::string> args, const std::filesystem::path& launch_folder,
                                    const std::optional<std::filesystem::path>& home) {
  auto request = request_for(args, launch_folder, home);
  if (!request) {
    report_ignored(request.error());
    return false;
  }
  return queue_launch_request(std::move(*request));
}

void queue_first_launch(std::span<const std::string> args) {
  (void)queue_launch_from_command_line(args, platform::current_dir_or_empty(), detect_home());
}

void forward_second_launch(const fw::App& app, const std::vector<std::string>& args, const std::string& cwd) {
  // The running program's home folder, read now.
  if (!queue_launch_from_command_line(args, cwd, detect_home())) return;
  // Straight through the framework's emitter: this runs on the main thread already.
  (void)app.emit_to("main", "app-launch-request", fw::json(nullptr));
}

std::optional<fw::Plugin> make_single_instance_plugin(const std::vector<std::string>& args,
                                                      std::function<void(const fw::App&)> bring_to_front) {
  auto dir = runtime_dir();
  if (!dir) return fw::refusing_plugin(dir.error().message + ". Move it away and start Quillmere again.");
  return fw::single_instance_plugin({
      .identifier = kAppIdentifier,
      .dir = *dir,
      .args = args,
      .on_second_launch =
          [bring_to_front = std::move(bring_to_front)](fw::App& app, fw::SecondLaunch launch) {
            forward_second_launch(app, launch.args, launch.cwd);
            // Also after an empty, refused or help-only launch: the user asked for the program.
            if (bring_to_front) bring_to_front(app);
          },
  });
}

}  // namespace qm::shell
