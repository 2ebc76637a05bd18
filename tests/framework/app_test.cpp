#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "framework/headless/headless_host.h"
#include "support/headless_app.h"
#include "core/unicode_text.h"
#include "framework/json.h"

namespace qm::fw {
using test::HeadlessApp;

TEST(Framework, UnknownCommandsAndPluginRouting) {
  std::atomic<int> app_handler_calls{0};
  HeadlessApp h([&](Builder& b) {
    b.plugin({.name = "echo",
              .on_invoke = [](const App&, Invoke& inv, std::string_view cmd) {
                if (cmd != "say") return false;
                inv.responder->resolve(*inv.args);
                return true;
              }});
    b.invoke_handler([&](const App&, Invoke& inv) {
      ++app_handler_calls;
      if (inv.cmd != "known") return false;
      inv.responder->resolve("app");
      return true;
    });
  });
  auto ok = h.invoke("plugin:echo|say", json{{"x", 1}});
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.value, (json{{"x", 1}}));
  EXPECT_EQ(app_handler_calls, 0);  // plug-in names never reach the application's handler

  struct Case {
    const char* cmd;
    const char* error;
  };
  for (auto c : {Case{"plugin:echo|nope", "Command plugin:echo|nope not found"},
                 Case{"plugin:missing|say", "Command plugin:missing|say not found"},
                 Case{"plugin:echo", "Command plugin:echo not found"}, Case{"Known", "Command Known not found"},
                 Case{"known ", "Command known  not found"}}) {
    auto a = h.invoke(c.cmd);
    EXPECT_FALSE(a.ok) << c.cmd;
    EXPECT_EQ(a.value, json(c.error));
  }
  EXPECT_TRUE(h.invoke("known").ok);
}

TEST(Framework, ResponderTakesOneAnswerAndNeverLeavesThePageWaiting) {
  std::vector<std::pair<bool, json>> answers;
  {
    Responder r("cmd", [&](bool ok, json v) { answers.emplace_back(ok, std::move(v)); });
    r.resolve(1);
    r.reject("late");
    r.resolve(2);
  }
  { Responder dropped("lost_cmd", [&](bool ok, json v) { answers.emplace_back(ok, std::move(v)); }); }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], std::make_pair(true, json(1)));
  EXPECT_FALSE(answers[1].first);
  EXPECT_EQ(answers[1].second, json("command lost_cmd ended without an answer"));
}

TEST(Framework, EmissionsFromManyThreadsArriveOnMainInPostingOrder) {
  HeadlessApp h;
  constexpr int kThreads = 4, kPer = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        (void)h.app().run_on_main_thread([app = h.app(), t, i] {
          EXPECT_TRUE(app.on_main_thread());
          (void)app.emit("seq-" + std::to_string(t), i);
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(h.wait_events(kThreads * kPer));
  std::vector<int> last(kThreads, -1);
  for (const auto& e : h.events()) {
    int t = e.name.back() - '0';
    EXPECT_EQ(e.payload.get<int>(), last[t] + 1) << "out of order on thread " << t;
    last[t] = e.payload.get<int>();
  }
}

TEST(Framework, TargetedEmitsNativeListenersAndBadNames) {
  HeadlessApp h({}, {"main", "detached-1"});
  std::vector<json> heard;
  h.on_main([&] {
    (void)h.app().listen("ping", [&](const json& p) { heard.push_back(p); });
    EXPECT_TRUE(h.app().emit("ping", 1));
    EXPECT_TRUE(h.app().emit_to("detached-1", "ping", 2));
    EXPECT_TRUE(h.app().emit_to("nobody", "ping", 3));  // reaches no page, not an error
    EXPECT_FALSE(h.app().emit("bad name", 4));
    EXPECT_FALSE(h.app().emit("", 5));
  });
  auto ev = h.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].window, "*");
  EXPECT_EQ(ev[1].window, "detached-1");
  EXPECT_EQ(heard, (std::vector<json>{1, 2, 3}));
}

// A member's text goes out as it is only when JSON would write it so; any
// other byte, wherever it sits in the text, takes the escaping path. Both
// must give the page the value that emit would.
TEST(Framework, TextMemberEventsEqualTheirJsonEvents) {
  HeadlessApp h;
  const std::string plain = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0567+/=abcdefghij";
  std::vector<std::string> texts = {"", "a", plain, plain + std::string(1, '\x7f')};
  for (char special : {'"', '\\', '\x01', '\x1f', '\n', '\x80', '\xff'}) {
    for (size_t at : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{31}, size_t{40}, plain.size() - 1}) {
      std::string text = plain;
      text[at] = special;
      texts.push_back(text);
    }
  }
  h.on_main([&] {
    for (const auto& text : texts) {
      (void)h.app().emit_text_member("text-member", "data", text);
      (void)h.app().emit("json-member", json{{"data", text}});
    }
  });
  auto ev = h.events();
  ASSERT_EQ(ev.size(), 2 * texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(ev[2 * i].name, "text-member");
    EXPECT_EQ(ev[2 * i].payload, ev[2 * i + 1].payload) << "text " << i;
  }
}

// A delivery calls the listeners there were when it began, whatever they
// listen or unlisten meanwhile; the next delivery sees the changes.
TEST(Framework, NativeListenersChangedWhileAnEventIsDelivered) {
  HeadlessApp h;
  std::vector<std::string> heard;
  h.on_main([&] {
    const App& app = h.app();
    uint64_t second = 0, third = 0, self = 0;
    (void)app.listen("tick", [&](const json& p) {
      heard.push_back("first " + p.dump());
      if (p == 1) {
        app.unlisten(second);
        (void)app.listen("tick", [&](const json& q) { heard.push_back("late " + q.dump()); });
      }
    });
    second = app.listen("tick", [&](const json& p) { heard.push_back("second " + p.dump()); });
    self = app.listen("tick", [&](const json& p) {
      heard.push_back("self " + p.dump());
      app.unlisten(self);
    });
    third = app.listen("other", [&](const json& p) { heard.push_back("other " + p.dump()); });
    EXPECT_TRUE(app.emit("tick", 1));
    EXPECT_TRUE(app.emit("tick", 2));
    app.unlisten(third);
    EXPECT_TRUE(app.emit("other", 3));
    (void)app.listen("other", [&](const json& p) { heard.push_back("again " + p.dump()); });
    EXPECT_TRUE(app.emit("other", 4));
  });
  EXPECT_EQ(heard, (std::vector<std::string>{"first 1", "second 1", "self 1", "first 2", "late 2", "again 4"}));
}

TEST(Framework, ClosingAWindowAndPostingAfterTheLoop) {
  std::vector<std::string> seen;
  HeadlessApp h([&](Builder& b) {
    b.on_window_event([&](App&, const WindowEvent& e) {
      if (e.kind == WindowEventKind::Destroyed) seen.push_back(e.label);
    });
  });
  h.on_main([&] { h.app().close_window("main"); });
  EXPECT_FALSE(h.app().has_window("main"));
  EXPECT_EQ(seen, std::vector<std::string>{"main"});
  App app = h.app();
  h.stop();
  bool ran = false;
  EXPECT_FALSE(app.run_on_main_thread([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(Framework, ManagedStateOnePerType) {
  HeadlessApp h;
  EXPECT_EQ(h.app().try_state<int>(), nullptr);
  h.app().manage(std::make_shared<int>(7));
  h.app().manage(std::make_shared<int>(8));  // the first registration stays
  EXPECT_EQ(*h.app().try_state<int>(), 7);
}

}  // namespace qm::fw

namespace qm::fw {

// A text written as a JSON string: the bytes the library writes for that string,
// for every byte JSON escapes, multi-byte characters, and bytes that are not
// UTF-8 (which the library sees only after to_lossy_utf8 has replaced them).
TEST(JsonText, AStringIsWrittenAsTheLibraryWritesIt) {
  std::string every_byte;
  for (int c = 0; c < 0x100; ++c) every_byte.push_back(static_cast<char>(c));
  const std::vector<std::string> texts = {
      "", "plain", every_byte, "\"\\/\b\f\n\r\t\x7f", "Zo\xC3\xAB \xE2\x80\xA8 \xF0\x9F\x98\x80",
      "\xff", "a\xe2\x82", "\xe2\x82z", "\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80", std::string("nul\0byte", 8)};
  for (const auto& text : texts) {
    std::string out = "[";
    append_json_string(out, text);
    EXPECT_EQ(out, "[" + dump_json(json(to_lossy_utf8(text)))) << testing::PrintToString(text);
  }
}

// Plain text is copied a word at a time: every byte, at every place within
// and across those words, is still written as the library writes it.
TEST(JsonText, EveryByteAnywhereInLongerTextIsWrittenAsTheLibraryWritesIt) {
  for (int c = 0; c < 0x100; ++c) {
    for (size_t at = 0; at < 17; ++at) {
      for (const char* tail : {"", "\xC3\xAB", "\"", "\x01"}) {
        std::string text(24, 'a');
        text[at] = static_cast<char>(c);
        text.insert(at + 3, tail);
        std::string out;
        append_json_string(out, text);
        ASSERT_EQ(out, dump_json(json(to_lossy_utf8(text)))) << testing::PrintToString(text);
      }
    }
  }
}

// An answer written as text is told apart from bytes for the page.
TEST(JsonText, AnAnswerWrittenAsTextIsNoBinaryAnswer) {
  const std::string text = R"([{"a":"x\"y","b":[1,2]},"Zo\u00eb"])";
  EXPECT_EQ(answer_json_text(json_text_answer(text)), std::optional<std::string_view>(text));
  EXPECT_EQ(answer_json_text(binary_answer(text)), std::nullopt);
  EXPECT_EQ(answer_json_text(json(text)), std::nullopt);
}

}  // namespace qm::fw
