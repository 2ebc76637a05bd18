#pragma once
// The loopback target the browser returns to after a sign-in: a listener on
// 127.0.0.1 with a port the system picks, a waiting loop on the enabling
// command's thread that reads the connections' requests as their bytes come
// (at most 64 waiting, the oldest giving way to a new one; only the head is
// read) and decides on them in arrival order, and the small pages it answers.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/unique_fd.h"

namespace qm::plugins {

struct SignInListener {
  UniqueFd fd;
  std::uint16_t port = 0;
  std::string redirect_uri;  // "http://127.0.0.1:<port>/callback"
};

Result<SignInListener> open_sign_in_listener();

struct CallbackTimings {
  std::chrono::milliseconds limit{300000};
  std::chrono::milliseconds poll{100};
};

struct CallbackCode {
  std::string code;
  UniqueFd connection;  // still open, for the final page
};

inline constexpr const char* kSignInCancelled = "Sign-in was cancelled.";

Result<CallbackCode> wait_for_sign_in_callback(const SignInListener& listener, const std::string& state,
                                               const std::string& name, const std::atomic<bool>& cancelled,
                                               const CallbackTimings& timings = {},
                                               const std::function<std::optional<std::string>()>& early_end = {});

std::string sign_in_page_body(std::string_view message);
void write_sign_in_page(int fd, std::string_view status, std::string_view message);
void finish_sign_in_page(UniqueFd connection, std::string_view message);

// "+" as space, then percent escapes.
std::string decode_form_component(std::string_view text);

}  // namespace qm::plugins
