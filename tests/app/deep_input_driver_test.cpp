// Deeply nested input through every reader the page's commands reach: the
// user's settings file (as read at start and by apps_list and plugins_state,
// and as written by config_write), other programs' files listed by
// mcp_servers_list (JSON with comments and TOML), and the wire itself. Each is
// fed a million levels of "[", of {"a": and of TOML inline tables (dotted
// TOML headers too), both closed and left open: nothing crashes, and each
// answers as it does for any unreadable input.
#include <gtest/gtest.h>

#include <functional>

#include "support/driver_client.h"
#include "support/test_support.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;

constexpr size_t kMillion = 1000000;

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(piece);
  return out;
}

struct Nesting {
  const char* name;
  std::function<std::string(size_t levels, bool closed)> value;  // a JSON or TOML value
  bool toml;
};

const std::vector<Nesting>& nestings() {
  static const std::vector<Nesting> all = {
      {"arrays", [](size_t n, bool closed) { return repeat("[", n) + (closed ? repeat("]", n) : ""); }, false},
      {"objects", [](size_t n, bool closed) { return repeat("{\"a\":", n) + "1" + (closed ? repeat("}", n) : ""); },
       false},
      {"toml inline tables", [](size_t n, bool closed) { return repeat("{a = ", n) + "1" + (closed ? repeat("}", n) : ""); },
       true},
      {"toml inline arrays", [](size_t n, bool closed) { return repeat("[", n) + "1" + (closed ? repeat("]", n) : ""); },
       true},
  };
  return all;
}

// The most levels of a closed value whose text stays under `cap` bytes.
size_t levels_within(const Nesting& n, size_t cap) {
  size_t per_level = n.value(2, true).size() - n.value(1, true).size();
  return std::min(kMillion, (cap - 64) / per_level);
}

TEST(DeepInputDriver, TheSettingsFileNestedWithoutBoundIsReadAsUnreadable) {
  const size_t cap = 1048576;  // the settings file's size limit
  for (const auto& n : nestings()) {
    if (n.toml) continue;
    for (bool closed : {true, false}) {
      SCOPED_TRACE(std::string(n.name) + (closed ? " closed" : " open"));
      DriverSandbox box;
      fs::create_directories(box.folder);
      const size_t levels = closed ? levels_within(n, cap) : std::min(kMillion, (cap - 64) / n.value(1, false).size());
      ASSERT_GT(levels, 100000u);
      write_text(box.folder / "quillmere.json", "{\"applications\": {\"x\": " + n.value(levels, closed) + (closed ? "}}" : ""));
      DriverClient d(box.options());
      // The file reads as an empty document: the same answers as with no file.
      auto apps = d.call("apps_list", ojson::object(), "main", std::chrono::seconds(30));
      EXPECT_TRUE(apps.contains("ok")) << apps.dump().substr(0, 300);
      auto plugins = d.call("plugins_state", ojson::object(), "main", std::chrono::seconds(30));
      EXPECT_TRUE(plugins.contains("ok")) << plugins.dump().substr(0, 300);
      auto read = d.call("config_read", ojson::object(), "main", std::chrono::seconds(30));
      EXPECT_TRUE(read.contains("ok")) << read.dump().substr(0, 300);
      EXPECT_EQ(d.finish(), 0) << d.stderr_text().substr(0, 2000);
    }
  }
}

TEST(DeepInputDriver, ConfigWriteRefusesADeepTextAndWritesNothing) {
  DriverSandbox box;
  DriverClient d(box.options());
  for (const auto& n : nestings()) {
    if (n.toml) continue;
    for (bool closed : {true, false}) {
      SCOPED_TRACE(std::string(n.name) + (closed ? " closed" : " open"));
      auto text = [&](size_t levels) {
        return "{\"applications\": {\"x\": " + n.value(levels, closed) + (closed ? "}}" : "");
      };
      // A million levels are too deep or too large; as many as the size limit allows are too deep.
      auto huge = d.call("config_write", {{"text", text(kMillion)}}, "main", std::chrono::seconds(60));
      ASSERT_TRUE(huge.contains("error")) << huge.dump().substr(0, 300);
      const std::string said = huge["error"].get<std::string>();
      EXPECT_TRUE(said == "quillmere.json is larger than 1 MiB." ||
                  said.starts_with("quillmere.json is not valid JSON: recursion limit exceeded at line 1, column "))
          << said;
      const size_t levels = closed ? levels_within(n, 1048576) : (1048576 - 64) / n.value(1, false).size();
      auto answer = d.call("config_write", {{"text", text(levels)}}, "main", std::chrono::seconds(60));
      ASSERT_TRUE(answer.contains("error")) << answer.dump().substr(0, 300);
      EXPECT_TRUE(answer["error"].get<std::string>().starts_with(
          "quillmere.json is not valid JSON: recursion limit exceeded at line 1, column "))
          << answer["error"];
    }
  }
  EXPECT_FALSE(fs::exists(box.folder / "quillmere.json"));
  // A file nested as deep as any reader allows is still written.
  const std::string fine = "{\"applications\": {\"x\": " + repeat("[", 100) + repeat("]", 100) + "}}";
  EXPECT_TRUE(d.call("config_write", {{"text", fine}}).contains("ok"));
  EXPECT_EQ(d.finish(), 0) << d.stderr_text().substr(0, 2000);
}

// Other programs' files: the listing leaves out what it cannot read and
// lists the rest.
TEST(DeepInputDriver, McpServersListLeavesOutOtherProgramsDeepFiles) {
  struct Route {
    const char* agent;
    fs::path file;  // under the home
    bool toml;
  };
  const std::vector<Route> routes = {
      {"claude", ".claude.json", false},
      {"gemini", ".gemini/settings.json", false},
      {"codex", ".codex/config.toml", true},
  };
  for (const auto& n : nestings()) {
    for (bool closed : {true, false}) {
      SCOPED_TRACE(std::string(n.name) + (closed ? " closed" : " open"));
      DriverSandbox box;
      fs::create_directories(box.home / ".claude");  // an installed agent
      for (const auto& r : routes) {
        fs::create_directories((box.home / r.file).parent_path());
        if (r.toml != n.toml) {
          // The other agents keep a readable server, listed alongside.
          write_text(box.home / r.file, r.toml ? "[mcp_servers.ok]\ncommand = \"ok\"\n"
                                               : "{\"mcpServers\": {\"ok\": {\"command\": \"ok\"}}}");
        } else if (r.toml) {
          write_text(box.home / r.file, "[mcp_servers.ok]\ncommand = \"ok\"\n[mcp_servers.deep]\ncommand = \"x\"\nenv = " +
                                            n.value(kMillion, closed) + "\n");
        } else {
          write_text(box.home / r.file, "{\"mcpServers\": {\"ok\": {\"command\": \"ok\"}, \"deep\": " +
                                            n.value(kMillion, closed) + (closed ? "}}" : ""));
        }
      }
      DriverClient d(box.options({{"CODEX_HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}}));
      auto list = d.call("mcp_servers_list", ojson::object(), "main", std::chrono::seconds(60));
      ASSERT_TRUE(list.contains("ok")) << list.dump().substr(0, 300);
      std::vector<std::string> listed;
      for (const auto& s : list["ok"]["servers"]) listed.push_back(s["agent"].get<std::string>() + "/" + s["name"].get<std::string>());
      for (const auto& r : routes) {
        const bool deep_here = r.toml == n.toml;
        EXPECT_EQ(std::count(listed.begin(), listed.end(), std::string(r.agent) + "/ok"), deep_here ? 0 : 1)
            << r.agent << ": " << list["ok"]["servers"].dump();
      }
      EXPECT_EQ(d.finish(), 0) << d.stderr_text().substr(0, 2000);
    }
  }
}

// Dotted TOML keys and headers nest tables without any bracket.
TEST(DeepInputDriver, McpServersListLeavesOutDeepTomlHeadersAndKeys) {
  for (const std::string& text : {"[mcp_servers.ok]\ncommand = \"ok\"\n[" + repeat("a.", kMillion) + "a]\nb = 1\n",
                                  "[mcp_servers.ok]\ncommand = \"ok\"\n" + repeat("a.", kMillion) + "a = 1\n",
                                  "[mcp_servers.ok]\ncommand = \"ok\"\n[[" + repeat("a.", kMillion) + "a]]\n"}) {
    SCOPED_TRACE(text.substr(30, 40));
    DriverSandbox box;
    fs::create_directories(box.home / ".codex");
    write_text(box.home / ".codex/config.toml", text);
    DriverClient d(box.options({{"CODEX_HOME", std::nullopt}}));
    auto list = d.call("mcp_servers_list", ojson::object(), "main", std::chrono::seconds(60));
    ASSERT_TRUE(list.contains("ok")) << list.dump().substr(0, 300);
    for (const auto& s : list["ok"]["servers"]) EXPECT_NE(s["agent"], "codex") << s.dump();
    EXPECT_EQ(d.finish(), 0) << d.stderr_text().substr(0, 2000);
  }
}

// The wire: a line nested without bound, in its arguments or its id, is
// answered (with no id: none could be read), not crashed on.
TEST(DeepInputDriver, AnInvokeNestedWithoutBoundIsRefused) {
  DriverSandbox box;
  DriverClient d(box.options());
  size_t sent = 0;
  for (const auto& n : nestings()) {
    if (n.toml) continue;
    for (bool closed : {true, false}) {
      SCOPED_TRACE(std::string(n.name) + (closed ? " closed" : " open"));
      d.send_line("{\"cmd\":\"config_read\",\"args\":{\"x\":" + n.value(kMillion, closed) + (closed ? "}}" : ""));
      d.send_line("{\"id\":" + n.value(kMillion, closed) + (closed ? "}" : ""));
      sent += 2;
      // Lines are read in order: once this answers, the two before it have.
      EXPECT_EQ(d.call("pong", ojson::object(), "main", std::chrono::seconds(60))["ok"], nullptr);
      size_t refused = 0;
      for (const auto& l : d.lines())
        if (l.contains("error") && l.value("id", ojson(1)).is_null() &&
            l["error"].get<std::string>().find("recursion limit exceeded") != std::string::npos)
          ++refused;
      EXPECT_EQ(refused, sent);
    }
  }
  EXPECT_EQ(d.finish(), 0) << d.stderr_text().substr(0, 2000);
}

}  // namespace
}  // namespace qm::test
