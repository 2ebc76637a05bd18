// quillmere-driver: the program's real start-up on the headless host, with this
// process standing in for the page. One JSON object per line in:
//   {"id": <any>, "cmd": "<name>", "args": {...}, "window": "<label>", "origin": "<Origin>"}
//   {"id": <any>, "driver": "open-window" | "close-window", "window": "<label>"}
//   {"id": <any>, "driver": "gateway-start"}    starts the plug-in gateway: {"url": ...}
//   {"id": <any>, "driver": "gateway-clients"}  the clients the gateway has discovered
//   {"id": <any>, "driver": "document-open", "project", "terminal", "path", "bytes_base64"}
//   {"id": <any>, "driver": "document-operation", "project", "terminal", "path", "operation", "arguments", "save"}
//       stand in for the agents' file tools; each waits on a thread of its own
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
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/startup.h"
#include "core/base64.h"
#include "core/paths.h"
#include "documents/document_open.h"
#include "core/strict_json.h"
#include "framework/args.h"
#include "framework/headless/headless_host.h"
#include "framework/json.h"
#include "lib/modules.h"
#include "platform/process_setup.h"
#include "plugins/gateway/plugin_callers.h"
#include "plugins/gateway/plugin_gateway.h"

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

void ensure_window(const qm::fw::App& app, const std::string& label) {
  if (!app.has_window(label)) (void)app.create_window({.label = label, .title = label});
}

// The gateway lines answer on the input thread: nothing in them needs the main thread.
std::string gateway_request(const qm::fw::App& app, const std::string& what) {
  if (what == "gateway-start") {
    auto base = qm::app_data_dir();
    if (!base) return ",\"error\":\"no application data folder\"";
    auto gateway = qm::plugins::start_plugin_gateway(app, *base / "plugins");
    if (!gateway) return ",\"error\":" + dump(json(gateway.error().message));
    return ",\"ok\":" + dump(json{{"url", (*gateway)->url}});
  }
  auto gateway = qm::plugins::current_gateway();
  json list = json::array();
  for (const auto& c : qm::plugins::process_caller_registry().list_discovered_clients(gateway ? gateway->revision() : ""))
    list.push_back(qm::plugins::discovered_client_json(c));
  return ",\"ok\":" + dump(list);
}

std::string text_of(const json& msg, const char* key) {
  auto it = msg.find(key);
  return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The agents' open and operation requests block for up to minutes: each runs
// on a thread of its own and answers when the page has answered it.
void document_request(const qm::fw::App& app, Owed& owed, const json& msg, const json& id, const std::string& what) {
  owed.add();
  // Started from the main thread, so it comes after set-up, as an agent's request would.
  auto start = [&owed, msg, id, what] {
    std::thread([&owed, msg, id, what] {
    qm::Result<json> result = qm::fail("unknown driver request");
    if (what == "document-open") {
      auto bytes = qm::base64_decode(text_of(msg, "bytes_base64"));
      if (!bytes) result = qm::fail("bytes_base64 is not base64");
      else
        result = qm::documents::request_document_open(text_of(msg, "project"), text_of(msg, "terminal"),
                                                      text_of(msg, "path"), std::move(*bytes));
    } else {
      json arguments = msg.contains("arguments") ? msg["arguments"] : json::object();
      bool save = msg.contains("save") && msg["save"].is_boolean() && msg["save"].get<bool>();
      result = qm::documents::request_document_operation(text_of(msg, "project"), text_of(msg, "terminal"),
                                                         text_of(msg, "path"), text_of(msg, "operation"), arguments,
                                                         save);
    }
    write_line("{\"id\":" + dump(id) + (result ? ",\"ok\":" + dump(*result) : ",\"error\":" + dump(json(result.error().message))) + "}");
    owed.done();
    }).detach();
  };
  if (!app.run_on_main_thread(std::move(start))) {
    write_line("{\"id\":" + dump(id) + ",\"error\":\"the event loop has ended\"}");
    owed.done();
  }
}

// A key given twice inside a command's arguments is refused as that argument's
// reader would refuse it; the page's own JSON.stringify can never send one.
std::optional<std::string> duplicate_key_refusal(const std::string& line, const qm::StrictJsonError& e) {
  if (e.kind != qm::StrictJsonError::Kind::DuplicateKey || e.path.size() < 3 || e.path[0] != "args") return std::nullopt;
  json lenient = json::parse(line, nullptr, false);
  if (lenient.is_discarded() || !lenient.is_object() || !lenient.contains("cmd") || !lenient["cmd"].is_string())
    return std::nullopt;
  return qm::fw::invalid_args_error(lenient["cmd"].get<std::string>(), e.path[1], e.message);
}

void handle_line(const qm::fw::App& app, Owed& owed, const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  auto strict = qm::parse_json_strict<json>(line, {.max_depth = 512});
  if (!strict) {
    json lenient = json::parse(line, nullptr, false);
    json id = !lenient.is_discarded() && lenient.is_object() && lenient.contains("id") ? lenient["id"] : json(nullptr);
    auto refusal = duplicate_key_refusal(line, strict.error());
    write_line("{\"id\":" + dump(id) + ",\"error\":" +
               dump(json(refusal ? *refusal : "the driver could not read this line: " + strict.error().message)) + "}");
    return;
  }
  json msg = std::move(*strict);
  if (!msg.is_object()) {
    write_line("{\"id\":null,\"error\":\"the driver could not read this line as a JSON object\"}");
    return;
  }
  json id = msg.contains("id") ? msg["id"] : json(nullptr);
  std::string window = msg.value("window", std::string("main"));
  if (msg.contains("driver")) {
    std::string what = msg["driver"].is_string() ? msg["driver"].get<std::string>() : "";
    if (what == "gateway-start" || what == "gateway-clients") {
      write_line("{\"id\":" + dump(id) + gateway_request(app, what) + "}");
      return;
    }
    if (what == "document-open" || what == "document-operation") return document_request(app, owed, msg, id, what);
    (void)app.run_on_main_thread([app, what, window, id] {
      if (what == "open-window") ensure_window(app, window);
      else if (what == "close-window") app.close_window(window);
      else {
        write_line("{\"id\":" + dump(id) + ",\"error\":\"unknown driver request\"}");
        return;
      }
      write_line("{\"id\":" + dump(id) + ",\"ok\":null}");
    });
    return;
  }
  if (!msg.contains("cmd") || !msg["cmd"].is_string()) {
    write_line("{\"id\":" + dump(id) + ",\"error\":\"the driver needs a \\\"cmd\\\" text\"}");
    return;
  }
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
    if (!body) {
      write_line("{\"id\":" + dump(id) + ",\"error\":\"body_base64 is not base64\"}");
      return;
    }
    invoke.body = std::move(*body);
    invoke.args = json::object();
  }
  owed.add();
  invoke.responder = std::make_shared<qm::fw::Responder>(invoke.cmd, [id, &owed](bool ok, json value) {
    if (ok && value.is_binary()) {
      const auto& bytes = value.get_binary();
      std::string text;
      qm::base64_encode_append(text, bytes.data(), bytes.size());
      write_line("{\"id\":" + dump(id) + ",\"ok\":\"" + text + "\",\"binary\":true}");
    } else {
      write_line("{\"id\":" + dump(id) + (ok ? ",\"ok\":" : ",\"error\":") + dump(value) + "}");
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
  qm::platform::ignore_sigpipe();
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

  static Owed owed;
  qm::app::RunOptions options;
  options.args = args;
  options.make_host = [] {
    return std::make_unique<qm::fw::HeadlessHost>(
        [](const std::string& window, const std::string& event, const json& payload) {
          write_line("{\"event\":" + dump(json(event)) + ",\"payload\":" + dump(payload) + ",\"window\":" +
                     dump(json(window)) + "}");
        });
  };
  options.on_built = [](const qm::fw::App& app) {
    std::thread([app] {
      std::string line;
      while (std::getline(std::cin, line)) handle_line(app, owed, line);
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
  // Worker threads may still be running bodies; end without running static destructors under them.
  std::_Exit(code);
}
