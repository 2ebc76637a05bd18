#include "terminal/session_reader.h"

#include <nlohmann/json.hpp>

#include "common/events/emit.h"
#include "core/base64.h"
#include "core/log.h"

namespace qm::terminal {
namespace {

constexpr std::string_view kCursorPositionRequest = "\x1b[6n";
constexpr std::string_view kCursorPositionAnswer = "\x1b[1;1R";

fw::json data_payload(std::string text) {
  fw::json payload = fw::json::object();
  payload["data"] = std::move(text);
  return payload;
}

}  // namespace

bool holds_cursor_position_request(std::string_view block) {
  return block.size() > 3 && block.find(kCursorPositionRequest) != std::string_view::npos;
}

bool push_session_output(const fw::App& app, const std::string& event, const std::shared_ptr<PtyOutput>& output,
                         std::string_view bytes) {
  while (!bytes.empty()) {
    std::string_view slice = bytes.substr(0, OUTPUT_CAP);
    bytes.remove_prefix(slice.size());
    switch (pty_output_push(*output, slice)) {
      case PushOutcome::Closed:
        return false;
      case PushOutcome::Appended:
        break;
      case PushOutcome::AppendedQueueFlush: {
        // One flush per buffer waits on the main thread; what arrives meanwhile joins it.
        auto queued = events::run_with_main_app(app, [event, output](const fw::App& main_app) {
          (void)main_app.emit(event, data_payload(pty_output_take(*output)));
        });
        if (!queued) {
          pty_output_close(*output);
          return false;
        }
        break;
      }
    }
  }
  return true;
}

void session_reader_loop(ReaderShares s) {
  const std::string event = "pty-data-" + s.id;
  char block[kReadBlock] = {};
  JsonlDecoder decoder;
  JsonlHooks jsonl_hooks;
  if (s.parse_jsonl) {
    jsonl_hooks.emit = [app = s.app](std::string_view name, const nlohmann::json& payload) {
      events::emit_safe(app, name, fw::json(payload));
    };
    jsonl_hooks.kill_session = [](const std::string& id) { kill_session(id); };
  }

  while (!s.stopped->load(std::memory_order_relaxed)) {
    auto n = s.reader.read(block, sizeof block);
    if (!n) {
      log_line("pty", "reader error sid=" + s.id + ": " + n.error().message);
      break;
    }
    if (*n == 0) break;
    std::string_view bytes(block, *n);

    if (s.parse_jsonl) {
      // One answer per block, however many requests it holds.
      // Queued like any input: the reader never waits on a program that does not read.
      if (holds_cursor_position_request(bytes)) s.input->write(std::string(kCursorPositionAnswer), nullptr);
      std::string text = decode_jsonl_chunk(decoder, bytes, jsonl_hooks, s.id, s.kill_on_agent_end);
      if (text.empty()) continue;
      {
        std::lock_guard lock(s.replay->mutex);
        replay_feed(s.replay->state, text);
      }
      s.test->feed(s.app, text);
      events::emit_safe(s.app, event, data_payload(base64_encode(text)));
      continue;
    }

    {
      std::lock_guard lock(s.replay->mutex);
      replay_feed(s.replay->state, bytes);
    }
    s.test->feed(s.app, bytes);
    if (!push_session_output(s.app, event, s.output, bytes)) break;
  }

  log_line("pty", "reader thread EXIT sid=" + s.id);
  s.test->finish(s.app);
  pty_output_close(*s.output);
  s.alive->store(false);
  // A session that somebody stopped was reported ended by them.
  if (!s.stopped->load()) publish_session_ended(s.id, SessionEndReason::Exited);
  events::emit_safe(s.app, "pty-exit-" + s.id, fw::json::object());
}

}  // namespace qm::terminal
