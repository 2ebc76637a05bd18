/*
 * Checks how a page's request becomes a command call: how arguments are read, which values are
 * injected, which thread the body runs on and how failures are worded. The tests built on make_app
 * send a name through an invoke handler that looks it up in probes() and passes the entry to
 * dispatch_entry. Most probes use echo as their body, so the answer shows what dispatch handed
 * over. The last test installs dispatch_command instead and so runs against the application's own
 * commands.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "lib/command.h"
#include "lib/dispatch.h"
#include "support/headless_app.h"

namespace qm::lib {
namespace {
using A = ArgKind;
using K = CommandKind;

// Carries no data because state is found by its type: state_probe asks whether a Marker is
// managed, and nothing reads one.
struct Marker {};

// Echoes what the body saw, so tests can check reading, injection and threads.
Result<json> echo(CommandContext& ctx, const Args& args) {
  // The keys member appears when the first value is pushed, so an answer without it means that no
  // argument was stored. Injected arguments do not show up among the keys, which the tests below
  // rely on.
  json out = json::object();
  out["window"] = ctx.window;
  out["mainThread"] = ctx.app.on_main_thread();
  for (const auto& [key, _] : args.values_) out["keys"].push_back(key);
  return out;
}

const std::vector<CommandEntry>& probes() {
  // Arguments are read in the order written here, and that order decides which error a bad request
  // gets. The list is static, so the entry references passed to dispatch_entry stay valid when a
  // body runs on another thread.
  static const std::vector<CommandEntry> entries = {
      {"resize_probe", K::SelfPooled, {{"sessionId", A::Text}, {"cols", A::U16}, {"rows", A::U16}}, echo},
      {"ensure_probe", K::SelfPooled,
       {{"app", A::InjectApp}, {"sessionId", A::Text}, {"shell", A::Text}, {"args", A::TextList},
        {"cwd", A::OptText}, {"env", A::TextPairs}, {"parseJsonl", A::OptBool}, {"killOnAgentEnd", A::OptBool}},
       echo},
      {"inject_probe", K::Synchronous, {{"app", A::InjectApp}, {"window", A::InjectWindow}}, echo},
      {"inline_probe", K::Inline, {}, echo},
      {"task_probe", K::InTask, {}, echo},
      {"pooled_probe", K::Pooled, {}, echo},
      {"main_only_probe", K::Synchronous, {{"app", A::InjectApp}, {"window", A::InjectWindow}},
       [](CommandContext& ctx, const Args&) -> Result<json> {
         // A refusal leaves the body at this point with the given sentence, so "moved" is returned
         // for the main window alone.
         TRY_STATUS(require_main_window(ctx, "Only the main window can move Quillmere to the background"));
         return json("moved");
       }},
      {"pooled_fault", K::Pooled, {}, [](CommandContext&, const Args&) -> Result<json> { throw std::runtime_error("boom"); }},
      {"self_pooled_fault", K::SelfPooled, {},
       [](CommandContext&, const Args&) -> Result<json> { throw std::runtime_error("boom"); }},
      {"body_failure", K::Pooled, {}, [](CommandContext&, const Args&) -> Result<json> { return fail("Nothing to do."); }},
      {"state_probe", K::InTask,
       {{"state", A::InjectState, {}, [](const fw::App& app) { return app.try_state<Marker>() != nullptr; }}}, echo},
  };
  return entries;
}

test::HeadlessApp make_app(std::vector<std::string> windows = {"main"}) {
  return test::HeadlessApp(
      [](fw::Builder& b) {
        // Returning true claims the request; returning false hands the name back to the framework,
        // which then answers that it was not found. Names are compared exactly.
        b.invoke_handler([](const fw::App& app, fw::Invoke& inv) {
          for (const auto& e : probes()) {
            if (e.name == inv.cmd) {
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

TEST(Dispatch, ArgumentErrorsNameKeyAndCommand) {
  auto h = make_app();
  struct Case {
    const char* cmd;
    const char* args;
    const char* error;
  };
  // The u16 cases sit just outside the range or the type: 65536 is one above the maximum, -1 is
  // below zero and 80.5 is not an integer. A required key that is missing gets a different
  // sentence from one that is present with null. In the env case the inner list ["A"] has one
  // element where a name and value pair needs two.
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
      {"state_probe", "{}",
       "state not managed for field `state` on command `state_probe`. You must call `.manage()` before using this "
       "command"},
  };
  for (const auto& c : cases) {
    auto a = h.invoke(c.cmd, json::parse(c.args));
    EXPECT_FALSE(a.ok) << c.args;
    // The error travels as a plain JSON string, so it is compared whole and any change of wording
    // fails.
    EXPECT_EQ(a.value, json(c.error)) << c.args;
  }
  // Optional arguments that are missing or null count as absent.
  auto ok = h.invoke("ensure_probe",
                     json::parse(R"({"sessionId":"s","shell":"sh","args":[],"env":[],"cwd":null,"parseJsonl":null})"));
  ASSERT_TRUE(ok.ok) << ok.value.dump();
  // cwd and parseJsonl were sent as null and killOnAgentEnd was not sent, yet none of them is
  // stored. app is missing from the keys because it is injected.
  EXPECT_EQ(ok.value["keys"], json::parse(R"(["args","env","sessionId","shell"])"));
  // state_probe failed in the table above because no Marker was managed. Managing one on the same
  // app is enough to let it through, so the check is made per call.
  h.app().manage(std::make_shared<Marker>());
  EXPECT_TRUE(h.invoke("state_probe").ok);
}

TEST(Dispatch, InjectedValuesComeFromTheFrameworkNotThePage) {
  auto h = make_app({"main", "detached-7"});
  // The page claims to be main and sends its own app value, while the request really comes from
  // detached-7. The body has to see the real window, and neither of the page's values may be
  // stored.
  auto a = h.invoke("inject_probe", json{{"window", "main"}, {"app", "fake"}}, "detached-7");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["window"], "detached-7");
  EXPECT_FALSE(a.value.contains("keys"));
}

TEST(Dispatch, WindowRuleRefusesOtherWindows) {
  auto h = make_app({"main", "detached-1"});
  // The window named in the arguments must not help: the rule goes by the window that sent the
  // request.
  auto refused = h.invoke("main_only_probe", json{{"window", "main"}}, "detached-1");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, json("Only the main window can move Quillmere to the background"));
  EXPECT_EQ(h.invoke("main_only_probe").value, json("moved"));
}

TEST(Dispatch, KindsRunWhereTheySay) {
  auto h = make_app();
  // Inline and synchronous bodies share the main thread, so a slow one would hold it up. In-task
  // and pooled bodies must run elsewhere.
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
  // The start and the end are checked and the text between them is left open. The two kinds differ
  // in their prefix: a pooled fault begins with "background task failed: ", a self-pooled one
  // directly with "task ".
  EXPECT_TRUE(p.starts_with("background task failed: task ")) << p;
  EXPECT_TRUE(p.ends_with(" panicked with message \"boom\"")) << p;

  auto bare = h.invoke("self_pooled_fault");
  ASSERT_FALSE(bare.ok);
  std::string b = bare.value.get<std::string>();
  EXPECT_TRUE(b.starts_with("task ")) << b;
  EXPECT_TRUE(b.ends_with(" panicked with message \"boom\"")) << b;
}

TEST(Dispatch, UnknownNamesAreLeftToTheFramework) {
  auto h = test::HeadlessApp([](fw::Builder& b) { b.invoke_handler(dispatch_command); });
  // One wrong capital or one trailing space is enough to miss, so lookup neither folds case nor
  // trims. The last line shows that the exact name does get through.
  for (const char* name : {"Pty_write", "pty_write ", "is_debug "}) {
    auto a = h.invoke(name);
    EXPECT_EQ(a.value, json(std::string("Command ") + name + " not found"));
  }
  EXPECT_EQ(h.invoke("is_debug").value, json(false));
}

}  // namespace qm::lib
