#pragma once
// The bodies of the page's terminal commands, addressed by session id. Each
// runs on the blocking pool and holds the id's slot lock for its whole work on
// the session, so commands on one id are served one after another; the
// dispatcher runs them in the order the page sent them (module.cpp). Input
// writes hold it only to queue the bytes (terminal_input.h) and answer when
// the terminal has taken them, from the thread that wrote them.
// Commands on an id without a session succeed quietly (null).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "framework/app.h"
#include "framework/command.h"
#include "terminal/session_observers.h"

namespace qm::terminal {

struct EnsureRequest {
  fw::App app;
  std::string session_id;
  std::string shell;
  std::vector<std::string> args;
  std::optional<std::string> cwd = std::nullopt;
  EnvPairs env = {};
  bool parse_jsonl = false;
  bool kill_on_agent_end = false;
};

// {"permissionsOff": bool}: reuses the id's running session, else spawns a new one.
// Refuses an id that fails is_safe_identity ("invalid terminal identity") before anything runs.
Result<fw::json> pty_ensure(EnsureRequest request);
// Types the text, with its line ends made Enter keys (see convert_input_line_ends),
// answering once it is written. The second form waits for that answer.
void pty_write(const std::string& session_id, std::string_view data, fw::Answer answer);
Result<fw::json> pty_write(const std::string& session_id, std::string_view data);
Result<fw::json> pty_resize(const std::string& session_id, uint16_t cols, uint16_t rows);
Result<fw::json> pty_kill(const std::string& session_id);
// {"data": base64, "historical": bool, "size": {"cols","rows"} | null}, or null.
Result<fw::json> pty_replay(const std::string& session_id);
Result<fw::json> pty_test_run(const std::string& session_id);
void agent_steer(const std::string& session_id, const std::string& instruction,
                 const std::optional<std::string>& mode, fw::Answer answer);
Result<fw::json> agent_steer(const std::string& session_id, const std::string& instruction,
                             const std::optional<std::string>& mode);

// On a Linux terminal Enter is CR: a lone LF becomes CR and CR LF becomes CR,
// so a pasted line end is one Enter, not two. Nothing carries over between calls.
std::string convert_input_line_ends(std::string_view text);

// {"instruction":...,"mode":...,"type":"steer"} and a LF.
std::string steer_line(const std::string& instruction, const std::string& mode);

}  // namespace qm::terminal
