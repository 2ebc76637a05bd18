/*
 * Builds the script a page talks through, checks the messages it posts and writes the replies and
 * events it receives. bridge_script and parse_bridge_message must be given the same key, or the
 * page's messages are refused. Incoming text has lone surrogates replaced, is parsed, has its key
 * checked, and only then is read according to its kind. Outgoing values become ASCII JSON, through
 * to_js or spliced in when their text is already ASCII. The native functions keep no state between
 * calls; the table of listeners lives in the page.
 */
#include "framework/desktop/bridge.h"

#include <algorithm>

#include "core/strict_json.h"
#include "framework/args.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "core/base64.h"
#include "core/text.h"
#include "core/unicode_text.h"
#include "framework/capability.h"
#include "framework/json.h"

namespace qm::fw {
namespace {
// Invalid UTF-8 in a value becomes U+FFFD; dump's default handler would throw and the reply or
// event would be lost.
std::string to_js(const json& value) {
  // ASCII only: nothing in the text can end a line or a string literal early.
  return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

// The body expects KEY and HANDLER to be declared just before it. It returns early in a subframe
// or when the bridge is already installed. Only the first callback for an event sends "listen",
// and only removing the last one sends "unlisten", so the host sees one subscription per event.
// deliver walks a copy of the callbacks, so one may unlisten while running, and a throwing
// callback does not stop the others. toBase64 works in slices of 0x8000 bytes because apply takes
// a limited number of arguments. The published objects are frozen and their properties cannot be
// redefined.
constexpr const char* kScriptBody = R"JS(
  "use strict";
  if (window.top !== window || window.__QUILLMERE__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[HANDLER];
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const listeners = new Map();
  let nextId = 1;
  // Script messages and their replies carry text only: bytes travel as base64.
  function toBase64(bytes) {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }
  function fromBase64(text) {
    const raw = atob(text);
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out.buffer;
  }
  function send(message) {
    message.key = KEY;
    return post(JSON.stringify(message)).then((text) => {
      const answer = JSON.parse(text);
      if (answer.ok) return answer.binary ? fromBase64(answer.value) : answer.value;
      throw answer.value;
    });
  }
  function invoke(cmd, args, options) {
    if (typeof cmd !== "string") return Promise.reject("invoke needs a command name");
    const message = { kind: "invoke", cmd: cmd, args: args === undefined ? {} : args };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const bytes = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      message.args = {};
      message.body_base64 = toBase64(bytes);
    }
    if (options && options.headers) message.headers = options.headers;
    return send(message);
  }
  function listen(event, callback) {
    if (typeof callback !== "function") throw new TypeError("listen needs a callback");
    let callbacks = listeners.get(event);
    const first = !callbacks;
    if (first) {
      callbacks = new Map();
      listeners.set(event, callbacks);
    }
    const id = nextId++;
    callbacks.set(id, callback);
    const ready = first ? send({ kind: "listen", event: event }) : Promise.resolve(null);
    ready.catch((e) => console.error("listen " + event + ": " + e));
    const unlisten = () => {
      const current = listeners.get(event);
      if (!current || !current.delete(id) || current.size > 0) return;
      listeners.delete(event);
      send({ kind: "unlisten", event: event }).catch(() => {});
    };
    unlisten.ready = ready;
    return unlisten;
  }
  function deliver(event, payload) {
    const callbacks = listeners.get(event);
    if (!callbacks) return;
    for (const cb of Array.from(callbacks.values())) {
      try {
        cb({ event: event, payload: payload });
      } catch (e) {
        console.error(e);
      }
    }
  }
  const fixed = (value) => ({ value: Object.freeze(value), writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, "__QUILLMERE_INTERNAL__", fixed({ deliver: deliver }));
  Object.defineProperty(window, "__QUILLMERE__", fixed({ invoke: invoke, listen: listen }));
)JS";
// Reads exactly four hex digits, so "d83d" gives 0xD83D. Too few characters or a bad digit give
// -1, which lies below the surrogate range, so the caller leaves that escape for the parser to
// refuse.
int hex_value(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// A page's text may hold a lone surrogate, which JSON.stringify writes as its
// escape ("\ud800"); the parser refuses that, so the whole message would fail.
// Each such escape becomes U+FFFD, the replacement character, as it does when
// ill-formed text is decoded anywhere else.
std::string replace_lone_surrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Escapes count only inside string literals; text outside them is copied unchanged.
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      out.push_back(c);
      continue;
    }
    if (text[i + 1] != 'u') {
      out.append(text.substr(i, 2));
      ++i;
      continue;
    }
    const int unit = hex_value(text, i + 2);
    if (unit < 0xD800 || unit > 0xDFFF) {  // not a surrogate (or not an escape the parser will take)
      out.append(text.substr(i, 2));
      ++i;
      continue;
    }
    if (unit <= 0xDBFF && i + 11 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      const int low = hex_value(text, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {  // a proper pair
        out.append(text.substr(i, 12));
        i += 11;
        continue;
      }
    }
    out.append("\\ufffd");
    // With the loop's own step this skips the six characters of the one escape, so whatever
    // follows is examined afresh.
    i += 5;
  }
  return out;
}
}  // namespace

bool bridge_label_allowed(std::string_view label) { return is_app_window_label(label); }

std::string new_bridge_key() {
  unsigned char bytes[16];
  // RAND_bytes reports success only as 1. Throwing on anything else keeps an unfilled buffer from
  // becoming a key.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the page bridge's key");
  return hex_encode(std::span<const std::uint8_t>(bytes));
}

std::string bridge_script(std::string_view key) {
  // The wrapping function keeps KEY out of the page's global scope; to_js writes both constants as
  // complete string literals.
  return "(() => {\n  const KEY = " + to_js(json(std::string(key))) + ";\n  const HANDLER = " +
         to_js(json(kBridgeHandler)) + ";" + kScriptBody + "})();\n";
}

Result<BridgeMessage> parse_bridge_message(std::string_view text, std::string_view key) {
  // Kept in a variable because an invoke parses it a second time below, and both parses must see
  // the same text.
  const std::string cleaned = replace_lone_surrogates(text);
  // A repeated key keeps its last value here (it is refused below, as the
  // command's reader would); the nesting is bounded like every reader's.
  auto read = parse_json_strict<json>(cleaned, {.max_depth = 512, .keep_last_duplicate = true});
  if (!read && read.error().kind == StrictJsonError::Kind::TooDeep)
    return fail("the bridge message is nested too deeply: " + read.error().message);
  if (!read || !read->is_object()) return fail("the bridge message is not a JSON object");
  json msg = std::move(*read);
  auto k = msg.find("key");
  if (k == msg.end() || !k->is_string()) return fail("the bridge message carries no key");
  const auto& given = k->get_ref<const std::string&>();
  // The lengths must match first, since CRYPTO_memcmp reads the same number of bytes from both
  // sides. An empty expected key matches nothing, not even an empty given one.
  if (given.size() != key.size() || key.empty() || CRYPTO_memcmp(given.data(), key.data(), key.size()) != 0)
    return fail("the bridge message carries a wrong key");
  auto kind = msg.find("kind");
  if (kind == msg.end() || !kind->is_string()) return fail("the bridge message has no kind");
  BridgeMessage out;
  const auto& kind_text = kind->get_ref<const std::string&>();
  if (kind_text == "invoke") {
    out.kind = BridgeMessage::Kind::Invoke;
    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
      return fail("the invoke names no command");
    out.cmd = cmd->get<std::string>();
    // Arguments of another shape (an array) go to the command, whose own
    // argument reading answers them: that is the page's fault to hear about,
    // not a refusal of the bridge.
    auto args = msg.find("args");
    // Absent or null arguments leave the default empty object, so invoke(cmd, null) reaches the
    // command as {}.
    if (args != msg.end() && !args->is_null()) out.args = *args;
    // The first parse silently kept the last of any repeated keys, so this stricter one exists
    // only to find them. A path such as args, filter, id blames the argument "filter". The refusal
    // is stored in the message, not returned, so the invoke still parses; a path shorter than
    // three steps records nothing.
    auto strict = parse_json_strict<json>(cleaned, {.max_depth = 512});
    if (!strict && strict.error().kind == StrictJsonError::Kind::DuplicateKey && strict.error().path.size() >= 3 &&
        strict.error().path[0] == "args")
      out.args_refusal = invalid_args_error(out.cmd, strict.error().path[1], strict.error().message);
    if (auto body = msg.find("body_base64"); body != msg.end()) {
      if (!body->is_string()) return fail("the invoke's bytes are not text");
      auto bytes = base64_decode(body->get_ref<const std::string&>());
      if (!bytes) return fail("the invoke's bytes are not base64");
      out.body = std::move(*bytes);
      // Bytes replace arguments, so anything sent under "args" beside them is dropped.
      out.args = json::object();
    }
    // Headers that are not an object, and single values that are not text, are skipped without
    // failing the invoke.
    if (auto headers = msg.find("headers"); headers != msg.end() && headers->is_object()) {
      for (const auto& [name, value] : headers->items()) {
        // The origin is the host's to say, never the page's.
        if (!value.is_string() || ascii_lower(name) == "origin") continue;
        out.headers.emplace_back(name, value.get<std::string>());
      }
    }
    return out;
  }
  if (kind_text == "listen" || kind_text == "unlisten") {
    out.kind = kind_text == "listen" ? BridgeMessage::Kind::Listen : BridgeMessage::Kind::Unlisten;
    auto event = msg.find("event");
    // Unlisten names go through the same check as listen names.
    if (event == msg.end() || !event->is_string() || !is_valid_event_name(event->get_ref<const std::string&>()))
      return fail("the event name is missing or invalid");
    out.event = event->get<std::string>();
    return out;
  }
  return fail("the bridge message has an unknown kind");
}

std::string bridge_reply(bool ok, const json& value) {
  // A failed answer never takes this shortcut; its value goes through to_js at the end.
  if (auto text = ok ? answer_json_text(value) : std::nullopt) {
    // ASCII text is what to_js writes for its value; anything else is read back and written as to_js writes it.
    if (!is_ascii(*text))
      return bridge_reply(true, json::parse(*text));
    std::string reply = "{\"ok\":true,\"value\":";
    // The extra byte is for the closing brace. The text goes in as it stands, so [1,2] gives
    // {"ok":true,"value":[1,2]}.
    reply.reserve(reply.size() + text->size() + 1);
    return reply.append(*text).append("}");
  }
  // Must come before the general case, where dump would write the bytes as an object holding a
  // list of numbers. Base64 has no character that needs escaping, so it can be placed straight
  // between the quotes. The "binary" flag is what tells the page's send to decode it.
  if (ok && value.is_binary()) {
    const auto& bytes = value.get_binary();
    std::string text = "{\"ok\":true,\"binary\":true,\"value\":\"";
    base64_encode_append(text, bytes.data(), bytes.size());
    return text + "\"}";
  }
  json reply = json::object();
  reply["ok"] = ok;
  reply["value"] = value;
  return to_js(reply);
}

std::string event_script(std::string_view event, const json& payload) {
  // The leading test makes the script do nothing in a page where the bridge was not installed.
  return "window.__QUILLMERE_INTERNAL__ && window.__QUILLMERE_INTERNAL__.deliver(" + to_js(json(std::string(event))) +
         ", " + to_js(payload) + ");";
}

// The payload must be one complete JSON value: ASCII text is placed in the script without being
// parsed, and other text throws from json::parse when malformed.
std::string event_script_text(std::string_view event, std::string_view payload_json) {
  // ASCII text (terminal output's base64) is what to_js writes for its value;
  // anything else is read back and written as to_js writes it.
  if (!is_ascii(payload_json))
    return event_script(event, json::parse(payload_json));
  std::string script = "window.__QUILLMERE_INTERNAL__ && window.__QUILLMERE_INTERNAL__.deliver(" +
                       to_js(json(std::string(event))) + ", ";
  // The two extra bytes are for the closing ");". Event "tick" with payload {"n":1} ends in
  // deliver("tick", {"n":1}); and the payload is copied only once.
  script.reserve(script.size() + payload_json.size() + 2);
  script.append(payload_json).append(");");
  return script;
}

}  // namespace qm::fw
