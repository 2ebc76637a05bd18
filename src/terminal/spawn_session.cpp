#include "terminal/spawn_session.h"

#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/paths.h"
#include "terminal/launch_args.h"
#include "terminal/session_reader.h"

namespace qm::terminal {
namespace {

// The first spawn installs the agents' session hooks and status line; a spawn
// that arrives meanwhile waits for it.
void run_first_spawn_installs() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& hooks = session_hooks();
    std::optional<std::string> home;
    if (auto v = env_var("USERPROFILE")) home = v;
    else home = env_var("HOME");
    if (home && !home->empty() && !hooks.agent_hooks_removed(*home)) {
      for (const auto& failure : hooks.install_session_hooks(*home)) {
        if (failure) log_line("quillmere integrations", *failure);
      }
    }
    std::string statusline_home = home.value_or("");
    if (!hooks.agent_hooks_removed(statusline_home)) {
      for (const auto& dir : hooks.claude_config_dirs()) {
        std::error_code ec;
        if (!std::filesystem::exists(dir, ec)) continue;
        if (auto s = hooks.install_claude_statusline(dir); !s) log_line("quillmere integrations", s.error().message);
      }
    }
  });
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    else return false;
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

void apply_session_env(Environment& env, const std::string& id, const EnvPairs& caller) {
  for (std::string_view name : kPassThroughEnv) {
    auto value = env_var(std::string(name).c_str());
    if (!value || !is_valid_utf8(*value)) continue;  // left as the base environment has it
    env.set(std::string(name), name == "PATH" ? terminal_path_value(*value) : *value);
  }
  env.set("TERM", "xterm-256color");
  env.set("TERM_PROGRAM", "Quillmere");
  env.set("QUILLMERE_TERMINAL", id);
  for (const auto& [name, value] : caller) env.set(name, value);
}

Result<std::unique_ptr<PtySession>> spawn_session(SpawnRequest req) {
  auto& hooks = session_hooks();
  PtyMaster master = TRY(PtyMaster::open(kInitialPtySize));
  run_first_spawn_installs();

  PtyCommand command = TRY(hooks.build_session_command(req.app, req.id, req.shell, req.args, req.cwd, req.parse_jsonl));

  std::vector<std::string> words;
  words.reserve(command.args.size() + 1);
  words.push_back(command.program);
  words.insert(words.end(), command.args.begin(), command.args.end());
  for (auto& w : words) {
    if (!is_valid_utf8(w)) w = "\xEF\xBF\xBD";  // only ever compared with ASCII switches
  }
  const bool permissions_off = has_permission_bypass(words);

  apply_session_env(command.env, req.id, req.env);
  if (auto s = hooks.enable_browser_observation(req.app, req.id, command); !s)
    log_line("testing", "Could not enable browser observation: " + s.error().message);

  auto child = master.spawn(command);
  if (!child) {
    hooks.forget_test_browser_session(req.id);
    hooks.forget_session_report(req.id);
    return std::unexpected(std::move(child).error());
  }
  const auto pid = static_cast<uint32_t>(child->pid());
  register_session_pid(pid, req.id);

  auto session = std::make_unique<PtySession>(req.id, std::move(master));
  session->pid = pid;
  session->child.emplace(std::move(*child));
  session->parse_jsonl = req.parse_jsonl;
  session->permissions_off = permissions_off;
  // From here a failure drops `session`, whose teardown kills the child it
  // started and removes its pid mapping; the other entries go too.
  auto abandon = [&](Error e) -> Result<std::unique_ptr<PtySession>> {
    session.reset();
    hooks.forget_test_browser_session(req.id);
    hooks.forget_session_report(req.id);
    return std::unexpected(std::move(e));
  };

  auto writer = session->master.take_writer();
  if (!writer) return abandon(std::move(writer).error());
  session->writer = std::make_shared<SharedWriter>(std::move(*writer));
  auto reader = session->master.clone_reader();
  if (!reader) return abandon(std::move(reader).error());
  session->test = hooks.create_test_state(req.id);
  if (!session->test) session->test = default_session_hooks().create_test_state(req.id);

  ReaderShares shares{
      .app = req.app,
      .id = req.id,
      .reader = std::move(*reader),
      .stopped = session->stopped,
      .writer = session->writer,
      .replay = session->replay,
      .test = session->test,
      .output = session->output,
      .alive = session->alive,
      .parse_jsonl = req.parse_jsonl,
      .kill_on_agent_end = req.kill_on_agent_end ? KillOnAgentEnd::Yes : KillOnAgentEnd::No,
  };
  try {
    std::thread(session_reader_loop, std::move(shares)).detach();
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }
  return session;
}

}  // namespace qm::terminal
