// The agent-CLI and AI-service commands as the page reaches them through
// quillmere-driver, with a private home, a controlled PATH and fake CLIs.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "platform/proc_info.h"
#include "support/driver_client.h"
#include "support/test_support.h"

namespace qm::integrations {
namespace {

namespace fs = std::filesystem;
using test::ojson;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

const char* kInvalid = "Invalid integrations config. Fix it before saving.";

// Makes a fake CLI: the body runs under /bin/sh with mode 0755, so the driver can find it on the
// PATH and start it. An empty body exits 0. Calling this again for the same path puts a new body
// in place, which the Codex fake below depends on.
void script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  test::write_executable(path, "#!/bin/sh\n" + body + "\n", fs::perms(0755));
}

// The base supplies root and home before these members are initialised, so their initialisers may
// use them. The marker comes from the temporary folder's name, which keeps two sandboxes running
// at once from counting each other's processes.
struct Sandbox : test::DriverSandbox {
  fs::path bin = root / "bin";
  fs::path record = home / ".orvel/agent/integrations.json";
  std::string marker = "qm-fake-" + root.path().filename().string();

  Env env(const std::string& path) const {
    return {{"PATH", path},
            {"QM_FAKE_MARKER", marker},
            {"NPM_CONFIG_PREFIX", std::nullopt},
            {"PNPM_HOME", std::nullopt},
            {"VOLTA_HOME", std::nullopt},
            {"NVM_BIN", std::nullopt},
            {"CODEX_HOME", std::nullopt},
            {"CLAUDE_CONFIG_DIR", std::nullopt},
            {"GEMINI_CLI_HOME", std::nullopt},
            {"ANTHROPIC_API_KEY", std::nullopt},
            {"GEMINI_CLI_SYSTEM_SETTINGS_PATH", std::nullopt},
            {"GOOGLE_GENAI_USE_GCA", std::nullopt},
            {"GOOGLE_GENAI_USE_VERTEXAI", std::nullopt},
            {"GEMINI_API_KEY", std::nullopt},
            {"GOOGLE_API_KEY", std::nullopt}};
  }

  // The processes (other than `except`) that carry this sandbox's marker in their environment.
  std::vector<pid_t> marked_processes(pid_t except) const {
    std::vector<pid_t> out;
    // Children inherit the environment, so the marker also finds a grandchild whose parent has
    // exited, which a walk over parent ids would miss.
    for (const ProcStat& p : list_proc_stats()) {
      if (p.pid == except || p.ended()) continue;
      // A process that has gone, or whose environment may not be read, yields an empty string here
      // and so counts as unmarked.
      std::ifstream in("/proc/" + std::to_string(p.pid) + "/environ", std::ios::binary);
      std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (env.find("QM_FAKE_MARKER=" + marker) != std::string::npos) out.push_back(p.pid);
    }
    return out;
  }
};

// One driver serves the whole test while the record changes on disk between calls, so the
// expectations hold only if the commands read the file afresh.
TEST(IntegrationsDriver, HomeAndSetupState) {
  Sandbox box;
  test::DriverClient d(box.options(box.env("/usr/bin:/bin")));
  EXPECT_EQ(d.call("detect_home")["ok"], box.home.string());
  EXPECT_EQ(d.call("needs_ai_setup")["ok"], true);
  ojson finished = d.call("finish_ai_setup", {{"useApi", false}});
  // contains has to come first: operator[] on a non-const object adds a missing "ok" as null, so
  // an error reply would pass the null test alone.
  EXPECT_TRUE(finished.contains("ok") && finished["ok"].is_null()) << finished.dump();
  EXPECT_EQ(test::read_text(box.record), "{\n  \"setupComplete\": true,\n  \"commitProvider\": null\n}");
  EXPECT_EQ(d.call("needs_ai_setup")["ok"], false);
  EXPECT_EQ(d.call("finish_ai_setup", {{"useApi", "no"}})["error"],
            "invalid args `useApi` for command `finish_ai_setup`: invalid type: string \"no\", expected a boolean");

  // Valid JSON, but without setupComplete the record is refused instead of being taken as a fresh
  // start. The writing command fails too, and the user's text must still be there afterwards.
  test::write_text(box.record, "{}");
  EXPECT_EQ(d.call("needs_ai_setup")["error"], kInvalid);
  EXPECT_EQ(d.call("finish_ai_setup", {{"useApi", true}})["error"], kInvalid);
  EXPECT_EQ(d.call("ai_summary_setup_required")["error"], kInvalid);
  EXPECT_EQ(test::read_text(box.record), "{}");

  // Claude Code chosen with a consent for another runtime: the setup is needed again.
  test::write_text(box.record, R"({"setupComplete": true, "commitProvider": "claude",
      "claudeApiConsent": {"version": 1, "runtime": {"binaryPath": "/old", "homePath": ""}}})");
  // The record has no runtimes entry, so Claude's runtime has two empty paths. The consent names
  // /old, the two differ, and setupComplete being true isn't enough.
  EXPECT_EQ(d.call("needs_ai_setup")["ok"], true);
  EXPECT_EQ(d.call("ai_summary_setup_required")["ok"], true);
  test::write_text(box.record, R"({"setupComplete": true, "commitProvider": "gemini"})");
  EXPECT_EQ(d.call("ai_summary_setup_required")["ok"], false);
  test::write_text(box.record, R"({"setupComplete": true, "commitProvider": "openai"})");
  EXPECT_EQ(d.call("ai_summary_setup_required")["error"], "Unknown AI integration. Open Settings → AI providers.");
  EXPECT_EQ(d.finish(), 0);
}

// The expected list is claude, gemini, cursor although the PATH names the folder of cursor-agent
// first: the order isn't taken from the search path.
TEST(IntegrationsDriver, DetectsInstalledAgentsInCatalogueOrder) {
  Sandbox box;
  fs::create_directories(box.home / ".local/bin");
  // This folder isn't on the PATH given to the driver, so finding claude shows that the home's
  // .local/bin is searched as well.
  fs::copy_file("/bin/true", box.home / ".local/bin/claude");
  fs::path npm = box.root / "npm";
  fs::path entry = npm / "lib/node_modules/@google/gemini-cli/bundle/gemini.js";
  script(entry, "");
  test::write_text(entry, "#!/usr/bin/env node\nconsole.log(1)\n");
  fs::create_directories(npm / "bin");
  fs::create_symlink("../lib/node_modules/@google/gemini-cli/bundle/gemini.js", npm / "bin/gemini");
  script(box.bin / "cursor-agent", "exit 0");
  script(box.root / "nodebin/node", "exit 0");

  // System folders are left out so that a node or agent CLI installed on the machine can't change
  // the result.
  const std::string with_node = box.bin.string() + ":" + (npm / "bin").string() + ":" + (box.root / "nodebin").string();
  {
    test::DriverClient d(box.options(box.env(with_node)));
    ojson list = d.call("detect_agent_clis")["ok"];
    EXPECT_EQ(list, ojson::parse(R"([{"id":"claude","name":"Claude Code","program":")" +
                                 (box.home / ".local/bin/claude").string() +
                                 R"("},{"id":"gemini","name":"Gemini CLI","program":")" + (npm / "bin/gemini").string() +
                                 R"("},{"id":"cursor","name":"Cursor CLI","program":")" +
                                 (box.bin / "cursor-agent").string() + R"("}])"));
    EXPECT_EQ(d.finish(), 0);
  }
  // Same files, but no node on the PATH: gemini's script could not start, so it drops out and
  // cursor moves from index 2 to index 1.
  test::DriverClient d(box.options(box.env(box.bin.string() + ":" + (npm / "bin").string())));
  ojson list = d.call("detect_agent_clis")["ok"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["id"], "cursor");
  EXPECT_EQ(d.finish(), 0);
}

TEST(IntegrationsDriver, RuntimeChecksStoreNothingAndProfilesRunScriptsThroughNode) {
  Sandbox box;
  script(box.bin / "node", "exit 0");
  test::write_text(box.root / "notes.txt", "just text\n");
  test::write_text(box.root / "tool.js", "console.log(1)\n");
  test::DriverClient d(box.options(box.env(box.bin.string() + ":/usr/bin:/bin")));
  // The runtimes passed here are refused: one has an argument after the command name, one a
  // relative folder, one is a plain text file. The record must not exist afterwards.
  auto save = [&](const ojson& runtime) {
    return d.call("save_ai_runtime", {{"id", "codex"}, {"runtime", runtime}}, "main", std::chrono::seconds(30));
  };
  EXPECT_EQ(save({{"binaryPath", "codex --yolo"}})["error"],
            "Use an executable path or command name, not a shell command or arguments.");
  EXPECT_EQ(save({{"homePath", "codex-home"}})["error"], "Use an absolute path or ~/ for the configuration folder.");
  EXPECT_EQ(save({{"binaryPath", (box.root / "notes.txt").string()}})["error"], "Selected file is not an executable CLI.");
  EXPECT_FALSE(fs::exists(box.record));

  // tool.js has no shebang, so the launch becomes the node found on the PATH, with the script as
  // first argument and the profile's own --x after it.
  ojson profile = {{"id", "p"}, {"name", "Tool"}, {"program", (box.root / "tool.js").string()}, {"args", {"--x"}}};
  ojson launch = d.call("resolve_terminal_profile", {{"profile", profile}})["ok"];
  EXPECT_EQ(launch, (ojson{{"shellPath", (box.bin / "node").string()},
                           {"shellArgs", {(box.root / "tool.js").string(), "--x"}}}));
  EXPECT_EQ(d.finish(), 0);
}

TEST(IntegrationsDriver, ScanRunsTheServicesTogetherAndLeavesNoProcess) {
  Sandbox box;
  // Codex's status query hangs; Gemini CLI answers after 5 s, leaving a child that holds its output.
  script(box.bin / "codex", "sleep 600");
  script(box.bin / "gemini", "sleep 300 &\nsleep 5\necho 0.1.0");
  test::DriverClient d(box.options(box.env(box.bin.string() + ":/usr/bin:/bin")));
  auto t0 = std::chrono::steady_clock::now();
  ojson view = d.call("detect_ai_services", ojson::object(), "main", std::chrono::seconds(40))["ok"];
  auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that Gemini's answer at 5 s doesn't end the scan while Codex still
  // hangs. The upper one shows that neither the 600 s sleep nor the 300 s child holding Gemini's
  // output is waited out.
  EXPECT_GE(took, std::chrono::seconds(11));
  EXPECT_LT(took, std::chrono::seconds(17));
  ASSERT_EQ(view["services"].size(), 3u) << view.dump();
  EXPECT_EQ(view["services"][0]["id"], "codex");
  EXPECT_EQ(view["services"][0]["status"], "check-failed");
  EXPECT_EQ(view["services"][1]["id"], "claude");
  EXPECT_EQ(view["services"][1]["status"], "not-installed");
  EXPECT_EQ(view["services"][2]["id"], "gemini");
  // The script printed a version, so the CLI counts as installed, but the new home and the
  // environment hold no sign-in.
  EXPECT_EQ(view["services"][2]["status"], "signed-out");
  EXPECT_EQ(view["setupComplete"], false);
  EXPECT_EQ(view["claudeConsentRequired"], false);
  // Stopped processes may need a moment to vanish, hence the polling. The driver carries the
  // marker itself and is left out by its pid.
  EXPECT_TRUE(test::wait_until([&] { return box.marked_processes(d.pid()).empty(); }, std::chrono::seconds(3)));
  EXPECT_EQ(d.finish(), 0);
}

TEST(IntegrationsDriver, ConnectingNeedsTheExactReplyWord) {
  Sandbox box;
  // login answers the sign-in query. exec drains its input first, so the sender isn't cut off by a
  // closed pipe, then prints one event. The spaces around WORD mean the reply is trimmed before it
  // is compared.
  const std::string codex = "case \"$1\" in\n"
                            "  login) echo 'Logged in using ChatGPT';;\n"
                            "  exec) cat > /dev/null; echo '{\"type\":\"item.completed\",\"item\":"
                            "{\"type\":\"agent_message\",\"text\":\" WORD \"}}';;\n"
                            "esac";
  auto fake_codex = [&](const std::string& word) {
    std::string body = codex;
    body.replace(body.find("WORD"), 4, word);
    script(box.bin / "codex", body);
  };
  // The consent is planted to see what happens to it: it stays through the failed attempt and is
  // gone after Codex is connected.
  test::write_text(box.record, R"({"setupComplete": false, "commitProvider": null,
      "claudeApiConsent": {"version": 1, "runtime": {"binaryPath": "", "homePath": ""}}})");
  test::DriverClient d(box.options(box.env(box.bin.string() + ":/usr/bin:/bin")));
  auto connect = [&](ojson args) { return d.call("connect_ai_service", args, "main", std::chrono::seconds(60)); };

  fake_codex("quillmere-ok");
  std::string before = test::read_text(box.record);
  EXPECT_EQ(connect({{"id", "codex"}})["error"],
            "CLI did not return the verification response. No integration was changed.");
  EXPECT_EQ(test::read_text(box.record), before);

  fake_codex("QUILLMERE-OK");
  ojson connected = connect({{"id", "codex"}, {"acknowledgement", nullptr}});
  EXPECT_TRUE(connected.contains("ok") && connected["ok"].is_null()) << connected.dump();
  EXPECT_EQ(test::read_text(box.record), "{\n  \"setupComplete\": true,\n  \"commitProvider\": \"codex\"\n}");

  EXPECT_EQ(connect({{"id", "openai"}})["error"], "Unknown AI integration.");
  EXPECT_EQ(d.finish(), 0);

  script(box.bin / "claude", "echo '{\"is_error\": false, \"result\": \"QUILLMERE-OK\"}'");
  Env env = box.env(box.bin.string() + ":/usr/bin:/bin");
  env.emplace_back("ANTHROPIC_API_KEY", "sk-test");
  test::DriverClient c(box.options(env));
  EXPECT_EQ(c.call("connect_ai_service", {{"id", "claude"}, {"acknowledgement", "i understand"}}, "main",
                   std::chrono::seconds(60))["error"],
            "Claude Code API billing consent required. Open Settings → AI providers and type I understand before "
            "verification or use.");
  ojson ok = c.call("connect_ai_service", {{"id", "claude"}, {"acknowledgement", "I understand"}}, "main",
                    std::chrono::seconds(60));
  EXPECT_TRUE(ok.contains("ok")) << ok.dump();
  ojson stored = ojson::parse(test::read_text(box.record));
  EXPECT_EQ(stored["commitProvider"], "claude");
  EXPECT_EQ(stored["claudeApiConsent"]["version"], 1);
  // The stored consent fits the runtime just verified, unlike the /old one in the first test, so
  // no further setup is asked for.
  EXPECT_EQ(c.call("needs_ai_setup")["ok"], false);
  EXPECT_EQ(c.finish(), 0);
}

}  // namespace
}  // namespace qm::integrations
