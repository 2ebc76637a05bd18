#include "plugins/gateway/http_wire.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <tuple>

#include "core/text.h"
#include "core/unicode_text.h"
#include "platform/socket_wait.h"
#include "platform/tcp_socket.h"

namespace qm::plugins {
namespace {

using Clock = std::chrono::steady_clock;

// The key of `also` among the watched descriptors (theirs are their numbers).
constexpr uint64_t kAlsoKey = UINT64_MAX;

// An optional "+", then one or more digits and nothing else, without overflow.
std::optional<uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The buffered reader: first over the bytes already taken, then over the
// socket; every read waits only for the time left.
class Reader {
 public:
  Reader(int fd, Clock::time_point deadline, std::string_view already_read, bool only_prefix)
      : fd_(fd), deadline_(deadline), only_prefix_(only_prefix), data_(already_read.data()), end_(already_read.size()) {}

  // The time left, or the deadline failure once none is left.
  Result<std::chrono::milliseconds> time_left() const {
    auto left = deadline_ - Clock::now();
    if (left <= Clock::duration::zero()) return fail("request took too long");
    return std::chrono::ceil<std::chrono::milliseconds>(left);
  }

  // The bytes up to and including the next LF, at most `limit` of them: a
  // view of the reader's own bytes when the line lies whole in them (valid
  // until the next read), else gathered in `spill`.
  Result<std::string_view> read_line(std::string& spill, size_t limit) {
    spill.clear();
    size_t read = 0;
    while (read < limit) {
      if (pos_ == end_) TRY_STATUS(fill());
      if (pos_ == end_) break;  // the peer closed
      size_t avail = std::min(end_ - pos_, limit - read);
      const char* start = data_ + pos_;
      const void* lf = std::memchr(start, '\n', avail);
      size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) + 1 : avail;
      pos_ += take;
      read += take;
      if (lf && spill.empty()) return std::string_view(start, take);
      spill.append(start, take);
      if (lf) break;
    }
    return std::string_view(spill);
  }

  // The body grows as its bytes arrive: an announced length alone allocates nothing.
  Status read_exact(std::string& out, size_t n) {
    out.clear();
    while (out.size() < n) {
      if (pos_ == end_) TRY_STATUS(fill());
      if (pos_ == end_) return fail("failed to fill whole buffer");
      size_t take = std::min(end_ - pos_, n - out.size());
      out.append(data_ + pos_, take);
      pos_ += take;
    }
    return {};
  }

 private:
  Status fill() {
    if (only_prefix_) return fail("incomplete request");
    if (!buffer_) buffer_.reset(new char[kHttpReadBuffer]);
    data_ = buffer_.get();
    pos_ = end_ = 0;
    auto wait = TRY(time_left());
    end_ = TRY(platform::recv_within(fd_, buffer_.get(), kHttpReadBuffer, wait));
    return {};
  }

  int fd_;
  Clock::time_point deadline_;
  bool only_prefix_;
  std::unique_ptr<char[]> buffer_;  // made at the first read from the socket
  const char* data_;  // the bytes being read: those already taken, then buffer_
  size_t pos_ = 0;
  size_t end_ = 0;
};

// One head line under the running head count (see Reader::read_line).
Result<std::string_view> read_head_line(Reader& reader, std::string& spill, size_t& head_bytes) {
  TRY(reader.time_left());
  std::string_view line = TRY(reader.read_line(spill, kHttpMaxHead + 1));
  if (!is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
  head_bytes += line.size();
  if (head_bytes >= kHttpMaxHead + 1 || line.empty() || line.back() != '\n') return fail("invalid headers");
  return line;
}

// The request line, trimmed of trailing white space (the line end with it)
// and split on single blanks: method and target.
Result<std::pair<std::string_view, std::string_view>> split_request_line(std::string_view text) {
  while (!text.empty()) {
    size_t cut = text.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    Utf8Char c = decode_utf8_at(text, cut);
    if (!c.valid || !is_unicode_white_space(c.code_point)) break;
    text = text.substr(0, cut);
  }
  std::string_view pieces[3];
  size_t count = 0, start = 0;
  for (;;) {
    size_t blank = text.find(' ', start);
    pieces[count++] = text.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start);
    if (blank == std::string_view::npos || count == 3) break;
    start = blank + 1;
  }
  if (count < 3 || pieces[2] != "HTTP/1.1" || (pieces[0] != "GET" && pieces[0] != "POST"))
    return fail("invalid request line");
  return std::make_pair(pieces[0], pieces[1]);
}

// One whole head line (valid UTF-8) as the reader takes it: true once the
// head has ended, false for more, a failure as the reader reports it. The
// request line is the first; `request`, when given, gets what the lines say.
Result<bool> take_head_line(std::string_view line, bool first, HttpRequest* request, uint64_t& length) {
  if (first) {
    auto [method, target] = TRY(split_request_line(line));
    if (request) {
      request->method = method;
      request->target = target;
    }
    return false;
  }
  // Only CR LF ends the head; a bare LF there has no colon and fails below.
  if (line == "\r\n") return true;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return fail("invalid header");
  std::string_view name = trim_unicode_white_space(line.substr(0, colon));
  std::string_view value = trim_unicode_white_space(line.substr(colon + 1));
  if (ascii_iequals(name, "content-length")) {
    auto parsed = parse_u64(value);
    if (!parsed) return fail("invalid length");
    length = *parsed;
  } else if (ascii_iequals(name, "transfer-encoding")) {
    return fail("chunked bodies are not supported");
  }
  if (request) request->headers.emplace_back(std::string(name), std::string(value));
  return false;
}

}  // namespace

Result<HttpRequest> read_http_request(int fd, const HttpReadOptions& options) {
  Reader reader(fd, Clock::now() + options.deadline, options.already_read, options.only_already_read);
  size_t head_bytes = 0;
  HttpRequest request;
  request.headers.reserve(16);
  uint64_t length = 0;
  std::string spill;
  for (bool first = true;; first = false) {
    std::string_view line = TRY(read_head_line(reader, spill, head_bytes));
    if (TRY(take_head_line(line, first, &request, length))) break;
  }
  if (length > kHttpMaxBody) return fail("body too large");
  if (options.wants_body && !options.wants_body(request)) return request;
  TRY(reader.time_left());
  TRY_STATUS(reader.read_exact(request.body, static_cast<size_t>(length)));
  return request;
}

// The one least likely to be a request the server wants. Whatever a flood
// sends, it cannot show the credential, so it never pushes out a request that
// has; and one that has shown fewer whole head lines goes before one further
// along. Bytes short of a whole line count for nothing: a peer that sent one
// byte long ago is no further than one whose first bytes are on their way.
// Among equals the oldest goes: it has had the longest time to say something.
std::vector<PendingHeads::Waiting>::const_iterator PendingHeads::least_wanted() const {
  auto rank = [](const Waiting& x) { return std::make_tuple(x.standing, x.lines, x.since); };
  return std::min_element(waiting_.begin(), waiting_.end(),
                          [&](const Waiting& x, const Waiting& y) { return rank(x) < rank(y); });
}

Clock::time_point PendingHeads::may_go_at(const Waiting& w) const {
  if (w.standing == 0) return w.since;
  if (w.standing == 2) return Clock::time_point::max();
  return w.since + options_.min_stay;
}

bool PendingHeads::has_room() const {
  if (waiting_.size() < options_.capacity) return true;
  auto least = least_wanted();
  return least != waiting_.end() && may_go_at(*least) <= Clock::now();
}

void PendingHeads::start_watching() {
  if (watched_ || watch_failed_) return;
  auto made = platform::ReadableSet::create();
  if (made) watched_ = std::move(*made);
  else watch_failed_ = true;
}

// Back to polling every one of them, for good.
void PendingHeads::stop_watching() {
  watched_.reset();
  watch_failed_ = true;
  watched_also_ = -1;
}

void PendingHeads::unwatch(Waiting& w) {
  if (watched_ && w.watched && w.connection) watched_->remove(w.connection.get());
  w.watched = false;
}

void PendingHeads::add(UniqueFd connection, std::vector<Done>& done, platform::Ipv4Endpoint peer) {
  Waiting w{std::move(connection), {}, Clock::now(), peer};
  if (read_some(w, done)) return;
  // Chosen before the new one joins: it has had no time to show anything.
  if (waiting_.size() >= options_.capacity && !waiting_.empty()) {
    auto least = waiting_.begin() + (least_wanted() - waiting_.cbegin());
    unwatch(*least);
    waiting_.erase(least);
  }
  start_watching();
  if (watched_) {
    if (watched_->add(w.connection.get(), static_cast<uint64_t>(w.connection.get()))) w.watched = true;
    else stop_watching();
  }
  waiting_.push_back(std::move(w));
}

bool PendingHeads::judge_lines(Waiting& w) {
  for (;;) {
    size_t lf = w.bytes.find('\n', w.scanned);
    if (lf == std::string::npos) return false;
    std::string_view line = std::string_view(w.bytes).substr(w.scanned, lf + 1 - w.scanned);
    w.scanned = lf + 1;
    bool first = w.lines++ == 0;
    // Decided as soon as the reader would decide: at the head's end, or at
    // the first line it refuses (a bare LF where the blank line belongs).
    if (!is_valid_utf8(line)) return true;
    auto taken = take_head_line(line, first, nullptr, w.length);
    if (!taken || *taken) return true;
    if (options_.judge && w.standing == 1) {
      int said = options_.judge(line, first);
      if (said != 0) w.standing = static_cast<signed char>(1 + said);
    }
  }
}

bool PendingHeads::read_some(Waiting& w, std::vector<Done>& done) {
  char buffer[kHttpReadBuffer];
  for (;;) {
    auto got = platform::recv_now(w.connection.get(), buffer, sizeof buffer);
    if (!got || (*got && **got == 0)) {
      unwatch(w);
      done.push_back({std::move(w.connection), std::move(w.bytes), false, true, w.peer});
      return true;
    }
    if (!*got) return false;
    w.bytes.append(buffer, **got);
    if (judge_lines(w) || w.bytes.size() > kHttpMaxHead) {
      unwatch(w);
      done.push_back({std::move(w.connection), std::move(w.bytes), false, false, w.peer});
      return true;
    }
  }
}

Result<bool> PendingHeads::wait(int also, std::chrono::milliseconds wait, std::vector<Done>& done) {
  auto now = Clock::now();
  auto due = [&](const Waiting& w) { return w.since + (w.bytes.empty() ? options_.first_byte : options_.deadline); };
  for (const auto& w : waiting_) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(due(w) - now);
    wait = std::clamp(left, std::chrono::milliseconds(0), wait);
  }
  // With no room the listener is left alone until the least wanted one may go.
  if (also >= 0 && !has_room()) {
    also = -1;
    auto at = may_go_at(*least_wanted());
    if (at != Clock::time_point::max())
      wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(at - now), std::chrono::milliseconds(0), wait);
  }
  start_watching();
  if (watched_ && also != watched_also_) {
    if (watched_also_ >= 0) watched_->remove(watched_also_);
    watched_also_ = -1;
    // Shared with the other threads on the listener: one of them is woken.
    if (also >= 0 && !watched_->add(also, kAlsoKey, true)) stop_watching();
    else watched_also_ = also;
  }
  bool also_ready = false;
  std::vector<bool> finished(waiting_.size(), false);
  if (watched_) {
    auto keys = TRY(watched_->wait(wait));
    for (uint64_t key : keys) {
      if (key == kAlsoKey) {
        also_ready = also >= 0;
        continue;
      }
      for (size_t i = 0; i < waiting_.size(); ++i)
        if (!finished[i] && waiting_[i].connection && static_cast<uint64_t>(waiting_[i].connection.get()) == key) {
          finished[i] = read_some(waiting_[i], done);
          break;
        }
    }
  } else {
    std::vector<int> fds;
    fds.reserve(waiting_.size() + 1);
    fds.push_back(also);  // poll ignores a negative descriptor
    for (const auto& w : waiting_) fds.push_back(w.connection.get());
    auto ready = TRY(platform::wait_readable_within(fds, wait));
    for (size_t i : ready) {
      if (i == 0) also_ready = also >= 0;
      else finished[i - 1] = read_some(waiting_[i - 1], done);
    }
  }
  now = Clock::now();
  size_t kept = 0;
  for (size_t i = 0; i < waiting_.size(); ++i) {
    if (finished[i]) continue;
    if (due(waiting_[i]) <= now) {
      unwatch(waiting_[i]);
      done.push_back({std::move(waiting_[i].connection), std::move(waiting_[i].bytes), true, false, waiting_[i].peer});
      continue;
    }
    if (kept != i) waiting_[kept] = std::move(waiting_[i]);
    ++kept;
  }
  waiting_.resize(kept);
  return also_ready;
}

std::optional<std::string_view> header_value(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (ascii_iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::string_view> header_value(const HttpRequest& request, std::string_view name) {
  return header_value(request.headers, name);
}

namespace {

std::string response_head(std::string_view status, const HttpHeaders& headers, size_t length, size_t room) {
  // Room for all of it at once: a document answer's policy header alone is
  // several hundred bytes, and a body appended later must not move the head.
  size_t size = 128 + room;
  for (const auto& [name, value] : headers) size += name.size() + value.size() + 4;
  std::string head;
  head.reserve(size);
  head.append("HTTP/1.1 ").append(status);
  head.append("\r\nContent-Length: ").append(std::to_string(length));
  head.append("\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n");
  for (const auto& [name, value] : headers) {
    // Two scans, not find_first_of, which calls memchr once a byte of the value.
    if (value.find('\r') != std::string::npos || value.find('\n') != std::string::npos) continue;
    head.append(name).append(": ").append(value).append("\r\n");
  }
  head.append("\r\n");
  return head;
}

}  // namespace

std::string http_response_bytes(std::string_view status, const HttpHeaders& headers, std::string_view body) {
  std::string bytes = response_head(status, headers, body.size(), body.size());
  bytes.append(body);
  return bytes;
}

HttpResponseBytes http_response_pieces(std::string_view status, const HttpHeaders& headers, std::string body) {
  std::string head = response_head(status, headers, body.size(), 0);
  return HttpResponseBytes(std::move(head), std::move(body));
}

void write_http_response(int fd, std::string_view status, const HttpHeaders& headers, std::string_view body) {
  // The head and the body go out in one write, the body not copied behind the head.
  (void)platform::send_all_until(fd, response_head(status, headers, body.size(), 0), body,
                                 Clock::now() + kHttpWriteTimeout);
}

}  // namespace qm::plugins
