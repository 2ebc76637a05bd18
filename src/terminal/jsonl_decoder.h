#pragma once
// Renders the JSON-lines transcript of an agent program as terminal text.
//
// Each output line of such an agent is one JSON event with a "type"; each is
// shown as a few characters of terminal text and reported to the page as
// "agent-event". The pseudo terminal can break an object over several lines,
// put control sequences into it, and repeat a line; the decoder glues broken
// objects back together, strips the sequences from the glued text and drops
// exact repeats (the page still hears a repeated turn or run end, so it never
// waits on a turn that has ended). Text that is not JSON passes through as it
// came: a line with braces that do not make an object, and the lines of an
// accumulation as soon as they can no longer become one.
//
// One decoder per reader thread; not thread-safe.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qm::terminal {

// What the decoder needs from the rest of the program. The reader wires these
// to the event helper and to the session kill.
struct JsonlHooks {
  // Delivers an event to the page (never fails; failures are dropped by the callee).
  std::function<void(std::string_view name, const fw::sorted_json& payload)> emit;
  // Ends the terminal with this session id and forgets it.
  std::function<void(const std::string& session_id)> kill_session;
};

enum class KillOnAgentEnd { No, Yes };

// Lets `seen` be searched with a view of the line, without a copy.
struct SeenHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Finds the "}" that balances the first "{" of a text, skipping braces inside
// JSON strings. It resumes where it stopped, so a text that only grows by
// appends is scanned once in all.
struct BraceMatcher {
  size_t scanned = 0;  // bytes of the text already looked at
  size_t open = std::string_view::npos;
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  // The index of the matching "}", or npos while there is none yet.
  size_t scan(std::string_view text);
};

struct JsonlDecoder {
  std::string pending;      // received, not yet ended by a line feed
  std::string accumulated;  // an object broken over lines, line breaks removed
  std::vector<std::string> accumulated_lines;  // the same lines as received, shown if they are not JSON
  std::unordered_set<std::string, SeenHash, std::equal_to<>> seen;  // exact texts of recently rendered objects
  // Scan state that spares rescanning long texts on every block or line.
  bool pending_has_brace = false;  // `pending` holds a "{"
  BraceMatcher accumulated_match;  // progress through `accumulated`
};

inline constexpr size_t kJsonlAccumulatedLimit = 8'000'000;
inline constexpr size_t kJsonlSeenLimit = 50;
// An unbalanced accumulation up to this size is checked after each line for
// whether it can still become JSON; a longer one waits for its closing brace.
inline constexpr size_t kJsonlPrefixCheckLimit = 64 * 1024;

// Whether the text (beginning at a "{") is JSON so far: either complete, or
// failing only for lack of more text.
bool may_become_json(std::string_view text);

// Renders one read block; answers the text to show for it (possibly empty).
// Complete lines are rendered; an unterminated line of plain text is shown at
// once, one that may be (part of) an event waits for its line feed.
std::string decode_jsonl_chunk(JsonlDecoder& decoder, std::string_view block, const JsonlHooks& hooks,
                               const std::string& session_id, KillOnAgentEnd kill);

// Removes every complete ESC "[" ... final-byte (0x40-0x7E) sequence. An ESC
// without "[", an ESC "[" at the end, or a sequence without a final byte stays.
std::string strip_csi_sequences(std::string_view bytes);

// Renders one parsed event (null: none was parsed, answers nullopt). Except for
// "prompt" and "steer", sets "session_id" on the event, emits it as
// "agent-event", and after "agent_end" with `kill` set ends the session 500 ms
// later on a thread of its own.
std::optional<std::string> render_agent_event(fw::sorted_json* event, const JsonlHooks& hooks,
                                              const std::string& session_id, KillOnAgentEnd kill);

}  // namespace qm::terminal
