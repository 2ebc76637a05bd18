#include "plugins/gateway/http_server.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "platform/tcp_socket.h"
#include "plugins/gateway/http_wire.h"

namespace qm::plugins {

// Shared by the accept thread and the pool threads; never destroyed while one runs.
struct HttpServer::State {
  HttpServerOptions options;
  UniqueFd listener;
  std::atomic<size_t> in_flight{0};

  // Lock order: a leaf.
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::pair<UniqueFd, std::string>> queue;  // heads read, waiting for a pool thread
  size_t threads = 0;          // pool threads started
  size_t idle = 0;             // pool threads waiting for a connection

  void serve(UniqueFd connection, const std::string& already_read) {
    try {
      options.handler(connection.get(), already_read);
    } catch (const std::exception& e) {
      log_line(options.log_area, options.name + ": connection failed: " + e.what());
    }
    // Free the slot before the close: a client that has seen the end of its
    // answer and connects again must find room.
    in_flight.fetch_sub(1);
    connection.reset();
  }

  void pool_thread(UniqueFd first, std::string first_bytes) {
    if (first) serve(std::move(first), first_bytes);
    for (;;) {
      std::pair<UniqueFd, std::string> next;
      {
        std::unique_lock lock(mutex);
        ++idle;
        wake.wait(lock, [&] { return !queue.empty(); });
        --idle;
        next = std::move(queue.front());
        queue.pop_front();
      }
      serve(std::move(next.first), next.second);
    }
  }

  void refuse(UniqueFd connection) {
    write_http_response(connection.get(), "503 Service Unavailable", {}, "");
    in_flight.fetch_sub(1);
    connection.reset();
  }

  // Hands the connection to an idle thread or a new one; false when neither exists.
  bool dispatch(UniqueFd& connection, std::string& bytes, const std::shared_ptr<State>& self) {
    std::unique_lock lock(mutex);
    // With every thread started, one that has just finished is on its way back
    // to wait: the count of connections in flight promises it.
    if (idle > queue.size() || threads >= options.max_in_flight) {
      queue.emplace_back(std::move(connection), std::move(bytes));
      wake.notify_one();
      return true;
    }
    int raw = connection.release();
    try {
      std::thread([self, raw, first = std::move(bytes)]() mutable { self->pool_thread(UniqueFd(raw), std::move(first)); })
          .detach();
    } catch (const std::system_error& e) {
      connection.reset(raw);
      log_line(options.log_area, options.name + ": could not start a connection thread: " + e.what());
      return false;
    }
    ++threads;
    return true;
  }

  // A connection whose head is in: served when a slot is free, else refused.
  void hand_over(PendingHeads::Done& done, const std::shared_ptr<State>& self) {
    if (done.expired || done.ended) {
      // No head in time, or none at all: answered as the reader would, without a thread.
      write_http_response(done.connection.get(), "400 Bad Request", {}, "");
      return;
    }
    if (in_flight.fetch_add(1) >= options.max_in_flight) {
      refuse(std::move(done.connection));
      return;
    }
    if (!dispatch(done.connection, done.bytes, self)) {
      // The thread could not start: the connection is still ours.
      if (done.connection) refuse(std::move(done.connection));
    }
  }

  // Heads are gathered here, on the accept thread, so that peers that connect
  // and send little or nothing never hold a serving slot.
  void accept_loop(const std::shared_ptr<State>& self) {
    (void)platform::set_nonblocking(listener.get(), true);
    PendingHeads pending;
    std::vector<PendingHeads::Done> done;
    for (;;) {
      auto listener_ready = pending.wait(listener.get(), std::chrono::milliseconds(1000), done);
      if (!listener_ready) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (*listener_ready) {
        // Take what has queued up, within reason, before looking at heads again.
        for (int i = 0; i < 64; ++i) {
          auto accepted = platform::tcp_accept_within(listener.get(), std::chrono::milliseconds(0));
          if (!accepted) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            break;
          }
          if (!*accepted) break;
          pending.add(std::move(**accepted), done);
        }
      }
      for (auto& d : done) hand_over(d, self);
      done.clear();
    }
  }
};

Result<std::shared_ptr<HttpServer>> HttpServer::start(UniqueFd listener, HttpServerOptions options) {
  auto local = TRY(platform::tcp_local_endpoint(listener.get()));
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  state->listener = std::move(listener);
  try {
    std::thread([state] { state->accept_loop(state); }).detach();
  } catch (const std::system_error& e) {
    return fail("could not start the accept thread: " + std::string(e.what()));
  }
  std::shared_ptr<HttpServer> server(new HttpServer());
  server->state_ = std::move(state);
  server->port_ = local.port;
  return server;
}

HttpServer::~HttpServer() = default;

size_t HttpServer::in_flight() const { return state_->in_flight.load(); }

}  // namespace qm::plugins
