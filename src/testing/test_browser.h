#pragma once
// Browser test observation in terminals: every terminal's child gets the
// observer scripts through NODE_OPTIONS and a secret token per session; the
// scripts post to the loopback relay, which attributes each post to its
// session by that token alone, checks it, keeps frames in the frame cache and
// queues the event for the page.
//
// Locks, never nested: the observation registry (one insert, erase pass or
// lookup; copies out before releasing), the frame cache, each session's queue.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "framework/app.h"
#include "platform/pty.h"
#include "testing/test_browser_relay.h"

namespace qm::testing {

// ---- observation registry ----

struct ObservedSession {
  std::string session_id;
  std::shared_ptr<BrowserEventQueue> queue;
};

// A new token: a random version-4 UUID, lower-case hyphenated.
std::string new_observation_token();
void register_observation(const std::string& token, const std::string& session_id,
                          std::shared_ptr<BrowserEventQueue> queue);
// The entry whose token equals this text byte for byte.
std::optional<ObservedSession> lookup_observation(std::string_view token);
// Removes every entry of the session; queued events already handed to a flush still arrive.
void forget_test_browser_session(const std::string& session_id);

// ---- observer scripts ----

inline constexpr std::string_view kScriptFolder = "integrations/testing-v1";
struct ObserverScript {
  std::string_view file;
  std::string_view content;
};
// The three built-in scripts, preload first.
const std::vector<ObserverScript>& observer_scripts();

// Writes each script that is missing or differs from the built-in text;
// identical files are left untouched. Answers the preload script's path.
Result<std::filesystem::path> install_observer_scripts(const std::filesystem::path& app_data);

// ---- observation of one terminal ----

// Prepares a terminal's child command: relay started (once per process),
// scripts in place, a fresh token registered, and NODE_OPTIONS,
// QUILLMERE_TEST_ENDPOINT, QUILLMERE_TEST_TOKEN and QUILLMERE_TEST_BINARY set.
// On failure neither the registry nor the command changes.
Status enable_browser_observation(const fw::App& app, const std::string& session_id, PtyCommand& command);

// ---- relay ----

// Starts the loopback listener and its four workers; answers
// "http://127.0.0.1:<port>/frame" or the system's text of the failure.
Result<std::string> start_browser_relay(const fw::App& app);

struct RelayLimits {
  std::chrono::milliseconds read_timeout{2000};  // one read waits at most this long
  std::chrono::milliseconds request_deadline{5000};  // the whole request, from its accept
};

struct FrameRequest {
  std::string token;
  std::string body;
};
// Reads one relay request from a connected socket (see the wire rules in the .cpp).
Result<FrameRequest> read_frame_request(int fd, const RelayLimits& limits = {});

// Handles one accepted connection to the end: reads, checks, caches, queues,
// answers 204 or 400. The connection is left open for the caller to close.
void serve_relay_connection(const fw::App& app, int fd, const RelayLimits& limits = {});

}  // namespace qm::testing
