// Agents' open and operation requests, with a stand-in for the page.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "documents/document_open.h"
#include "framework/json.h"

namespace qm::documents {
namespace {

using fw::json;
using namespace std::chrono_literals;

// Records what reached the "page"; `answer` runs on a thread of its own.
struct Page {
  // Guards `seen` while emitters push to it, which sixteen threads do at once in the operation
  // test. The test bodies read `seen` without the lock, after the call that filled it has
  // returned.
  std::mutex mutex;
  std::vector<json> seen;
  std::function<void(const json&)> answer = [](const json&) {};
  // When set, the emitter hands this text back before recording anything, so `seen` does not grow
  // and no answer thread starts.
  std::optional<std::string> refuse;
  // The returned function keeps a pointer to this Page, so the Page must outlive each call that
  // uses it. An empty result means the page took the payload.
  DocumentEmitter emitter() {
    return [this](std::string_view, const json& payload) -> std::optional<std::string> {
      if (refuse) return refuse;
      {
        std::lock_guard lock(mutex);
        seen.push_back(payload);
      }
      // Both `answer` and the payload are copied before the thread starts, so a test may set a new
      // `answer` while an earlier one is still running. The caller is free to go on and wait for
      // the acknowledgement that this thread gives.
      std::thread([f = answer, payload] { f(payload); }).detach();
      return std::nullopt;
    };
  }
};

TEST(DocumentOpen, TicketsAcksAndReads) {
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\work\\a.xlsx"), "C:\\work\\a.xlsx");
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\srv\\share\\b.docx"), "\\\\srv\\share\\b.docx");
  // A lone letter without a colon is no drive path, so the prefix has to stay.
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C"), "\\\\?\\C");
  EXPECT_FALSE(request_document_open("p", "t", "/x", "ab"));  // no application handle in this process

  Page page;
  // The reads and the two refused acknowledgements come first, because the valid one at the end
  // lets `open_with` return. They also show that a refused acknowledgement does not use up the
  // ticket.
  page.answer = [](const json& p) {
    auto bytes = document_ticket_read("detached-doc-7", p["ticket"]);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(**bytes, "hello");
    EXPECT_FALSE(document_ticket_read("detached-doc", p["ticket"]));
    EXPECT_EQ(document_ticket_ack("detached-doc-7", p["ticket"], "editor", std::nullopt, std::nullopt).error().message,
              "Only the main window can open agent documents.");
    // The place is matched with its case: "Editor" is refused where "editor" is taken.
    EXPECT_EQ(document_ticket_ack("main", p["ticket"], "Editor", std::nullopt, std::nullopt).error().message,
              "Invalid acknowledgement.");
    EXPECT_TRUE(document_ticket_ack("main", p["ticket"], "editor", std::nullopt, std::nullopt));
  };
  auto opened = open_with(page.emitter(), "proj", "term", "/w/Budget.xlsx", "hello", 5s);
  ASSERT_TRUE(opened) << opened.error().message;
  // The hash and size are those of the five bytes "hello". The empty operations list stands for
  // the absent one in the acknowledgement.
  EXPECT_EQ(*opened, json::parse(R"({"path":"/w/Budget.xlsx","sha256":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824","size":5,"openedIn":"editor","operations":[]})"));
  ASSERT_EQ(page.seen.size(), 1u);
  EXPECT_EQ(page.seen[0]["name"], "Budget.xlsx");
  std::string first_ticket = page.seen[0]["ticket"];
  EXPECT_EQ(first_ticket.size(), 32u);
  EXPECT_TRUE(document_ticket_read("main", first_ticket));  // stays readable after the open

  // An error wins over openedIn and is cut to 300 characters.
  page.answer = [](const json& p) {
    (void)document_ticket_ack("main", p["ticket"], "editor", json::array({1}), std::string(400, 'e'));
  };
  auto refused = open_with(page.emitter(), "p", "t", "/x", "x", 5s);
  EXPECT_EQ(refused.error().message, std::string(300, 'e'));
  // An open that ended in an error gives up its ticket, unlike the successful one above.
  EXPECT_FALSE(document_ticket_read("main", page.seen.back()["ticket"]));

  page.answer = [](const json&) {};
  EXPECT_EQ(open_with(page.emitter(), "p", "t", "/x", "x", 50ms).error().message,
            "Quillmere did not open the document in time.");
  page.refuse = "the main thread is gone";
  EXPECT_EQ(open_with(page.emitter(), "p", "t", "/x", "x", 5s).error().message, "the main thread is gone");

  // 32 more opens evict the first ticket.
  page.refuse.reset();
  page.answer = [](const json& p) { (void)document_ticket_ack("main", p["ticket"], "document", json{{"a", 1}}, std::nullopt); };
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(open_with(page.emitter(), "p", "t", "/x", "x", 5s));
  EXPECT_EQ(document_ticket_read("main", first_ticket).error().message, "This agent snapshot is no longer available.");
  EXPECT_TRUE(document_ticket_ack("main", first_ticket, "editor", std::nullopt, std::nullopt));  // ignored
}

TEST(DocumentOperation, LimitsOutcomesAndWindows) {
  Page page;
  page.answer = [](const json& p) {
    EXPECT_EQ(p["operation"], "setCells");
    EXPECT_EQ(p["arguments"], json({{"a", 1}}));
    EXPECT_EQ(p["path"], "C:\\w\\a.xlsx");
    EXPECT_EQ(document_request_complete("other", p["id"], json(1), std::nullopt).error().message,
              "Only Quillmere document windows can do this.");
    EXPECT_TRUE(document_request_complete("detached-doc-x", p["id"], json({{"ok", true}}), std::nullopt));
    // A second outcome is accepted without an error but changes nothing: the caller below gets
    // {"ok": true}, not 2.
    EXPECT_TRUE(document_request_complete("main", p["id"], json(2), std::nullopt));  // the first outcome stands
  };
  // The path goes in with the verbatim prefix and must reach the page as C:\w\a.xlsx, which the
  // answer above checks.
  auto done = operate_with(page.emitter(), "p", "t", "\\\\?\\C:\\w\\a.xlsx", "setCells", json({{"a", 1}}), true, 5s);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(*done, json({{"ok", true}}));
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  uint64_t deadline = page.seen[0]["deadline"];
  // The deadline is wall-clock time in milliseconds, 150 s ahead although this call waits 5 s at
  // most. The 5000 ms of slack covers the time between the request and the reading of the clock.
  EXPECT_NEAR(static_cast<double>(deadline), static_cast<double>(now_ms + 150000), 5000);
  EXPECT_EQ(page.seen[0]["save"], true);

  // The error wins over the result given with it, and is cut from 600 to 500 characters.
  page.answer = [](const json& p) { (void)document_request_complete("main", p["id"], json(1), std::string(600, 'x')); };
  EXPECT_EQ(operate_with(page.emitter(), "p", "t", "/a", "op", json(), false, 5s).error().message, std::string(500, 'x'));
  page.answer = [](const json& p) { (void)document_request_complete("main", p["id"], std::nullopt, std::nullopt); };
  EXPECT_EQ(*operate_with(page.emitter(), "p", "t", "/a", "op", json(), false, 5s), json(nullptr));

  // Sixteen wait; the seventeenth is refused at once and accepted once one ends.
  std::vector<std::string> ids;
  std::mutex ids_mutex;
  page.answer = [&](const json& p) {
    std::lock_guard lock(ids_mutex);
    ids.push_back(p["id"]);
  };
  // Declared after `page`, `ids` and `ids_mutex`, so it is destroyed before them. Futures from
  // std::async block in their destructor, so even a failed assertion below waits for the threads
  // that still use those objects.
  std::vector<std::future<Result<json>>> waiting;
  for (int i = 0; i < 16; ++i)
    waiting.push_back(std::async(std::launch::async, [&] {
      return operate_with(page.emitter(), "p", "t", "/a", "op", json(), false, 10s);
    }));
  auto deadline_wait = std::chrono::steady_clock::now() + 10s;
  while (waiting_operations() < 16 && std::chrono::steady_clock::now() < deadline_wait) std::this_thread::yield();
  ASSERT_EQ(waiting_operations(), 16u);
  EXPECT_EQ(operate_with(page.emitter(), "p", "t", "/a", "op", json(), false, 10s).error().message,
            "Too many document requests are waiting. Try again shortly.");
  // An operation may count as waiting before its answer thread has stored the id. Going on with
  // fewer than sixteen ids would leave some operations without an outcome until they time out.
  while (std::chrono::steady_clock::now() < deadline_wait) {
    std::lock_guard lock(ids_mutex);
    if (ids.size() == 16) break;
  }
  for (const auto& id : ids) (void)document_request_complete("main", id, json(7), std::nullopt);
  for (auto& w : waiting) EXPECT_EQ(*w.get(), json(7));
  EXPECT_EQ(waiting_operations(), 0u);
  page.answer = [](const json&) {};
  EXPECT_EQ(operate_with(page.emitter(), "p", "t", "/a", "op", json(), false, 30ms).error().message,
            "Quillmere did not finish the document request in time.");
  // An operation that timed out gives its place back, just as a completed one does.
  EXPECT_EQ(waiting_operations(), 0u);
}

}  // namespace
}  // namespace qm::documents
