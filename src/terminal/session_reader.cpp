#include "terminal/session_reader.h"

#include <nlohmann/json.hpp>

#include "common/events/emit.h"
#include "core/base64.h"
#include "core/log.h"
#include "framework/json_fwd.h"

namespace qm::terminal {
using fw::sorted_json;

namespace {

constexpr std::string_view kCursorPositionRequest = "\x1b[6n";
constexpr std::string_view kCursorPositionAnswer = "\x1b[1;1R";

void emit_data(const fw::App& app, const std::string& event, std::string base64) {
  (void)events::run_with_main_app(app, [event, base64 = std::move(base64)](const fw::App& main_app) mutable {
    (void)main_app.emit_text_member(event, "data", std::move(base64));
  });
}

}  // namespace

bool holds_cursor_position_request(std::string_view block) {
  return block.size() > 3 && block.find(kCursorPositionRequest) != std::string_view::npos;
}

bool SessionOutputPusher::queue_flush() {
  owed_ = false;
  unqueued_ = 0;
  // One flush per buffer waits on the main thread; what arrives meanwhile joins it.
  auto queued = events::run_with_main_app(app_, [event = event_, output = output_](const fw::App& main_app) {
    (void)main_app.emit_text_member(event, "data", pty_output_take(*output));
  });
  if (queued) return true;
  pty_output_close(*output_);
  return false;
}

bool SessionOutputPusher::push(std::string_view bytes) {
  while (!bytes.empty()) {
    std::string_view slice = bytes.substr(0, OUTPUT_CAP);
    bytes.remove_prefix(slice.size());
    // While the flush is owed, everything waiting is ours to count: queue it
    // before a push could wait for room that only its take makes.
    if (owed_ && unqueued_ + slice.size() > kEagerFlush && !queue_flush()) return false;
    switch (pty_output_push(*output_, slice)) {
      case PushOutcome::Closed:
        return false;
      case PushOutcome::Appended:
        if (owed_) unqueued_ += slice.size();
        break;
      case PushOutcome::AppendedQueueFlush:
        owed_ = true;
        unqueued_ = slice.size();
        break;
    }
    if (owed_ && unqueued_ >= kEagerFlush && !queue_flush()) return false;
  }
  return true;
}

bool SessionOutputPusher::idle() { return !owed_ || queue_flush(); }

void session_reader_loop(ReaderShares s) {
  const std::string event = "pty-data-" + s.id;
  char block[kReadBlock] = {};
  JsonlDecoder decoder;
  JsonlHooks jsonl_hooks;
  if (s.parse_jsonl) {
    jsonl_hooks.emit = [app = s.app](std::string_view name, const sorted_json& payload) {
      events::emit_safe(app, name, fw::json(payload));
    };
    jsonl_hooks.kill_session = [](const std::string& id) { kill_session(id); };
  }

  SessionOutputPusher pusher(s.app, event, s.output);
  while (!s.stopped->load(std::memory_order_relaxed)) {
    auto now = s.reader.read_now(block, sizeof block);
    Result<size_t> n = now ? Result<size_t>(now->value_or(0)) : std::unexpected(now.error());
    if (now && !*now) {
      // Nothing more to read right now: what waits goes to the page before the
      // reader sleeps, and it sleeps without a second read that would find nothing.
      if (!pusher.idle()) break;
      auto ready = s.reader.wait_readable();
      if (ready && *ready) continue;
      n = ready ? Result<size_t>(0) : std::unexpected(ready.error());
    }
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
      emit_data(s.app, event, base64_encode(text));
      continue;
    }

    {
      std::lock_guard lock(s.replay->mutex);
      replay_feed(s.replay->state, bytes);
    }
    s.test->feed(s.app, bytes);
    if (!pusher.push(bytes)) break;
  }
  // Queued before the exit event, so the page gets every byte first.
  (void)pusher.idle();

  log_line("pty", "reader thread EXIT sid=" + s.id);
  s.test->finish(s.app);
  pty_output_close(*s.output);
  s.alive->store(false);
  // A session that somebody stopped was reported ended by them.
  if (!s.stopped->load()) publish_session_ended(s.id, SessionEndReason::Exited);
  events::emit_safe(s.app, "pty-exit-" + s.id, fw::json::object());
}

}  // namespace qm::terminal
