// quillmere-driver: the program's real start-up on the headless host, with this
// process standing in for the page. One JSON object per line in:
//   {"id": <any>, "cmd": "<name>", "args": {...}, "window": "<label>", "origin": "<Origin>"}
//   {"id": <any>, "driver": "open-window" | "close-window", "window": "<label>"}
//   {"id": <any>, "driver": "gateway-start"}    starts the plug-in gateway: {"url": ...}
//   {"id": <any>, "driver": "gateway-clients"}  the clients the gateway has discovered
//   {"id": <any>, "driver": "local-app-status", "catalogueId": "<id>"}  a catalogue app's status
//   {"id": <any>, "driver": "sign-in-token", "plugin": "<id>"}  the sign-in store's token (refreshing as the
//       gateway would) or its sentence
//   {"id": <any>, "driver": "sign-in-refused", "plugin": "<id>", "token": "<t>", "again": <bool>}  reports a
//       refused token as the gateway would (again: refused a second time); answers null
//   {"id": <any>, "driver": "scheme", "scheme": "<name>", "method": "GET", "uri": "<uri>"}
//       a request to a URI scheme as the main page makes it:
//       {"status": <n>, "headers": [[name, value], ...], "body_base64": "..."}
// QUILLMERE_TEST_PLUGINS names a plug-in manifest (plugins/upstream/test_manifest.h)
// whose rows stand in for the catalogue, whose "enabled" ids are enabled in the
// settings store, and whose sign-ins (when given) are the sign-in store; with a
// plug-in enabled the gateway starts with the program. An unreadable manifest
// ends the run with code 2.
//   {"id": <any>, "driver": "agent-connections"} every installed agent's bridge row
//   {"id": <any>, "driver": "connect-agents"}   writes the bridge into every installed agent: its rows
//   {"id": <any>, "driver": "app-mcp-request", "terminal", "app", "program", "args", "folder", "method", "params",
//       "timeoutSeconds"}  stands in for the agents' app tools: one request to the app's MCP server of that
//       terminal, started or reused; answers the result, or the failure's message with its "code"
//   {"id": <any>, "driver": "document-open", "project", "terminal", "path", "bytes_base64"}
//   {"id": <any>, "driver": "document-operation", "project", "terminal", "path", "operation", "arguments", "save"}
//       stand in for the agents' file tools; each waits on a thread of its own
//   {"id": <any>, "driver": "crash-thread"}  a new thread overflows its stack (for the crash report)
// An invoke may carry "headers": {name: value} and "body_base64" (the invoke then
// carries those bytes instead of JSON arguments).
// One JSON object per line out, flushed at once:
//   {"id": <same>, "ok": <answer>} / {"id": <same>, "error": "<sentence>"}
//   {"id": <same>, "ok": "<base64>", "binary": true}   an answer of bytes
//   {"event": "<name>", "payload": <value>, "window": "<label or *>"}
// The watchdog runs only with QUILLMERE_WATCHDOG=1 in the environment (no page
// sends heartbeats here). Lines are read strictly: a key given twice in a
// command's arguments is refused as that argument's reader would refuse it.
// At end of input it waits (at most 10 s) for the answers still owed, then
// shuts down as the program does and exits 0.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <thread>

#include "app/startup.h"
#include "core/base64.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "core/strict_json.h"
#include "documents/document_open.h"
#include "framework/args.h"
#include "framework/headless/headless_host.h"
#include "framework/json.h"
#include "lib/modules.h"
#include "platform/process_setup.h"
#include "plugins/apps/app_mcp_session.h"
#include "plugins/apps/discovery.h"
#include "plugins/gateway/plugin_callers.h"
#include "plugins/gateway/plugin_gateway.h"
#include "plugins/mcp_config/bridge_registration.h"
#include "plugins/settings/plugin_settings.h"
#include "plugins/signin/sign_in_cache.h"
#include "plugins/upstream/test_manifest.h"

namespace {
using qm::fw::json;

std::mutex out_mutex;

void write_line(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// An event line around a payload already written as JSON: the same bytes as
// the line's value would dump to, written in pieces instead of copied into one.
void write_event_line(const std::string& window, const std::string& event, std::string_view payload_json) {
  // Event names hold nothing a JSON string escapes; a window label might.
  const std::string head = "{\"event\":" + dump(json(event)) + ",\"payload\":";
  const std::string tail = ",\"window\":" + dump(json(window)) + "}\n";
  std::lock_guard lock(out_mutex);
  std::fwrite(head.data(), 1, head.size(), stdout);
  std::fwrite(payload_json.data(), 1, payload_json.size(), stdout);
  std::fwrite(tail.data(), 1, tail.size(), stdout);
  std::fflush(stdout);
}

// The answer lines: {"id", "ok"} or {"id", "error"}, the id first as the page's bridge writes it.
json ok_line(const json& id, json value) {
  json line = json::object();
  line["id"] = id;
  line["ok"] = std::move(value);
  return line;
}

json error_line(const json& id, json error) {
  json line = json::object();
  line["id"] = id;
  line["error"] = std::move(error);
  return line;
}

json answer_line(const json& id, qm::Result<json> result) {
  return result ? ok_line(id, std::move(*result)) : error_line(id, result.error().message);
}

void write_answer(const json& line) { write_line(dump(line)); }

// {"id", "ok"} around an answer already written as JSON text: the bytes ok_line would dump to.
void write_ok_text_line(const json& id, std::string_view answer_json) {
  const std::string head = "{\"id\":" + dump(id) + ",\"ok\":";
  std::lock_guard lock(out_mutex);
  std::fwrite(head.data(), 1, head.size(), stdout);
  std::fwrite(answer_json.data(), 1, answer_json.size(), stdout);
  std::fwrite("}\n", 1, 2, stdout);
  std::fflush(stdout);
}

struct Owed {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
  void add() {
    std::lock_guard lock(mutex);
    ++count;
  }
  void done() {
    std::lock_guard lock(mutex);
    --count;
    cv.notify_all();
  }
  void wait(std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, limit, [&] { return count <= 0; });
  }
};

// Runs `body` on a thread of its own and writes the line it builds; the answer is owed until then.
void answer_on_own_thread(Owed& owed, const json& id, std::move_only_function<json()> body) {
  owed.add();
  auto started = qm::start_detached([&owed, body = std::move(body)]() mutable {
    write_answer(body());
    owed.done();
  });
  if (!started) {
    write_answer(error_line(id, "the driver could not start a thread: " + started.error().message));
    owed.done();
  }
}

void ensure_window(const qm::fw::App& app, const std::string& label) {
  if (!app.has_window(label)) (void)app.create_window({.label = label, .title = label});
}

std::string text_of(const json& msg, const char* key) {
  auto it = msg.find(key);
  return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_of(const json& msg, const char* key) {
  auto it = msg.find(key);
  return it != msg.end() && it->is_boolean() && it->get<bool>();
}

// One driver line, as its handler sees it.
struct DriverLine {
  const qm::fw::App& app;
  Owed& owed;
  // The sign-in store the program runs with: the manifest's, else the credential store.
  const std::shared_ptr<qm::plugins::SignInStore>& sign_ins;
  const json& msg;
  const json& id;
  const std::string& verb;
  const std::string& window;
};

// The gateway lines answer on the input thread: nothing in them needs the main thread.
void gateway_start(const DriverLine& line) {
  auto base = qm::app_data_dir();
  if (!base) return write_answer(error_line(line.id, "no application data folder"));
  auto gateway = qm::plugins::start_plugin_gateway(line.app, *base / "plugins");
  if (!gateway) return write_answer(error_line(line.id, gateway.error().message));
  write_answer(ok_line(line.id, json{{"url", (*gateway)->url}}));
}

void gateway_clients(const DriverLine& line) {
  auto gateway = qm::plugins::current_gateway();
  json list = json::array();
  for (const auto& c : qm::plugins::process_caller_registry().list_discovered_clients(gateway ? gateway->revision() : ""))
    list.push_back(qm::plugins::discovered_client_json(c));
  write_answer(ok_line(line.id, std::move(list)));
}

void local_app_status(const DriverLine& line) {
  std::string catalogue_id = line.msg.value("catalogueId", std::string());
  answer_on_own_thread(line.owed, line.id, [id = line.id, catalogue_id] {
    return ok_line(id, qm::plugins::local_app_status_value(qm::plugins::catalogue_app_status(catalogue_id)));
  });
}

// The sign-in store as the gateway uses it; off the reading thread, since a refresh may wait on the network.
void sign_in_token(const DriverLine& line) {
  answer_on_own_thread(line.owed, line.id, [id = line.id, plugin = text_of(line.msg, "plugin"), store = line.sign_ins] {
    auto row = qm::plugins::find_catalogue_plugin(plugin);
    auto got = store->refresh_sign_in(plugin, row ? row->name : plugin);
    return got ? ok_line(id, *got) : error_line(id, got.error().message);
  });
}

void sign_in_refused(const DriverLine& line) {
  answer_on_own_thread(line.owed, line.id,
                       [id = line.id, plugin = text_of(line.msg, "plugin"), token = text_of(line.msg, "token"),
                        again = flag_of(line.msg, "again"), store = line.sign_ins] {
                         if (again) store->forget_rejected_sign_in(plugin, token);
                         else store->expire_cached_token(plugin, token);
                         return ok_line(id, nullptr);
                       });
}

// A request to a URI scheme, answered when its handler answers (from any thread).
void scheme_request(const DriverLine& line) {
  qm::fw::SchemeRequest request{.method = text_of(line.msg, "method"), .uri = text_of(line.msg, "uri"),
                                .webview = "main", .headers = {}, .body = {}};
  std::string scheme = text_of(line.msg, "scheme");
  Owed& owed = line.owed;
  owed.add();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  qm::fw::SchemeResponder responder = [id = line.id, &owed, answered](qm::fw::SchemeResponse response) {
    if (answered->exchange(true)) return;
    json headers = json::array();
    for (const auto& [name, value] : response.headers) headers.push_back(json::array({name, value}));
    json ok = json::object();
    ok["status"] = response.status;
    ok["headers"] = std::move(headers);
    ok["body_base64"] = qm::base64_encode(response.body);
    write_answer(ok_line(id, std::move(ok)));
    owed.done();
  };
  (void)line.app.run_on_main_thread([app = line.app, scheme, request = std::move(request),
                                     responder = std::move(responder), id = line.id, &owed, answered]() mutable {
    ensure_window(app, "main");
    if (app.handle_scheme(scheme, std::move(request), std::move(responder))) return;
    if (answered->exchange(true)) return;
    write_answer(error_line(id, "unknown scheme"));
    owed.done();
  });
}

// The agents' bridge rows, as the plug-ins page reads them, or after connecting.
void agent_connections(const DriverLine& line) {
  namespace mc = qm::mcp_config;
  auto base = qm::app_data_dir();
  auto home = qm::detect_home();
  if (!base || !home) return write_answer(error_line(line.id, "no home or application data folder"));
  std::string script = qm::plugins::bridge_script_path(*base / "plugins");
  auto env = qm::integrations::process_env();
  std::vector<mc::AgentConnection> rows;
  if (line.verb == "connect-agents") {
    auto runtime = mc::find_bridge_runtime(env);
    if (!runtime) return write_answer(error_line(line.id, std::string(mc::kNoRuntime)));
    rows = mc::connect_agent_configs(*home, env, *runtime, script);
  } else {
    rows = mc::list_agent_connections(*home, env, script);
  }
  json list = json::array();
  for (const auto& row : rows) list.push_back(mc::agent_connection_json(row));
  write_answer(ok_line(line.id, std::move(list)));
}

// The agents' open and operation requests block for up to minutes: each runs
// on a thread of its own and answers when the page has answered it.
json document_answer(const json& msg, const json& id, const std::string& verb) {
  if (verb == "document-open") {
    auto bytes = qm::base64_decode(text_of(msg, "bytes_base64"));
    if (!bytes) return error_line(id, "bytes_base64 is not base64");
    return answer_line(id, qm::documents::request_document_open(text_of(msg, "project"), text_of(msg, "terminal"),
                                                                text_of(msg, "path"), std::move(*bytes)));
  }
  json arguments = msg.contains("arguments") ? msg["arguments"] : json::object();
  return answer_line(id, qm::documents::request_document_operation(text_of(msg, "project"), text_of(msg, "terminal"),
                                                                   text_of(msg, "path"), text_of(msg, "operation"),
                                                                   arguments, flag_of(msg, "save")));
}

void document_request(const DriverLine& line) {
  Owed& owed = line.owed;
  owed.add();
  // Started from the main thread, so it comes after set-up, as an agent's request would.
  auto start = [&owed, msg = line.msg, id = line.id, verb = line.verb] {
    answer_on_own_thread(owed, id, [msg, id, verb] { return document_answer(msg, id, verb); });
    owed.done();
  };
  if (!line.app.run_on_main_thread(std::move(start))) {
    write_answer(error_line(line.id, "the event loop has ended"));
    owed.done();
  }
}

json app_mcp_answer(const json& msg, const json& id) {
  std::vector<std::string> args;
  if (msg.contains("args") && msg["args"].is_array())
    for (const auto& a : msg["args"])
      if (a.is_string()) args.push_back(a.get<std::string>());
  qm::fw::sorted_json params(msg.contains("params") ? msg["params"] : json::object());
  double seconds = msg.contains("timeoutSeconds") && msg["timeoutSeconds"].is_number() ? msg["timeoutSeconds"].get<double>() : 30;
  auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  auto session = qm::plugins::start_app_mcp_session(text_of(msg, "terminal"), text_of(msg, "app"),
                                                    text_of(msg, "program"), args, text_of(msg, "folder"));
  std::optional<qm::plugins::AppCallFailure> failure;
  if (auto* f = std::get_if<qm::plugins::AppCallFailure>(&session)) failure = *f;
  else {
    auto answer = qm::plugins::app_mcp_request(std::get<qm::plugins::AppMcpSessionRef>(session),
                                               text_of(msg, "method"), std::move(params), limit);
    if (auto* f = std::get_if<qm::plugins::AppCallFailure>(&answer)) failure = *f;
    else return ok_line(id, json(std::get<qm::fw::sorted_json>(answer)));
  }
  auto [message, code] = qm::plugins::app_outcome_error(*failure);
  json line = error_line(id, message);
  line["code"] = code;
  return line;
}

void app_mcp_request(const DriverLine& line) {
  answer_on_own_thread(line.owed, line.id, [msg = line.msg, id = line.id] { return app_mcp_answer(msg, id); });
}

// Window lines, and any verb no handler knows, are answered on the main thread in their turn.
void main_thread_line(const DriverLine& line) {
  (void)line.app.run_on_main_thread([app = line.app, verb = line.verb, window = line.window, id = line.id] {
    if (verb == "open-window") ensure_window(app, window);
    else if (verb == "close-window") app.close_window(window);
    else return write_answer(error_line(id, "unknown driver request"));
    write_answer(ok_line(id, nullptr));
  });
}

// A fault the page cannot cause, for the crash report's tests: a thread of
// its own (as any area starts one) overflows its stack. Never answers.
[[gnu::noinline]] size_t overflow_stack(size_t depth) {
  if (depth == SIZE_MAX) return 0;
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return overflow_stack(depth + 1) + frame[0];
}

void crash_thread(const DriverLine&) {
  std::thread([] { (void)overflow_stack(0); }).detach();
}

using DriverHandler = void (*)(const DriverLine&);

constexpr std::pair<std::string_view, DriverHandler> kDriverLines[] = {
    {"gateway-start", gateway_start},
    {"gateway-clients", gateway_clients},
    {"local-app-status", local_app_status},
    {"sign-in-token", sign_in_token},
    {"sign-in-refused", sign_in_refused},
    {"scheme", scheme_request},
    {"agent-connections", agent_connections},
    {"connect-agents", agent_connections},
    {"app-mcp-request", app_mcp_request},
    {"document-open", document_request},
    {"document-operation", document_request},
    {"open-window", main_thread_line},
    {"close-window", main_thread_line},
    {"crash-thread", crash_thread},
};

void driver_line(const DriverLine& line) {
  for (const auto& [verb, handler] : kDriverLines)
    if (verb == line.verb) return handler(line);
  main_thread_line(line);
}

// A key given twice inside a command's arguments is refused as that argument's
// reader would refuse it; the page's own JSON.stringify can never send one.
std::optional<std::string> duplicate_key_refusal(const std::string& line, const qm::StrictJsonError& e) {
  if (e.kind != qm::StrictJsonError::Kind::DuplicateKey || e.path.size() < 3 || e.path[0] != "args") return std::nullopt;
  auto lenient = qm::parse_json_strict<json>(line, {.max_depth = 512, .keep_last_duplicate = true});
  if (!lenient || !lenient->is_object() || !lenient->contains("cmd") || !(*lenient)["cmd"].is_string())
    return std::nullopt;
  return qm::fw::invalid_args_error((*lenient)["cmd"].get<std::string>(), e.path[1], e.message);
}

void handle_line(const qm::fw::App& app, Owed& owed, const std::shared_ptr<qm::plugins::SignInStore>& sign_ins,
                 const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  auto strict = qm::parse_json_strict<json>(line, {.max_depth = 512});
  if (!strict) {
    // The id of a line refused only for a repeated key (nesting stays bounded).
    auto lenient = qm::parse_json_strict<json>(line, {.max_depth = 512, .keep_last_duplicate = true});
    json id = lenient && lenient->is_object() && lenient->contains("id") ? (*lenient)["id"] : json(nullptr);
    auto refusal = duplicate_key_refusal(line, strict.error());
    write_answer(error_line(id, refusal ? *refusal : "the driver could not read this line: " + strict.error().message));
    return;
  }
  json msg = std::move(*strict);
  if (!msg.is_object()) return write_answer(error_line(nullptr, "the driver could not read this line as a JSON object"));
  json id = msg.contains("id") ? msg["id"] : json(nullptr);
  std::string window = msg.value("window", std::string("main"));
  if (msg.contains("driver")) {
    std::string verb = msg["driver"].is_string() ? msg["driver"].get<std::string>() : "";
    return driver_line(
        {.app = app, .owed = owed, .sign_ins = sign_ins, .msg = msg, .id = id, .verb = verb, .window = window});
  }
  if (!msg.contains("cmd") || !msg["cmd"].is_string())
    return write_answer(error_line(id, "the driver needs a \"cmd\" text"));
  qm::fw::Invoke invoke;
  invoke.cmd = msg["cmd"].get<std::string>();
  if (msg.contains("args")) invoke.args = msg["args"];
  invoke.window = window;
  invoke.webview = window;
  if (msg.contains("origin") && msg["origin"].is_string()) invoke.headers.emplace_back("Origin", msg["origin"]);
  if (msg.contains("headers") && msg["headers"].is_object())
    for (const auto& [name, value] : msg["headers"].items())
      if (value.is_string()) invoke.headers.emplace_back(name, value.get<std::string>());
  if (msg.contains("body_base64")) {
    auto body = msg["body_base64"].is_string() ? qm::base64_decode(msg["body_base64"].get<std::string>())
                                               : qm::Result<std::string>(qm::fail("not text"));
    if (!body) return write_answer(error_line(id, "body_base64 is not base64"));
    invoke.body = std::move(*body);
    invoke.args = json::object();
  }
  owed.add();
  invoke.responder = std::make_shared<qm::fw::Responder>(invoke.cmd, [id, &owed](bool ok, json value) {
    if (auto text = ok ? qm::fw::answer_json_text(value) : std::nullopt) {
      write_ok_text_line(id, *text);
    } else if (ok && value.is_binary()) {
      const auto& bytes = value.get_binary();
      std::string text;
      qm::base64_encode_append(text, bytes.data(), bytes.size());
      json line = ok_line(id, std::move(text));
      line["binary"] = true;
      write_answer(line);
    } else {
      write_answer(ok ? ok_line(id, std::move(value)) : error_line(id, std::move(value)));
    }
    owed.done();
  });
  (void)app.run_on_main_thread([app, invoke = std::move(invoke)]() mutable {
    ensure_window(app, invoke.window);
    app.handle_invoke(std::move(invoke));
  });
}
}  // namespace

int main(int argc, char** argv) {
  // A line up to this size leaves in one write, so the page's reader wakes once for it, not per 4 KiB.
  static char out_buffer[1 << 20];
  std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  qm::platform::ignore_sigpipe();
  qm::platform::keep_freed_memory_returnable();
  std::vector<std::string> args(argv, argv + argc);
  if (argc > 1 && args[1] == "--list-commands") {
    auto table = qm::lib::merge_commands(qm::lib::application_modules());
    if (!table) {
      std::cerr << table.error().message << '\n';
      return 1;
    }
    for (const auto* entry : table->sorted()) std::cout << entry->name << ' ' << qm::fw::kind_name(entry->kind) << '\n';
    return 0;
  }

  static bool start_gateway = false;
  static std::shared_ptr<qm::plugins::SignInStore> sign_ins = qm::plugins::make_credential_sign_in_store();
  if (const char* manifest = std::getenv("QUILLMERE_TEST_PLUGINS"); manifest && *manifest) {
    auto plugins = qm::plugins::read_test_plugins(manifest);
    if (!plugins) {
      qm::log_line("plugins", plugins.error().message);
      return 2;
    }
    if (plugins->rows) qm::plugins::replace_catalogue_for_tests(std::move(*plugins->rows));
    if (plugins->sign_ins) sign_ins = plugins->sign_ins;
    if (!plugins->enabled.empty()) {
      auto base = qm::app_data_dir();
      for (const auto& id : plugins->enabled) {
        auto enabled = base ? qm::plugins::set_plugin_enabled(*base / "plugins", id, true)
                            : qm::Status(qm::fail("no application data folder"));
        if (!enabled) {
          qm::log_line("plugins", "Could not enable " + id + ": " + enabled.error().message);
          return 2;
        }
      }
      start_gateway = true;
    }
  }

  static Owed owed;
  qm::app::RunOptions options;
  options.args = args;
  options.sign_ins = sign_ins;
  options.make_host = [] {
    return std::make_unique<qm::fw::HeadlessHost>(
        [](const std::string& window, const std::string& event, const json& payload) {
          json line = json::object();
          line["event"] = event;
          line["payload"] = payload;
          line["window"] = window;
          write_line(dump(line));
        },
        write_event_line);
  };
  options.on_built = [](const qm::fw::App& app) {
    if (start_gateway) {
      auto base = qm::app_data_dir();
      auto gateway = base ? qm::plugins::start_plugin_gateway(app, *base / "plugins")
                          : qm::Result<std::shared_ptr<qm::plugins::PluginGateway>>(qm::fail("no application data folder"));
      if (!gateway) qm::log_line("plugins", "The gateway did not start: " + gateway.error().message);
    }
    std::thread([app] {
      std::string line;
      while (std::getline(std::cin, line)) handle_line(app, owed, sign_ins, line);
      owed.wait(std::chrono::seconds(10));
      // Shut down as the program does: the windows close (which stops the
      // terminals), then the loop ends.
      (void)app.run_on_main_thread([app] {
        for (const auto& label : app.window_labels()) app.close_window(label);
        app.exit(0);
      });
    }).detach();
  };
  int code = qm::app::run_app(options);
  std::fflush(stdout);
  (void)qm::flush_log();
  // Worker threads may still be running bodies; end without running static destructors under them.
  std::_Exit(code);
}
