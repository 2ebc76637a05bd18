#include "plugins/signin/callback_server.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/url.h"
#include "plugins/gateway/http_wire.h"
#include "platform/tcp_socket.h"

namespace qm::plugins {
namespace {

constexpr int kMaxReaders = 8;

struct Message {
  HttpRequest request;
  UniqueFd connection;
};

// Shared by the waiting loop and its reader threads; whoever ends last frees it.
struct Channel {
  std::mutex mutex;
  std::deque<Message> queue;
  bool closed = false;
  std::atomic<int> readers{0};

  bool send(Message&& m) {
    std::lock_guard lock(mutex);
    if (closed) return false;
    queue.push_back(std::move(m));
    return true;
  }
  std::optional<Message> take() {
    std::lock_guard lock(mutex);
    if (queue.empty()) return std::nullopt;
    Message m = std::move(queue.front());
    queue.pop_front();
    return m;
  }
  void close() {
    std::deque<Message> left;
    {
      std::lock_guard lock(mutex);
      closed = true;
      left.swap(queue);
    }
    // Left-over connections close here, unanswered.
  }
};

void read_callback_connection(std::shared_ptr<Channel> channel, UniqueFd connection) {
  (void)platform::set_nonblocking(connection.get(), false);
  auto request = read_http_request(connection.get());
  if (request) (void)channel->send(Message{std::move(*request), std::move(connection)});
  connection.reset();
  channel->readers.fetch_sub(1);
}

std::string escape_html(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

std::map<std::string, std::string> query_map(std::string_view query) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    std::string_view pair = query.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string name = decode_form_component(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : decode_form_component(pair.substr(eq + 1));
      out[name] = std::move(value);
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

}  // namespace

std::string decode_form_component(std::string_view text) {
  std::string plus(text);
  for (char& c : plus)
    if (c == '+') c = ' ';
  return percent_decode(plus);
}

Result<SignInListener> open_sign_in_listener() {
  SignInListener listener;
  listener.fd = TRY(platform::tcp_listen_loopback(0, 16));
  auto local = TRY(platform::tcp_local_endpoint(listener.fd.get()));
  TRY_STATUS(platform::set_nonblocking(listener.fd.get(), true));
  listener.port = local.port;
  listener.redirect_uri = "http://127.0.0.1:" + std::to_string(local.port) + "/callback";
  return listener;
}

std::string sign_in_page_body(std::string_view message) {
  return "<!doctype html><meta charset=utf-8><title>Quillmere</title><body style=\"font:15px "
         "system-ui;margin:20vh auto;max-width:36em;text-align:center\"><p>" +
         escape_html(message) + "</p>";
}

void write_sign_in_page(int fd, std::string_view status, std::string_view message) {
  write_http_response(fd, status,
                      {{"Content-Type", "text/html; charset=utf-8"},
                       {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"},
                       {"Cache-Control", "no-store"}},
                      sign_in_page_body(message));
}

void finish_sign_in_page(UniqueFd connection, std::string_view message) {
  write_sign_in_page(connection.get(), "200 OK", message);
  connection.reset();
}

Result<CallbackCode> wait_for_sign_in_callback(const SignInListener& listener, const std::string& state,
                                               const std::string& name, const std::atomic<bool>& cancelled,
                                               const CallbackTimings& timings,
                                               const std::function<std::optional<std::string>()>& early_end) {
  const auto deadline = std::chrono::steady_clock::now() + timings.limit;
  auto channel = std::make_shared<Channel>();
  struct CloseOnExit {
    std::shared_ptr<Channel> channel;
    ~CloseOnExit() { channel->close(); }
  } close_on_exit{channel};
  // Only a request for this very listener counts: a page on another name that
  // resolves here (DNS rebinding) gets nothing from it.
  const std::string host = "127.0.0.1:" + std::to_string(listener.port);

  for (;;) {
    if (cancelled.load()) return fail(kSignInCancelled);
    if (early_end)
      if (auto reason = early_end()) return fail(*reason);
    if (std::chrono::steady_clock::now() > deadline) return fail("Signing in to " + name + " took too long. Try again.");
    while (auto message = channel->take()) {
      int fd = message->connection.get();
      const std::string& target = message->request.target;
      auto host_header = header_value(message->request, "host");
      if (!target.starts_with("/callback?") || !host_header || *host_header != host) {
        write_http_response(fd, "404 Not Found", {}, "");
        continue;
      }
      auto query = query_map(std::string_view(target).substr(10));
      auto got_state = query.find("state");
      if (query.empty() || got_state == query.end() || got_state->second != state) {
        write_sign_in_page(fd, "400 Bad Request", "This sign-in link has expired. Start again from Quillmere.");
        continue;
      }
      if (auto error = query.find("error"); error != query.end()) {
        auto described = query.find("error_description");
        std::string text = name + " did not sign you in: " + (described != query.end() ? described->second : error->second);
        write_sign_in_page(fd, "200 OK", text);
        return fail(text);
      }
      if (auto code = query.find("code"); code != query.end())
        return CallbackCode{code->second, std::move(message->connection)};
      write_sign_in_page(fd, "400 Bad Request", "The sign-in answer was incomplete.");
    }
    auto accepted = platform::tcp_accept_within(listener.fd.get(), timings.poll);
    if (!accepted) return fail(accepted.error().message);
    if (!*accepted) continue;
    UniqueFd connection = std::move(**accepted);
    if (channel->readers.load() >= kMaxReaders) continue;  // closed at once, without a word
    channel->readers.fetch_add(1);
    try {
      std::thread(read_callback_connection, channel, std::move(connection)).detach();
    } catch (const std::system_error&) {
      // No thread: the connection closes with `connection` and is not counted.
      channel->readers.fetch_sub(1);
    }
  }
}

}  // namespace qm::plugins
