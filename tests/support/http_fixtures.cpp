// cpp-httplib is used here only, never in the program.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include "support/http_fixtures.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "core/base64.h"

namespace qm::test {

// Works in three steps inside the temporary directory: a self-signed CA, then a server key with
// its signing request, then the server certificate signed by that CA. The steps are joined with
// &&, so the first failure ends the script.
std::unique_ptr<TestCertificates> TestCertificates::make() {
  auto certs = std::make_unique<TestCertificates>();
  const auto d = certs->dir.path().string();
  // Clients match the host against subjectAltName, so both the name and the address are listed.
  // The file must exist before the last openssl step reads it through -extfile.
  write_text(certs->dir / "ext.cnf",
             "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  // With -nodes the keys are written without a passphrase, so openssl does not stop to ask for
  // one.
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  std::string script =
      "cd '" + d + "' && openssl req -x509" + ec +
      "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Quillmere Test CA' "
      "-addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign' && "
      "openssl req" + ec + "-keyout server.key -out server.csr -subj '/CN=localhost' && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile ext.cnf";
  // The parentheses make the redirection cover the whole chain, so the log holds the output of
  // whichever step failed.
  std::string quiet = "(" + script + ") >'" + d + "/openssl.log' 2>&1";
  if (std::system(quiet.c_str()) != 0) {
    // ADD_FAILURE records the failure without leaving the function, so the caller receives null
    // and has to check for it.
    ADD_FAILURE() << "openssl could not make the test certificates: " << read_text(certs->dir / "openssl.log");
    return nullptr;
  }
  return certs;
}

// Keeps the httplib types out of the header. The mutex guards seen; handler is set before the
// server thread starts and is not changed after.
struct LoopbackHttpServer::Impl {
  std::unique_ptr<httplib::Server> server;
  Handler handler;
  mutable std::mutex mutex;
  std::vector<SeenRequest> seen;
};

LoopbackHttpServer::LoopbackHttpServer(Handler handler, const TestCertificates* tls) : impl_(new Impl) {
  impl_->handler = std::move(handler);
  tls_ = tls != nullptr;
  if (tls) impl_->server = std::make_unique<httplib::SSLServer>(tls->server_cert.c_str(), tls->server_key.c_str());
  else impl_->server = std::make_unique<httplib::Server>();
  // httplib calls this from its worker threads, so the test's handler can run for several requests
  // at once and must guard any state of its own.
  auto serve = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    SeenRequest seen;
    seen.method = req.method;
    seen.path = req.target.empty() ? req.path : req.target;
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A header that occurs more than once keeps the last value met, since the map holds one
      // value per name.
      seen.headers[lower] = value;
    }
    seen.body = req.body;
    {
      // The request is recorded before the handler runs, so the handler can already find it in
      // seen(). The lock is released first, as seen() takes the same mutex.
      std::lock_guard lock(impl->mutex);
      impl->seen.push_back(seen);
    }
    Reply reply = impl->handler(seen);
    res.status = reply.status;
    for (const auto& [n, v] : reply.headers) res.set_header(n, v);
    res.set_content(reply.body, reply.content_type);
  };
  impl_->server->Get(".*", serve);
  impl_->server->Post(".*", serve);
  impl_->server->Put(".*", serve);
  impl_->server->Delete(".*", serve);
  // Binding happens before the thread starts, so the port is known here and a failure can be
  // thrown to the test.
  int port = impl_->server->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("loopback server could not bind");
  port_ = static_cast<uint16_t>(port);
  thread_ = std::thread([this] { impl_->server->listen_after_bind(); });
  // Waits for the accept loop, because httplib's stop() has no effect on a server that is not yet
  // running.
  if (!wait_until([&] { return impl_->server->is_running(); }, std::chrono::seconds(10)))
    throw std::runtime_error("loopback server did not start");
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // Makes listen_after_bind return, without which the join would not end.
  impl_->server->stop();
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackHttpServer::base_url() const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::vector<SeenRequest> LoopbackHttpServer::seen() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

LoopbackListener::LoopbackListener(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
  // SOCK_CLOEXEC keeps the socket out of programs that a test starts, which could otherwise hold
  // the port open.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is zero, so bind lets the system choose one; getsockname then writes the
  // chosen port back into addr.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The destructor does not run when a constructor throws, so the socket has to be closed here.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("loopback listener setup failed");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // serve_ borrows the descriptor and must not close it, as the loop does so right after. It
      // also has to return, or the destructor's join waits for it.
      if (!stopping_) serve_(c);
      ::close(c);
    }
  });
}

// The flag is set before the shutdown that wakes the blocked accept4, so a connection accepted
// late is not served. The descriptor is closed after the join, so its number cannot be reused
// while the thread still accepts on it.
LoopbackListener::~LoopbackListener() {
  stopping_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}

// ---- CONNECT proxy ----

namespace {

// send may take part of the data, so the rest is retried until the view is empty. MSG_NOSIGNAL
// turns a closed peer into a false result instead of a SIGPIPE that would end the test program.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Tries the resolved addresses in order, IPv4 or IPv6, and returns the first connected socket,
// which the caller must close, or -1.
int connect_to(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    // Without this reset, running out of addresses would return the number of a closed socket.
    fd = -1;
  }
  freeaddrinfo(found);
  return fd;
}

}  // namespace

ConnectProxy::ConnectProxy(std::optional<std::string> required_auth) : required_auth_(std::move(required_auth)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("proxy could not listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { accept_loop(); });
}

// The accept thread is joined first, so no worker can be added afterwards. The workers are then
// swapped out and joined without the lock, because serve needs mutex_ to record its target. An
// idle tunnel can hold this up until its ten-second poll runs out.
ConnectProxy::~ConnectProxy() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

std::vector<std::string> ConnectProxy::connect_targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

void ConnectProxy::accept_loop() {
  while (true) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // One lock spans the check and the insertion, so a connection is either closed here or has a
    // worker that the destructor joins.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// Owns fd and closes it on every return path. It reads the request head, checks method and
// credentials, connects upstream and then copies bytes both ways until one side ends.
void ConnectProxy::serve(int fd) {
  std::string head = read_head_within(fd, std::chrono::seconds(5));
  size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) {
    ::close(fd);
    return;
  }
  std::string first = head.substr(0, head.find("\r\n"));
  std::string lower = head.substr(0, end);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!first.starts_with("CONNECT ")) {
    send_all(fd, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(fd);
    return;
  }
  // 8 is the length of "CONNECT ". For "CONNECT localhost:8443 HTTP/1.1" the next space is at 22,
  // so 14 characters are taken: "localhost:8443".
  std::string target = first.substr(8, first.find(' ', 8) - 8);
  if (required_auth_) {
    std::string expected = "proxy-authorization: basic " + base64_encode(*required_auth_);
    for (auto& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find(expected) == std::string::npos) {
      send_all(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
                   "Content-Length: 0\r\n\r\n");
      ::close(fd);
      return;
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Recorded after the credentials check and before connecting: a request refused with 407 is
    // not listed, but one that ends in 502 is.
    targets_.push_back(target);
  }
  // The last colon is the separator, since an IPv6 host has colons of its own: "[::1]:443" splits
  // at 5 into "[::1]" and "443", and the brackets are then dropped for getaddrinfo.
  size_t colon = target.rfind(':');
  std::string host = target.substr(0, colon), port = target.substr(colon + 1);
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  int up = connect_to(host, port);
  if (up < 0) {
    send_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    ::close(fd);
    return;
  }
  send_all(fd, "HTTP/1.1 200 Connection Established\r\n\r\n");
  std::string rest = head.substr(end + 4);
  // Bytes that arrived together with the head already belong to the tunnel and would be lost if
  // not passed on here.
  if (!rest.empty()) send_all(up, rest);
  pollfd fds[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
  char buf[4096];
  while (::poll(fds, 2, 10000) > 0) {
    bool done = false;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors are read as well, so that recv reports them as zero or less and the
      // tunnel ends.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      // The test for n <= 0 comes first, so a negative count is never converted to a size. fds[1 -
      // i] is the opposite side.
      if (n <= 0 || !send_all(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) done = true;
    }
    if (done) break;
  }
  ::close(up);
  ::close(fd);
}

}  // namespace qm::test
