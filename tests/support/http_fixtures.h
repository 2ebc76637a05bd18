#pragma once
// Loopback HTTP and HTTPS servers for tests (cpp-httplib behind our own types),
// a test certificate authority made with the openssl program, and a CONNECT
// proxy. Everything listens on 127.0.0.1 on a port the system picks.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace qm::test {

// A CA and a server certificate it signed for localhost and 127.0.0.1.
struct TestCertificates {
  TempDir dir;
  std::filesystem::path ca_cert = dir / "ca.pem";
  std::filesystem::path server_cert = dir / "server.pem";
  std::filesystem::path server_key = dir / "server.key";
  // Runs openssl; a failure fails the calling test (ASSERT in a helper).
  static std::unique_ptr<TestCertificates> make();
};

struct SeenRequest {
  std::string method;
  std::string path;   // with the query
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::optional<std::string> header(const std::string& lower) const {
    auto it = headers.find(lower);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

struct Reply {
  int status = 200;
  std::string body = {};
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers = {};
};

using Handler = std::function<Reply(const SeenRequest&)>;

class LoopbackHttpServer {
 public:
  // Plain HTTP; with `tls`, HTTPS with that server certificate.
  explicit LoopbackHttpServer(Handler handler, const TestCertificates* tls = nullptr);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://localhost:<port>".
  std::string base_url() const;
  std::vector<SeenRequest> seen() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  bool tls_ = false;
  std::thread thread_;
};

// A bare listener on 127.0.0.1, for servers that must answer below the level of
// HTTP (a hand-made page, a count of connections). Each accepted connection is
// handed to `serve`, one at a time on the listener's thread, and closed after;
// one accepted while stopping is closed unserved.
class LoopbackListener {
 public:
  explicit LoopbackListener(std::function<void(int fd)> serve);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  uint16_t port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// An HTTP proxy that tunnels CONNECT and forwards nothing else (answers 405).
// With `required_auth` ("user:password"), a request without that basic
// Proxy-Authorization gets 407.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::optional<std::string> required_auth = std::nullopt);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  uint16_t port() const { return port_; }
  std::vector<std::string> connect_targets() const;  // "host:port" of each CONNECT

 private:
  void accept_loop();
  void serve(int fd);
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::optional<std::string> required_auth_;
  std::thread accept_thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

}  // namespace qm::test
