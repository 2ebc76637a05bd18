// The plug-in gateway's throughput against the bare server answering the same
// bytes from memory.
//
// The real gateway runs in this process with fake neighbours that give the
// client a terminal, a registration and a file scope, so tools/list answers
// with the file tools. A child process runs the client threads and sends the
// bridge's headers with its own process id; each request connects, POSTs,
// and reads until the server closes (the server closes first, so clients
// leave no TIME_WAIT). The client process first opens D descriptors of its
// own (pipes and socket pairs, as an agent holds), so that finding its
// connection among them costs what it costs for a real agent. The reference
// is an HttpServer over the same wire that answers the gateway's saved
// answer. The two alternate three times.
//
//   gateway_bench [--seconds S] [--clients N[,N...]] [--descriptors D[,D...]] [--answer-out FILE]
// (It runs itself, and its clients, with the bench registration as "--client <id>".)
// Every pair of a client count and a descriptor count is one row, printed as
// a JSON line: {"clients","descriptors","gateway":{"rps","p50_us","p99_us","requests","errors"},
//               "reference":{...},"ratio","p99_ratio","answer_bytes"}
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp_socket.h"
#include "plugins/gateway/http_server.h"
#include "plugins/gateway/http_wire.h"
#include "plugins/gateway/neighbours.h"
#include "plugins/gateway/plugin_callers.h"
#include "plugins/gateway/plugin_gateway.h"
#include "support/gateway_doubles.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace qp = qm::plugins;

const char* kRegistration = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kBody = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";

std::string request_bytes(uint16_t port, const std::string& secret) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + secret +
         "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
         "x-quillmere-client: bench-client/1.0\r\nx-quillmere-terminal: t1\r\nx-quillmere-pid: " +
         std::to_string(::getpid()) + "\r\nx-quillmere-registration: " + kRegistration +
         "\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
}

// One request; the answer's bytes, or nothing on failure.
std::optional<std::string> one_request(uint16_t port, const std::string& request) {
  auto fd = qm::platform::tcp_connect_loopback(port);
  if (!fd) return std::nullopt;
  if (!qm::platform::send_all_until(fd->get(), request, Clock::now() + 10s)) return std::nullopt;
  std::string answer;
  char buf[16384];
  for (;;) {
    auto n = qm::platform::recv_within(fd->get(), buf, sizeof buf, 10s);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    answer.append(buf, *n);
  }
  if (!answer.starts_with("HTTP/1.1 200 OK\r\n")) return std::nullopt;
  return answer;
}

// Child: runs the client threads for the given time and writes the latencies
// (microseconds, uint32) then the error count to standard output.
int client_main(uint16_t port, const std::string& secret, int millis, int clients, int descriptors) {
  const std::string request = request_bytes(port, secret);
  // The descriptors an agent holds besides its connections: pipes and
  // socket pairs, kept open for the whole run.
  for (int held = 3; held < descriptors;) {
    int fds[2];
    int made = held % 4 < 2 ? ::pipe(fds) : ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    if (made != 0) break;
    held += 2;
  }
  std::vector<std::vector<uint32_t>> latencies(static_cast<size_t>(clients));
  std::atomic<uint64_t> errors{0};
  auto end = Clock::now() + std::chrono::milliseconds(millis);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto& mine = latencies[static_cast<size_t>(c)];
      mine.reserve(200000);
      while (Clock::now() < end) {
        auto t0 = Clock::now();
        if (!one_request(port, request)) {
          ++errors;
          continue;
        }
        mine.push_back(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<uint32_t> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  uint64_t count = all.size(), errs = errors.load();
  std::fwrite(&count, sizeof count, 1, stdout);
  std::fwrite(&errs, sizeof errs, 1, stdout);
  std::fwrite(all.data(), sizeof(uint32_t), all.size(), stdout);
  std::fflush(stdout);
  return 0;
}

struct Run {
  std::vector<uint32_t> latencies;
  uint64_t errors = 0;
  double seconds = 0;
  double server_cpu_us = 0;  // this process's CPU time (the servers only) during the run
};

double cpu_us() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Spawns this program as the client against the port; blocks until it is done.
Run run_clients(const std::string& self, uint16_t port, const std::string& secret, int millis, int clients,
                int descriptors) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args = {self, "--run-clients", std::to_string(port), secret, std::to_string(millis),
                                   std::to_string(clients), std::to_string(descriptors), "--client", kRegistration};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  double cpu0 = cpu_us();
  auto t0 = Clock::now();
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Run run;
  run.server_cpu_us = cpu_us() - cpu0;
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  run.seconds = std::min(run.seconds, millis / 1000.0);  // spawning is not serving
  if (bytes.size() < 16) return run;
  uint64_t count = 0;
  std::memcpy(&count, bytes.data(), 8);
  std::memcpy(&run.errors, bytes.data() + 8, 8);
  run.latencies.resize(count);
  std::memcpy(run.latencies.data(), bytes.data() + 16, std::min<size_t>(count * 4, bytes.size() - 16));
  return run;
}

nlohmann::ordered_json summary(const std::vector<Run>& runs) {
  std::vector<uint32_t> all;
  uint64_t errors = 0;
  double seconds = 0;
  for (const auto& r : runs) {
    all.insert(all.end(), r.latencies.begin(), r.latencies.end());
    errors += r.errors;
    seconds += r.seconds;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) -> uint32_t {
    if (all.empty()) return 0;
    return all[std::min(all.size() - 1, static_cast<size_t>(p * static_cast<double>(all.size())))];
  };
  return {{"rps", seconds > 0 ? std::round(static_cast<double>(all.size()) / seconds) : 0},
          {"p50_us", pct(0.50)},
          {"p99_us", pct(0.99)},
          {"requests", all.size()},
          {"errors", errors}};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 7 && args[1] == "--run-clients")
    return client_main(static_cast<uint16_t>(std::stoi(args[2])), args[3], std::stoi(args[4]), std::stoi(args[5]),
                       std::stoi(args[6]));
  // A registration counts only for a process started with it, as the bridge
  // of a registered client is: run as one.
  if (std::find(args.begin(), args.end(), kRegistration) == args.end()) {
    std::vector<char*> again;
    for (int i = 0; i < argc; ++i) again.push_back(argv[i]);
    std::string flag = "--client", registration = kRegistration;
    again.push_back(flag.data());
    again.push_back(registration.data());
    again.push_back(nullptr);
    ::execv("/proc/self/exe", again.data());
    return 1;
  }
  double seconds = 2.0;
  std::vector<int> client_counts = {8}, descriptor_counts = {8};
  std::string answer_out;
  auto numbers = [](const std::string& text) {
    std::vector<int> out;
    for (size_t at = 0; at <= text.size();) {
      size_t comma = text.find(',', at);
      out.push_back(std::stoi(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at)));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    return out;
  };
  for (size_t i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--seconds") seconds = std::max(2.0, std::stod(args[i + 1]));
    else if (args[i] == "--clients") client_counts = numbers(args[i + 1]);
    else if (args[i] == "--descriptors") descriptor_counts = numbers(args[i + 1]);
    else if (args[i] == "--answer-out") answer_out = args[i + 1];
  }
  const std::string self = "/proc/self/exe";
  char exe[4096];
  ssize_t len = ::readlink(self.c_str(), exe, sizeof exe - 1);
  if (len <= 0) return 1;
  exe[len] = 0;

  // The gateway with fakes: a terminal for every caller, a confirmed registration and a scope.
  char tmpl[] = "/tmp/gateway-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  qp::GatewayNeighbours n = qm::test::quiet_neighbours();
  n.list_mcp_clients = [](const std::filesystem::path&, const std::string&)
      -> qm::Result<std::vector<qp::RegisteredClient>> { return std::vector<qp::RegisteredClient>{{kRegistration, true}}; };
  n.plugin_files_not_off = [](const std::filesystem::path&) { return true; };
  n.load_agents_connected = [](const std::filesystem::path&) { return true; };
  static int scope_anchor = 0;
  n.lookup_terminal_file_scope = [](const std::optional<std::string>& terminal, bool allowed) -> qp::ScopeRef {
    if (!terminal || !allowed) return nullptr;
    return qp::ScopeRef(std::shared_ptr<int>(), reinterpret_cast<const qp::RegisteredScope*>(&scope_anchor));
  };
  qp::CallerEnvironment env = qp::system_caller_environment();
  env.session_for_pid = [](uint32_t) { return std::optional<std::string>("t1"); };
  env.session_live = [](const std::string&) { return true; };
  qp::CallerRegistry callers(env);
  auto gateway = qp::launch_plugin_gateway(
      {.data_dir = tmpl, .neighbours = std::make_shared<qp::GatewayNeighbours>(n), .callers = &callers});
  if (!gateway) {
    std::cerr << gateway.error().message << '\n';
    return 1;
  }
  const auto& gw = **gateway;

  // One answer, saved; the reference answers exactly these bytes.
  std::string sample_request = request_bytes(gw.port(), gw.secret);
  auto answer = one_request(gw.port(), sample_request);
  if (!answer || answer->find("quillmere_list_files") == std::string::npos) {
    std::cerr << "the gateway did not list the file tools\n" << answer.value_or("<no answer>") << '\n';
    return 1;
  }
  if (!answer_out.empty()) std::ofstream(answer_out, std::ios::binary) << *answer;
  std::string body = answer->substr(answer->find("\r\n\r\n") + 4);

  auto listener = qm::platform::tcp_listen_loopback(0);
  if (!listener) return 1;
  auto reference = qp::HttpServer::start(std::move(*listener), {.name = "reference", .handler = [&](int fd, const std::string& already_read) {
                                                                  auto request = qp::read_http_request(fd, {.already_read = already_read});
                                                                  if (!request) return qp::write_http_response(fd, "400 Bad Request", {}, "");
                                                                  qp::write_http_response(fd, "200 OK", {{"Content-Type", "application/json"}}, body);
                                                                }});
  if (!reference) return 1;

  int millis = static_cast<int>(seconds * 1000);
  for (int descriptors : descriptor_counts)
    for (int clients : client_counts) {
      std::vector<Run> gateway_runs, reference_runs;
      for (int round = 0; round < 3; ++round) {
        gateway_runs.push_back(run_clients(exe, gw.port(), gw.secret, millis, clients, descriptors));
        reference_runs.push_back(run_clients(exe, (*reference)->port(), gw.secret, millis, clients, descriptors));
        auto per_request = [](const Run& r) {
          return r.latencies.empty() ? 0.0 : r.server_cpu_us / static_cast<double>(r.latencies.size());
        };
        std::cerr << clients << " clients, " << descriptors << " descriptors, round " << round + 1 << ": gateway "
                  << gateway_runs.back().latencies.size() << " requests (" << per_request(gateway_runs.back())
                  << " us server CPU each), reference " << reference_runs.back().latencies.size() << " ("
                  << per_request(reference_runs.back()) << " us)\n";
      }
      nlohmann::ordered_json g = summary(gateway_runs), r = summary(reference_runs);
      double ratio = r["rps"].get<double>() > 0 ? g["rps"].get<double>() / r["rps"].get<double>() : 0;
      double p99_ratio =
          r["p99_us"].get<double>() > 0 ? g["p99_us"].get<double>() / r["p99_us"].get<double>() : 0;
      nlohmann::ordered_json out = {{"clients", clients},
                                    {"descriptors", descriptors},
                                    {"gateway", g},
                                    {"reference", r},
                                    {"ratio", std::round(ratio * 1000) / 1000},
                                    {"p99_ratio", std::round(p99_ratio * 1000) / 1000},
                                    {"answer_bytes", answer->size()}};
      std::cout << out.dump() << std::endl;
    }
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  std::_Exit(0);
}
