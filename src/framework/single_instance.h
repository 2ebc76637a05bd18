#pragma once
// One running instance per user and application identifier.
//
// The first instance takes an flock on "<identifier>.lock" in the given private
// folder and listens on "<identifier>.sock" beside it. A later launch finds the
// lock taken, connects, sends its argument list and working folder, waits for a
// one-byte acknowledgement and ends. Because the kernel drops the lock with its
// holder, whoever holds it knows that any socket file already there was left
// by a crashed instance and replaces it.
//
// Wire form (little-endian): u32 length of the payload (at most 64 KiB), then
// the payload: fields of u32 length + bytes, the working folder first, then
// every argument (program path first). The running instance answers 0x01 once
// it has taken the launch, and answers nothing to a connection it refuses: one
// from another user (SO_PEERCRED), one over the size cap, one that is malformed
// or not complete within 2 s of connecting. Each peer is served on a thread of
// its own (at most 16 at once), so a slow one never holds up the next launch.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "framework/app.h"

namespace qm::fw {

struct SecondLaunch {
  std::vector<std::string> args;  // program path first
  std::string cwd;                // the launch's working folder
  bool operator==(const SecondLaunch&) const = default;
};

inline constexpr size_t kMaxSecondLaunchBytes = 64 * 1024;

// The payload (without the length prefix) and back. Decoding fails on any
// field that runs past the end.
std::string encode_second_launch(const SecondLaunch& launch);
Result<SecondLaunch> decode_second_launch(std::string_view payload);

struct InstancePaths {
  std::filesystem::path lock;
  std::filesystem::path socket;
};
InstancePaths instance_paths(const std::filesystem::path& dir, std::string_view identifier);

// The first instance's hold on the lock and the socket, with the accept thread.
class InstanceServer {
 public:
  // Runs on the accept thread for each accepted launch; a failure withholds the acknowledgement.
  using Handler = std::function<Status(SecondLaunch)>;

  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // Ends the accept thread, removes the socket file, then releases the lock. Idempotent.
  void stop();

  struct Impl;

 private:
  friend Result<std::unique_ptr<InstanceServer>> claim_instance(const std::filesystem::path&, std::string_view,
                                                                Handler);
  explicit InstanceServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Takes the lock in `dir` (a private folder of this user) and starts serving.
// Answers nullptr when another live instance holds the lock.
Result<std::unique_ptr<InstanceServer>> claim_instance(const std::filesystem::path& dir, std::string_view identifier,
                                                       InstanceServer::Handler handler);

// Hands the launch to the running instance, retrying the connection while that
// instance is still starting, and waits for its acknowledgement until `deadline`.
Status hand_over_launch(const std::filesystem::path& dir, std::string_view identifier, const SecondLaunch& launch,
                        std::chrono::milliseconds deadline = std::chrono::seconds(5));

struct SingleInstanceOptions {
  std::string identifier;
  std::filesystem::path dir;      // private per-user folder for the lock and the socket
  std::vector<std::string> args;  // this process's arguments, handed over when another instance runs
  // Called on the main thread with each later launch.
  std::function<void(App&, SecondLaunch)> on_second_launch;
};

// The plug-in. Its set-up either claims the instance (serving until the exit
// event) or hands this launch over and ends the process: with code 0 once the
// running instance acknowledged it, else with code 1. When the lock or the
// socket cannot be used (something in the way that is not ours to remove) it
// ends the process with code 1 and a sentence (refuse_to_start): a second
// full instance would share the database, the settings and the agents' files.
Plugin single_instance_plugin(SingleInstanceOptions options);

inline constexpr std::string_view kRefusedToStart =
    "Quillmere did not start, because it cannot tell whether it is already running: ";
// Logs kRefusedToStart + why and ends the process with code 1.
[[noreturn]] void refuse_to_start(std::string_view why);
// A plug-in whose set-up does only that (the folder for the lock cannot be had).
Plugin refusing_plugin(std::string why);

}  // namespace qm::fw
