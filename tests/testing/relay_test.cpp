// The relay on a real loopback socket, in this process: the wire rules byte by
// byte, attribution by token alone, frames into the cache, events to the page.
#include <gtest/gtest.h>

#include <thread>

#include "core/base64.h"
#include "platform/tcp_socket.h"
#include "support/headless_app.h"
#include "support/test_support.h"
#include "testing/test_browser.h"
#include "testing/test_frame_cache.h"

namespace qm::testing {
namespace {

using namespace std::chrono_literals;
using fw::json;

// The length counts two marker bytes, the ten of "jpeg-bytes" and two more marker bytes.
const std::string kJpeg("\xFF\xD8jpeg-bytes\xFF\xD9", 14);

// One app, one relay and one registered token serve all the cases. Events pile up in the app
// across them, so a case that reads events must look for a page id of its own.
class Relay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_ = new test::HeadlessApp();
    auto endpoint = start_browser_relay(app_->app());
    ASSERT_TRUE(endpoint) << endpoint.error().message;
    ASSERT_TRUE(endpoint->starts_with("http://127.0.0.1:") && endpoint->ends_with("/frame")) << *endpoint;
    port_ = static_cast<uint16_t>(std::stoi(endpoint->substr(17)));
    token_ = new std::string(new_observation_token());
    register_observation(*token_, "relay-session", std::make_shared<BrowserEventQueue>());
  }
  static void TearDownTestSuite() {
    delete app_;
    delete token_;
  }

  // Sends the bytes and answers the status line ("" when the connection closed without one).
  static std::string send(const std::string& bytes) {
    auto fd = platform::tcp_connect_loopback(port_);
    EXPECT_TRUE(fd);
    // A send that fails part way is not an error here: the relay may answer and close before it
    // has taken all the bytes, and the cases judge only the answer.
    if (!fd) return {};
    (void)platform::send_all_until(fd->get(), bytes, std::chrono::steady_clock::now() + 5s);
    return read_answer(fd->get());
  }
  static std::string read_answer(int fd) {
    // Without a CR LF, find gives npos and the whole text is returned, which is "" when nothing
    // came.
    std::string answer = test::read_all_within(fd, 10s);
    return answer.substr(0, answer.find("\r\n"));
  }
  // The extra headers go after the valid token and before the length. The header cases depend on
  // this order, since an extra Authorization line is then the later one.
  static std::string request(const std::string& body, const std::string& extra_headers = "",
                             const std::string& line = "POST /frame HTTP/1.1\r\n") {
    return line + "Host: 127.0.0.1\r\nAuthorization: Bearer " + *token_ + "\r\n" + extra_headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // Builds the binary form: the length of the metadata in four bytes, highest first, then the
  // metadata, then the picture. A length of 300 is written 00 00 01 2C. Passing n writes a length
  // that need not match the metadata.
  static std::string binary(const std::string& meta, const std::string& picture, std::optional<uint32_t> n = {}) {
    uint32_t len = n.value_or(static_cast<uint32_t>(meta.size()));
    std::string out{char(len >> 24), char(len >> 16), char(len >> 8), char(len)};
    return out + meta + picture;
  }
  // The session id is the end of the event name, so events of other sessions registered by the
  // cases are left out.
  static std::vector<json> page_events() {
    std::vector<json> out;
    for (const auto& e : app_->events())
      if (e.name == "test-browser-relay-session") out.push_back(e.payload);
    return out;
  }

  static test::HeadlessApp* app_;
  static uint16_t port_;
  static std::string* token_;
};
test::HeadlessApp* Relay::app_ = nullptr;
uint16_t Relay::port_ = 0;
std::string* Relay::token_ = nullptr;

constexpr const char* kOk = "HTTP/1.1 204 No Content";
constexpr const char* kBad = "HTTP/1.1 400 Bad Request";
// A small body that is accepted as it stands, so that a refusal in the header cases comes from the
// header under test.
const std::string kClosed = R"({"type":"closed","pageId":"p-wire","timestamp":1})";
// Has no image field, since in the binary form the picture follows the metadata.
const std::string kFrameMeta = R"({"type":"frame","pageId":"p-bin","timestamp":2,"width":1280,"height":720})";

TEST_F(Relay, RequestLineAndHeaderRules) {
  // These two lines are for the cases that set order, spelling or absence themselves; the others
  // go through request().
  const std::string auth = "Authorization: Bearer " + *token_ + "\r\n";
  const std::string length = "Content-Length: " + std::to_string(kClosed.size()) + "\r\n";
  // Some rows differ in one detail only. The last Authorization line counts, so "nope" after the
  // good token refuses and "nope" before it does not. A second Content-Length refuses even with an
  // equal value, and Origin refuses even when empty. The length may have a plus sign, here "+49".
  // The request line may end in a bare LF, but the empty line that closes the headers may not.
  struct Case {
    const char* what;
    std::string bytes;
    const char* status;
  } cases[] = {
      {"plain", request(kClosed), kOk},
      {"bare LF request line", "POST /frame HTTP/1.1\n" + auth + length + "\r\n" + kClosed, kOk},
      {"spaces before CR LF", "POST /frame HTTP/1.1   \r\n" + auth + length + "\r\n" + kClosed, kOk},
      {"lower-case names", "POST /frame HTTP/1.1\r\nauthorization: Bearer " + *token_ + "\r\ncontent-length: +" +
                               std::to_string(kClosed.size()) + "\r\n\r\n" + kClosed, kOk},
      {"later token counts", request(kClosed, "Authorization: Bearer nope\r\n" + auth), kOk},
      {"earlier token replaced", request(kClosed, "Authorization: Bearer nope\r\n"), kBad},
      {"GET", request(kClosed, "", "GET /frame HTTP/1.1\r\n"), kBad},
      {"query", request(kClosed, "", "POST /frame?x=1 HTTP/1.1\r\n"), kBad},
      {"other path", request(kClosed, "", "POST /frames HTTP/1.1\r\n"), kBad},
      {"HTTP/1.0", request(kClosed, "", "POST /frame HTTP/1.0\r\n"), kBad},
      {"bearer in lower case", "POST /frame HTTP/1.1\r\nAuthorization: bearer " + *token_ + "\r\n" + length + "\r\n" + kClosed, kBad},
      {"Basic", "POST /frame HTTP/1.1\r\nAuthorization: Basic " + *token_ + "\r\n" + length + "\r\n" + kClosed, kBad},
      {"Origin", request(kClosed, "Origin:\r\n"), kBad},
      {"Transfer-Encoding", request(kClosed, "Transfer-Encoding: identity\r\n"), kBad},
      {"two lengths", request(kClosed, length), kBad},
      {"length 0", "POST /frame HTTP/1.1\r\n" + auth + "Content-Length: 0\r\n\r\n", kBad},
      {"length -5", "POST /frame HTTP/1.1\r\n" + auth + "Content-Length: -5\r\n\r\n", kBad},
      {"no length", "POST /frame HTTP/1.1\r\n" + auth + "\r\n" + kClosed, kBad},
      {"no token", "POST /frame HTTP/1.1\r\n" + length + "\r\n" + kClosed, kBad},
      {"unknown token", "POST /frame HTTP/1.1\r\nAuthorization: Bearer " + std::string(36, 'a') + "\r\n" + length + "\r\n" + kClosed, kBad},
      {"block ended by bare LF", "POST /frame HTTP/1.1\r\n" + auth + length + "\n" + kClosed, kBad},
      {"header without colon", request(kClosed, "Nonsense\r\n"), kBad},
  };
  for (const auto& c : cases) EXPECT_EQ(send(c.bytes), c.status) << c.what;
}

TEST_F(Relay, HeadOf8192BytesIsReadAnd8193IsNot) {
  // Measures the head with an empty pad, then fills the difference with 'p'. The head includes the
  // empty line after the headers. The body stays the same, so Content-Length keeps its digits and
  // the size comes out exact.
  auto with_head_size = [&](size_t size) {
    std::string fixed = request(kClosed, "X-Pad: \r\n");
    size_t head = fixed.size() - kClosed.size();
    std::string pad(size - head, 'p');
    return request(kClosed, "X-Pad: " + pad + "\r\n");
  };
  std::string exact = with_head_size(8192);
  ASSERT_EQ(exact.size() - kClosed.size(), 8192u);
  EXPECT_EQ(send(exact), kOk);
  EXPECT_EQ(send(with_head_size(8193)), kBad);
}

TEST_F(Relay, AnOversizedLengthIsRefusedBeforeItsBody) {
  auto fd = platform::tcp_connect_loopback(port_);
  ASSERT_TRUE(fd);
  // Only the head is sent and the connection stays open. A relay that waited for the body would
  // answer at its request limit of 5 s at the earliest, far beyond the 1500 ms allowed below.
  std::string head = "POST /frame HTTP/1.1\r\nAuthorization: Bearer " + *token_ + "\r\nContent-Length: 2000001\r\n\r\n";
  ASSERT_TRUE(platform::send_all_until(fd->get(), head, std::chrono::steady_clock::now() + 5s));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_answer(fd->get()), kBad);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST_F(Relay, BodyForms) {
  const std::string big_meta = R"({"type":"frame","pageId":")" + std::string(32769, 'x') + "\"}";
  // A complete activity, used with and without a picture: a picture makes it refused, while a
  // frame is refused without one.
  const std::string activity_meta =
      R"({"type":"activity","pageId":"p","timestamp":3,"activityId":"a","startedAt":3,"label":"Click · Save","status":"running"})";
  // In the padding row, "/9j/2R==" would decode loosely to FF D8 FF D9, which has both markers.
  // 'R' is 17, binary 010001: its first two bits finish D9 and the other four should be zero but
  // are 0001. So the row is refused for its encoding and not for its picture. A repeated key and
  // an imageId given by the sender are refused too.
  struct Case {
    const char* what;
    std::string body;
    const char* status;
  } cases[] = {
      {"binary frame", binary(kFrameMeta, kJpeg), kOk},
      {"binary N = 0", binary(kFrameMeta, kJpeg, 0), kBad},
      {"binary N = 32769", binary(big_meta, kJpeg), kBad},
      {"binary N past the body", binary(kFrameMeta, "", static_cast<uint32_t>(kFrameMeta.size() + 1)), kBad},
      {"binary activity with picture", binary(activity_meta, kJpeg), kBad},
      {"binary frame, empty picture", binary(kFrameMeta, ""), kBad},
      {"binary activity, empty picture", binary(activity_meta, ""), kOk},
      {"binary frame, not a jpeg", binary(kFrameMeta, "not a jpeg"), kBad},
      {"json frame", R"({"type":"frame","pageId":"p-json","timestamp":4,"width":10,"height":10,"image":")" +
                         base64_encode(kJpeg) + "\"}", kOk},
      {"json frame, image not a jpeg", R"({"type":"frame","pageId":"p-json","timestamp":4,"width":10,"height":10,"image":")" +
                                           base64_encode("plain text") + "\"}", kBad},
      {"json frame, padding not canonical", R"({"type":"frame","pageId":"p-json","timestamp":4,"width":10,"height":10,"image":"/9j/2R=="})", kBad},
      {"json closed", kClosed, kOk},
      {"json repeated key", R"({"type":"closed","pageId":"p","pageId":"q","timestamp":1})", kBad},
      {"json with imageId", R"({"type":"closed","pageId":"p","timestamp":1,"imageId":"x"})", kBad},
  };
  for (const auto& c : cases) EXPECT_EQ(send(request(c.body)), c.status) << c.what;
}

TEST_F(Relay, AFrameReachesThePageAsAnImageIdOfTheCache) {
  ASSERT_EQ(send(request(binary(R"({"type":"frame","pageId":"p-page","timestamp":9,"width":1280,"height":720,"url":"http://x/","browserName":"chromium"})",
                                kJpeg))),
            kOk);
  std::optional<json> seen;
  // The event can reach the app after the client has its answer, so the case polls for it.
  ASSERT_TRUE(test::wait_until(
      [&] {
        for (const auto& e : page_events())
          if (e["pageId"] == "p-page") seen = e;
        return seen.has_value();
      },
      5s));
  EXPECT_EQ((*seen)["image"], nullptr);
  ASSERT_TRUE((*seen)["imageId"].is_string());
  // The relay runs in this process, so the cache read here is the one it stored into.
  auto bytes = find_frame((*seen)["imageId"].get<std::string>());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, kJpeg);
}

TEST_F(Relay, AForgottenSessionsTokenIsRefused) {
  // A session and token of its own, so that forgetting it leaves the shared token registered for
  // the other cases.
  std::string token = new_observation_token();
  register_observation(token, "relay-gone", std::make_shared<BrowserEventQueue>());
  auto post = [&] {
    return send("POST /frame HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\nContent-Length: " +
                std::to_string(kClosed.size()) + "\r\n\r\n" + kClosed);
  };
  EXPECT_EQ(post(), kOk);
  // The same bytes are posted before and after, so only the lost registration can change the
  // answer.
  forget_test_browser_session("relay-gone");
  EXPECT_EQ(post(), kBad);
}

// Four clients that send a byte a second keep every worker busy; each request
// still ends 5 s after its accept, so a fifth is served within seconds.
TEST_F(Relay, TricklingClientsCannotHoldTheWorkersForever) {
  std::vector<std::thread> tricklers;
  std::atomic<bool> stop{false};
  // Connected first, so the workers accept these four before the fifth.
  std::vector<UniqueFd> fds;
  // All connections are made before any thread starts. A failed ASSERT returns from the case, and
  // returning with a running std::thread that was not joined would end the process.
  for (int i = 0; i < 4; ++i) {
    auto fd = platform::tcp_connect_loopback(port_);
    ASSERT_TRUE(fd);
    fds.push_back(std::move(*fd));
  }
  for (auto& fd : fds) {
    // The thread gets the bare descriptor number while fds keeps the ownership, so fds must
    // outlive the join below.
    tricklers.emplace_back([&stop, fd = fd.get()] {
      // No line end is ever sent, so the request line never completes. A limit that began anew
      // with each byte would not end such a request; one counted from the accept does.
      for (int n = 0; n < 30 && !stop; ++n) {
        // A failed send means the relay has closed this connection, and the thread is done.
        if (!platform::send_all_until(fd, "P", std::chrono::steady_clock::now() + 1s)) return;
        // The second is slept in ten parts so that stop is noticed within about 100 ms.
        for (int k = 0; k < 10 && !stop; ++k) std::this_thread::sleep_for(100ms);
      }
    });
  }
  auto start = std::chrono::steady_clock::now();
  // EXPECT and not ASSERT from here on, because the threads still have to be stopped and joined.
  EXPECT_EQ(send(request(kClosed)), kOk);
  auto waited = std::chrono::steady_clock::now() - start;
  stop = true;
  for (auto& t : tricklers) t.join();
  EXPECT_GT(waited, 2s);   // it did wait behind them
  EXPECT_LT(waited, 9s);   // but not indefinitely
}

}  // namespace
}  // namespace qm::testing
