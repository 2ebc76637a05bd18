#pragma once
#include <filesystem>
#include <optional>

namespace qm::platform {
// The home folder of the user we run as, from the password database; nothing
// when there is no entry or it names no folder.
std::optional<std::filesystem::path> passwd_home();
}  // namespace qm::platform
