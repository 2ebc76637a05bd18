/*
 * Looks up the real user id with the reentrant getpwuid_r, whose strings live in a local buffer,
 * so the folder is copied into a path before returning.
 */
#include "platform/user_home.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace qm::platform {

std::optional<std::filesystem::path> passwd_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir ||
      found->pw_dir[0] == '\0')
    return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

}  // namespace qm::platform
