#include "plugins/gateway/http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <vector>
#include <thread>

#include "core/log.h"
#include "platform/proc_info.h"
#include "platform/socket_wait.h"
#include "platform/tcp_socket.h"
#include "plugins/gateway/http_wire.h"

namespace qm::plugins {

// A connection for a pool thread: its head to be served, or (`answered`) the
// rest of an answer given on the accept thread, to be written.
struct HttpJob {
  UniqueFd connection;
  std::string bytes;
  platform::Ipv4Endpoint peer;
  bool answered = false;
};

// Shared by the accept thread and the pool threads; never destroyed while one runs.
struct HttpServer::State {
  HttpServerOptions options;
  UniqueFd listener;
  std::atomic<size_t> in_flight{0};

  // A pool thread waiting for a connection: the job is put here, then the
  // thread woken by its own semaphore, so it never wakes to a mutex still
  // held by the accept thread.
  struct IdleThread {
    std::binary_semaphore ready{0};
    HttpJob job;
  };

  // Lock order: a leaf.
  std::mutex mutex;
  std::deque<HttpJob> queue;  // heads read while every thread was busy
  // The most recent last: it is handed the next job, its caches still warm.
  std::vector<IdleThread*> idle;
  size_t threads = 0;  // pool threads started

  void serve(HttpJob job) {
    try {
      if (job.answered) {
        (void)platform::send_all_until(job.connection.get(), job.bytes,
                                       std::chrono::steady_clock::now() + kHttpWriteTimeout);
      } else if (options.peer_handler) {
        options.peer_handler(job.connection.get(), job.bytes, job.peer);
      } else {
        options.handler(job.connection.get(), job.bytes);
      }
    } catch (const std::exception& e) {
      log_line(options.log_area, options.name + ": connection failed: " + e.what());
    }
    // Free the slot before the close: a client that has seen the end of its
    // answer and connects again must find room.
    in_flight.fetch_sub(1);
    job.connection.reset();
  }

  void pool_thread(HttpJob first) {
    if (first.connection) serve(std::move(first));
    IdleThread self;
    for (;;) {
      HttpJob next;
      {
        std::lock_guard lock(mutex);
        if (!queue.empty()) {
          next = std::move(queue.front());
          queue.pop_front();
        } else {
          idle.push_back(&self);
        }
      }
      if (!next.connection) {
        self.ready.acquire();
        next = std::move(self.job);
      }
      serve(std::move(next));
    }
  }

  void refuse(UniqueFd connection) {
    write_http_response(connection.get(), "503 Service Unavailable", {}, "");
    in_flight.fetch_sub(1);
    connection.reset();
  }

  // Hands the job to an idle thread or a new one; false (the job left as it
  // was) when neither exists.
  bool dispatch(HttpJob& job, const std::shared_ptr<State>& self) {
    std::unique_lock lock(mutex);
    if (!idle.empty()) {
      IdleThread* waiting = idle.back();
      idle.pop_back();
      waiting->job = std::move(job);
      lock.unlock();
      waiting->ready.release();
      return true;
    }
    // With every thread started, one that has just finished is on its way back
    // for the queue: the count of connections in flight promises it.
    if (threads >= options.max_in_flight) {
      queue.push_back(std::move(job));
      return true;
    }
    auto moved = std::make_shared<HttpJob>(std::move(job));
    try {
      std::thread([self, moved]() mutable { self->pool_thread(std::move(*moved)); }).detach();
    } catch (const std::system_error& e) {
      job = std::move(*moved);
      log_line(options.log_area, options.name + ": could not start a connection thread: " + e.what());
      return false;
    }
    ++threads;
    return true;
  }

  // Answered on this thread when the server can, written as far as the
  // socket takes it now; true when nothing is left for a pool thread.
  bool answered_at_once(PendingHeads::Done& done, const std::shared_ptr<State>& self) {
    if (!options.answer_at_once) return false;
    std::optional<HttpResponseBytes> answer;
    try {
      answer = options.answer_at_once(done.connection.get(), done.bytes, done.peer);
    } catch (const std::exception& e) {
      log_line(options.log_area, options.name + ": connection failed: " + e.what());
      return false;
    }
    if (!answer) return false;
    auto sent = platform::send_now(done.connection.get(), answer->head, answer->body, true);
    if (!sent || *sent == answer->size()) {
      // The end of the answer waits for the connection's end (see send_now).
      // Shutting down writing sends both now: a close with bytes of the
      // client's still unread resets the connection and would drop them.
      if (sent) (void)::shutdown(done.connection.get(), SHUT_WR);
      done.connection.reset();
      return true;
    }
    // The socket took part of it: a pool thread writes the rest under the
    // usual write deadline, in a slot like any connection (which also sends
    // anything held back).
    if (in_flight.fetch_add(1) >= options.max_in_flight) {
      in_flight.fetch_sub(1);
      return true;
    }
    std::string rest;
    if (*sent < answer->head.size()) rest = std::move(answer->head).substr(*sent) + answer->body;
    else rest = answer->body.substr(*sent - answer->head.size());
    HttpJob job{std::move(done.connection), std::move(rest), done.peer, true};
    if (!dispatch(job, self)) in_flight.fetch_sub(1);
    return true;
  }

  // A connection whose head is in: served when a slot is free, else refused.
  void hand_over(PendingHeads::Done& done, const std::shared_ptr<State>& self, bool may_answer_at_once) {
    if (done.expired || done.ended) {
      // No head in time, or none at all: answered as the reader would, without a thread.
      write_http_response(done.connection.get(), "400 Bad Request", {}, "");
      return;
    }
    if (may_answer_at_once && answered_at_once(done, self)) return;
    if (in_flight.fetch_add(1) >= options.max_in_flight) {
      refuse(std::move(done.connection));
      return;
    }
    HttpJob job{std::move(done.connection), std::move(done.bytes), done.peer, false};
    if (!dispatch(job, self)) {
      // The thread could not start: the connection is still ours.
      if (job.connection) refuse(std::move(job.connection));
    }
  }

  // Heads are gathered here, on the accept threads, so that peers that
  // connect and send little or nothing never hold a serving slot. Each accept
  // thread keeps its own share of the waiting heads.
  void accept_loop(const std::shared_ptr<State>& self, size_t loops) {
    // A connection accepted just before its first bytes came is not pushed out
    // by a burst of others: while every waiting one is that young, new ones
    // wait in the backlog, where their bytes gather.
    PendingHeads pending({.capacity = std::max<size_t>(1, kHttpMaxWaitingHeads / loops),
                          .judge = options.judge_head_line,
                          .min_stay = std::chrono::milliseconds(250)});
    std::vector<PendingHeads::Done> done;
    platform::Ipv4Endpoint peer;
    // With several accept threads, each takes a few at a time, so that one
    // busy answering does not sit on connections another could take.
    const int burst = loops > 1 ? 8 : 64;
    for (;;) {
      auto listener_ready = pending.wait(listener.get(), std::chrono::milliseconds(1000), done);
      if (!listener_ready) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (*listener_ready) {
        // Take what has queued up, within reason, before looking at heads again.
        for (int i = 0; i < burst && pending.has_room(); ++i) {
          // The first is taken straight, since the listener was just seen
          // ready. The others are looked for first: an accept that finds
          // none costs several times a poll (the kernel makes the new socket
          // before it looks).
          auto accepted = i == 0 ? platform::tcp_accept_now(listener.get(), peer)
                                 : platform::tcp_accept_within(listener.get(), std::chrono::milliseconds(0), peer);
          if (!accepted) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            break;
          }
          if (!*accepted) break;
          pending.add(std::move(**accepted), done, peer);
          // A head that came whole with its connection is answered before the
          // next accept: that accept is most often the one that finds none.
          if (options.answer_at_once) {
            for (auto& d : done) hand_over(d, self, true);
            done.clear();
          }
        }
      }
      // Every head that can be answered now is answered here, in arrival
      // order: such an answer costs less than waking a pool thread for it,
      // and under many clients the hand-offs cost more than the waiting.
      // The others go to pool threads as they come.
      for (auto& d : done) hand_over(d, self, true);
      done.clear();
    }
  }
};

Result<std::shared_ptr<HttpServer>> HttpServer::start(UniqueFd listener, HttpServerOptions options) {
  auto local = TRY(platform::tcp_local_endpoint(listener.get()));
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  state->listener = std::move(listener);
  (void)platform::set_nonblocking(state->listener.get(), true);
  // A server that answers on its accept threads does its work there: one per
  // usable processor (at most four) keeps that work from queueing behind one
  // thread. Otherwise an accept thread only gathers heads, and one is enough.
  size_t loops = state->options.answer_at_once ? std::clamp<size_t>(usable_cpu_count(), 1, 4) : 1;
  for (size_t i = 0; i < loops; ++i) {
    try {
      std::thread([state, loops] { state->accept_loop(state, loops); }).detach();
    } catch (const std::system_error& e) {
      // The first is needed; the others only share the work.
      if (i == 0) return fail("could not start the accept thread: " + std::string(e.what()));
      log_line(state->options.log_area, state->options.name + ": could not start an accept thread: " + e.what());
      break;
    }
  }
  std::shared_ptr<HttpServer> server(new HttpServer());
  server->state_ = std::move(state);
  server->port_ = local.port;
  return server;
}

HttpServer::~HttpServer() = default;

size_t HttpServer::in_flight() const { return state_->in_flight.load(); }

}  // namespace qm::plugins
