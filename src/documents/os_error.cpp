/*
 * Gives the system's text for a recorded errno, or the error's own message when errno_value is 0.
 */
#include "documents/os_error.h"

#include "platform/fs_at.h"

namespace qm::documents {

std::string os_error(const Error& error) {
  if (error.errno_value != 0) return platform::os_error_text(error.errno_value);
  return error.message;
}

}  // namespace qm::documents
