/*
 * Sends small probe commands through dispatch_entry on a headless app and checks the answers, the
 * threads the bodies run on and what becomes of failures. Each dispatch test builds its own app
 * with make_app, whose handler looks the command up by name in one shared list of entries. The
 * bodies read their arguments through typed key constants, and h.invoke hands back an answer with
 * an ok flag and a JSON value. The last test needs no app and works on CommandTable alone.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/fault.h"
#include "framework/command.h"
#include "framework/command_table.h"
#include "framework/json.h"
#include "support/headless_app.h"

namespace qm::fw {
namespace {
using K = CommandKind;

const Arg<std::string> kSessionId{"sessionId"};
const Arg<uint16_t> kCols{"cols"};
const Arg<uint16_t> kRows{"rows"};
const Arg<std::string> kShell{"shell"};
const Arg<std::vector<std::string>> kArgs{"args"};
const Arg<std::optional<std::string>> kCwd{"cwd"};
const Arg<TextPairs> kEnv{"env"};
const Arg<std::optional<bool>> kParseJsonl{"parseJsonl"};
const Arg<std::optional<bool>> kKillOnAgentEnd{"killOnAgentEnd"};

// Echoes where the body ran, so tests can check threads and the window.
Result<json> echo(CommandContext& ctx, const Args&) {
  json out = json::object();
  out["window"] = ctx.window;
  out["mainThread"] = ctx.app.on_main_thread();
  return out;
}

// The list is built on the first call and then shared by the apps of all tests, so the entries are
// const and must hold no state of a single test.
const std::vector<std::shared_ptr<const CommandEntry>>& probes() {
  static const auto entries = [] {
    std::vector<CommandEntry> list = {
        {"resize_probe", K::SelfPooled, {kSessionId, kCols, kRows},
         [](CommandContext&, const Args& a) -> Result<json> {
           return json{a[kSessionId], a[kCols], a[kRows]};
         }},
        {"ensure_probe", K::SelfPooled, {kSessionId, kShell, kArgs, kCwd, kEnv, kParseJsonl, kKillOnAgentEnd},
         [](CommandContext&, const Args& a) -> Result<json> {
           json out = json::object();
           // An absent optional is written out as null, so the test can see that a missing key and
           // an explicit null reach the body alike.
           out["cwd"] = a[kCwd] ? json(*a[kCwd]) : json(nullptr);
           out["parseJsonl"] = a[kParseJsonl] ? json(*a[kParseJsonl]) : json(nullptr);
           out["args"] = a[kArgs];
           return out;
         }},
        {"inject_probe", K::Synchronous, {}, echo},
        {"inline_probe", K::Inline, {}, echo},
        {"task_probe", K::InTask, {}, echo},
        {"pooled_probe", K::Pooled, {}, echo},
        {"main_only_probe", K::Synchronous, {},
         [](CommandContext& ctx, const Args&) -> Result<json> {
           // This rule sits inside the body and ends it with the given sentence. The entry wrapped
           // in main_window_only declares its rule outside the body instead, which lets it act
           // before the arguments are read.
           TRY_STATUS(require_main_window(ctx, "Only the main window can move Quillmere to the background"));
           return json("moved");
         }},
        main_window_only({"declared_main_only", K::Pooled, {kSessionId, kCols},
                          [](CommandContext&, const Args& a) -> Result<json> { return json{a[kSessionId], a[kCols]}; }},
                         "Only the main app window can manage file access."),
        {"pooled_fault", K::Pooled, {},
         [](CommandContext&, const Args&) -> Result<json> { throw std::runtime_error("boom"); }},
        {"answering_fault", K::Pooled, {},
         [](CommandContext&, const Args&) -> Result<json> { throw std::runtime_error("boom"); },
         [](const std::string& failure) { return json{{"error", failure}}; }},
        {"self_pooled_fault", K::SelfPooled, {},
         [](CommandContext&, const Args&) -> Result<json> { throw std::runtime_error("boom"); }},
        {"sync_raise", K::Synchronous, {}, [](CommandContext&, const Args&) -> Result<json> { fault("sync broke"); }},
        {"task_raise", K::InTask, {}, [](CommandContext&, const Args&) -> Result<json> { fault("task broke"); }},
        {"pooled_raise", K::Pooled, {}, [](CommandContext&, const Args&) -> Result<json> { fault("pool broke"); }},
        {"body_failure", K::Pooled, {}, [](CommandContext&, const Args&) -> Result<json> { return fail("Nothing to do."); }},
        // Answers later from a thread of its own; what the body returns is not the answer.
        {"deferred_probe", K::SelfPooled, {kSessionId},
         [](CommandContext& ctx, const Args& a) -> Result<json> {
           // The thread owns the deferred answer and a copy of the id, so it needs neither ctx nor
           // a once the body has returned. It is mutable because the lambda calls an object it
           // captured by value.
           std::thread([answer = ctx.defer(), id = a[kSessionId]]() mutable {
             // The pause gives the body time to return first, so its own return value would win if
             // the dispatcher wrongly used it.
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             if (id == "bad") answer(fail("Written too late."));
             else answer(json("later " + id));
           }).detach();
           return json("not this");
         }},
        {"undeclared_read", K::SelfPooled, {},
         [](CommandContext&, const Args& a) -> Result<json> { return json(a[kSessionId]); }},
    };
    std::vector<std::shared_ptr<const CommandEntry>> out;
    // Each entry moves into its own shared allocation, as dispatch_entry takes the shared pointer
    // and not a reference into the list.
    for (auto& e : list) out.push_back(std::make_shared<const CommandEntry>(std::move(e)));
    return out;
  }();
  return entries;
}

// Takes the names of the windows to open; tests of window rules pass a second one beside main.
test::HeadlessApp make_app(std::vector<std::string> windows = {"main"}) {
  return test::HeadlessApp(
      [](fw::Builder& b) {
        b.invoke_handler([](const fw::App& app, fw::Invoke& inv) {
          for (const auto& e : probes()) {
            // The match is on the exact name. True tells the framework that the command was taken,
            // false that this handler does not know it.
            if (e->name == inv.cmd) {
              dispatch_entry(e, app, inv);
              return true;
            }
          }
          return false;
        });
      },
      std::move(windows));
}
}  // namespace

// The cases pin both the sentence and the key it blames. With several bad keys the first declared
// one wins: {"cols":"x"} has a bad cols, but sessionId is declared first and is missing, so that
// is reported.
TEST(Dispatch, ArgumentErrorsNameKeyAndCommand) {
  auto h = make_app();
  struct Case {
    const char* cmd;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"resize_probe", R"({"sessionId":"s","cols":65536,"rows":1})",
       "invalid args `cols` for command `resize_probe`: invalid value: integer `65536`, expected u16"},
      {"resize_probe", R"({"sessionId":"s","cols":-1,"rows":1})",
       "invalid args `cols` for command `resize_probe`: invalid value: integer `-1`, expected u16"},
      {"resize_probe", R"({"sessionId":"s","cols":80.5,"rows":1})",
       "invalid args `cols` for command `resize_probe`: invalid type: floating point `80.5`, expected u16"},
      {"resize_probe", R"({"sessionId":"s","rows":1})", "command resize_probe missing required key cols"},
      // The first failing argument in reading order is the one reported.
      {"resize_probe", R"({"cols":"x"})", "command resize_probe missing required key sessionId"},
      {"resize_probe", R"({"sessionId":null,"cols":1,"rows":1})",
       "invalid args `sessionId` for command `resize_probe`: invalid type: null, expected a string"},
      {"ensure_probe", R"({"sessionId":"s","shell":"sh","env":[]})", "command ensure_probe missing required key args"},
      {"ensure_probe", R"({"sessionId":"s","shell":"sh","args":[],"env":[],"parseJsonl":"yes"})",
       "invalid args `parseJsonl` for command `ensure_probe`: invalid type: string \"yes\", expected a boolean"},
      {"ensure_probe", R"({"sessionId":"s","shell":"sh","args":[],"env":[["A"]]})",
       "invalid args `env` for command `ensure_probe`: invalid length 1, expected a tuple of size 2"},
  };
  for (const auto& c : cases) {
    auto a = h.invoke(c.cmd, json::parse(c.args));
    EXPECT_FALSE(a.ok) << c.args;
    // The error travels as a bare JSON string, not as an object with a message field.
    EXPECT_EQ(a.value, json(c.error)) << c.args;
  }
  // Optional arguments that are missing or null count as absent.
  auto ok = h.invoke("ensure_probe",
                     json::parse(R"({"sessionId":"s","shell":"sh","args":[],"env":[],"cwd":null,"parseJsonl":null})"));
  ASSERT_TRUE(ok.ok) << ok.value.dump();
  EXPECT_EQ(ok.value, json::parse(R"({"cwd":null,"parseJsonl":null,"args":[]})"));
  // The undeclared key extra is ignored, and the array follows the order in which the body reads
  // its keys.
  auto read = h.invoke("resize_probe", json::parse(R"({"sessionId":"s","cols":80,"rows":24,"extra":1})"));
  EXPECT_EQ(read.value, json::parse(R"(["s",80,24])"));
  // A body reading a key its command does not declare is a fault, answered as a failed task.
  auto undeclared = h.invoke("undeclared_read", json::parse(R"({"sessionId":"s"})"));
  ASSERT_FALSE(undeclared.ok);
  EXPECT_NE(undeclared.value.get<std::string>().find("is not declared"), std::string::npos);
}

TEST(Dispatch, InjectedValuesComeFromTheFrameworkNotThePage) {
  auto h = make_app({"main", "detached-7"});
  // The page claims window main in its arguments while the call comes from detached-7. The body
  // reports ctx.window, so the answer must name the real caller.
  auto a = h.invoke("inject_probe", json{{"window", "main"}, {"app", "fake"}}, "detached-7");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["window"], "detached-7");
}

TEST(Dispatch, WindowRuleRefusesOtherWindows) {
  auto h = make_app({"main", "detached-1"});
  auto refused = h.invoke("main_only_probe", json{{"window", "main"}}, "detached-1");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, json("Only the main window can move Quillmere to the background"));
  // The same command passes when no window is named, which shows that the refusal came from the
  // window and not from the command.
  EXPECT_EQ(h.invoke("main_only_probe").value, json("moved"));
}

TEST(Dispatch, ADeclaredWindowRuleComesBeforeTheArguments) {
  auto h = make_app({"main", "detached-1"});
  // The three argument sets are missing, of the wrong type and valid. All get the window sentence,
  // so the rule must run before any argument is read.
  for (const json& args : {json::object(), json{{"sessionId", 5}}, json{{"sessionId", "a"}, {"cols", 80}}}) {
    auto refused = h.invoke("declared_main_only", args, "detached-1");
    EXPECT_FALSE(refused.ok) << args.dump();
    EXPECT_EQ(refused.value, json("Only the main app window can manage file access.")) << args.dump();
  }
  // From the main window the rule passes, and the same empty arguments now reach the argument
  // check.
  EXPECT_EQ(h.invoke("declared_main_only", json::object()).value,
            json("command declared_main_only missing required key sessionId"));
  // The extra parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(h.invoke("declared_main_only", json{{"sessionId", "a"}, {"cols", 80}}).value, (json{"a", 80}));
}

// Inline and Synchronous bodies run on the main thread, InTask and Pooled ones off it. The echo
// body reports this from inside the running command.
TEST(Dispatch, KindsRunWhereTheySay) {
  auto h = make_app();
  EXPECT_EQ(h.invoke("inline_probe").value["mainThread"], true);
  EXPECT_EQ(h.invoke("inject_probe").value["mainThread"], true);
  EXPECT_EQ(h.invoke("task_probe").value["mainThread"], false);
  EXPECT_EQ(h.invoke("pooled_probe").value["mainThread"], false);
}

TEST(Dispatch, FailuresAndFaultsOfBlockingBodies) {
  auto h = make_app();
  auto failure = h.invoke("body_failure");
  EXPECT_EQ(failure.value, json("Nothing to do."));  // a body's sentence goes out unchanged

  auto pooled = h.invoke("pooled_fault");
  ASSERT_FALSE(pooled.ok);
  std::string p = pooled.value.get<std::string>();
  // The text between the prefix and the suffix names the task and differs from run to run, so only
  // both ends are compared.
  EXPECT_TRUE(p.starts_with("background task failed: task ")) << p;
  EXPECT_TRUE(p.ends_with(" panicked with message \"boom\"")) << p;

  // A command that answers its own failures resolves with the same text inside its answer.
  auto answered = h.invoke("answering_fault");
  // This entry has a third function that turns the failure text into an answer, so ok is true
  // although the body threw.
  ASSERT_TRUE(answered.ok);
  std::string e = answered.value["error"].get<std::string>();
  EXPECT_TRUE(e.starts_with("background task failed: task ")) << e;
  EXPECT_TRUE(e.ends_with(" panicked with message \"boom\"")) << e;

  auto bare = h.invoke("self_pooled_fault");
  ASSERT_FALSE(bare.ok);
  std::string b = bare.value.get<std::string>();
  // A SelfPooled body gives the task's text without the "background task failed: " prefix that the
  // Pooled one above has.
  EXPECT_TRUE(b.starts_with("task ")) << b;
  EXPECT_TRUE(b.ends_with(" panicked with message \"boom\"")) << b;
}

TEST(Dispatch, AFaultingBodyRunsTheHookEndsItsTaskAndAnswersAsAFailedTask) {
  std::mutex m;
  std::vector<std::string> hooked;
  // The hook runs on whichever thread the body faulted on, so it takes the lock before it touches
  // the list.
  set_fault_hook([&](const FaultInfo& f) {
    std::lock_guard lock(m);
    hooked.push_back(f.message + "@" + fault_location(f));
  });
  auto h = make_app();
  for (const char* cmd : {"sync_raise", "task_raise", "pooled_raise"}) {
    auto a = h.invoke(cmd);
    ASSERT_FALSE(a.ok) << cmd;
    std::string text = a.value.get<std::string>();
    EXPECT_TRUE(text.starts_with("background task failed: task ")) << text;
    // The three messages, "sync broke", "task broke" and "pool broke", share this ending, so one
    // check serves the whole loop.
    EXPECT_TRUE(text.ends_with(" broke\"")) << text;
    // The program goes on: the next command on the same kind of thread answers.
    EXPECT_TRUE(h.invoke("pooled_probe").ok);
    EXPECT_TRUE(h.invoke("inject_probe").ok);
  }
  // The hook refers to m and hooked, so it must be cleared before these locals go away.
  set_fault_hook({});
  std::lock_guard lock(m);
  ASSERT_EQ(hooked.size(), 3u);
  // The commands ran one after the other, so the first entry belongs to sync_raise.
  EXPECT_TRUE(hooked[0].starts_with("sync broke@")) << hooked[0];
  // The location must point at the file that called fault, not at the code that implements it.
  EXPECT_NE(hooked[0].find("command_test.cpp:"), std::string::npos) << hooked[0];
}

TEST(Dispatch, ABodyMayAnswerLaterFromAnotherThread) {
  auto h = make_app();
  // The invoke waits for the thread's answer: "later s" comes back, not the "not this" that the
  // body returned.
  auto good = h.invoke("deferred_probe", json{{"sessionId", "s"}});
  EXPECT_TRUE(good.ok);
  EXPECT_EQ(good.value, json("later s"));
  auto bad = h.invoke("deferred_probe", json{{"sessionId", "bad"}});
  EXPECT_FALSE(bad.ok);
  // A deferred answer can also be a failure, and it then arrives like one returned by a body.
  EXPECT_EQ(bad.value, json("Written too late."));
}

TEST(CommandTable, RefusesANameTwiceAndFindsByName) {
  auto body = [](CommandContext&, const Args&) -> Result<json> { return json(nullptr); };
  // The two entries for a differ in kind, and the table still refuses them: the name alone
  // decides.
  auto twice = CommandTable::create({{"a", K::Inline, {}, body}, {"b", K::Inline, {}, body}, {"a", K::Pooled, {}, body}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "command a is registered twice");
  auto table = CommandTable::create({{"b", K::Inline, {}, body}, {"a", K::Pooled, {}, body}});
  ASSERT_TRUE(table);
  EXPECT_EQ(table->find("a")->kind, K::Pooled);
  // Names are matched exactly, so a trailing blank finds nothing and gives a null pointer.
  EXPECT_EQ(table->find("a "), nullptr);
  ASSERT_EQ(table->sorted().size(), 2u);
  // b was registered before a, so this shows that sorted() orders by name and not by registration.
  EXPECT_EQ(table->sorted()[0]->name, "a");
}

}  // namespace qm::fw
