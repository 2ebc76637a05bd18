// Browser events: strict reading, the relay's checks, the page's key order,
// and the per-session queue with its one pending flush.
#include <gtest/gtest.h>

#include <future>

#include "support/headless_app.h"
#include "testing/test_browser_relay.h"

namespace qm::testing {
namespace {

using fw::json;

// A frame that passes validation as it stands, so a test can break one field at a time. The
// picture travels as base64 text in image.
BrowserEvent frame(const std::string& page, uint64_t t = 1) {
  BrowserEvent e;
  e.type = "frame";
  e.page_id = page;
  e.timestamp = t;
  e.image = "QUJD";
  e.width = 1280;
  e.height = 720;
  return e;
}

// Also valid as it stands: startedAt equals timestamp, the latest value allowed.
BrowserEvent activity(const std::string& id, uint64_t t = 10) {
  BrowserEvent e;
  e.type = "activity";
  e.page_id = "p";
  e.timestamp = t;
  e.activity_id = id;
  e.started_at = t;
  e.label = "Click · Save";
  e.status = "running";
  return e;
}

TEST(BrowserEvent, ReadsStrictly) {
  // A null optional counts as absent, and an unknown key is ignored even when it holds an array.
  auto ok = read_browser_event(R"({"type":"closed","pageId":"p","timestamp":5,"url":null,"extra":[1]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->type, "closed");
  EXPECT_EQ(ok->timestamp, 5u);
  EXPECT_FALSE(ok->url);
  // 4294967296 is 2 to the power 32, one more than an unsigned 32-bit width can hold. A null type
  // fails although a null url passes above, because type is required.
  for (const char* bad : {
           R"({"type":"closed","pageId":"p","timestamp":5,"pageId":"q"})",  // repeated key
           R"({"type":"closed","timestamp":5})",                             // required key missing
           R"({"type":"closed","pageId":"p","timestamp":5.0})",              // a fraction
           R"({"type":"closed","pageId":"p","timestamp":-1})",
           R"({"type":"closed","pageId":"p","timestamp":5,"width":4294967296})",
           R"({"type":"closed","pageId":"p","timestamp":5,"title":3})",
           R"({"type":null,"pageId":"p","timestamp":5})",
           R"([1])",
       })
    EXPECT_FALSE(read_browser_event(bad)) << bad;
}

TEST(BrowserEvent, ValidationRules) {
  EXPECT_TRUE(is_valid_browser_event(frame("p")));
  EXPECT_TRUE(is_valid_browser_event(activity("a")));
  // is_frame picks the valid base event the change is applied to, so the changed field is the only
  // reason for refusal.
  struct Case {
    const char* what;
    std::function<void(BrowserEvent&)> change;
    bool is_frame;
  } cases[] = {
      {"width 0", [](BrowserEvent& e) { e.width = 0; }, true},
      {"height 16385", [](BrowserEvent& e) { e.height = 16385; }, true},
      {"browser edge", [](BrowserEvent& e) { e.browser_name = "edge"; }, true},
      {"image with -", [](BrowserEvent& e) { e.image = "QU-D"; }, true},
      {"no image", [](BrowserEvent& e) { e.image.reset(); }, true},
      {"imageId present", [](BrowserEvent& e) { e.image_id = "x"; }, true},
      {"page id 129 bytes", [](BrowserEvent& e) { e.page_id = std::string(129, 'p'); }, true},
      {"project 513 bytes", [](BrowserEvent& e) { e.project_name = std::string(513, 'p'); }, true},
      {"startedAt after timestamp", [](BrowserEvent& e) { e.started_at = e.timestamp + 1; }, false},
      {"label 513 bytes", [](BrowserEvent& e) { e.label = std::string(513, 'l'); }, false},
      {"empty activity id", [](BrowserEvent& e) { e.activity_id = ""; }, false},
      {"status cancelled", [](BrowserEvent& e) { e.status = "cancelled"; }, false},
      {"activity with image", [](BrowserEvent& e) { e.image = "QUJD"; }, false},
      {"unknown type", [](BrowserEvent& e) { e.type = "scroll"; }, false},
  };
  for (auto& c : cases) {
    BrowserEvent e = c.is_frame ? frame("p") : activity("a");
    c.change(e);
    EXPECT_FALSE(is_valid_browser_event(e)) << c.what;
  }
  // The two checks differ on the image: a frame without one passes has_valid_frame_fields, but is
  // not a valid event by itself.
  BrowserEvent binary = frame("p");
  binary.image.reset();
  EXPECT_TRUE(has_valid_frame_fields(binary));
  EXPECT_FALSE(is_valid_browser_event(binary));
  BrowserEvent closed;
  closed.type = "closed";
  closed.page_id = "p";
  EXPECT_TRUE(is_valid_browser_event(closed));
}

// The dumped text is compared because parsed values would not show key order. imageId and
// browserName appear only when set, as the second event shows; the other empty fields are written
// as null.
TEST(BrowserEvent, WritesKeysInTheFixedOrder) {
  BrowserEvent e = frame("p", 7);
  e.image.reset();
  e.image_id = "id";
  e.browser_name = "chromium";
  EXPECT_EQ(browser_event_json(e).dump(),
            R"({"type":"frame","pageId":"p","timestamp":7,"image":null,"imageId":"id","url":null,"title":null,)"
            R"("testName":null,"width":1280,"height":720,"browserName":"chromium","activityId":null,"startedAt":null,)"
            R"("label":null,"status":null})");
  EXPECT_EQ(browser_event_json(activity("a", 3)).dump(),
            R"({"type":"activity","pageId":"p","timestamp":3,"image":null,"url":null,"title":null,"testName":null,)"
            R"("width":null,"height":null,"activityId":"a","startedAt":3,"label":"Click · Save","status":"running"})");
}

// hold_main_thread blocks the thread that delivers events, add fills the queue meanwhile, and
// setting release lets the pending flush run. A test thus sees what the queue made of all its
// events instead of racing with the delivery.
class BrowserQueue : public ::testing::Test {
 protected:
  test::HeadlessApp app;
  std::shared_ptr<BrowserEventQueue> queue = std::make_shared<BrowserEventQueue>();

  // Holds the main thread until `release` is fulfilled, so a flush stays pending.
  std::promise<void> release;
  // Returns once the main thread is really inside the task. Use it once per test, because
  // get_future may be called only once on release. The shared pointer makes the lambda copyable,
  // which a captured promise would not be.
  void hold_main_thread() {
    auto held = std::make_shared<std::promise<void>>();
    auto go = std::make_shared<std::shared_future<void>>(release.get_future().share());
    ASSERT_TRUE(app.app().run_on_main_thread([held, go] {
      held->set_value();
      go->wait();
    }));
    held->get_future().wait();
  }
  // Returns everything the app has recorded, not just count events, so the size checks in the
  // tests also notice surplus ones.
  std::vector<json> delivered(size_t count) {
    EXPECT_TRUE(app.wait_events(count));
    std::vector<json> out;
    for (const auto& e : app.events()) {
      EXPECT_EQ(e.name, "test-browser-s1");
      EXPECT_EQ(e.window, "*");
      out.push_back(e.payload);
    }
    return out;
  }
  void add(BrowserEvent e) { queue_browser_event(queue, app.app(), "s1", std::move(e)); }
};

TEST_F(BrowserQueue, OnlyTheNewestFrameOfAPageWaits) {
  hold_main_thread();
  add(frame("a", 1));
  add(frame("b", 2));
  // A replacing frame goes to the back: the queue is a1, b2, then b2, a3, and after the next call
  // b2, a4.
  add(frame("a", 3));
  add(frame("a", 4));
  release.set_value();
  auto got = delivered(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["pageId"], "b");
  EXPECT_EQ(got[1]["pageId"], "a");
  EXPECT_EQ(got[1]["timestamp"], 4);
}

TEST_F(BrowserQueue, AClosedPageShowsNoLaterFrameWhileItsCloseWaits) {
  hold_main_thread();
  BrowserEvent closed;
  closed.type = "closed";
  closed.page_id = "a";
  add(closed);
  add(frame("a", 9));
  release.set_value();
  auto got = delivered(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["type"], "closed");
  // Once the close has been delivered, a frame of that page queues normally.
  add(frame("a", 10));
  // The count includes the close already delivered, so 2 means the new frame arrived.
  EXPECT_TRUE(app.wait_events(2));
}

TEST_F(BrowserQueue, KeepsTheNewest24) {
  hold_main_thread();
  // Distinct activity ids keep the 30 events apart. The oldest 6, act-0 to act-5, are dropped to
  // leave 24, so act-6 comes out first.
  for (int i = 0; i < 30; ++i) add(activity("act-" + std::to_string(i), 100 + i));
  release.set_value();
  auto got = delivered(24);
  ASSERT_EQ(got.size(), 24u);
  EXPECT_EQ(got.front()["activityId"], "act-6");
  EXPECT_EQ(got.back()["activityId"], "act-29");
}

}  // namespace
}  // namespace qm::testing
