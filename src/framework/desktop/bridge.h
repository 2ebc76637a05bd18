#pragma once
// The page bridge: the script that gives an application page
// window.__QUILLMERE__.invoke(cmd, args) -> Promise and listen(event, cb) ->
// unlisten, and the checks the native side makes on what it receives.
//
// One message shape travels through one script message handler, as JSON text:
//   {"key": <the web view's key>, "kind": "invoke", "cmd": "<name>", "args": {...}}
//     with bytes instead of arguments: "body_base64": "<base64>"; request headers: "headers": {name: value}
//   {"key": ..., "kind": "listen" | "unlisten", "event": "<name>"}
// The handler answers each message through its reply: JSON text
// {"ok": true, "value": ...} or {"ok": false, "value": "<sentence>"}; bytes as
// {"ok": true, "binary": true, "value": "<base64>"}, which the page receives as an ArrayBuffer.
//
// Who may talk: the script is injected only into the top frame of the
// application's own pages, and only in the windows "main" and "detached-*".
// Every frame can reach the message handler itself, so each message must carry
// the key that only the injected script knows; the host also checks the web
// view's label and that its page is on the application's origin. Events reach
// a page by script evaluated in its top frame, only for events it listens to.
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <string_view>

#include "core/result.h"
#include "framework/app.h"
#include "framework/json.h"

namespace qm::fw {

inline constexpr const char* kBridgeHandler = "quillmere";

// "main" or a label that begins "detached-".
bool bridge_label_allowed(std::string_view label);

// 32 random lowercase hex digits.
std::string new_bridge_key();

// The injected script (runs at document start in the top frame).
std::string bridge_script(std::string_view key);

struct BridgeMessage {
  enum class Kind { Invoke, Listen, Unlisten };
  Kind kind = Kind::Invoke;
  std::string cmd;
  json args = json::object();  // as the page sent it (an object unless it erred)
  std::optional<std::string> body;  // bytes sent instead of arguments
  std::vector<std::pair<std::string, std::string>> headers;  // never "origin"
  std::string event;
  // A key given twice inside an argument: the command's invalid-arguments
  // sentence for it (the lenient parse above would keep only the last one).
  std::optional<std::string> args_refusal = std::nullopt;
};

// Parses the page's message. Fails with the reason a message is refused: not
// JSON, a missing or wrong key (compared in constant time), an unknown kind,
// a missing command, or an invalid event name. A lone surrogate's escape in
// the text reads as U+FFFD; arguments of any JSON shape are passed on for the
// command to judge.
Result<BridgeMessage> parse_bridge_message(std::string_view text, std::string_view key);

// The reply text for an answer.
std::string bridge_reply(bool ok, const json& value);

// Script that hands an event to the page's listeners. Every piece of text in
// it comes from json::dump, so no event name or payload can break out of it.
std::string event_script(std::string_view event, const json& payload);
// The same for a payload already written as JSON text (as its value's dump writes it).
std::string event_script_text(std::string_view event, std::string_view payload_json);

}  // namespace qm::fw
