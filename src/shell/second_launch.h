#pragma once
// Launch requests from command lines: the program's own at start-up, and every
// later launch's, which the single-instance plug-in hands to this process.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/cli/command_line.h"
#include "shell/launch_requests.h"
#include "framework/app.h"

namespace qm::shell {

// The request for resolved arguments; `is_file` is looked up on disk.
LaunchRequest launch_request_from(const LaunchArgs& args);

// Parses and resolves a command line (program path first) against its launch
// folder, and queues its request. A refused command line is reported as
// "[launch] Ignoring arguments: <sentence>" and queues nothing. Answers whether
// a request was queued.
bool queue_launch_from_command_line(std::span<const std::string> args, const std::filesystem::path& launch_folder,
                                    const std::optional<std::filesystem::path>& home);

// Start-up, before any window: the program's own command line, from its current folder.
void queue_first_launch(std::span<const std::string> args);

// Main thread: a later launch's arguments (program path first) and working
// folder. Queues its request and tells the page with "app-launch-request".
void forward_second_launch(const fw::App& app, const std::vector<std::string>& args, const std::string& cwd);

// The single-instance plug-in for this program: each later launch is forwarded,
// then `bring_to_front` runs (main thread). When the per-user runtime folder
// cannot be used, a plug-in that refuses to start with a sentence.
std::optional<fw::Plugin> make_single_instance_plugin(const std::vector<std::string>& args,
                                                      std::function<void(const fw::App&)> bring_to_front);

}  // namespace qm::shell
