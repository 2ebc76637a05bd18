// The document server's round trip for a 64 KiB provider file through the
// plug-in gateway, against a bare responder in this program that accepts,
// reads the request head, writes the same answer from memory and closes.
// The same client (connect, GET, read until the server closes) measures both,
// alternating in rounds; the medians are printed.
//
//   document_serve_bench [--requests N]
// The last line is JSON: {"gateway_median_us","bare_median_us","ratio","file_bytes","requests"}
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/random.h"
#include "documents/document_origins.h"
#include "documents/document_serve.h"
#include "documents/provider_install.h"
#include "documents/provider_store.h"
#include "platform/tcp_socket.h"
#include "plugins/gateway/http_wire.h"
#include "plugins/gateway/neighbours.h"
#include "plugins/gateway/plugin_gateway.h"
#include "support/gateway_doubles.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace qp = qm::plugins;
namespace qd = qm::documents;

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the bytes have left its buffer
  // before the provider folder is inspected.
  std::ofstream(path, std::ios::binary) << bytes;
}

// One exchange into `answer` (left empty on failure). The caller keeps one
// buffer for all exchanges: a fresh one each time made the client's own heap
// grow and shrink (about 32 page faults a request, or none, depending on what
// else the process had allocated), a cost in both medians that is not the
// servers'.
void round_trip(uint16_t port, const std::string& request, std::string& answer) {
  // clear() sets only the length to zero, and the caller's reserved capacity is there for the next
  // exchange.
  answer.clear();
  auto fd = qm::platform::tcp_connect_loopback(port);
  if (!fd) return;
  if (!qm::platform::send_all_until(fd->get(), request, Clock::now() + 10s)) return;
  char buf[65536];
  for (;;) {
    auto n = qm::platform::recv_within(fd->get(), buf, sizeof buf, 10s);
    if (!n) {
      // A partial answer is dropped, so a timeout midway looks like a refused connection: empty,
      // and therefore unequal to the expected bytes.
      answer.clear();
      return;
    }
    // The server's close is the only end mark used here, as Content-Length is not parsed. A server
    // that kept the connection open would run into the 10 s limit and count as a failure.
    if (*n == 0) break;
    answer.append(buf, *n);
  }
}

// Takes a copy, so sorting leaves the caller's samples in order. An even count gives the upper of
// the two middle values: 2000 samples yield v[1000], the 1001st smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 2000;
  // Stopping at i + 1 < argc guarantees that the option has a value to read. Text that is no
  // number becomes 0 and is raised to 10, which still gives each side 10 / 4 = 2 exchanges a
  // round.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--requests") requests = std::max(10, std::atoi(argv[i + 1]));

  char pattern[] = "/tmp/document-serve-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  // mkdtemp has filled in the X's in place, so the path is read only now. The environment is
  // changed before the documents code is first called and before this program starts a thread,
  // since setenv must not race with readers of the environment.
  fs::path root = pattern;
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::unsetenv("APPDATA");
  ::unsetenv("LOCALAPPDATA");

  auto docs = qd::documents_dir();
  if (!docs) {
    std::fprintf(stderr, "documents folder: %s\n", docs.error().message.c_str());
    return 1;
  }
  std::string file(64 * 1024, '\0');
  (void)qm::random_bytes({reinterpret_cast<uint8_t*>(file.data()), file.size()});
  fs::path source = root / "provider";
  write_file(source / "quillmere-provider.json",
             R"({"protocol":"quillmere.document-provider/1","id":"com.example.bench","name":"Bench","version":"1.0.0",)"
             R"("entry":"index.html","fileTypes":[{"label":"Bench","extensions":["bench"]}],"capabilities":["view"]})");
  write_file(source / "index.html", "<!doctype html><title>bench</title>");
  write_file(source / "data.bin", file);
  auto inspected = qd::inspect_user_provider(*docs, source);
  // Installing needs the hash that the inspection returned, and the short circuit keeps a failed
  // inspection from being dereferenced.
  if (!inspected || !qd::install_user_provider(*docs, source, inspected->approval_hash)) {
    std::fprintf(stderr, "could not install the bench provider\n");
    return 1;
  }

  qp::GatewayNeighbours n = qm::test::quiet_neighbours();
  // An empty result is passed on as nullopt, not as an answer. Otherwise the parts are moved, so
  // that the 64 KiB body need not be copied for the conversion.
  n.serve_document_request = [](const std::string& url, std::string_view method, std::string_view target,
                                std::optional<std::string_view> host) -> std::optional<qp::HttpAnswer> {
    auto r = qd::serve_document_request(qd::held_documents_dir(), url, method, target, host);
    if (!r) return std::nullopt;
    return qp::HttpAnswer{std::move(r->status), std::move(r->headers), std::move(r->body)};
  };
  n.serve_document_request_at_once = [](const std::string& url, std::string_view method, std::string_view target,
                                        std::optional<std::string_view> host) -> std::optional<qp::HttpAnswer> {
    auto r = qd::serve_document_request_at_once(qd::held_documents_dir(), url, method, target, host);
    if (!r) return std::nullopt;
    return qp::HttpAnswer{std::move(r->status), std::move(r->headers), std::move(r->body)};
  };
  auto gateway = qp::launch_plugin_gateway({.data_dir = root / "plugins",
                                            .neighbours = std::make_shared<qp::GatewayNeighbours>(std::move(n))});
  if (!gateway) {
    std::fprintf(stderr, "gateway: %s\n", gateway.error().message.c_str());
    return 1;
  }
  const std::string url = (*gateway)->url;
  std::string origin = qd::document_origin(url, "com.example.bench", "bench");
  std::string host = origin.substr(7);
  host[0] = 'v';
  const std::string request = "GET /data.bin HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  std::string answer;
  // 1 MiB is sixteen times the file, so appending the body and its headers does not reallocate
  // during the timed exchanges.
  answer.reserve(1 << 20);
  // This untimed exchange supplies the reference for both sides. Later answers must match it byte
  // for byte, headers included.
  round_trip((*gateway)->port(), request, answer);
  const std::string expected = answer;
  if (!expected.starts_with("HTTP/1.1 200 OK\r\n") || expected.size() < file.size()) {
    std::fprintf(stderr, "the gateway did not serve the file: %.200s\n", expected.c_str());
    return 1;
  }

  // The bare responder: one thread, the gateway's own answer from memory.
  auto listener = qm::platform::tcp_listen_loopback(0);
  if (!listener) return 1;
  // Port 0 let the system choose a free port, so the number has to be read back.
  uint16_t bare_port = qm::platform::tcp_local_endpoint(listener->get())->port;
  std::atomic<bool> stop{false};
  // The thread uses the listener, the stop flag and the expected answer by reference. They must
  // outlive it, so no return may come between here and the join.
  std::thread bare([&] {
    while (!stop) {
      auto conn = qm::platform::tcp_accept(listener->get());
      if (!conn) continue;
      std::string head;
      char buf[8192];
      // The whole head is searched after each read, so a blank line split across two reads is
      // still found.
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto got = qm::platform::recv_within(conn->get(), buf, sizeof buf, 10s);
        if (!got || *got == 0) break;
        head.append(buf, *got);
      }
      (void)qm::platform::send_all_until(conn->get(), expected, Clock::now() + 10s);
    }
  });

  std::vector<double> gateway_us, bare_us;
  int errors = 0;
  // Taking turns spreads slow drift in the machine's speed over both sides. With 2000 requests,
  // each side gets 500 exchanges in each of four rounds.
  for (int round = 0; round < 4; ++round) {
    for (int side = 0; side < 2; ++side) {
      uint16_t port = side == 0 ? (*gateway)->port() : bare_port;
      auto& out = side == 0 ? gateway_us : bare_us;
      for (int i = 0; i < requests / 4; ++i) {
        auto start = Clock::now();
        round_trip(port, request, answer);
        // The time covers connecting, sending, reading to the close and releasing the client's
        // socket; the comparison below stays outside it. A failed exchange is still recorded as a
        // sample.
        auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (answer != expected) ++errors;
        out.push_back(took);
      }
    }
  }
  // The flag must be set before the wake-up connection. Otherwise the thread could serve it, see
  // no stop and block in accept again, and the join would hang.
  stop = true;
  round_trip(bare_port, request, answer);  // wakes the accept
  bare.join();

  double g = median(gateway_us), b = median(bare_us);
  std::printf("gateway median %.1f us, bare responder median %.1f us, ratio %.2f (%d errors)\n", g, b, g / b, errors);
  std::printf("{\"gateway_median_us\":%.1f,\"bare_median_us\":%.1f,\"ratio\":%.3f,\"file_bytes\":%zu,\"requests\":%d}\n",
              g, b, g / b, file.size(), requests);
  std::error_code ec;
  fs::remove_all(root, ec);
  // One differing answer is enough for a failing exit status, even though the figures have been
  // printed.
  return errors == 0 ? 0 : 1;
}
