#include "terminal/jsonl_decoder.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/runtime.h"
#include "core/strict_json.h"
#include "framework/json_fwd.h"

namespace qm::terminal {
using fw::sorted_json;

namespace {

constexpr char kEsc = '\x1b';
constexpr auto kKillDelay = std::chrono::milliseconds(500);

struct Span {
  size_t open;
  size_t close;  // inclusive
  std::string_view in(std::string_view text) const { return text.substr(open, close - open + 1); }
};

std::optional<Span> find_object(std::string_view text, BraceMatcher& matcher) {
  const size_t close = matcher.scan(text);
  if (close == std::string_view::npos) return std::nullopt;
  return Span{matcher.open, close};
}

std::optional<Span> find_object(std::string_view text) {
  BraceMatcher matcher;
  return find_object(text, matcher);
}

// Appends `bytes` without its complete ESC "[" ... final-byte sequences.
void append_stripped(std::string& out, std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const void* found = std::memchr(bytes.data() + i, kEsc, bytes.size() - i);
    const size_t esc = found ? static_cast<size_t>(static_cast<const char*>(found) - bytes.data()) : bytes.size();
    out.append(bytes.substr(i, esc - i));
    if (esc == bytes.size()) break;
    if (esc + 1 >= bytes.size() || bytes[esc + 1] != '[') {
      out.push_back(kEsc);
      i = esc + 1;
      continue;
    }
    size_t j = esc + 2;
    while (j < bytes.size() && !(bytes[j] >= 0x40 && bytes[j] <= 0x7E)) ++j;
    if (j == bytes.size()) {
      out.append(bytes.substr(esc));  // no final byte: kept as it is
      break;
    }
    i = j + 1;
  }
}

const std::string* text_member(const sorted_json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::string_view text_or(const sorted_json& object, const char* key, std::string_view fallback) {
  const std::string* value = text_member(object, key);
  return value ? std::string_view(*value) : fallback;
}

std::string_view prompt_content(const sorted_json& event) {
  if (const std::string* c = text_member(event, "content")) return *c;
  return text_or(event, "instruction", "");
}

std::string render_text(std::string_view type, const sorted_json& event) {
  std::string out;
  if (type == "turn_end") {
    out = "\n\n";
  } else if (type == "agent_end") {
    out = "\n";
  } else if (type == "message_end") {
    const auto message = event.find("message");
    if (message != event.end()) {
      const std::string* reason = text_member(*message, "stopReason");
      if (reason && *reason == "error") {
        out.append("\n[error] ").append(text_or(*message, "errorMessage", "unknown error")).append("\n");
      }
    }
  } else if (type == "sidecar_ready") {
    out.append("quillmere-agent | ")
        .append(text_or(event, "model", "unknown"))
        .append(" | ")
        .append(text_or(event, "profile", ""))
        .append("\nType a message, or use Chat UI. Ctrl+C to exit.\n\n");
  } else if (type == "message_update") {
    const auto inner = event.find("assistantMessageEvent");
    if (inner != event.end()) out.append(text_or(*inner, "delta", ""));
  } else if (type == "tool_execution_start") {
    out.append("\n[tool] ").append(text_or(event, "toolName", "tool")).append("...\n");
  } else if (type == "tool_execution_end") {
    const auto is_error = event.find("isError");
    const bool failed = is_error != event.end() && is_error->is_boolean() && is_error->get<bool>();
    out = failed ? "  -> FAILED\n" : "  -> done\n";
  }
  return out;
}

void schedule_kill(const JsonlHooks& hooks, const std::string& session_id) {
  if (!hooks.kill_session) return;
  auto started = start_detached([kill = hooks.kill_session, id = session_id] {
    std::this_thread::sleep_for(kKillDelay);
    kill(id);
  });
  if (!started) {
    log_line("pty", "failed to spawn thread");
    std::abort();
  }
}

void remember(JsonlDecoder& d, std::string_view object_text) {
  d.seen.emplace(object_text);
  if (d.seen.size() > kJsonlSeenLimit) d.seen.clear();
}

void clear_accumulated(JsonlDecoder& d) {
  d.accumulated.clear();
  d.accumulated_lines.clear();
  d.accumulated_match = BraceMatcher{};
}

struct LineContext {
  JsonlDecoder& decoder;
  std::string& out;
  const JsonlHooks& hooks;
  const std::string& session_id;
  KillOnAgentEnd kill;
};

void decode_line(LineContext& c, std::string_view line, bool& skip);

// A line shown as plain text: as received, with a line feed; a line of only
// control sequences (it begins with ESC and holds no "{") shows nothing.
void show_plain_line(LineContext& c, std::string_view line) {
  if (!line.empty() && line.front() == kEsc && line.find('{') == std::string_view::npos) return;
  c.out.append(line);
  c.out.push_back('\n');
}

// An agent's output is outside input: nesting is bounded before anything
// walks or copies the event (a discarded value is shown as text).
sorted_json read_event(std::string_view text) {
  auto read = parse_json_strict<sorted_json>(text, {.max_depth = 128, .keep_last_duplicate = true});
  return read ? std::move(*read) : sorted_json(sorted_json::value_t::discarded);
}

bool ends_turn_or_run(const sorted_json& event) {
  const std::string* type = text_member(event, "type");
  return type && (*type == "turn_end" || *type == "agent_end");
}

// A repeat of a rendered object shows nothing again. But two turns can end
// with the very same line: the page must still hear that a turn (or the run)
// ended, or it waits on a turn that is over.
void repeat_seen(LineContext& c, std::string_view object_text) {
  sorted_json event = read_event(object_text);
  if (!event.is_discarded() && ends_turn_or_run(event))
    (void)render_agent_event(&event, c.hooks, c.session_id, c.kill);
}

// The accumulation is not JSON: its lines are shown as they came. The last
// line is what spoiled it, so (unless it is the only one) it is read again on
// its own: it may be an event, or the start of a new object.
void give_up_accumulated(LineContext& c, bool& skip) {
  std::vector<std::string> lines = std::move(c.decoder.accumulated_lines);
  clear_accumulated(c.decoder);
  if (lines.empty()) return;
  if (lines.size() == 1) return show_plain_line(c, lines.front());
  for (size_t i = 0; i + 1 < lines.size(); ++i) show_plain_line(c, lines[i]);
  decode_line(c, lines.back(), skip);
}

// Looks for a complete object in `accumulated`. A repeat, and any text after
// the object, are dropped with the accumulation; a valid object is rendered.
// An object that does not parse, or a text that can no longer become one, is
// shown as plain text at once. Otherwise it waits for more lines.
void settle_accumulated(LineContext& c, bool& skip) {
  std::string& acc = c.decoder.accumulated;
  const auto span = find_object(acc, c.decoder.accumulated_match);
  if (!span) {
    const size_t open = c.decoder.accumulated_match.open;
    if (open != std::string::npos && acc.size() - open <= kJsonlPrefixCheckLimit &&
        !may_become_json(std::string_view(acc).substr(open)))
      give_up_accumulated(c, skip);
    return;
  }
  const std::string object_text(span->in(acc));
  if (c.decoder.seen.contains(object_text)) {
    clear_accumulated(c.decoder);
    repeat_seen(c, object_text);
    return;
  }
  sorted_json event = read_event(object_text);
  if (event.is_discarded()) return give_up_accumulated(c, skip);
  clear_accumulated(c.decoder);
  const auto text = render_agent_event(&event, c.hooks, c.session_id, c.kill);
  remember(c.decoder, object_text);
  c.out.append(*text);
}

void decode_line(LineContext& c, std::string_view line, bool& skip) {
  JsonlDecoder& d = c.decoder;
  if (skip) {
    if (!line.empty() && line.back() == '}') skip = false;
    return;
  }
  if (line.empty()) {
    if (d.accumulated.empty()) c.out.push_back('\n');
    else d.accumulated_lines.emplace_back();
    return;
  }
  if (!d.accumulated.empty()) {
    append_stripped(d.accumulated, line);
    d.accumulated_lines.emplace_back(line);
    if (d.accumulated.size() > kJsonlAccumulatedLimit) {
      clear_accumulated(d);
      skip = true;
      return;
    }
    settle_accumulated(c, skip);
    return;
  }
  std::optional<std::string> text;
  std::string_view object_text;
  if (const auto span = find_object(line)) {
    object_text = span->in(line);
    if (d.seen.contains(object_text)) return repeat_seen(c, object_text);
    sorted_json event = read_event(object_text);
    if (!event.is_discarded()) text = render_agent_event(&event, c.hooks, c.session_id, c.kill);
  }
  if (text) {
    remember(d, object_text);
    c.out.append(*text);
    return;
  }
  std::string stripped = strip_csi_sequences(line);
  if (stripped.find('{') != std::string::npos) {
    // The start of an object broken over lines, one that control sequences
    // spoiled, or plain text with braces: settled as soon as that is known.
    clear_accumulated(d);
    d.accumulated = std::move(stripped);
    d.accumulated_lines.emplace_back(line);
    settle_accumulated(c, skip);
    return;
  }
  show_plain_line(c, line);
}

// Consumes every complete line of `pending`; its first `known_open` bytes hold
// no line feed. Answers whether any line was consumed.
bool decode_jsonl_lines(LineContext& c, bool& skip, size_t known_open) {
  std::string& pending = c.decoder.pending;
  size_t pos = 0;
  for (;;) {
    const size_t newline = pending.find('\n', std::max(pos, known_open));
    if (newline == std::string::npos) break;
    std::string_view line(pending.data() + pos, newline - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = newline + 1;
    decode_line(c, line, skip);
  }
  pending.erase(0, pos);
  return pos > 0;
}

}  // namespace

size_t BraceMatcher::scan(std::string_view text) {
  if (open == std::string_view::npos) {
    open = text.find('{', scanned);
    if (open == std::string_view::npos) {
      scanned = text.size();
      return std::string_view::npos;
    }
    scanned = open;
  }
  for (size_t i = scanned; i < text.size(); ++i) {
    const char ch = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
      }
      continue;
    }
    if (ch == '"') {
      in_string = true;
    } else if (ch == '{') {
      ++depth;
    } else if (ch == '}' && --depth == 0) {
      scanned = i + 1;
      return i;
    }
  }
  scanned = text.size();
  return std::string_view::npos;
}

namespace {
// Accepts every value; only the position of the first error matters.
struct PrefixProbe : nlohmann::json_sax<sorted_json> {
  bool failed = false;
  size_t position = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception&) override {
    failed = true;
    position = pos;
    return false;
  }
};
}  // namespace

bool may_become_json(std::string_view text) {
  PrefixProbe probe;
  sorted_json::sax_parse(text, &probe, sorted_json::input_format_t::json, true);
  // The parser counts the end of the text as one more character read: an
  // error there means only that more text is needed.
  return !probe.failed || probe.position > text.size();
}

std::string strip_csi_sequences(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_stripped(out, bytes);
  return out;
}

std::optional<std::string> render_agent_event(sorted_json* event, const JsonlHooks& hooks,
                                              const std::string& session_id, KillOnAgentEnd kill) {
  if (event == nullptr) return std::nullopt;
  const std::string* type_member = text_member(*event, "type");
  const std::string_view type = type_member ? std::string_view(*type_member) : std::string_view();
  if (type == "prompt") {
    return std::string("\r\n\x1b[36m\xe2\x9d\xaf ").append(prompt_content(*event)).append("\x1b[0m\r\n");
  }
  if (type == "steer") {
    return std::string("\r\n\x1b[33m[steer] ").append(prompt_content(*event)).append("\x1b[0m\r\n");
  }
  const bool agent_end = type == "agent_end";  // read before "session_id" may move the members
  std::string text = event->is_object() ? render_text(type, *event) : std::string();
  if (event->is_object()) (*event)["session_id"] = session_id;
  if (hooks.emit) hooks.emit("agent-event", *event);
  if (kill == KillOnAgentEnd::Yes && agent_end) schedule_kill(hooks, session_id);
  return text;
}

std::string decode_jsonl_chunk(JsonlDecoder& decoder, std::string_view block, const JsonlHooks& hooks,
                               const std::string& session_id, KillOnAgentEnd kill) {
  std::string out;
  const size_t known_open = decoder.pending.size();  // earlier blocks left no complete line
  decoder.pending.append(block);
  bool skip = false;  // lives for this one block
  LineContext context{decoder, out, hooks, session_id, kill};
  std::string& pending = decoder.pending;
  if (decode_jsonl_lines(context, skip, known_open)) {
    decoder.pending_has_brace = pending.find('{') != std::string::npos;  // the tail lies within this block
  } else if (!decoder.pending_has_brace) {
    decoder.pending_has_brace = block.find('{') != std::string_view::npos;
  }
  if (!pending.empty() && !decoder.pending_has_brace && decoder.accumulated.empty() && pending.front() != kEsc) {
    out.append(pending);  // plain text is shown without waiting for its line end
    pending.clear();
  }
  if (pending.empty()) decoder.pending_has_brace = false;
  return out;
}

}  // namespace qm::terminal
