#pragma once
// The operating system's own text for a failed file call, as the provider
// messages pass it on: "No such file or directory (os error 2)".
#include <string>

#include "core/result.h"

namespace qm::documents {

std::string os_error(const Error& error);

}  // namespace qm::documents
