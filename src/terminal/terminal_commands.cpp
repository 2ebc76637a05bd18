#include "terminal/terminal_commands.h"

#include <future>

#include "core/base64.h"
#include "core/log.h"
#include "terminal/pty_session.h"
#include "terminal/spawn_session.h"
#include "terminal/terminal_identity.h"
#include "framework/json.h"

namespace qm::terminal {
namespace {

// Queues a write to the slot's session, if any, and answers once it is written.
// The slot lock is held only to queue it, so writes keep their order with the
// other commands on the id, while a program that stops reading its input holds
// up nobody: neither a thread per write nor a kill (dropping the session fails
// what is queued).
void queue_to_slot(SessionSlot& slot, std::string bytes, fw::Answer answer) {
  auto lock = lock_slot(slot);
  if (!*lock) return answer(nullptr);
  (*lock)->input->write(std::move(bytes), [answer = std::move(answer)](Status written) mutable {
    if (written) answer(nullptr);
    else answer(std::unexpected(std::move(written).error()));
  });
}

Result<fw::json> wait_for(const std::function<void(fw::Answer)>& start) {
  auto promise = std::make_shared<std::promise<Result<fw::json>>>();
  auto outcome = promise->get_future();
  start([promise](Result<fw::json> r) { promise->set_value(std::move(r)); });
  return outcome.get();
}

fw::json ensure_answer(bool permissions_off) {
  fw::json out = fw::json::object();
  out["permissionsOff"] = permissions_off;
  return out;
}

}  // namespace

std::string convert_input_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char prev = 0;
  for (char c : text) {
    if (c == '\n') {
      if (prev != '\r') out.push_back('\r');
    } else {
      out.push_back(c);
    }
    prev = c;
  }
  return out;
}

std::string steer_line(const std::string& instruction, const std::string& mode) {
  fw::json line = fw::json::object();
  line["instruction"] = instruction;
  line["mode"] = mode;
  line["type"] = "steer";
  return line.dump(-1, ' ', false, fw::json::error_handler_t::replace) + "\n";
}

Result<fw::json> pty_ensure(EnsureRequest req) {
  // An id that no event or report can carry would run a terminal nobody sees.
  if (!is_safe_identity(req.session_id)) return fail(kInvalidTerminalIdentity);
  // Lock the id's slot, and make sure it is still the registered one: a kill
  // removes the entry while holding this same lock, so a new session can
  // never end up outside the registry.
  SlotRef slot;
  std::optional<SessionSlot::Lock> lock;
  for (;;) {
    slot = session_slot(req.session_id);
    lock.emplace(lock_slot(*slot));
    if (lookup_session(req.session_id) == slot) break;
    lock.reset();
  }
  auto& current = **lock;
  if (current && current->alive->load() && session_child_running(*current))
    return ensure_answer(current->permissions_off);
  current.reset();  // an ended session is replaced; its teardown runs here

  auto session = spawn_session(SpawnRequest{
      .id = req.session_id,
      .shell = std::move(req.shell),
      .args = std::move(req.args),
      .cwd = std::move(req.cwd),
      .env = std::move(req.env),
      .app = req.app,
      .parse_jsonl = req.parse_jsonl,
      .kill_on_agent_end = req.kill_on_agent_end,
  });
  if (!session) return std::unexpected(std::move(session).error());
  const bool permissions_off = (*session)->permissions_off;
  current = std::move(*session);
  return ensure_answer(permissions_off);
}

void pty_write(const std::string& session_id, std::string_view data, fw::Answer answer) {
  SlotRef slot = lookup_session(session_id);
  if (!slot) {
    log_line("pty_write", "SESSION NOT FOUND: " + session_id);
    return answer(nullptr);
  }
  queue_to_slot(*slot, convert_input_line_ends(data), std::move(answer));
}

Result<fw::json> pty_write(const std::string& session_id, std::string_view data) {
  return wait_for([&](fw::Answer answer) { pty_write(session_id, data, std::move(answer)); });
}

Result<fw::json> pty_resize(const std::string& session_id, uint16_t cols, uint16_t rows) {
  SlotRef slot = lookup_session(session_id);
  if (!slot) return nullptr;
  auto lock = lock_slot(*slot);
  if (!*lock) return nullptr;
  TRY_STATUS(resize_session(**lock, cols, rows));
  return nullptr;
}

Result<fw::json> pty_kill(const std::string& session_id) {
  kill_session(session_id);
  return nullptr;
}

Result<fw::json> pty_replay(const std::string& session_id) {
  SlotRef slot = lookup_session(session_id);
  if (!slot) return nullptr;
  auto lock = lock_slot(*slot);
  if (!*lock) return nullptr;
  PtySession& session = **lock;
  // Set before the history is looked at: a first call that answers null still
  // makes the next answer historical.
  const bool historical = session.replayed.exchange(true);
  std::string rendered;
  {
    std::lock_guard replay_lock(session.replay->mutex);
    rendered = replay_render(session.replay->state);
  }
  if (rendered.empty()) return nullptr;
  fw::json out = fw::json::object();
  out["data"] = base64_encode(rendered);
  out["historical"] = historical;
  if (auto size = session.master.size()) {
    fw::json s = fw::json::object();
    s["cols"] = size->cols;
    s["rows"] = size->rows;
    out["size"] = std::move(s);
  } else {
    out["size"] = nullptr;
  }
  return out;
}

Result<fw::json> pty_test_run(const std::string& session_id) {
  SlotRef slot = lookup_session(session_id);
  if (!slot) return nullptr;
  auto lock = lock_slot(*slot);
  if (!*lock || !(*lock)->test) return nullptr;
  if (auto snapshot = (*lock)->test->snapshot()) return std::move(*snapshot);
  return nullptr;
}

void agent_steer(const std::string& session_id, const std::string& instruction,
                 const std::optional<std::string>& mode, fw::Answer answer) {
  SlotRef slot = lookup_session(session_id);
  if (!slot) return answer(nullptr);
  queue_to_slot(*slot, steer_line(instruction, mode.value_or("")), std::move(answer));
}

Result<fw::json> agent_steer(const std::string& session_id, const std::string& instruction,
                             const std::optional<std::string>& mode) {
  return wait_for([&](fw::Answer answer) { agent_steer(session_id, instruction, mode, std::move(answer)); });
}

}  // namespace qm::terminal
