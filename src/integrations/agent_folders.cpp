#include "integrations/agent_folders.h"

#include <cstdlib>

namespace qm::integrations {

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::filesystem::path gemini_home_dir(const std::filesystem::path& home, const EnvLookup& env) {
  if (auto v = env("GEMINI_CLI_HOME"); v && !v->empty() && v->front() == '/')
    return std::filesystem::path(*v) / ".gemini";
  return home / ".gemini";
}

}  // namespace qm::integrations
