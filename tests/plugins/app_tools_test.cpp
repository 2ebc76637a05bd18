// The agents' app tools in-process: the argument records, the definitions,
// the refusals before any app is touched, and the script driver with a fake
// pwsh (real processes, a private temp folder).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/process.h"
#include "plugins/apps/app_tool_args.h"
#include "plugins/apps/app_tools.h"
#include "plugins/apps/app_windows.h"
#include "plugins/apps/script_driver.h"
#include "plugins/gateway/mcp_dispatch.h"
#include "plugins/gateway/neighbours.h"
#include "plugins/gateway/plugin_gateway.h"
#include "support/gateway_doubles.h"
#include "support/test_support.h"

namespace qm::plugins {
using fw::sorted_json;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

sorted_json j(const char* text) { return sorted_json::parse(text); }

// Every row goes through all three readers, so a row shows both who accepts a shape and who must
// refuse it. Arrays are read by position: ["x","s"] is app and script to one reader, app and tool
// to another, and no refresh flag to the third.
TEST(AppToolArguments, RecordsAreReadStrictly) {
  // The three flags say whether read_list_arguments, read_run_arguments and read_app_arguments, in
  // that order, accept the text in args.
  struct Case {
    const char* args;
    bool list, run, app;
  };
  // The rows fix the rules for optional values. A null timeoutSeconds counts as absent, but a null
  // refresh is refused. A timeout must be a whole number from zero up, and 18446744073709551615,
  // the largest unsigned 64-bit value, still fits. Unknown keys refuse the record, and so does an
  // array with too many entries. For an app call, "arguments" may be an object or null but not an
  // array.
  const Case cases[] = {
      {"null", false, false, false},
      {"{}", true, false, false},
      {R"({"refresh":true})", true, false, false},
      {R"({"refresh":null})", false, false, false},
      {R"({"refresh":"yes"})", false, false, false},
      {"[true]", true, false, false},
      {R"({"app":"x","script":"s"})", false, true, false},
      {R"({"app":"x","script":"s","args":1})", false, false, false},
      {R"(["x","s"])", false, true, true},
      {R"(["x"])", false, false, true},
      {R"(["x","s",{},null])", false, false, true},
      {R"(["x","s",5])", false, true, false},
      {R"(["x","s",{},null,1])", false, false, false},
      {R"({"app":"x","script":"s","timeoutSeconds":null})", false, true, false},
      {R"({"app":"x","script":"s","timeoutSeconds":-1})", false, false, false},
      {R"({"app":"x","script":"s","timeoutSeconds":2.5})", false, false, false},
      {R"({"app":"x","script":"s","timeoutSeconds":18446744073709551615})", false, true, false},
      {R"({"app":"x","arguments":[]})", false, false, false},
      {R"({"app":"x","tool":null,"arguments":null})", false, false, true},
      {R"({"app":"x","tool":"t","arguments":{"a":1}})", false, false, true},
      {R"({"app":"x","timeoutSeconds":"5"})", false, false, false},
      {R"("x")", false, false, false},
  };
  for (const auto& c : cases) {
    sorted_json v = j(c.args);
    EXPECT_EQ(read_list_arguments(v).has_value(), c.list) << c.args;
    EXPECT_EQ(read_run_arguments(v).has_value(), c.run) << c.args;
    EXPECT_EQ(read_app_arguments(v).has_value(), c.app) << c.args;
  }
  auto run = read_run_arguments(j(R"(["x","s"])"));
  EXPECT_EQ(run->app, "x");
  EXPECT_EQ(run->script, "s");
  // The reader leaves a missing timeout unset; the default comes from clamp_timeout_seconds.
  EXPECT_FALSE(run->timeout_seconds);
  EXPECT_TRUE(read_list_arguments(j(R"({"refresh":true})"))->refresh);
  auto call = read_app_arguments(j(R"({"app":"x","tool":"t","arguments":{"a":1},"timeoutSeconds":7})"));
  EXPECT_EQ(*call->tool, "t");
  EXPECT_EQ(*call->arguments, j(R"({"a":1})"));
  EXPECT_EQ(*call->timeout_seconds, 7u);

  // An unset timeout becomes 120 s, and a given one is held between 5 and 240: 0 gives 5, 1000
  // gives 240 and 60 stays as it is.
  EXPECT_EQ(clamp_timeout_seconds(std::nullopt), 120u);
  EXPECT_EQ(clamp_timeout_seconds(0), 5u);
  EXPECT_EQ(clamp_timeout_seconds(1000), 240u);
  EXPECT_EQ(clamp_timeout_seconds(60), 60u);

  std::string four_thousand(3999, 'a');
  four_thousand += "\u00e9";  // 4000 characters, 4001 bytes
  EXPECT_EQ(script_preview(four_thousand), four_thousand);
  // With 4001 characters the preview keeps the first 4000 and puts an ellipsis on a line of its
  // own. The two-byte last character shows that the limit counts characters: a limit of 4000 bytes
  // would already have cut the text above.
  EXPECT_EQ(script_preview(four_thousand + "b"), four_thousand + "\n\u2026");
}

TEST(AppToolDefinitions, FourToolsWithTheirSchemas) {
  auto script = app_script_tool_definitions();
  auto mcp = app_mcp_tool_definitions();
  ASSERT_EQ(script.size(), 2u);
  ASSERT_EQ(mcp.size(), 2u);
  EXPECT_EQ(script[0]["name"], "quillmere_list_apps");
  EXPECT_EQ(script[1]["name"], "quillmere_app_script");
  EXPECT_EQ(mcp[0]["name"], "quillmere_app_tools");
  EXPECT_EQ(mcp[1]["name"], "quillmere_app_call");
  for (const auto* list : {&script, &mcp})
    for (const auto& d : *list) {
      // The four keys are name, description, inputSchema and annotations; a definition that gains
      // another fails here.
      EXPECT_EQ(d.size(), 4u) << d.dump();
      EXPECT_EQ(d["inputSchema"]["additionalProperties"], false);
      EXPECT_EQ(d["annotations"].size(), 3u);
    }
  // Listing needs no argument, so its schema has no "required" at all, not an empty list.
  EXPECT_FALSE(script[0]["inputSchema"].contains("required"));
  EXPECT_EQ(script[0]["annotations"], j(R"({"destructiveHint":false,"openWorldHint":false,"readOnlyHint":true})"));
  EXPECT_EQ(mcp[1]["annotations"], j(R"({"destructiveHint":true,"openWorldHint":true,"readOnlyHint":false})"));
  EXPECT_EQ(mcp[1]["inputSchema"]["required"], j(R"(["app","tool"])"));
  // Both tools that run something must offer the same timeout range.
  EXPECT_EQ(script[1]["inputSchema"]["properties"]["timeoutSeconds"],
            mcp[1]["inputSchema"]["properties"]["timeoutSeconds"]);
  // In JSON Schema maxLength counts characters, while the tool itself limits bytes. A script of
  // 40,000 two-byte characters fits this schema and is still refused by the handler, as the next
  // test shows.
  EXPECT_EQ(script[1]["inputSchema"]["properties"]["script"],
            j(R"({"type":"string","minLength":1,"maxLength":65536})"));
  std::string guidance(kAppGuidanceText);
  // The shared guidance is part of the first tool's description and is not repeated in the one for
  // calls.
  EXPECT_EQ(script[0]["description"], "List installed applications agents can script. " + guidance);
  EXPECT_EQ(mcp[1]["description"].get<std::string>().find(guidance), std::string::npos);
}

// All calls are made with a null scope. Malformed arguments must still be reported as such, which
// shows that the arguments are checked before the scope, and the deliverer fails the test if a
// prompt gets as far as the user.
TEST(AppToolCalls, RefusalsBeforeAnyAppIsTouched) {
  PromptDeliverer none = [](sorted_json) { ADD_FAILURE() << "nothing may be delivered"; };
  // A discarded JSON value stands for "no arguments": the key is then left out of the params,
  // which is not the same as sending null.
  auto call = [](const char* name, sorted_json args) {
    sorted_json params = {{"name", name}};
    if (!args.is_discarded()) params["arguments"] = std::move(args);
    return params;
  };
  struct Case {
    sorted_json params;
    int32_t code;  // 0: a tool result
    std::string message;
  };
  sorted_json missing = sorted_json(sorted_json::value_t::discarded);
  // 80,000 bytes are over the 65,536 allowed although 40,000 characters are not, so this row fails
  // only if bytes are counted.
  std::string huge;
  for (int i = 0; i < 40000; ++i) huge += "\u00e9";  // 40,000 characters, 80,000 bytes
  const std::string no_scope =
      "Application scripting requires an allowed client and a live terminal with a project folder.";
  // The last row has no tool, yet it gets the scope refusal: the reader accepts a record with only
  // an app, and a missing tool is not reported before the scope is checked.
  std::vector<Case> cases = {
      {call("quillmere_list_apps", missing), -32602, "Expected an optional refresh flag."},
      {call("quillmere_list_apps", j(R"({"refresh":null})")), -32602, "Expected an optional refresh flag."},
      {call("quillmere_list_apps", j("{}")), 0, no_scope},
      {call("quillmere_app_script", j(R"({"app":"x"})")), -32602, "Expected app and script."},
      {call("quillmere_app_script", sorted_json{{"app", "x"}, {"script", huge}}), -32602, "The script is larger than 64 KiB."},
      {call("quillmere_app_script", j(R"({"app":"x","script":"1"})")), 0, no_scope},
      {call("quillmere_app_tools", j(R"({"app":"x","arguments":[1]})")), -32602,
       "Expected app, and for a call its tool and arguments."},
      {call("quillmere_app_tools", j(R"({"app":"x","tool":"t","timeoutSeconds":5})")), 0, no_scope},
      {call("quillmere_app_call", j(R"(["x"])")), 0, no_scope},
  };
  for (const auto& c : cases) {
    std::string name = c.params["name"];
    // Each handler serves two of the four tools, so the name decides which one gets the call.
    bool script_side = name == "quillmere_list_apps" || name == "quillmere_app_script";
    McpOutcome out = script_side ? handle_app_script_tool_call(c.params, nullptr, none)
                                 : handle_app_mcp_tool_call(c.params, nullptr, none);
    // There are two ways to fail. Bad arguments give an error code and no result; a refusal is a
    // normal result marked isError, with its code and message in structuredContent.
    if (c.code) {
      ASSERT_FALSE(out.ok) << c.params.dump();
      EXPECT_EQ(out.code, c.code);
      EXPECT_EQ(out.message, c.message);
    } else {
      ASSERT_TRUE(out.ok) << c.params.dump();
      EXPECT_EQ(out.result["isError"], true);
      EXPECT_EQ(out.result["structuredContent"], (sorted_json{{"code", "not-authorized"}, {"message", c.message}}));
      // The text block repeats the structured content as JSON, so a client that reads only text
      // learns the same.
      EXPECT_EQ(out.result["content"][0]["text"], dump_wire(out.result["structuredContent"]));
    }
  }
}

// Through the gateway: a duplicate key anywhere in the request, the tool
// arguments included, refuses the whole request before any tool sees it.
TEST(AppToolCalls, GatewayReadsTheArgumentsStrictly) {
  test::TempDir dir;
  // The neighbours are test doubles except for the app tools, which are the real ones, so the
  // request takes the real path from the socket to the handler.
  GatewayNeighbours n = test::quiet_neighbours();
  n.app_tools = make_gateway_app_tools();
  ASSERT_TRUE(n.app_tools);
  auto gw = launch_plugin_gateway(
      {.data_dir = dir.path(), .neighbours = std::make_shared<const GatewayNeighbours>(std::move(n))});
  ASSERT_TRUE(gw);
  // The request is written by hand because a JSON object built in memory could not hold the same
  // key twice. Content-Length is the body's size in bytes, and the gateway's own secret goes along
  // as the bearer token.
  auto post = [&](const std::string& body) {
    std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string((*gw)->port()) +
                       "\r\nAuthorization: Bearer " + (*gw)->secret +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return test::http_exchange((*gw)->port(), head + body);
  };
  std::string twice = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"quillmere_app_script",)"
                           R"("arguments":{"app":"a","app":"b","script":"1"}}})");
  // The refusal is an HTTP status and not a JSON-RPC error, since the body is turned down before
  // it is taken as a call.
  EXPECT_TRUE(twice.starts_with("HTTP/1.1 400 Bad Request\r\n")) << twice;
  std::string once = post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"quillmere_app_script",)"
                          R"("arguments":{"app":"b","script":"1"}}})");
  ASSERT_TRUE(once.starts_with("HTTP/1.1 200 OK\r\n")) << once;
  // The body starts after the blank line, whose "\r\n\r\n" is the 4 characters skipped.
  sorted_json answer = sorted_json::parse(once.substr(once.find("\r\n\r\n") + 4));
  // This answer comes from the tool, so the same request with a single "app" did pass the strict
  // reader.
  EXPECT_EQ(answer["result"]["structuredContent"]["code"], "not-authorized");  // no terminal scope
}

TEST(AppWindowsText, HandlesAndDialogDescriptions) {
  struct HandleCase {
    const char* text;
    std::optional<int64_t> value;
  };
  // A handle is a decimal number with an optional sign and nothing around it. Both ends of the
  // int64 range are read exactly, and one above the top gives no value instead of wrapping to a
  // negative one.
  for (const auto& c : std::vector<HandleCase>{{"123", 123},
                                                {"+7", 7},
                                                {"-9", -9},
                                                {"", std::nullopt},
                                                {"-", std::nullopt},
                                                {" 1", std::nullopt},
                                                {"0x10", std::nullopt},
                                                {"9223372036854775807", INT64_MAX},
                                                {"-9223372036854775808", INT64_MIN},
                                                {"9223372036854775808", std::nullopt}})
    EXPECT_EQ(parse_window_handle(c.text), c.value) << c.text;

  // The form is the title, a colon, the texts and then each button in brackets. The empty text
  // leaves no gap.
  EXPECT_EQ(describe_dialog("Save As", {"Replace the file?", ""}, {"Yes", "No"}),
            "Save As: Replace the file? [Yes] [No]");
  // Outer white space goes, and each run of it inside, line breaks included, becomes one space.
  EXPECT_EQ(describe_dialog("  Busy\t\n", {"line one\n\n line two"}, {}), "Busy: line one line two");
  // A window whose only button is Cancel, in any case, counts as progress and not as a question,
  // so there is nothing to describe. A second button, as in the next check, makes it a dialog
  // again.
  EXPECT_EQ(describe_dialog("Working", {"Exporting"}, {"CANCEL"}), std::nullopt);
  EXPECT_EQ(describe_dialog("Working", {"Exporting"}, {"Cancel", "Details"}), "Working: Exporting [Cancel] [Details]");
  EXPECT_EQ(describe_dialog("", {}, {}), "(untitled dialog)");
  std::string long_text(400, 'a');
  EXPECT_EQ(describe_dialog(long_text, {}, {}), long_text);
  // 400 characters stay whole; the 401st is dropped and an ellipsis takes its place.
  EXPECT_EQ(describe_dialog(long_text + "b", {}, {}), long_text + "\u2026");
}

// ---- the script driver ----

class ScriptDriver : public ::testing::Test {
 protected:
  // The folders can be made here because the members below already hold their paths, and PATH and
  // TMPDIR already point at them.
  void SetUp() override {
    fs::create_directories(bin_);
    fs::copy_file(std::string(QUILLMERE_PLUGINS_TEST_DIR) + "/fake_pwsh.sh", bin_ / "pwsh");
    fs::create_directories(tmp_);
    fs::create_directories(project_);
    // A program of our own to stand for the app: its processes are ours to find and end.
    fs::copy_file("/bin/sleep", bin_ / "fakeapp");
    app_ = App{"fakeapp", "Fake App", "Fake.Application", (bin_ / "fakeapp").string(), std::nullopt};
    // The flag is kept by app id outside the fixture, so one left by an earlier test would make
    // this one probe first.
    mark_app_unfinished(app_.id, false);
  }
  // The JSON alternative is the outcome of a script that was started, even if it failed or was
  // stopped. The string is the reason why none could be started.
  std::variant<sorted_json, std::string> run(const std::string& script, std::chrono::nanoseconds timeout = 30s) {
    return run_app_script(app_, script, project_, timeout, ScriptClock::now());
  }
  // Each run puts its files in a private folder below TMPDIR, which nothing else here uses, so an
  // empty folder means that the run cleaned up.
  bool temp_empty() const { return fs::is_empty(tmp_); }

  // The order of these members matters: the paths are built from dir_ and the two environment
  // guards from the paths. Destruction runs the other way, so the guards go before the folder they
  // point into.
  test::TempDir dir_;
  fs::path bin_ = dir_ / "bin";
  fs::path tmp_ = dir_ / "tmp";
  fs::path project_ = dir_ / "project";
  test::ScopedEnv path_{"PATH", bin_.string() + ":/usr/bin:/bin"};
  test::ScopedEnv tmpdir_{"TMPDIR", tmp_.string()};
  App app_;
};

TEST_F(ScriptDriver, TemplateArgumentsAndOutcome) {
  App quoted = app_;
  // Both the straight and the curly apostrophe end a PowerShell literal, so the template below
  // must show each of them doubled.
  quoted.prog_id = "O'Brien\u2019s.App";
  std::string script = "#fake:copy\n#fake:modes\n#fake:echo it's fine\n#fake:err oops\n#fake:window 4242\n#fake:exit 3";
  auto ran = run_app_script(quoted, script, project_, 30s, ScriptClock::now());
  ASSERT_TRUE(std::holds_alternative<sorted_json>(ran)) << std::get<std::string>(ran);
  sorted_json out = std::get<sorted_json>(ran);
  EXPECT_EQ(out["app"], "fakeapp");
  EXPECT_EQ(out["exitCode"], 3);
  EXPECT_EQ(out["stdout"], "600\n700\nit's fine\n");  // the script and its private folder
  EXPECT_EQ(out["stderr"], "oops");
  EXPECT_EQ(out["stopped"], nullptr);
  EXPECT_EQ(out["message"], nullptr);
  EXPECT_EQ(out["timedOut"], false);
  EXPECT_EQ(out["truncated"], false);
  EXPECT_EQ(out["windowHwnd"], "4242");
  EXPECT_TRUE(out["durationMs"].is_number_integer());
  // The ten fields are those checked above. windowHwnd is the one that can be missing, as the next
  // test shows.
  EXPECT_EQ(out.size(), 10u);

  std::string received = test::read_text(project_ / "received.ps1");
  // The file starts with the UTF-8 byte order mark, without which Windows PowerShell would read
  // the curly quotes in the system's code page. Its three bytes are skipped in the comparison
  // below.
  ASSERT_TRUE(received.starts_with("\xEF\xBB\xBF")) << received;
  // The fake notes its command line with one argument per line and the script's path last. The
  // path is what follows the 6 characters of "-File\n", less the final line break, and is then
  // used to check the whole list.
  auto args = test::read_text(project_ / "received.args");
  std::string ps1 = args.substr(args.rfind("-File\n") + 6);
  ps1.pop_back();
  EXPECT_EQ(args, (bin_ / "pwsh").string() + "\n-NoProfile\n-NonInteractive\n-ExecutionPolicy\nBypass\n-File\n" + ps1 + "\n");
  // The run's folder is gone by now, so its layout is worked out from the noted path: a folder
  // directly below TMPDIR, holding a script with the same name. That name is the 14 characters of
  // "quillmere-app-" and 36 more.
  fs::path folder = fs::path(ps1).parent_path();
  std::string stem = fs::path(ps1).stem().string();
  EXPECT_EQ(folder.parent_path(), tmp_);
  EXPECT_EQ(folder.filename().string(), stem);
  EXPECT_TRUE(stem.starts_with("quillmere-app-") && stem.size() == 14 + 36) << stem;
  // The script reports back through these two files: the processes it started in ".pids" and the
  // app's window in ".window".
  std::string pids = (folder / (stem + ".pids")).string(), window = (folder / (stem + ".window")).string();
  // The template prefers a running instance and creates one only if there is none. Comparing the
  // process ids before and after tells which ones are new; these go into ".pids" before the
  // agent's script runs, so a run that is stopped later can still end them. The finally block
  // notes the window even if the script fails, and quits only an instance that this run started
  // and that is not visible. A negative handle gets 2^32 added, so -1 becomes 4294967295.
  std::string expected =
      "$ErrorActionPreference = 'Stop'\n"
      "$ProgressPreference = 'SilentlyContinue'\n"
      "[Console]::OutputEncoding = [Text.Encoding]::UTF8\n"
      "$before = @(Get-Process -Name 'fakeapp' -ErrorAction SilentlyContinue | ForEach-Object Id)\n"
      "$app = $null\n"
      "try { $app = [Runtime.InteropServices.Marshal]::GetActiveObject('O''Brien\u2019\u2019s.App') } catch { }\n"
      "if (-not $app) { $app = New-Object -ComObject 'O''Brien\u2019\u2019s.App' }\n"
      "$new = @(Get-Process -Name 'fakeapp' -ErrorAction SilentlyContinue | ForEach-Object Id | Where-Object { $before "
      "-notcontains $_ })\n"
      "$started = $new.Count -gt 0\n"
      "if ($started) { Set-Content -LiteralPath '" + pids + "' -Value ($new -join ',') }\n"
      "try {\n"
      "& {\n" + script + "\n"
      "}\n"
      "} finally {\n"
      "$windowHwnd = 0\n"
      "try { $windowHwnd = [long]$app.ActiveWindow.Hwnd } catch { }\n"
      "if (-not $windowHwnd) { try { $windowHwnd = [long]$app.Hwnd } catch { } }\n"
      "if ($windowHwnd -lt 0) { $windowHwnd += 4294967296 }\n"
      "if ($windowHwnd) { try { [IO.File]::WriteAllText('" + window + "', [string]$windowHwnd) } catch { } }\n"
      "if ($started) {\n"
      "$visible = $false; try { $visible = [bool]$app.Visible } catch { }\n"
      "if (-not $visible) {\n"
      "try { $app.DisplayAlerts = $false } catch { }\n"
      "try { $app.Quit() } catch { }\n"
      "Start-Sleep -Milliseconds 500\n"
      "foreach ($id in $new) { Stop-Process -Id $id -Force -ErrorAction SilentlyContinue }\n"
      "}\n"
      "}\n"
      "[void][Runtime.InteropServices.Marshal]::FinalReleaseComObject($app)\n"
      "}\n";
  EXPECT_EQ(received.substr(3), expected);
  EXPECT_TRUE(temp_empty());
  EXPECT_FALSE(app_unfinished(app_.id));
}

TEST_F(ScriptDriver, OutputCapAndWindowFileRules) {
  // 300,000 characters go over the cap and 262,144 in the second run do not, so the two runs hold
  // the limit from both sides.
  auto ran = run("#fake:out 300000\n#fake:window -5\n#fake:exit 0");
  ASSERT_TRUE(std::holds_alternative<sorted_json>(ran));
  sorted_json out = std::get<sorted_json>(ran);
  // Exactly the capped amount is kept, with no marker in the text; only "truncated" tells that
  // more was written.
  EXPECT_EQ(out["stdout"].get<std::string>(), std::string(kScriptOutputCap, 'x'));
  EXPECT_EQ(out["truncated"], true);
  EXPECT_FALSE(out.contains("windowHwnd"));  // not above zero
  EXPECT_EQ(out["exitCode"], 0);
  ran = run("#fake:out 262144\n#fake:window 123456789012345678901");  // 21 bytes: ignored
  out = std::get<sorted_json>(ran);
  EXPECT_EQ(out["truncated"], false);
  EXPECT_FALSE(out.contains("windowHwnd"));
  EXPECT_TRUE(temp_empty());
}

TEST_F(ScriptDriver, TimeOutEndsWhatTheRunStartedAndMarksTheAppBusy) {
  // A started instance of the app with no window: the run lists it in ".pids".
  auto started = spawn_process(ProcessSpec{app_.executable, {"60"}});
  ASSERT_TRUE(started);
  pid_t pid = started->pid();
  auto t = ScriptClock::now();
  // The list holds the real pid and an entry that is no number. The bad entry must not keep the
  // good one from being ended.
  auto ran = run("#fake:pids " + std::to_string(pid) + ",x\n#fake:echo before\n#fake:sleep 30", 1s);
  ASSERT_TRUE(std::holds_alternative<sorted_json>(ran));
  // The script would sleep for 30 s, so returning within 5 s shows that the 1 s limit stopped it.
  EXPECT_LT(ScriptClock::now() - t, 5s);
  sorted_json out = std::get<sorted_json>(ran);
  EXPECT_EQ(out["stopped"], "timed-out");
  EXPECT_EQ(out["timedOut"], true);
  EXPECT_EQ(out["exitCode"], nullptr);
  EXPECT_EQ(out["stdout"], "before\n");
  EXPECT_EQ(out["message"],
            "Fake App did not finish within 1 s although it showed no dialog and kept responding, so the operation is "
            "blocked inside the application (for example, Office without a valid license cannot save) or needs a "
            "larger timeoutSeconds. Tell the user what you were doing when it stopped.");
  EXPECT_TRUE(temp_empty());
  // The instance is this test's own child, so its end can be read here, and SIGKILL shows that the
  // run ended it rather than its own 60 s running out.
  auto reaped = started->wait();
  ASSERT_TRUE(reaped);
  EXPECT_EQ(reaped->signal, SIGKILL);
  EXPECT_TRUE(app_unfinished(app_.id));

  // No process of the app any more: the next request goes ahead without a probe.
  auto checked = run_app_script_checked(app_, project_, [](const auto&) { ADD_FAILURE(); });
  // No value means that the request may go ahead; a refusal would be a message with its code. With
  // no process of the app left, the flag is cleared as well.
  EXPECT_FALSE(checked);
  EXPECT_FALSE(app_unfinished(app_.id));
}

TEST_F(ScriptDriver, BusyAppIsProbedBeforeNewWork) {
  auto running = spawn_process(ProcessSpec{app_.executable, {"60"}});
  ASSERT_TRUE(running);
  // The flag is set by hand, in place of an earlier run that was stopped, while a process of the
  // app is alive. Both are needed for a probe.
  mark_app_unfinished(app_.id, true);
  // The probe ends by itself with 0: the app answers again.
  EXPECT_FALSE(run_app_script_checked(app_, project_, [](const auto&) { ADD_FAILURE(); }));
  EXPECT_FALSE(app_unfinished(app_.id));
  // A probe that fails: still busy.
  test::write_text(project_ / "probe-fails", "");
  // The replacement looks for "probe-fails" by a relative path, which works because the probe runs
  // in the project folder. While that file is there it exits with 1.
  fs::remove(bin_ / "pwsh");
  test::write_text(bin_ / "pwsh", "#!/bin/sh\n[ -e probe-fails ] && exit 1\nexit 0\n");
  ::chmod((bin_ / "pwsh").c_str(), 0755);
  mark_app_unfinished(app_.id, true);
  auto refused = run_app_script_checked(app_, project_, [](const auto&) { ADD_FAILURE(); });
  ASSERT_TRUE(refused);
  // The refusal is a pair with the message first and the code second.
  EXPECT_EQ(refused->second, "app-busy");
  EXPECT_EQ(refused->first,
            "Fake App is still busy with an earlier request that did not finish, so this one was not started. Ask the "
            "user to finish or close it in Fake App; Quillmere never closes the user's applications.");
  // A refusal leaves the app marked, so the next request probes again.
  EXPECT_TRUE(app_unfinished(app_.id));
  (void)running->kill(0ms, SIGKILL);
  (void)running->wait();
  // The flag outlives this fixture, so it is cleared for whatever runs next.
  mark_app_unfinished(app_.id, false);
}

// An app whose program is a launcher script that keeps running beside what it
// started: the script under its interpreter and its child are the app's.
TEST_F(ScriptDriver, LauncherScriptsAndWhatTheyStartAreTheApps) {
  fs::path launcher = bin_ / "launcher";
  // The script starts the fake app in the background and waits for it, which gives two processes:
  // the shell running the launcher and its child.
  test::write_text(launcher, "#!/bin/sh\n" + (bin_ / "fakeapp").string() + " 60 &\nwait\n");
  ::chmod(launcher.c_str(), 0755);
  App app{"launcher", "Launcher", "Launcher.Application", launcher.string(), std::nullopt};
  // This app has an id of its own, which SetUp does not clear.
  mark_app_unfinished(app.id, false);
  EXPECT_TRUE(app_process_ids(app.executable).empty());
  auto started = spawn_process(ProcessSpec{launcher.string(), {}});
  ASSERT_TRUE(started);
  const auto script_pid = static_cast<uint32_t>(started->pid());
  // Not a process of the script: the same interpreter running something else.
  auto other = spawn_process(ProcessSpec{"/bin/sh", {"-c", "sleep 60"}});
  ASSERT_TRUE(other);
  std::vector<uint32_t> pids;
  // The child appears a moment after the script, so the list is polled until it holds two. The
  // unrelated shell must not be counted: it would make three, and the wait would fail.
  ASSERT_TRUE(test::wait_until([&] { return (pids = app_process_ids(app.executable)).size() == 2; }, 10s))
      << pids.size();
  EXPECT_NE(std::find(pids.begin(), pids.end(), script_pid), pids.end());
  EXPECT_EQ(std::find(pids.begin(), pids.end(), static_cast<uint32_t>(other->pid())), pids.end());

  // A stopped run that listed the script's process ends it with what it started.
  auto ran = run_app_script(app, "#fake:pids " + std::to_string(script_pid) + "\n#fake:sleep 30", project_, 1s,
                            ScriptClock::now());
  ASSERT_TRUE(std::holds_alternative<sorted_json>(ran));
  EXPECT_EQ(std::get<sorted_json>(ran)["stopped"], "timed-out");
  // Only the script's pid was listed. It is reaped here because it is this test's child.
  auto reaped = started->wait();
  ASSERT_TRUE(reaped);
  EXPECT_EQ(reaped->signal, SIGKILL);
  // The fake app is the script's child and cannot be waited for from here, so its end is seen by
  // polling the list.
  EXPECT_TRUE(test::wait_until([&] { return app_process_ids(app.executable).empty(); }, 10s));
  EXPECT_TRUE(app_unfinished(app.id));
  // Nothing of it runs any more: the next request goes ahead without a probe.
  EXPECT_FALSE(run_app_script_checked(app, project_, [](const auto&) { ADD_FAILURE(); }));
  EXPECT_FALSE(app_unfinished(app.id));
  (void)other->kill(0ms, SIGKILL);
  (void)other->wait();
}

TEST_F(ScriptDriver, WithoutPowerShellNothingRuns) {
  fs::remove(bin_ / "pwsh");
  // PATH is cut down to the sandbox's bin, so that a PowerShell installed on the machine cannot
  // stand in for the removed fake.
  test::ScopedEnv path{"PATH", bin_.string()};
  auto ran = run("#fake:exit 0");
  ASSERT_TRUE(std::holds_alternative<std::string>(ran));
  EXPECT_EQ(std::get<std::string>(ran), kNoPowerShell);
  EXPECT_TRUE(temp_empty());
  // A project folder that is gone: the start fails and the files go.
  fs::copy_file(std::string(QUILLMERE_PLUGINS_TEST_DIR) + "/fake_pwsh.sh", bin_ / "pwsh");
  // pwsh is back, so it is the missing working folder that makes the start fail. That too is
  // reported as a string, not as an outcome.
  ran = run_app_script(app_, "#fake:exit 0", dir_ / "gone", 30s, ScriptClock::now());
  ASSERT_TRUE(std::holds_alternative<std::string>(ran));
  EXPECT_TRUE(temp_empty());
}

TEST(ScriptStops, Messages) {
  EXPECT_EQ(stop_message({ScriptStop::Kind::Cancelled}, "Calc", 5), "The request was cancelled; the script was stopped.");
  // The second value says that the app is still busy with the call. Without it, as in the
  // timed-out runs above, the message says that the app kept responding.
  EXPECT_EQ(stop_message({ScriptStop::Kind::TimedOut, true}, "Calc", 120),
            "Calc did not finish within 120 s and is still busy with the call (it shows no dialog). Long work such as "
            "exporting or opening a large file needs a larger timeoutSeconds; the next request first checks that Calc "
            "answers again.");
  // The dialog's description is quoted as it is, buttons included, and the time limit is not
  // mentioned.
  EXPECT_EQ(stop_message({ScriptStop::Kind::Dialog, false, "Save? [Yes]"}, "Calc", 8),
            "Calc is showing a dialog and waits for an answer: \u201cSave? [Yes]\u201d. Nothing was dismissed and Calc "
            "was left open. Tell the user; they can answer it in Calc (shown beside the terminal), then retry.");
  // PowerShell takes several Unicode quotes for a single quote, so each of them is doubled like
  // the plain one. The double quote at the end has no meaning inside such a literal and stays
  // single.
  EXPECT_EQ(quote_powershell_literal("a'b\u2018c\u201bd\u201ce"), "a''b\u2018\u2018c\u201b\u201bd\u201ce");
}

}  // namespace
}  // namespace qm::plugins
