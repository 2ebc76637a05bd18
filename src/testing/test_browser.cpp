#include "testing/test_browser.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "core/text.h"
#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/fault.h"
#include "core/paths.h"
#include "core/unicode_text.h"
#include "core/uuid.h"
#include "framework/json.h"
#include "platform/tcp_socket.h"
#include "testing/test_frame_cache.h"
#include "platform/outside_file.h"

namespace qm::testing {

// The built-in texts of src/testing/web, embedded at build time.
extern const std::string_view kPlaywrightPreloadScript;
extern const std::string_view kPlaywrightStreamScript;
extern const std::string_view kPlaywrightActivityScript;

namespace {

// ---- registry ----

struct ObservationRegistry {
  std::mutex mutex;
  std::map<std::string, ObservedSession, std::less<>> entries;  // token -> session
};

ObservationRegistry& observation_registry() {
  static auto* r = new ObservationRegistry();  // relay workers use it until the process ends
  return *r;
}

}  // namespace

std::string new_observation_token() { return uuid_v4(); }

void register_observation(const std::string& token, const std::string& session_id,
                          std::shared_ptr<BrowserEventQueue> queue) {
  auto& r = observation_registry();
  std::lock_guard lock(r.mutex);
  r.entries.insert_or_assign(token, ObservedSession{session_id, std::move(queue)});
}

std::optional<ObservedSession> lookup_observation(std::string_view token) {
  auto& r = observation_registry();
  std::lock_guard lock(r.mutex);
  auto it = r.entries.find(token);
  if (it == r.entries.end()) return std::nullopt;
  return it->second;
}

void forget_test_browser_session(const std::string& session_id) {
  auto& r = observation_registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.entries, [&](const auto& kv) { return kv.second.session_id == session_id; });
}

// ---- scripts ----

const std::vector<ObserverScript>& observer_scripts() {
  static const std::vector<ObserverScript> scripts = {
      {"playwright-preload.cjs", kPlaywrightPreloadScript},
      {"playwright-stream.cjs", kPlaywrightStreamScript},
      {"playwright-activity.cjs", kPlaywrightActivityScript},
  };
  return scripts;
}

Result<std::filesystem::path> install_observer_scripts(const std::filesystem::path& app_data) {
  std::filesystem::path folder = app_data / kScriptFolder;
  std::error_code ec;
  std::filesystem::create_directories(app_data, ec);
  if (ec) return fail(os_error_sentence(ec.value()));
  // Scripts that node loads into the user's test runs: only we may change them.
  for (const auto& dir : {folder.parent_path(), folder})
    if (auto made = ensure_private_folder(dir); !made) return fail(made.error().message);
  for (const auto& script : observer_scripts()) {
    std::filesystem::path path = folder / script.file;
    auto current = platform::read_outside_file(path, {.follow_links = false});
    if (current && *current == script.content) continue;  // unchanged files keep their time
    if (auto written = atomic_write_file(path, script.content); !written) return fail(written.error().os_text());
  }
  return folder / observer_scripts().front().file;
}

// ---- observation ----

namespace {
struct RelayStart {
  std::once_flag once;
  Result<std::string> outcome = fail("the relay has not started");
};
RelayStart& relay_start() {
  static auto* s = new RelayStart();
  return *s;
}
}  // namespace

Status enable_browser_observation(const fw::App& app, const std::string& session_id, PtyCommand& command) {
  auto& start = relay_start();
  // A second caller waits here for the first one's outcome; a failure is never retried.
  std::call_once(start.once, [&] { start.outcome = start_browser_relay(app); });
  if (!start.outcome) return fail(start.outcome.error().message);
  const std::string endpoint = *start.outcome;

  auto app_data = app_data_dir();
  if (!app_data) return fail("could not find the application-data folder: none of APPDATA, XDG_CONFIG_HOME or HOME is set");
  auto preload = TRY(install_observer_scripts(*app_data));

  // Node reads the quoted --require value with escapes, and a backslash is part
  // of a file name here: such a path cannot be written safely.
  std::string preload_text = to_lossy_utf8(preload.string());
  if (preload_text.find_first_of("\n\r\"\\") != std::string::npos) return fail("unsupported preload path");

  // The command starts from a copy of our own environment, so a value that is
  // not valid UTF-8 can only be our own inherited one, which counts as empty;
  // a caller's value is always valid text.
  std::string existing;
  if (auto own = command.env.get("NODE_OPTIONS")) {
    if (is_valid_utf8(*own)) existing = *own;
  } else if (auto process = env_var("NODE_OPTIONS"); process && is_valid_utf8(*process)) {
    existing = *process;
  }

  std::string token = new_observation_token();
  forget_test_browser_session(session_id);
  register_observation(token, session_id, std::make_shared<BrowserEventQueue>());

  command.env.set("NODE_OPTIONS", existing + " --require \"" + preload_text + "\"");
  command.env.set("QUILLMERE_TEST_ENDPOINT", endpoint);
  command.env.set("QUILLMERE_TEST_TOKEN", token);
  command.env.set("QUILLMERE_TEST_BINARY", "1");
  return {};
}

// ---- relay: the wire ----
//
// One request per connection, refused with 400 unless it is exactly:
//   "POST /frame HTTP/1.1" (trailing white space ignored), header lines ending
//   in LF, the block ended by a line that is exactly CR LF, at most 8192 bytes
//   of head; "Authorization: Bearer <token>" (the last one counts); one
//   Content-Length of 1 to 2,000,000 (digits, optional "+"); no Origin and no
//   Transfer-Encoding; then exactly that many body bytes.
// Each read waits at most 2 s, and the whole request must arrive within 5 s
// of its accept, so a client trickling a byte at a time cannot hold a worker.

namespace {

constexpr size_t kMaxHead = 8192;
constexpr uint64_t kMaxBody = 2000000;
constexpr size_t kMaxBinaryMeta = 32768;
constexpr int kRelayWorkers = 4;

class RequestReader {
 public:
  RequestReader(int fd, const RelayLimits& limits)
      : fd_(fd), limits_(limits), deadline_(std::chrono::steady_clock::now() + limits.request_deadline) {}

  // Up to and including a LF, at most `limit` bytes. An end of stream gives what was read.
  Result<std::string> read_line(size_t limit) {
    std::string line;
    while (line.size() < limit) {
      if (pos_ == len_) {
        TRY_STATUS(fill());
        if (len_ == 0) break;  // end of stream
      }
      size_t take = std::min(len_ - pos_, limit - line.size());
      const char* start = buffer_ + pos_;
      const void* lf = std::memchr(start, '\n', take);
      size_t n = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) + 1 : take;
      line.append(start, n);
      pos_ += n;
      if (lf) break;
    }
    return line;
  }

  Result<std::string> read_exact(size_t count) {
    std::string out;
    out.reserve(count);
    while (out.size() < count) {
      if (pos_ == len_) {
        TRY_STATUS(fill());
        if (len_ == 0) return fail("short body");
      }
      size_t n = std::min(len_ - pos_, count - out.size());
      out.append(buffer_ + pos_, n);
      pos_ += n;
    }
    return out;
  }

 private:
  Status fill() {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return fail("request took too long");
    auto got = platform::recv_within(fd_, buffer_, sizeof buffer_, std::min(left, limits_.read_timeout));
    if (!got) return fail(got.error());
    pos_ = 0;
    len_ = *got;
    return {};
  }

  int fd_;
  RelayLimits limits_;
  std::chrono::steady_clock::time_point deadline_;
  char buffer_[8192];
  size_t pos_ = 0;
  size_t len_ = 0;
};

std::optional<uint64_t> parse_relay_length(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace

Result<FrameRequest> read_frame_request(int fd, const RelayLimits& limits) {
  RequestReader reader(fd, limits);
  size_t total = 0;
  auto next_line = [&]() -> Result<std::string> {
    std::string line = TRY(reader.read_line(kMaxHead + 1 - total));
    total += line.size();
    if (line.empty()) return fail("end of stream");
    if (line.back() != '\n') return fail("unterminated line");
    if (total > kMaxHead) return fail("head too large");
    return line;
  };
  std::string request_line = TRY(next_line());
  if (trim_ascii_end(request_line) != "POST /frame HTTP/1.1") return fail("invalid request line");

  std::optional<std::string> token;
  std::optional<uint64_t> length;
  for (;;) {
    std::string line = TRY(next_line());
    if (line == "\r\n") break;
    auto colon = line.find(':');
    if (colon == std::string::npos) return fail("invalid header");
    std::string_view name = std::string_view(line).substr(0, colon);
    std::string_view value = trim_ascii(std::string_view(line).substr(colon + 1));
    if (ascii_iequals(name, "origin") || ascii_iequals(name, "transfer-encoding"))
      return fail("refused header");
    if (ascii_iequals(name, "authorization")) {
      if (value.size() <= 6 || !value.starts_with("Bearer ")) return fail("invalid authorization");
      token = std::string(value.substr(7));
    } else if (ascii_iequals(name, "content-length")) {
      if (length) return fail("two lengths");
      length = parse_relay_length(value);
      if (!length) return fail("invalid length");
    }
  }
  if (!length || *length < 1 || *length > kMaxBody) return fail("invalid length");
  if (!token) return fail("no token");
  std::string body = TRY(reader.read_exact(static_cast<size_t>(*length)));
  return FrameRequest{.token = std::move(*token), .body = std::move(body)};
}

namespace {

// Strict, canonical standard base64 (what the encoder itself would write).
std::optional<std::string> decode_canonical_base64(const std::string& text) {
  auto bytes = base64_decode(text);
  if (!bytes || base64_encode(*bytes) != text) return std::nullopt;
  return std::move(*bytes);
}

// Everything but the answer: true when the event was accepted.
bool accept_frame_request(const fw::App& app, FrameRequest request) {
  auto session = lookup_observation(request.token);
  if (!session) return false;
  const std::string& body = request.body;
  std::string_view event_text = body;
  std::string picture;
  if (body.front() != '{') {
    if (body.size() < 4) return false;
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(body[i])); };
    uint32_t n = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    if (n < 1 || n > kMaxBinaryMeta || body.size() - 4 < n) return false;
    event_text = std::string_view(body).substr(4, n);
    picture = body.substr(4 + n);
  }
  auto event = read_browser_event(event_text);
  if (!event) return false;
  if (picture.empty()) {
    if (!is_valid_browser_event(*event)) return false;
    if (event->image) {
      auto jpeg = decode_canonical_base64(*event->image);
      event->image.reset();
      if (!jpeg) return false;
      auto id = cache_frame(session->session_id, event->page_id, std::move(*jpeg));
      if (!id) return false;
      event->image_id = std::move(*id);
    }
  } else {
    if (event->type != "frame" || event->image || event->image_id || !has_valid_frame_fields(*event)) return false;
    auto id = cache_frame(session->session_id, event->page_id, std::move(picture));
    if (!id) return false;
    event->image_id = std::move(*id);
  }
  queue_browser_event(session->queue, app, session->session_id, std::move(*event));
  return true;
}

void answer_relay(int fd, bool accepted) {
  std::string_view text = accepted
                              ? "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                              : "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)platform::send_all_until(fd, text, std::chrono::steady_clock::now() + std::chrono::seconds(2));
}

void relay_worker_loop(UniqueFd listener, fw::App app) {
  for (;;) {
    auto conn = platform::tcp_accept(listener.get());
    if (!conn) continue;
    serve_relay_connection(app, conn->get());
  }
}

}  // namespace

void serve_relay_connection(const fw::App& app, int fd, const RelayLimits& limits) {
  auto request = read_frame_request(fd, limits);
  answer_relay(fd, request && accept_frame_request(app, std::move(*request)));
}

Result<std::string> start_browser_relay(const fw::App& app) {
  auto listener = platform::tcp_listen_loopback(0);
  if (!listener) return fail(listener.error().os_text());
  auto local = platform::tcp_local_endpoint(listener->get());
  if (!local) return fail(local.error().os_text());
  std::string endpoint = "http://127.0.0.1:" + std::to_string(local->port) + "/frame";
  auto shared = std::make_shared<UniqueFd>(std::move(*listener));
  auto started = start_detached([shared, app] {
      for (int i = 0; i < kRelayWorkers; ++i) {
        auto copy = platform::duplicate_fd(shared->get());
        if (!copy) fault("the relay could not copy its listening socket: " + copy.error().message);
        std::thread(relay_worker_loop, std::move(*copy), app).detach();
      }
      // The workers hold their own copies; this one closes with `shared`.
  });
  if (!started) fault("the relay could not start its threads: " + started.error().message);
  return endpoint;
}

}  // namespace qm::testing
