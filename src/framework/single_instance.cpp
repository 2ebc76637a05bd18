#include "framework/single_instance.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <system_error>
#include <thread>
#include <condition_variable>
#include <mutex>

#include "core/log.h"
#include "core/runtime.h"
#include "platform/event_fd.h"
#include "platform/file_lock.h"
#include "platform/unix_socket.h"

namespace qm::fw {
namespace {

constexpr char kAck = '\x01';
// The whole message must arrive within this time of its connection, however
// the peer paces its bytes.
constexpr auto kPeerTimeout = std::chrono::seconds(2);
// Peers served at once, each on a thread of its own. A peer beyond that makes
// room by cutting off the one that has waited longest for its message, so
// connections left idle (or a program that keeps reconnecting) never keep a
// real launch out; threads stay bounded by twice this while the cut ones end.
constexpr size_t kMaxPeers = 16;

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint32_t get_u32(std::string_view in) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return v;
}

void log(std::string_view message) { log_line("single-instance", message); }

}  // namespace

std::string encode_second_launch(const SecondLaunch& launch) {
  std::string out;
  put_u32(out, static_cast<uint32_t>(launch.cwd.size()));
  out += launch.cwd;
  for (const auto& a : launch.args) {
    put_u32(out, static_cast<uint32_t>(a.size()));
    out += a;
  }
  return out;
}

Result<SecondLaunch> decode_second_launch(std::string_view payload) {
  std::vector<std::string> fields;
  while (!payload.empty()) {
    if (payload.size() < 4) return fail("truncated field length");
    uint32_t len = get_u32(payload);
    payload.remove_prefix(4);
    if (len > payload.size()) return fail("field runs past the end of the message");
    fields.emplace_back(payload.substr(0, len));
    payload.remove_prefix(len);
  }
  if (fields.empty()) return fail("the message has no working folder");
  SecondLaunch launch;
  launch.cwd = std::move(fields.front());
  launch.args.assign(std::make_move_iterator(fields.begin() + 1), std::make_move_iterator(fields.end()));
  return launch;
}

InstancePaths instance_paths(const std::filesystem::path& dir, std::string_view identifier) {
  std::string id(identifier);
  return {.lock = dir / (id + ".lock"), .socket = dir / (id + ".sock")};
}

struct InstanceServer::Impl {
  std::optional<platform::FileLock> lock;
  UniqueFd listener;
  platform::EventFd wake;
  std::filesystem::path socket_path;
  Handler handler;
  std::thread thread;
  bool stopped = false;

  // Peers being served (each on its own thread, so a slow one holds up no other).
  struct Peer {
    int fd = -1;
    bool reading = true;  // still waiting for its message; may be cut off
  };
  std::mutex peers_mutex;  // a leaf
  std::condition_variable peers_done;
  size_t peers = 0;
  std::list<std::shared_ptr<Peer>> waiting;  // oldest first; under peers_mutex

  void serve(int conn, const std::shared_ptr<Peer>& me);
  void serve_peer(UniqueFd conn);
  void accept_loop();
};

void InstanceServer::Impl::serve(int conn, const std::shared_ptr<Peer>& me) {
  auto peer = platform::peer_credentials(conn);
  if (!peer) {
    log("refused a launch whose sender could not be identified: " + peer.error().message);
    return;
  }
  if (peer->uid != platform::effective_uid()) {
    log("refused a launch from another user (uid " + std::to_string(peer->uid) + ")");
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kPeerTimeout;
  if (auto s = platform::set_io_timeout(conn, kPeerTimeout); !s) {
    log("refused a launch: " + s.error().message);
    return;
  }
  auto header = platform::recv_exact_until(conn, 4, deadline, wake.fd());
  if (!header) {
    log("a launch ended before its length: " + header.error().message);
    return;
  }
  uint32_t len = get_u32(*header);
  if (len > kMaxSecondLaunchBytes) {
    log("refused a launch of " + std::to_string(len) + " bytes (the limit is " +
        std::to_string(kMaxSecondLaunchBytes) + ")");
    return;
  }
  auto payload = platform::recv_exact_until(conn, len, deadline, wake.fd());
  if (!payload) {
    log("a launch ended early: " + payload.error().message);
    return;
  }
  {
    std::lock_guard lock(peers_mutex);
    me->reading = false;  // a whole message: never cut off from here
  }
  auto launch = decode_second_launch(*payload);
  if (!launch) {
    log("refused a malformed launch: " + launch.error().message);
    return;
  }
  if (auto s = handler(std::move(*launch)); !s) {
    log("could not take a launch: " + s.error().message);
    return;
  }
  (void)platform::send_all(conn, std::string_view(&kAck, 1));
}

void InstanceServer::Impl::accept_loop() {
  const int fds[] = {listener.get(), wake.fd()};
  for (;;) {
    auto ready = platform::wait_readable(fds);
    if (!ready) {
      log("stopped listening: " + ready.error().message);
      return;
    }
    if (*ready == 1) return;
    auto conn = platform::unix_accept(listener.get());
    if (!conn) {
      if (conn.error().errno_value != EAGAIN && conn.error().errno_value != ECONNABORTED)
        log("accept failed: " + conn.error().message);
      continue;
    }
    serve_peer(std::move(*conn));
  }
}

void InstanceServer::Impl::serve_peer(UniqueFd conn) {
  auto me = std::make_shared<Peer>(Peer{.fd = conn.get()});
  {
    std::lock_guard lock(peers_mutex);
    size_t cut = 0;
    while (peers - cut >= kMaxPeers && cut < waiting.size()) {
      // The longest-waiting peer still without its message: its read ends at once.
      auto oldest = std::find_if(waiting.begin(), waiting.end(), [](const auto& p) { return p->reading && p->fd >= 0; });
      if (oldest == waiting.end()) break;
      ::shutdown((*oldest)->fd, SHUT_RDWR);
      (*oldest)->fd = -1;
      ++cut;
    }
    if (peers >= 2 * kMaxPeers || peers - cut >= kMaxPeers) {
      log("refused a launch: " + std::to_string(peers) + " others are being served");
      return;
    }
    ++peers;
    waiting.push_back(me);
  }
  // Leaves the list before the descriptor is closed, so a cut never reaches a reused one.
  auto done = [this, me] {
    std::lock_guard lock(peers_mutex);
    waiting.remove(me);
    me->fd = -1;
    --peers;
    peers_done.notify_all();
  };
  auto started = start_detached([this, done, me, conn = std::move(conn)]() mutable {
    serve(conn.get(), me);
    done();
    conn.reset();
  });
  if (!started) {
    log("refused a launch: no thread to serve it: " + started.error().message);
    done();
  }
}

InstanceServer::InstanceServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InstanceServer::~InstanceServer() { stop(); }

void InstanceServer::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  impl_->wake.raise();
  if (impl_->thread.joinable()) impl_->thread.join();
  {
    // The raised wake-up cancels every peer still being read; they end at once.
    std::unique_lock lock(impl_->peers_mutex);
    impl_->peers_done.wait(lock, [&] { return impl_->peers == 0; });
  }
  impl_->listener.reset();
  // Still under the lock, so the file can only be ours.
  std::error_code ec;
  std::filesystem::remove(impl_->socket_path, ec);
  impl_->lock.reset();
}

Result<std::unique_ptr<InstanceServer>> claim_instance(const std::filesystem::path& dir, std::string_view identifier,
                                                       InstanceServer::Handler handler) {
  auto paths = instance_paths(dir, identifier);
  auto lock = TRY(platform::FileLock::try_exclusive(paths.lock));
  if (!lock) return std::unique_ptr<InstanceServer>();
  // Holding the lock means no live instance serves here: a socket file left by a crashed one goes.
  std::error_code ec;
  std::filesystem::remove(paths.socket, ec);
  if (ec) return fail(paths.socket.string() + " is in the way (" + ec.message() + "). Move it away and start Quillmere again.");
  auto listener = TRY(platform::unix_listen(paths.socket, 16));
  auto wake = TRY(platform::EventFd::create());
  auto impl = std::unique_ptr<InstanceServer::Impl>(new InstanceServer::Impl{
      .lock = std::move(*lock),
      .listener = std::move(listener),
      .wake = std::move(wake),
      .socket_path = paths.socket,
      .handler = std::move(handler),
      .thread = {},
      .stopped = false,
      .peers_mutex = {},
      .peers_done = {},
      .peers = 0,
      .waiting = {},
  });
  auto thread = start_joinable([raw = impl.get()] { raw->accept_loop(); });
  if (!thread) {
    std::filesystem::remove(paths.socket, ec);
    return fail("could not start the accept thread: " + thread.error().message);
  }
  impl->thread = std::move(*thread);
  return std::unique_ptr<InstanceServer>(new InstanceServer(std::move(impl)));
}

Status hand_over_launch(const std::filesystem::path& dir, std::string_view identifier, const SecondLaunch& launch,
                        std::chrono::milliseconds deadline) {
  std::string payload = encode_second_launch(launch);
  if (payload.size() > kMaxSecondLaunchBytes) return fail("the command line is too long to hand over");
  std::string message;
  put_u32(message, static_cast<uint32_t>(payload.size()));
  message += payload;

  auto socket = instance_paths(dir, identifier).socket;
  auto end = std::chrono::steady_clock::now() + deadline;
  UniqueFd conn;
  for (;;) {
    auto c = platform::unix_connect(socket);
    if (c) {
      conn = std::move(*c);
      break;
    }
    // The running instance may hold the lock and not listen yet (or a crashed one's file is still there).
    int err = c.error().errno_value;
    bool starting = err == ENOENT || err == ECONNREFUSED;
    if (!starting || std::chrono::steady_clock::now() >= end) return fail(c.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  TRY_STATUS(platform::set_io_timeout(conn.get(), std::max(left, std::chrono::milliseconds(100))));
  TRY_STATUS(platform::send_all(conn.get(), message));
  auto ack = platform::recv_exact(conn.get(), 1);
  if (!ack || (*ack)[0] != kAck) return fail("the running instance did not accept the launch");
  return {};
}

[[noreturn]] void refuse_to_start(std::string_view why) {
  // Never a second full instance: it would share the database, the settings and the agents' files.
  // Straight to standard error: the log's queue would not be written before _Exit.
  std::string line = "[single-instance] " + std::string(kRefusedToStart) + std::string(why) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

Plugin refusing_plugin(std::string why) {
  Plugin plugin;
  plugin.name = "single-instance";
  plugin.setup = [why = std::move(why)](App&) -> Status { refuse_to_start(why); };
  return plugin;
}

Plugin single_instance_plugin(SingleInstanceOptions options) {
  // The server lives from set-up to the exit event.
  auto server = std::make_shared<std::unique_ptr<InstanceServer>>();
  Plugin plugin;
  plugin.name = "single-instance";
  plugin.setup = [options = std::move(options), server](App& app) -> Status {
    auto callback = options.on_second_launch;
    auto claimed = claim_instance(options.dir, options.identifier, [app, callback](SecondLaunch launch) -> Status {
      return app.run_on_main_thread([app, callback, launch = std::move(launch)]() mutable {
        App self = app;
        if (callback) callback(self, std::move(launch));
      });
    });
    if (!claimed) refuse_to_start(claimed.error().message);
    if (*claimed) {
      *server = std::move(*claimed);
      return {};
    }
    auto sent = hand_over_launch(options.dir, options.identifier,
                                 {.args = options.args, .cwd = platform::current_dir_or_empty()});
    if (!sent) log("could not hand this launch to the running instance: " + sent.error().message);
    std::fflush(stdout);
    (void)flush_log();
    // Ends here, before any window: the running instance has the launch now.
    std::_Exit(sent ? 0 : 1);
  };
  plugin.on_run_event = [server](App&, RunEvent event) {
    if (event != RunEvent::Exit || !*server) return;
    (*server)->stop();
    server->reset();
  };
  return plugin;
}

}  // namespace qm::fw
