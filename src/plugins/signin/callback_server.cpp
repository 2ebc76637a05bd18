/*
 * Receives the browser's return from a sign-in on a loopback port and hands the code it carries to
 * the caller. open_sign_in_listener makes the port and the matching redirect_uri;
 * wait_for_sign_in_callback then loops on one thread, collecting request heads in PendingHeads and
 * checking each finished one for path, Host and state before it looks at the error or code. A
 * request that fails a check does not end the wait. A code comes back with its connection still
 * open, so the caller can finish its own work first and then send the outcome with
 * finish_sign_in_page.
 */
#include "plugins/signin/callback_server.h"

#include <map>
#include <vector>

#include "core/url.h"
#include "plugins/gateway/http_wire.h"
#include "platform/tcp_socket.h"

namespace qm::plugins {
namespace {

// Connections whose request is still arriving, read on the waiting thread
// itself. At capacity an idle or lagging one makes room before any whose
// request line carries this sign-in's state, so idle connections cannot shut
// the browser out.
constexpr size_t kMaxWaiting = 64;

// A request line for this sign-in carries its state; one for another path is
// nothing the browser sends back here.
int judge_callback_line(std::string_view state, std::string_view line, bool request_line) {
  // Header lines say nothing about the sign-in, so they leave the connection's rank neutral.
  if (!request_line) return 0;
  if (!line.starts_with("GET /callback?")) return -1;
  size_t at = line.find(' ', 4);
  // 14 is the length of "GET /callback?". For "GET /callback?code=a&state=s HTTP/1.1" the space is
  // found at 28, which leaves the 14 characters "code=a&state=s".
  std::string_view query = line.substr(14, at == std::string_view::npos ? std::string_view::npos : at - 14);
  for (size_t pos = 0; pos <= query.size();) {
    size_t end = query.find('&', pos);
    std::string_view pair = query.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Compared without decoding, since this only ranks waiting connections; the decision itself is
    // made later on the decoded query.
    if (pair.starts_with("state=") && pair.substr(6) == state) return 1;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return 0;
}

// Covers text placed between tags. Quotes pass unchanged, so the result does not fit inside an
// attribute value.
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

// Splits before decoding, so an encoded "&" or "=" stays part of its name or value. A name without
// "=" gets an empty value, empty pairs are skipped, and of repeated names the last one wins.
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

// The order matters: "a%2Bb+c" becomes "a+b c", whereas decoding the percent escapes first would
// turn the real plus into a space too.
std::string decode_form_component(std::string_view text) {
  std::string plus(text);
  for (char& c : plus)
    if (c == '+') c = ' ';
  return percent_decode(plus);
}

Result<SignInListener> open_sign_in_listener() {
  SignInListener listener;
  listener.fd = TRY(platform::tcp_listen_loopback(0, 16));
  // The listener was opened on port 0, so the real port is known only by asking the socket.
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

// The policy blocks scripts and outside resources but must allow inline styles, because the page
// body carries its layout in a style attribute.
void write_sign_in_page(int fd, std::string_view status, std::string_view message) {
  write_http_response(fd, status,
                      {{"Content-Type", "text/html; charset=utf-8"},
                       {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"},
                       {"Cache-Control", "no-store"}},
                      sign_in_page_body(message));
}

// Takes the connection over and closes it once the page is written; the caller must not use it
// afterwards.
void finish_sign_in_page(UniqueFd connection, std::string_view message) {
  write_sign_in_page(connection.get(), "200 OK", message);
  connection.reset();
}

Result<CallbackCode> wait_for_sign_in_callback(const SignInListener& listener, const std::string& state,
                                               const std::string& name, const std::atomic<bool>& cancelled,
                                               const CallbackTimings& timings,
                                               const std::function<std::optional<std::string>()>& early_end) {
  // A steady clock, so a change of the system time neither shortens nor stretches the wait.
  const auto deadline = std::chrono::steady_clock::now() + timings.limit;
  // Only a request for this very listener counts: a page on another name that
  // resolves here (DNS rebinding) gets nothing from it.
  const std::string host = "127.0.0.1:" + std::to_string(listener.port);
  PendingHeads waiting({.capacity = kMaxWaiting, .judge = [&state](std::string_view line, bool request_line) {
                          return judge_callback_line(state, line, request_line);
                        }});
  std::vector<PendingHeads::Done> done;

  for (;;) {
    // These checks run before the requests gathered in the last pass, so a cancellation wins over
    // a code that has already arrived.
    if (cancelled.load()) return fail(kSignInCancelled);
    if (early_end)
      if (auto reason = early_end()) return fail(*reason);
    if (std::chrono::steady_clock::now() > deadline) return fail("Signing in to " + name + " took too long. Try again.");
    // Requests in arrival order; one that cannot be read is closed unanswered.
    for (auto& d : done) {
      if (d.expired || d.ended) continue;
      // Decided from the bytes already here: this thread never waits on one peer.
      auto request = read_http_request(d.connection.get(), {.already_read = d.bytes,
                                                            .wants_body = [](const HttpRequest&) { return false; },
                                                            .only_already_read = true});
      if (!request) continue;
      int fd = d.connection.get();
      const std::string& target = request->target;
      auto host_header = header_value(*request, "host");
      // The Host must match exactly, port included: "localhost" with the right port gets the 404
      // too. It equals the host in redirect_uri, so the two must change together.
      if (!target.starts_with("/callback?") || !host_header || *host_header != host) {
        write_http_response(fd, "404 Not Found", {}, "");
        continue;
      }
      auto query = query_map(std::string_view(target).substr(10));
      auto got_state = query.find("state");
      // A wrong state is answered but the wait goes on, so a stale tab cannot end the current
      // sign-in. This has to come before the error check, or any request with an "error" could end
      // it.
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
        return CallbackCode{code->second, std::move(d.connection)};
      write_sign_in_page(fd, "400 Bad Request", "The sign-in answer was incomplete.");
    }
    // Closes the connections of this batch, whether answered or not, before new ones are gathered.
    done.clear();
    auto listener_ready = waiting.wait(listener.fd.get(), timings.poll, done);
    if (!listener_ready) return fail(listener_ready.error().message);
    if (!*listener_ready) continue;
    // At most 16 connections are accepted per pass, so a steady stream of them cannot hold off the
    // cancellation and deadline checks.
    for (int i = 0; i < 16; ++i) {
      auto accepted = platform::tcp_accept_within(listener.fd.get(), std::chrono::milliseconds(0));
      if (!accepted) return fail(accepted.error().message);
      // Nothing more is queued; the zero timeout above means the accept does not wait for a next
      // one.
      if (!*accepted) break;
      waiting.add(std::move(**accepted), done);
    }
  }
}

}  // namespace qm::plugins
