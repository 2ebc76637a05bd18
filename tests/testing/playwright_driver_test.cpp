// A real Playwright script (playwright-core with Debian's chromium, headless)
// in a terminal of the driver: the observer scripts stream its page to the
// relay, and the page's events and frames come out as the page would see them.
#include <gtest/gtest.h>

#include "core/base64.h"
#include "support/driver_client.h"
#include "support/http_fixtures.h"
#include "support/test_support.h"

namespace qm::testing {
namespace {

using namespace std::chrono_literals;
using test::DriverClient;
using test::ojson;
namespace fs = std::filesystem;

constexpr const char* kChromium = "/usr/bin/chromium";
// Typed into the form by the script and then searched for in every event, none of which may
// contain it.
constexpr const char* kSecret = "typed-secret@example.com";

TEST(PlaywrightInATerminal, FillAndClickAreObservedWithFramesAndTheClose) {
  if (!fs::exists(kChromium)) GTEST_SKIP() << "Debian's chromium is not installed (scripts/deps.sh installs it)";
  const fs::path modules = fs::path(QUILLMERE_BUILD_DIR) / "node" / "node_modules";
  // A missing chromium only skips the case, while a missing playwright-core fails it.
  ASSERT_TRUE(fs::exists(modules / "playwright-core")) << "npm ci has not run in the build folder";

  // The page comes from a loopback server, so the script needs no outside network. The button has
  // visible text and the input an id, and the two activity labels checked below are made from
  // these.
  test::LoopbackHttpServer site([](const test::SeenRequest&) {
    return test::Reply{.body = "<!doctype html><title>Form</title><label>Email <input id=\"email\"></label>"
                               "<button onclick=\"document.title='Saved'\">Save</button>",
                       .content_type = "text/html"};
  });
  test::DriverSandbox sandbox;
  const fs::path script = sandbox.root / "form.cjs";
  // The raw string is broken in three places to splice in the browser's path, the site's address
  // and the secret. A script error is printed and ends node with status 1.
  test::write_text(script, std::string(R"(
const { chromium } = require('playwright-core');
(async () => {
  const browser = await chromium.launch({ executablePath: ')") + kChromium + R"(', args: ['--no-sandbox'], headless: true });
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(')" + site.base_url() + R"(/form');
  await page.fill('#email', ')" + kSecret + R"(');
  await page.getByRole('button', { name: 'Save' }).click();
  await browser.close();
})().catch((e) => { console.error(e); process.exit(1); });
)");
  const fs::path log = sandbox.root / "node.log";
  DriverClient d(sandbox.options());
  // Node's output goes to a file, so that a failed wait can show why the script stopped.
  std::string command = "node '" + script.string() + "' > '" + log.string() + "' 2>&1";
  // The script lies in the sandbox, away from the installed modules, so NODE_PATH is what lets its
  // require find playwright-core. The session id "pw" returns as the end of the event name.
  ojson started = d.call("pty_ensure", {{"sessionId", "pw"},
                                        {"shell", "/bin/sh"},
                                        {"args", {"-c", command}},
                                        {"env", ojson::array({ojson::array({"NODE_PATH", modules.string()})})}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  // The close is the last thing expected of the page, so once it is seen the lines hold the whole
  // run.
  auto closed = d.wait_for(
      [](const ojson& l) { return l.value("event", "") == "test-browser-pw" && l["payload"]["type"] == "closed"; }, 90s);
  ASSERT_TRUE(closed) << (fs::exists(log) ? test::read_text(log) : "") << d.stderr_text();

  std::vector<ojson> events;
  for (const auto& l : d.lines())
    if (l.value("event", "") == "test-browser-pw") events.push_back(l["payload"]);
  EXPECT_EQ(events.back()["type"], "closed");
  std::vector<ojson> frames;
  std::map<std::string, std::vector<std::string>> statuses;
  // The script opens a single page, so each event must carry the same page id. Searching the
  // dumped event covers every field, whatever its name.
  for (const auto& e : events) {
    EXPECT_EQ(e["pageId"], events.back()["pageId"]);
    EXPECT_EQ(e.dump().find(kSecret), std::string::npos) << e.dump();
    if (e["type"] == "frame") frames.push_back(e);
    // Statuses are kept per label in order of arrival, so back() is the state an activity ended
    // in.
    if (e["type"] == "activity") statuses[e["label"].get<std::string>()].push_back(e["status"]);
  }
  ASSERT_FALSE(frames.empty());
  for (const auto& f : frames) {
    // The script sets no viewport, so this is Playwright's default of 1280 by 720.
    EXPECT_EQ(f["width"], 1280);
    EXPECT_EQ(f["height"], 720);
    EXPECT_EQ(f["browserName"], "chromium");
    EXPECT_TRUE(f["imageId"].is_string());
    // The event carries only an id; the picture itself is fetched through the scheme.
    EXPECT_EQ(f["image"], nullptr);
  }
  ASSERT_TRUE(statuses.contains("Fill · #email")) << ojson(events).dump();
  EXPECT_EQ(statuses["Fill · #email"].back(), "completed");
  ASSERT_TRUE(statuses.contains("Click · Save")) << ojson(events).dump();
  EXPECT_EQ(statuses["Click · Save"].back(), "completed");

  // The last frame through the scheme line: a JPEG with the three headers.
  const std::string id = frames.back()["imageId"];
  ojson served = d.call_driver("scheme", {{"scheme", "test-frame"}, {"method", "GET"},
                                         {"uri", "test-frame://localhost/" + id + "?t=1"}});
  ASSERT_TRUE(served.contains("ok")) << served.dump();
  const ojson& ok = served["ok"];
  EXPECT_EQ(ok["status"], 200);
  EXPECT_EQ(ok["headers"].size(), 3u);
  // A body that does not decode becomes an empty string, and the size check then stops the case
  // before size() - 2 could wrap around.
  std::string jpeg = base64_decode(ok["body_base64"].get<std::string>()).value_or("");
  ASSERT_GT(jpeg.size(), 4u);
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");

  // Freezing must answer a new id, since the live one can still receive other bytes.
  ojson frozen = d.call("test_browser_freeze", {{"imageId", id}});
  ASSERT_TRUE(frozen["ok"].is_string()) << frozen.dump();
  EXPECT_NE(frozen["ok"], id);
  EXPECT_EQ(d.finish(), 0);
}

}  // namespace
}  // namespace qm::testing
