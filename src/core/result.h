#pragma once
// Failures are values: every fallible operation returns Result<T>. An Error
// keeps the English sentence the page will see, an optional kebab-case code for
// plug-in tools, and, for OS failures, the call's name and errno.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace qm {

struct [[nodiscard]] Error {
  std::string message;
  std::string code;   // kebab-case code where a caller needs one ("invalid-path")
  std::string call;   // the failing OS call, when this came from one
  int errno_value = 0;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, std::string c) : message(std::move(msg)), code(std::move(c)) {}

  // "<call>: <strerror(err)>"
  static Error from_syscall(std::string_view call, int err);
  static Error from_errno(std::string_view call);  // uses the current errno
  // The operating system's text alone as the message, with errno (and the call) kept.
  static Error from_os_text(int err, std::string_view call = {});

  // How a failed system call reads to users, "<strerror> (os error N)"; the
  // message when this did not come from one.
  std::string os_text() const;

  const std::string& what() const { return message; }
};

// A value or the failure. [[nodiscard]]: a result dropped on the floor is a
// compile error under the project's flags; drop one on purpose with (void).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT: the same value
};
using Status = Result<void>;

// The operating system's text for an errno value ("Permission denied").
std::string os_error_text(int err);
// "<strerror(err)> (os error <err>)".
std::string os_error_sentence(int err);

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace qm

// Propagates a failure out of the enclosing function, else yields the value.
// g++ 12's std::expected has no and_then, so this is the one way errors travel.
#define TRY(expr)                                                     \
  ({                                                                  \
    auto&& qm_try_result_ = (expr);                                   \
    if (!qm_try_result_) return ::std::unexpected(std::move(qm_try_result_).error()); \
    std::move(qm_try_result_).value();                                \
  })

#define TRY_STATUS(expr)                                              \
  do {                                                                \
    auto&& qm_try_status_ = (expr);                                   \
    if (!qm_try_status_) return ::std::unexpected(std::move(qm_try_status_).error()); \
  } while (0)
