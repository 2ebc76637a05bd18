// Plug-in views without a network: the page policy, the report texts, the
// view events and registry, origins and Host checks, the opening call's wait,
// and canvas checkpoints.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/base64.h"
#include "core/sha256.h"
#include "plugins/views/canvas.h"
#include "plugins/views/plugin_views.h"
#include "plugins/views/view_policy.h"
#include "plugins/views/view_reports.h"

namespace qm::plugins {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The policy for a view that was granted no outside hosts. It is the expected result both for a
// null description and for one whose domain list has the wrong type, so a malformed grant must
// never widen the policy.
const std::string kClosedPolicy =
    "default-src 'none'; script-src 'self' 'unsafe-inline' 'unsafe-eval' blob: data:; style-src 'self' "
    "'unsafe-inline' blob: data:; img-src 'self' data: blob:; font-src 'self' data: blob:; media-src 'self' data: "
    "blob:; connect-src blob: data:; worker-src 'self' blob:; frame-src 'none'; base-uri 'self'; object-src 'none'; "
    "form-action 'none'";

// The first half checks single sources, the second the whole policy built from them. They belong
// together because the builder drops a source that the check refuses.
TEST(ViewPolicy, SourcesAndDirectives) {
  const std::pair<std::string, bool> sources[] = {
      {"https://a.b", true},        {"wss://a.b:8443/socket", true}, {"https://*.c.d", true},
      {"https://127.0.0.1", true},  {"https://-a.b", true},          {"https://a.b:*", true},
      {"blob:", true},              {"data:", true},                 {"http://a.b", false},
      {"ws://a.b", false},          {"'self'", false},               {"*", false},
      {"a.b", false},               {"HTTPS://a.b", false},          {"https://localhost", false},
      {"https://a..b", false},      {"https://a.b.", false},         {"https://a.b/path?x=1", false},
      {"https://a b.c", false},     {"https://*", false},            {"https://\u00e9.b", false},
      {"https://a.b/" + std::string(244, 'p'), true},                {"https://a.b/" + std::string(245, 'p'), false},
  };
  for (const auto& [s, ok] : sources) EXPECT_EQ(is_allowed_csp_source(s), ok) << s;

  EXPECT_EQ(view_content_security_policy(nullptr), kClosedPolicy);
  // A string where an array is expected is ignored as a whole, although that string would be a
  // valid source inside an array.
  EXPECT_EQ(view_content_security_policy({{"csp", {{"resourceDomains", "https://a.b"}}}}), kClosedPolicy);
  // The list mixes valid entries with a plain-http source and a number. Just those two are
  // dropped; the valid ones around them survive in their order.
  json ui = {{"csp",
              {{"resourceDomains", {"https://a.b", "http://a.b", 5, "https://*.c.d"}},
               {"connectDomains", {"wss://a.b:8443/socket"}},
               {"frameDomains", {"https://f.g"}},
               {"baseUriDomains", {"https://h.i"}}}}};
  // Resource hosts are appended to the script, style, image, font, media and worker directives.
  // Connect hosts go to connect-src alone. Frame and base hosts replace the default instead of
  // extending it, since 'none' has no meaning beside a real source.
  EXPECT_EQ(view_content_security_policy(ui),
            "default-src 'none'; script-src 'self' 'unsafe-inline' 'unsafe-eval' blob: data: https://a.b "
            "https://*.c.d; style-src 'self' 'unsafe-inline' blob: data: https://a.b https://*.c.d; img-src 'self' "
            "data: blob: https://a.b https://*.c.d; font-src 'self' data: blob: https://a.b https://*.c.d; media-src "
            "'self' data: blob: https://a.b https://*.c.d; connect-src blob: data: wss://a.b:8443/socket; worker-src "
            "'self' blob: https://a.b https://*.c.d; frame-src https://f.g; base-uri https://h.i; object-src 'none'; "
            "form-action 'none'");
}

TEST(ViewReports, RenderingAndShaping) {
  // The image item has no text and leaves no blank line, while the last item counts although it
  // has no type. Structured content follows the texts as compact JSON.
  json context = {{"content", {{{"type", "text"}, {"text", "a"}}, {{"type", "image"}}, {{"text", "b"}}}},
                  {"structuredContent", {{"n", 1}}}};
  EXPECT_EQ(render_view_report(context), "a\nb\n{\"n\":1}");
  EXPECT_EQ(render_view_report({{"structuredContent", {{"n", 1}}}}), "{\"n\":1}");
  EXPECT_EQ(render_view_report({{"structuredContent", nullptr}}), "");
  std::string exact;
  // Each of these characters takes two bytes in UTF-8, so the text is 60,000 bytes long. It passes
  // whole, and one more letter brings the truncation mark. A cut inside a character would break
  // the comparison below.
  for (int i = 0; i < 30000; ++i) exact += "\u00e9";
  EXPECT_EQ(render_view_report({{"content", {{{"text", exact}}}}}), exact);
  std::string cut = render_view_report({{"content", {{{"text", exact + "x"}}}}});
  EXPECT_EQ(cut, exact + "\n\u2026 (truncated)");

  // A default report stands for a call with no view to speak of: no text is added, and the result
  // is just put into shape. A null result gains an empty content array, and content that is not an
  // array is replaced by one.
  ViewReport none;
  EXPECT_EQ(attach_view_reports(nullptr, std::nullopt, none, "Demo", false).dump(), R"({"content":[]})");
  EXPECT_EQ(attach_view_reports({{"content", "x"}, {"structuredContent", 1}}, std::nullopt, none, "Demo", false).dump(),
            R"({"content":[],"structuredContent":1})");
  ViewReport unopened{true, std::nullopt, false};
  // The added texts keep a fixed order after the tool's own: first what the view reported since
  // the previous call, then the note that it is not on screen. The last argument is false here,
  // and the structured content disappears once texts are added.
  json shaped = attach_view_reports({{"content", json::array({{{"type", "text"}, {"text", "r"}}})}, {"structuredContent", 1}},
                                    json{{"content", {{{"text", "p"}}}}}, unopened, "Demo", false);
  EXPECT_EQ(shaped.dump(),
            R"({"content":[{"text":"r","type":"text"},{"text":"Since your last Demo call, the view in Quillmere reported:\np","type":"text"},{"text":"The Demo view is not on screen in Quillmere yet (its project may be in the background). It runs this call once the user opens it; until then this result may be incomplete.","type":"text"}]})");
  // A report that arrived during this call gets a different lead-in from one left over from
  // before. With the last argument true, the structured content stays beside the added text.
  ViewReport reported{true, json{{"content", {{{"text", "now"}}}}}, true};
  shaped = attach_view_reports({{"structuredContent", 1}}, std::nullopt, reported, "Demo", true);
  EXPECT_EQ(shaped.dump(),
            R"({"content":[{"text":"The Demo view in Quillmere reported:\nnow","type":"text"}],"structuredContent":1})");
  // A view that opened but said nothing adds no text, so the structured content stays even though
  // the last argument is false.
  ViewReport opened_silent{true, std::nullopt, true};
  EXPECT_EQ(attach_view_reports({{"structuredContent", 1}}, std::nullopt, opened_silent, "Demo", false).dump(),
            R"({"content":[],"structuredContent":1})");
}

TEST(PluginViews, OriginsAndHosts) {
  const std::string url = "http://127.0.0.1:4321";
  std::string origin = view_origin(url, "demo", "term-1");
  // The explicit length 11 (4 + 1 + 6) is needed because the literal holds a NUL, where a plain
  // conversion to string would stop. The label is the first 32 hex digits of the hash over
  // plug-in, NUL and terminal.
  EXPECT_EQ(origin, "http://p-" + sha256_hex(std::string("demo\0term-1", 11)).substr(0, 32) + ".localhost:4321");
  std::string host = origin.substr(7);
  std::string upper = host;
  upper[0] = 'P';
  // The Host header must equal the view's own host byte for byte, port included. A missing header
  // fails too, and so does the host of the same plug-in in another terminal.
  const std::pair<std::optional<std::string>, bool> hosts[] = {
      {host, true}, {upper, false}, {host.substr(0, host.rfind(':')), false}, {std::nullopt, false},
      {host + " ", false}, {view_origin(url, "demo", "term-2").substr(7), false}};
  for (const auto& [h, ok] : hosts) EXPECT_EQ(check_view_host(url, h, "demo", "term-1"), ok) << h.value_or("(none)");
  // Without the NUL between the two parts, both pairs would hash the same text "demox" and share
  // one origin.
  EXPECT_NE(view_origin(url, "demo", "x"), view_origin(url, "demox", ""));
}

TEST(PluginViews, EventsContextsAndExpiry) {
  auto [id, view] = create_plugin_view("demo", "ev-term", std::nullopt, json::object());
  // Turns success and failure alike into a string, so that one comparison covers the reply or the
  // error message.
  auto event = [&](const std::string& name, json payload = nullptr) {
    auto got = plugin_view_event(id, name, payload);
    return got ? got->dump() : got.error().message;
  };
  // A close with no open before it must leave the unsigned count at 0 instead of wrapping it
  // round, yet it still marks the view closed.
  EXPECT_EQ(event("closed"), R"({"canvasId":null,"emptyCanvasWithoutCheckpoint":false})");
  EXPECT_EQ(view->state.open_count, 0u);
  EXPECT_TRUE(view->state.closed);
  // The count goes 1, 2, 1: one page is still open after the close, so the view is not closed.
  event("opened");
  event("opened");
  event("closed");
  EXPECT_EQ(view->state.open_count, 1u);
  EXPECT_FALSE(view->state.closed);
  event("released");
  EXPECT_FALSE(view->state.retained);
  EXPECT_FALSE(view->state.closed);
  EXPECT_EQ(event("Opened"), "Unknown view event");
  // A context sent before any user input is dropped, not kept for later: nothing is stored and
  // nothing can be taken.
  event("context", {{"content", "early"}});
  EXPECT_FALSE(view->state.last_context);
  EXPECT_FALSE(take_model_context("demo", "ev-term"));
  event("input");
  // After input, a newer context replaces the waiting one. Taking it also clears it, so a report
  // reaches the model once.
  event("context", {{"n", 1}});
  event("context", {{"n", 2}});
  EXPECT_EQ(take_model_context("demo", "ev-term")->dump(), R"({"n":2})");
  EXPECT_FALSE(take_model_context("demo", "ev-term"));
  // Left waiting on purpose, so that the expiry below has something to discard.
  event("context", {{"n", 3}});

  expire_terminal_views("ev-term");
  EXPECT_FALSE(take_model_context("demo", "ev-term"));
  // The lookup by id fails first and gives its own message. The handle held here outlives the
  // registry entry, and an event applied to it directly is refused for the closed terminal
  // instead.
  EXPECT_EQ(event("opened"), "This view has expired");
  EXPECT_TRUE(view->terminal_closed);
  EXPECT_EQ(apply_view_event(*view, "opened", nullptr).error().message, "The source terminal has closed.");
}

TEST(PluginViews, PruningKeepsSixtyFourIdleViews) {
  // A view counts as idle once it has been released and its call has ended. Both steps are needed,
  // as the kept view below shows: its call ended but it was never released.
  auto make_idle = [](const std::string& terminal) {
    auto [id, view] = create_plugin_view("demo", terminal, std::nullopt, json::object());
    EXPECT_TRUE(plugin_view_event(id, "released", nullptr));
    end_view_call(*view);
    return id;
  };
  auto [kept_id, kept] = create_plugin_view("demo", "prune-term", std::nullopt, json::object());
  end_view_call(*kept);  // still retained: never pruned
  std::vector<std::string> idle;
  for (int i = 0; i < 64; ++i) idle.push_back(make_idle("prune-term"));
  EXPECT_TRUE(find_plugin_view(idle.front()));
  // The 65th idle view pushes out the oldest one and no other; the second oldest must still be
  // found.
  idle.push_back(make_idle("prune-term"));
  EXPECT_FALSE(find_plugin_view(idle.front()));
  EXPECT_TRUE(find_plugin_view(idle[1]));
  EXPECT_TRUE(find_plugin_view(kept_id));
  // Expiry, unlike pruning, also removes a view that is still retained.
  expire_terminal_views("prune-term");
  EXPECT_FALSE(find_plugin_view(kept_id));
}

TEST(PluginViews, TheOpeningCallWaitsForTheReport) {
  // Short limits keep the test quick while staying far enough apart for the elapsed time to show
  // which rule ended the wait.
  const ViewWaitTiming fast{.unopened_limit = 300ms, .opened_limit = 600ms, .quiet = 100ms, .first_poll = 50ms,
                            .min_poll = 5ms};
  auto timed = [&](PluginView& view) {
    auto t0 = std::chrono::steady_clock::now();
    ViewReport r = await_view_report(view, fast);
    return std::make_pair(r, std::chrono::steady_clock::now() - t0);
  };
  {  // never opened: gives up after the unopened limit
    auto [id, view] = create_plugin_view("demo", "wait-term", std::nullopt, json::object());
    auto [r, took] = timed(*view);
    EXPECT_FALSE(r.opened);
    EXPECT_FALSE(r.model_context);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 550ms);
  }
  {  // opened and reporting: answers one quiet period after the last report
    auto [id, view] = create_plugin_view("demo", "wait-term", std::nullopt, json::object());
    auto reporter = std::async(std::launch::async, [id = id] {
      (void)plugin_view_event(id, "opened", nullptr);
      (void)plugin_view_event(id, "input", nullptr);
      // Reports go out at about 0, 40 and 80 ms, each gap being shorter than the quiet period, so
      // each one restarts it. The answer is then due near 80 + 100 = 180 ms and must carry the
      // last report.
      for (int i = 0; i < 3; ++i) {
        (void)plugin_view_event(id, "context", {{"n", i}});
        std::this_thread::sleep_for(40ms);
      }
    });
    auto [r, took] = timed(*view);
    reporter.get();
    EXPECT_TRUE(r.opened);
    EXPECT_EQ(r.model_context->dump(), R"({"n":2})");
    EXPECT_GE(took, 180ms);
    // Staying under the 600 ms limit for opened views shows that the quiet period ended the wait.
    EXPECT_LT(took, 450ms);
    EXPECT_FALSE(take_model_context("demo", "wait-term"));  // delivered with this answer
  }
  {  // opened and silent: held until closed
    auto [id, view] = create_plugin_view("demo", "wait-term", std::nullopt, json::object());
    (void)plugin_view_event(id, "opened", nullptr);
    auto closer = std::async(std::launch::async, [id = id] {
      std::this_thread::sleep_for(150ms);
      (void)plugin_view_event(id, "closed", nullptr);
    });
    auto [r, took] = timed(*view);
    closer.get();
    EXPECT_TRUE(r.opened);
    // The closer's 150 ms may begin slightly before the clock does, hence 140. The upper bound
    // lies below the 600 ms limit, so it must be the close that ends the wait.
    EXPECT_GE(took, 140ms);
    EXPECT_LT(took, 500ms);
  }
  expire_terminal_views("wait-term");
}

// Builds the smallest page with the bootstrap call that the restore step looks for, carrying the
// given JSON in base64.
std::string bootstrap_html(const json& boot) {
  return "<html><script>window.__TLDRAW_BOOTSTRAP__=JSON.parse(atob(\"" + base64_encode(boot.dump()) +
         "\"))</script></html>";
}

// One view goes through all the steps, and their order matters: storing the first checkpoint ties
// it to canvas "c1", which changes the outcome of the later calls.
TEST(Canvas, CheckpointsAreCheckedStoredAndRestored) {
  auto [id, view] = create_plugin_view("tldraw", "canvas-term", std::nullopt, json::object());
  struct Case {
    json arguments;
    std::string outcome;  // "none", "ok" or the failure
  };
  const std::string long_id(1025, 'c');
  // Without a canvas ID, and with none bound yet, there is nothing to save, which is no error.
  // Identifiers may have 1024 characters but not 1025. Shapes are required, bindings and assets
  // optional. A binding may omit its props but not set them to null.
  const Case cases[] = {
      {{{"checkpointId", "k"}, {"shapesJson", "[]"}}, "none"},
      {{{"canvasId", "c1"}, {"shapesJson", "[]"}}, "Missing checkpoint ID."},
      {{{"canvasId", long_id}, {"checkpointId", "k"}, {"shapesJson", "[]"}}, "Canvas/checkpoint identifiers are too long."},
      {{{"canvasId", std::string(1024, 'c')}, {"checkpointId", "k"}, {"shapesJson", "[]"}}, "ok"},
      {{{"canvasId", "c1"}, {"checkpointId", "k"}}, "Invalid shapesJson checkpoint payload."},
      {{{"canvasId", "c1"}, {"checkpointId", "k"}, {"shapesJson", 5}}, "Invalid shapesJson checkpoint payload."},
      {{{"canvasId", "c1"}, {"checkpointId", "k"}, {"shapesJson", "[1"}}, "Invalid shapesJson checkpoint JSON."},
      {{{"canvasId", "c1"}, {"checkpointId", "k"}, {"shapesJson", "{}"}}, "Checkpoint records must be arrays."},
      {{{"canvasId", "c1"}, {"checkpointId", "k"}, {"shapesJson", R"([{"id":"a"}])"}}, "Invalid records in shapesJson."},
      {{{"canvasId", "c1"}, {"checkpointId", "k"}, {"shapesJson", "[]"}, {"bindingsJson", R"([{"type":"t","fromId":"a","toId":"b","props":null}])"}},
       "Invalid records in bindingsJson."},
      {{{"canvasId", "c1"}, {"checkpointId", "k"}, {"shapesJson", "[]"}, {"bindingsJson", R"([{"type":"t","fromId":"a","toId":"b"}])"}},
       "ok"},
      {{{"canvasId", "c1"}, {"checkpointId", "k"}, {"shapesJson", "[]"}, {"assetsJson", R"([{}])"}}, "Invalid records in assetsJson."},
  };
  for (const auto& c : cases) {
    // Preparing does not bind the view: the 1024-character canvas is accepted, and "c1" still is
    // after it.
    auto got = prepare_checkpoint(*view, c.arguments);
    std::string outcome = !got ? got.error().message : *got ? "ok" : "none";
    EXPECT_EQ(outcome, c.outcome) << c.arguments.dump().substr(0, 120);
  }
  auto prepared = prepare_checkpoint(*view, {{"canvasId", "c1"}, {"checkpointId", "k1"}, {"shapesJson", "[]"}});
  ASSERT_TRUE(prepared && *prepared);
  // The two identifiers and the three record lists, with the absent bindings and assets counted as
  // "[]".
  EXPECT_EQ((*prepared)->size, 2u + 2u + 2 + 2 + 2);

  // Before any checkpoint: a reload needs an empty canvas report.
  EXPECT_FALSE(check_canvas_reload(*view));
  // Input has to come first, or the context below would be dropped and the canvas never known to
  // be empty.
  ASSERT_TRUE(plugin_view_event(id, "input", nullptr));
  EXPECT_EQ(plugin_view_event(id, "context", {{"structuredContent", {{"shapes", json::array()}}}})->dump(),
            R"({"canvasId":null,"emptyCanvasWithoutCheckpoint":true})");
  EXPECT_TRUE(check_canvas_reload(*view));
  std::string html = bootstrap_html({{"sessionId", "s"}, {"canvasId", "c1"}, {"shapes", 1}});
  EXPECT_EQ(*inject_canvas_restore(*view, html), html);  // nothing stored yet

  // The total is compared with this starting value, so checkpoints stored elsewhere in the process
  // do not matter.
  uint64_t before = checkpoint_store_total();
  ASSERT_TRUE(store_checkpoint(*view, std::move(**prepared)));
  EXPECT_EQ(checkpoint_store_total(), before + 10);
  // The same empty report now names the canvas and no longer counts as lacking a checkpoint.
  EXPECT_EQ(plugin_view_event(id, "context", {{"structuredContent", {{"shapes", json::array()}}}})->dump(),
            R"({"canvasId":"c1","emptyCanvasWithoutCheckpoint":false})");
  EXPECT_EQ(prepare_checkpoint(*view, {{"canvasId", "c2"}, {"checkpointId", "k"}, {"shapesJson", "[]"}}).error().message,
            "This view cannot save another canvas.");
  EXPECT_EQ(bind_canvas_from_tool_result(*view, {{"structuredContent", {{"canvasId", "c2"}}}}).error().message,
            "The tldraw response belongs to a different canvas.");

  auto restored = inject_canvas_restore(*view, html);
  ASSERT_TRUE(restored);
  std::string marker = "<script data-quillmere-canvas=\"";
  size_t at = restored->find(marker);
  ASSERT_NE(at, std::string::npos);
  // Base64 contains no quote, so the next one ends the attribute.
  size_t end = restored->find('"', at + marker.size());
  EXPECT_EQ(*base64_decode(restored->substr(at + marker.size(), end - at - marker.size())),
            R"({"assets":[],"bindings":[],"canvasId":"c1","checkpointId":"k1","shapes":[]})");
  // The session ID is required even when the canvas matches. The canvas ID may be absent, as the
  // check after the loop shows, but if present it must be the bound one.
  const std::pair<std::string, std::string> refused[] = {
      {"<html></html>", "The deployed tldraw bootstrap contract changed; recovery is unavailable."},
      {"window.__TLDRAW_BOOTSTRAP__=JSON.parse(atob(\"abc", "The deployed tldraw bootstrap contract changed; recovery is unavailable."},
      {"window.__TLDRAW_BOOTSTRAP__=JSON.parse(atob(\"@@@@\"))", "Invalid tldraw bootstrap encoding."},
      {"window.__TLDRAW_BOOTSTRAP__=JSON.parse(atob(\"" + base64_encode("{") + "\"))", "Invalid tldraw bootstrap JSON."},
      {bootstrap_html({{"sessionId", "s"}, {"canvasId", "other"}}),
       "The refreshed tldraw resource belongs to another canvas; the current view has been kept."},
      {bootstrap_html({{"canvasId", "c1"}}),
       "The refreshed tldraw resource belongs to another canvas; the current view has been kept."},
  };
  for (const auto& [page, error] : refused) EXPECT_EQ(inject_canvas_restore(*view, page).error().message, error) << page;
  EXPECT_TRUE(inject_canvas_restore(*view, bootstrap_html({{"sessionId", "s"}})));

  // Another plug-in's view is served unchanged.
  auto [other_id, other] = create_plugin_view("demo", "canvas-term", std::nullopt, json::object());
  EXPECT_EQ(*inject_canvas_restore(*other, html), html);

  forget_terminal_checkpoints("canvas-term");
  EXPECT_EQ(checkpoint_store_total(), before);
  expire_terminal_views("canvas-term");
  // No canvas ID is given, yet this yields a checkpoint, unlike the first case above, because the
  // view is now bound to "c1". Only storing is refused once the terminal has closed.
  auto late = prepare_checkpoint(*view, {{"checkpointId", "k2"}, {"shapesJson", "[]"}});
  ASSERT_TRUE(late && *late);
  EXPECT_EQ(store_checkpoint(*view, std::move(**late)).error().message, "The source terminal has closed.");
}

}  // namespace
}  // namespace qm::plugins
