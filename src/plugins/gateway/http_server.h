#pragma once
// The loopback HTTP/1.1 server shared by the program's local servers: one
// accept thread and a pool of at most `max_in_flight` kept connection threads.
// The accept thread gathers each connection's request head (PendingHeads in
// http_wire.h), so a peer that connects and sends little or nothing never
// takes a slot; a connection without its first byte in 2 s, or its head in
// 10 s, is answered "400 Bad Request" there. A connection whose head is in is
// handed to an idle thread, or to a new one while the pool is below its size;
// a thread that finished a connection waits for the next. With
// `max_in_flight` connections being served, the next is answered
// "503 Service Unavailable" at once on the accept thread and closed; so is one
// for which no thread can be started (with a log line).
//
// A server may also answer on the accept thread (`answer_at_once`) a request
// that is wholly in and needs no waiting; its answer is written as far as the
// socket takes it at once, and a pool thread writes the rest. Such a server
// runs one accept thread per usable processor, at most four, all on the same
// listener, each gathering its own share of the waiting heads (the limit of
// waiting heads is split between them).
//
// The handler owns nothing: it reads and answers the connection through the
// wire (http_wire.h); the server closes the connection when it returns. The
// server runs until the process ends (there is no stop).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/tcp_socket.h"
#include "platform/unique_fd.h"
#include "plugins/gateway/http_wire.h"

namespace qm::plugins {

struct HttpServerOptions {
  std::string name;  // for log lines ("[<log_area>] <name>: ...")
  std::string log_area = "plugins";
  size_t max_in_flight = 64;
  // Called on a pool thread for each accepted connection (a blocking socket)
  // with the bytes already read from it: the head, maybe more (see
  // HttpReadOptions::already_read).
  std::function<void(int fd, const std::string& already_read)> handler;
  // When set, called in place of `handler`, with the peer's address as the
  // accept reported it (port 0: not known).
  std::function<void(int fd, const std::string& already_read, const platform::Ipv4Endpoint& peer)> peer_handler = nullptr;
  // When set, asked first on the accept thread, which it must never hold up:
  // the whole answer's bytes (head and body) for a request it can answer now,
  // else nothing (and the connection goes to a pool thread as usual).
  std::function<std::optional<HttpResponseBytes>(int fd, std::string_view already_read,
                                                 const platform::Ipv4Endpoint& peer)>
      answer_at_once = nullptr;
  // Tells the waiting heads apart when too many peers connect at once (see
  // PendingHeads::Options::judge): a request shown wanted is the last to go.
  std::function<int(std::string_view line, bool request_line)> judge_head_line = nullptr;
};

class HttpServer {
 public:
  // Starts serving an already listening socket.
  static Result<std::shared_ptr<HttpServer>> start(UniqueFd listener, HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const { return port_; }
  // Connections being served now.
  size_t in_flight() const;

  struct State;

 private:
  HttpServer() = default;
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
};

}  // namespace qm::plugins
