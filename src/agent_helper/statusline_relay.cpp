#include "agent_helper/statusline_relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/strict_json.h"
#include "core/unicode_text.h"
#include "framework/json_fwd.h"
#include "integrations/claude_statusline.h"
#include "platform/fd_io.h"
#include "platform/process.h"
#include "platform/outside_file.h"

namespace qm::agent_helper {
namespace fs = std::filesystem;
using fw::json;

namespace {

// Several sessions draw their status lines at once: each relay writes its own
// temporary file and moves it over the usage file, which is never half written.
void replace_file(const fs::path& path, const std::string& text) {
  (void)atomic_write_file(path, text, {.force_mode = 0600, .links = LinkPolicy::replace});
}

}  // namespace

void save_claude_usage(const fs::path& claude_dir, const std::string& input, int64_t now) {
  // Bounded nesting: a value nested without end must not take the relay's
  // stack, and the user's own status line with it.
  constexpr StrictJsonOptions kLimits{.max_depth = 512};
  auto parsed = parse_json_strict<json>(input, kLimits);
  if (!parsed || !parsed->is_object()) return;
  auto limits = parsed->find("rate_limits");
  if (limits == parsed->end()) return;
  fs::path usage_path = claude_dir / integrations::kUsageFileName;
  std::optional<json> saved;
  if (auto text = platform::read_outside_file(usage_path)) {
    if (auto s = parse_json_strict<json>(*text, kLimits)) saved = std::move(*s);
  }
  auto merged = integrations::merge_claude_usage(saved, *limits, now);
  if (merged) replace_file(usage_path, merged->dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string run_chain(const std::string& command, const std::string& input, std::chrono::milliseconds limit) {
  Environment env = Environment::current();
  // A relay that ends up chained to itself stops there.
  env.set("QUILLMERE_STATUSLINE", "1");
  // Its own session, so the time limit ends everything the command started.
  auto run = run_process({.program = "/bin/sh", .args = {"-c", command}, .env = std::move(env)},
                         {.timeout = limit, .stdout_cap = 1 << 20, .stderr_cap = 0, .input = input});
  if (!run || run->timed_out) return {};
  return run->out;
}

int run_statusline_relay(const std::vector<std::string>& args) {
  try {
    if (args.empty()) return 0;
    fs::path hooks = args.front();
    std::string input(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>{});
    if (input.starts_with("\xEF\xBB\xBF")) input.erase(0, 3);
    std::time_t now = std::time(nullptr);
    save_claude_usage(hooks.parent_path(), input, now < 0 ? 0 : static_cast<int64_t>(now));

    if (std::getenv("QUILLMERE_STATUSLINE") != nullptr) return 0;
    auto chain = platform::read_outside_file(hooks / integrations::kChainFileName);
    if (!chain) return 0;
    std::string command(trim_unicode_white_space(*chain));
    if (command.empty()) return 0;
    std::string out = run_chain(command, input, std::chrono::milliseconds(10000));
    std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
    std::cout.flush();
  } catch (...) {
    // The status line never shows our errors.
  }
  return 0;
}

}  // namespace qm::agent_helper
