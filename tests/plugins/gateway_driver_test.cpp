// The gateway end to end through the driver: gateway.json, the catalogue and
// its guard, the wire's refusals and limits, the connection cap, the MCP
// methods, and a caller in a real terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <future>
#include <regex>
#include <thread>

#include "core/base64.h"
#include "platform/tcp_socket.h"
#include "plugins/agent_terminal.h"
#include "support/driver_client.h"
#include "support/test_support.h"

namespace qm::plugins {
namespace {

using namespace std::chrono_literals;
using test::http_exchange;
using test::mode_of;
using test::DriverClient;
using test::ojson;
namespace fs = std::filesystem;

const std::string kBare400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n\r\n";
const std::string kBare403 =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n\r\n";
const std::string kBare404 =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n\r\n";

UniqueFd connect_to(uint16_t port) {
  auto fd = platform::tcp_connect_loopback(port);
  EXPECT_TRUE(fd) << (fd ? "" : fd.error().message);
  return fd ? std::move(*fd) : UniqueFd();
}

std::string body_of(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

// The connections on the gateway's port that the process holds open: its
// descriptors on sockets whose local end is that port (the listener aside).
size_t gateway_connections(pid_t pid, uint16_t port) {
  std::set<std::string> sockets;
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  char local_port[8];
  std::snprintf(local_port, sizeof local_port, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (local.ends_with(local_port) && state != "0A" && inode != "0") sockets.insert("socket:[" + inode + "]");
  }
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code link_ec;
    if (sockets.contains(fs::read_symlink(it->path(), link_ec).string())) ++n;
  }
  return n;
}

// The process's resident memory in KiB.
size_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(status, l);)
    if (l.starts_with("VmRSS:")) return std::stoul(l.substr(6));
  return 0;
}

class GatewayDriverTest : public ::testing::Test {
 protected:
  fs::path plugins_dir() const { return sandbox.folder / "plugins"; }
  ojson published() const { return ojson::parse(test::read_text(plugins_dir() / "gateway.json")); }
  // Starts the gateway through the driver and remembers its address.
  void start(DriverClient& d) {
    ojson answer = d.call_driver("gateway-start");
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    url = answer["ok"]["url"];
    port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    secret = published()["secret"];
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  std::string auth_headers() const { return "Host: " + host() + "\r\nAuthorization: Bearer " + secret + "\r\n"; }
  std::string post_mcp(const std::string& body, const std::string& extra = "") {
    return http_exchange(port, "POST /mcp HTTP/1.1\r\n" + auth_headers() + extra +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  ojson rpc(const std::string& body) {
    std::string response = post_mcp(body);
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
    return ojson::parse(body_of(response));
  }

  test::DriverSandbox sandbox;
  std::string url, secret;
  uint16_t port = 0;
};

TEST_F(GatewayDriverTest, PublishesItsAddressPrivatelyAndReusesItsPort) {
  fs::create_directories(plugins_dir());
  ::chmod(plugins_dir().c_str(), 0755);
  uint16_t free_port = 0;
  {
    auto probe = platform::tcp_listen_loopback(0);
    free_port = platform::tcp_local_endpoint(probe->get())->port;
  }
  test::write_text(plugins_dir() / "gateway.json", R"({"url":"http://127.0.0.1:)" + std::to_string(free_port) + R"("})");
  ::chmod((plugins_dir() / "gateway.json").c_str(), 0644);

  std::string first_secret;
  {
    DriverClient d(sandbox.options());
    start(d);
    EXPECT_EQ(port, free_port);
    ojson file = published();
    EXPECT_EQ(file["pid"], d.pid());
    EXPECT_TRUE(std::regex_match(file["secret"].get<std::string>(), std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(file["url"], url);
    EXPECT_EQ(test::read_text(plugins_dir() / "gateway.json"),
              R"({"pid":)" + std::to_string(d.pid()) + R"(,"secret":")" + secret + R"(","url":")" + url + R"("})");
    EXPECT_EQ(mode_of(plugins_dir() / "gateway.json"), 0600u);
    EXPECT_EQ(mode_of(plugins_dir()), 0700u);
    first_secret = secret;
    // A second start answers the same gateway and writes nothing.
    fs::remove(plugins_dir() / "gateway.json");
    EXPECT_EQ(d.call_driver("gateway-start")["ok"]["url"], url);
    EXPECT_FALSE(fs::exists(plugins_dir() / "gateway.json"));
    test::write_text(plugins_dir() / "gateway.json", R"({"url":")" + url + R"("})");
    EXPECT_EQ(d.finish(), 0);
  }
  DriverClient again(sandbox.options());
  start(again);
  EXPECT_EQ(port, free_port);
  EXPECT_NE(secret, first_secret);
  EXPECT_EQ(again.finish(), 0);
}

// "gateway.json" is the program's own: never read or written through a link,
// and a FIFO in its place (the test's own) neither holds the start nor is
// replaced by the address and secret.
TEST_F(GatewayDriverTest, NeverFollowsOrReplacesWhatStandsAtItsFile) {
  fs::create_directories(plugins_dir());
  fs::path published_at = plugins_dir() / "gateway.json";
  fs::path fifo = sandbox.root / "pipe";
  fs::path elsewhere = sandbox.root / "elsewhere.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  test::write_text(elsewhere, "theirs");
  auto kind = [](const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0u;
  };
  struct Case {
    std::function<void()> make;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {[&] { ASSERT_EQ(::mkfifo(published_at.c_str(), 0600), 0); }, published_at.string() + " is not a regular file"},
      {[&] { fs::create_symlink(fifo, published_at); },
       published_at.string() + " is a symbolic link, which the program does not follow for its own files"},
      {[&] { fs::create_symlink(elsewhere, published_at); },
       published_at.string() + " is a symbolic link, which the program does not follow for its own files"},
  };
  for (const auto& c : cases) {
    fs::remove(published_at);
    c.make();
    const auto made = kind(published_at);
    DriverClient d(sandbox.options());
    ojson answer = d.call_driver("gateway-start", 5s);
    EXPECT_NE(answer.dump().find(c.sentence), std::string::npos) << answer.dump();
    EXPECT_EQ(kind(published_at), made);
    EXPECT_EQ(d.finish(), 0);
  }
  EXPECT_EQ(kind(fifo), static_cast<unsigned>(S_IFIFO));
  EXPECT_EQ(test::read_text(elsewhere), "theirs");
}

TEST_F(GatewayDriverTest, CatalogueAndItsGuard) {
  DriverClient d(sandbox.options());
  start(d);
  std::string catalogue = http_exchange(port, "GET /catalog HTTP/1.1\r\n" + auth_headers() + "\r\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(catalogue, m, std::regex("\r\n\r\n(.*)$"))) << catalogue;
  EXPECT_TRUE(std::regex_match(m[1].str(), std::regex(R"(\{"revision":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}:0"\})")))
      << m[1].str();
  EXPECT_NE(catalogue.find("\r\nContent-Type: application/json\r\n"), std::string::npos);

  const std::string host_line = "Host: " + host() + "\r\n";
  const std::vector<std::string> refused = {
      host_line,
      host_line + "Authorization: Bearer 00000000000000000000000000000000\r\n",
      host_line + "Authorization: bearer " + secret + "\r\n",
      auth_headers() + "Origin: http://" + host() + "\r\n",
      "Host: localhost:" + std::to_string(port) + "\r\nAuthorization: Bearer " + secret + "\r\n",
  };
  for (const auto& headers : refused) {
    EXPECT_EQ(http_exchange(port, "GET /catalog HTTP/1.1\r\n" + headers + "\r\n"), kBare404) << headers;
    EXPECT_EQ(http_exchange(port, "POST /mcp HTTP/1.1\r\n" + headers + "Content-Length: 2\r\n\r\n{}"), kBare403) << headers;
  }
  for (std::string target : {"/catalog/", "/catalog?x=1", "/view/abc", "/"})
    EXPECT_EQ(http_exchange(port, "GET " + target + " HTTP/1.1\r\n" + auth_headers() + "\r\n"), kBare404) << target;
  // MCP clients probe for an event stream: told to POST.
  std::string probe = http_exchange(port, "GET /mcp HTTP/1.1\r\n" + auth_headers() + "\r\n");
  EXPECT_TRUE(probe.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << probe;
  EXPECT_NE(probe.find("\r\nAllow: POST\r\n"), std::string::npos);
  EXPECT_EQ(http_exchange(port, "GET /mcp HTTP/1.1\r\n" + host_line + "\r\n"), kBare404);
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(GatewayDriverTest, WireRefusalsAndLimits) {
  DriverClient d(sandbox.options());
  start(d);
  // The two slow cases run while the others are checked.
  auto silent = std::async(std::launch::async, [&] {
    auto start = std::chrono::steady_clock::now();
    UniqueFd fd = connect_to(port);
    std::string answer = test::read_all_within(fd.get(), 20s);
    return std::make_pair(answer, std::chrono::steady_clock::now() - start);
  });
  auto cut_short = std::async(std::launch::async, [&] {
    auto start = std::chrono::steady_clock::now();
    UniqueFd fd = connect_to(port);
    (void)platform::send_all_until(fd.get(), "POST /mcp HTTP/1.1\r\n" + auth_headers() + "Content-Length: 10\r\n\r\nabc",
                                   std::chrono::steady_clock::now() + 5s);
    std::string answer = test::read_all_within(fd.get(), 20s);
    return std::make_pair(answer, std::chrono::steady_clock::now() - start);
  });

  const std::string filler_start = "GET /catalog HTTP/1.1\r\n" + auth_headers() + "X: ";
  std::string filler(16384 - filler_start.size() - 4, 'a');
  struct Case {
    std::string request;
    std::string name;
  };
  const Case refused[] = {
      {"PUT /mcp HTTP/1.1\r\n" + auth_headers() + "\r\n", "PUT"},
      {"GET /catalog HTTP/1.0\r\n" + auth_headers() + "\r\n", "HTTP/1.0"},
      {"POST /mcp HTTP/1.1\r\n" + auth_headers() + "Transfer-Encoding: chunked\r\n\r\n", "Transfer-Encoding"},
      {filler_start + filler + "a\r\n\r\n", "16385-byte head"},
  };
  for (const auto& c : refused) EXPECT_EQ(http_exchange(port, c.request), kBare400) << c.name;
  // Too long a body is refused at once, before any of it is sent.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(http_exchange(port, "POST /mcp HTTP/1.1\r\n" + auth_headers() + "Content-Length: 4194305\r\n\r\n"), kBare400);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  EXPECT_TRUE(http_exchange(port, filler_start + filler + "\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
  std::string big = R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"pad":")";
  big += std::string(4194304 - big.size() - 3, 'p') + "\"}}";
  ASSERT_EQ(big.size(), 4194304u);
  EXPECT_EQ(rpc(big).dump(), R"({"id":7,"jsonrpc":"2.0","result":{}})");

  // A peer that sends nothing is answered once its first byte is overdue; one
  // whose body stops short, when the request's time is up.
  auto [silent_answer, silent_took] = silent.get();
  EXPECT_EQ(silent_answer, kBare400);
  EXPECT_GE(silent_took, 1900ms);
  EXPECT_LT(silent_took, 9s);
  auto [short_answer, short_took] = cut_short.get();
  EXPECT_EQ(short_answer, kBare400);
  EXPECT_GE(short_took, 9900ms);
  EXPECT_LT(short_took, 13s);
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(GatewayDriverTest, SixtyFiveConnections) {
  DriverClient d(sandbox.options());
  start(d);
  EXPECT_TRUE(http_exchange(port, "GET /catalog HTTP/1.1\r\n" + auth_headers() + "\r\n").starts_with("HTTP/1.1 200"));
  // 64 authorised requests whose bodies are still on their way take every slot.
  const std::string slow = "POST /mcp HTTP/1.1\r\n" + auth_headers() + "Content-Length: 10\r\n\r\nabc";
  std::vector<UniqueFd> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(connect_to(port));
    ASSERT_TRUE(platform::send_all_until(held.back().get(), slow, std::chrono::steady_clock::now() + 5s));
  }
  ASSERT_TRUE(test::wait_until([&] { return gateway_connections(d.pid(), port) >= 64; }, 20s))
      << gateway_connections(d.pid(), port);
  // A request answered now would mean a slot was free: wait until the 65th is refused.
  std::string refused;
  ASSERT_TRUE(test::wait_until([&] {
    UniqueFd extra = connect_to(port);
    (void)platform::send_all_until(extra.get(), "GET /catalog HTTP/1.1\r\n" + auth_headers() + "\r\n",
                                   std::chrono::steady_clock::now() + 5s);
    refused = test::read_all_within(extra.get(), 5s);
    return refused.starts_with("HTTP/1.1 503");
  }, 20s)) << refused;
  EXPECT_EQ(refused,
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\nX-Content-Type-Options: "
            "nosniff\r\n\r\n");
  held.clear();
  EXPECT_TRUE(test::wait_until(
      [&] { return http_exchange(port, "GET /catalog HTTP/1.1\r\n" + auth_headers() + "\r\n").starts_with("HTTP/1.1 200"); },
      10s));
  // The gateway lets go of every connection it was given.
  EXPECT_TRUE(test::wait_until([&] { return gateway_connections(d.pid(), port) == 0; }, 20s))
      << gateway_connections(d.pid(), port);
  EXPECT_EQ(d.finish(), 0);
}

// Peers without the secret cannot hold the gateway shut: a flood that keeps
// connecting and sending one byte, idle connections, and connections that
// announce 4 MiB bodies leave legitimate requests answered and memory flat.
TEST_F(GatewayDriverTest, StrangersCannotHoldItShut) {
  DriverClient d(sandbox.options());
  start(d);
  const std::string catalog = "GET /catalog HTTP/1.1\r\n" + auth_headers() + "\r\n";
  ASSERT_TRUE(http_exchange(port, catalog).starts_with("HTTP/1.1 200"));
  const size_t memory_before = resident_kib(d.pid());

  std::vector<UniqueFd> idle, big;
  for (int i = 0; i < 80; ++i) idle.push_back(connect_to(port));
  const std::string announced = "POST /mcp HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 4194304\r\n\r\n{\"a\":";
  for (int i = 0; i < 64; ++i) {
    big.push_back(connect_to(port));
    (void)platform::send_all_until(big.back().get(), announced, std::chrono::steady_clock::now() + 5s);
  }
  // Each is turned away without its body; until then it holds one of the 64
  // serving slots, which a loaded machine may take a while to free.
  for (auto& fd : big) {
    const std::string refused = test::read_all_within(fd.get(), 20s);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 4")) << refused;
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> flood;
  for (int t = 0; t < 16; ++t)
    flood.emplace_back([&] {
      while (!stop) {
        auto fd = platform::tcp_connect_loopback_within(port, 200ms);
        if (!fd) continue;
        (void)platform::send_all_until(fd->get(), "P", std::chrono::steady_clock::now() + 1s);
      }
    });
  int answered = 0;
  std::string unanswered;
  for (int i = 0; i < 20; ++i) {
    const std::string response = http_exchange(port, catalog);
    if (response.starts_with("HTTP/1.1 200")) ++answered;
    else unanswered += "[" + response.substr(0, 80) + "]";
  }
  stop = true;
  for (auto& t : flood) t.join();
  EXPECT_EQ(answered, 20) << unanswered;
  const size_t memory_after = resident_kib(d.pid());
  EXPECT_LT(memory_after, memory_before + 32 * 1024) << memory_before << " KiB before, " << memory_after << " after";
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(GatewayDriverTest, McpMethods) {
  DriverClient d(sandbox.options());
  start(d);
  auto init = [&](const std::string& params) {
    return rpc(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + params + "}")["result"];
  };
  for (std::string v : {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"})
    EXPECT_EQ(init(R"({"protocolVersion":")" + v + R"("})")["protocolVersion"], v);
  EXPECT_EQ(init(R"({"protocolVersion":"2024-10-07"})")["protocolVersion"], "2025-06-18");
  ojson first = init("{}");
  EXPECT_EQ(first["serverInfo"].dump(), R"({"name":"quillmere","title":"Quillmere plugins","version":"0.4.3"})");
  EXPECT_TRUE(first["_meta"]["quillmere/revision"].get<std::string>().ends_with(":0"));

  ojson tools = rpc(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(tools["result"]["tools"], ojson::array());
  EXPECT_TRUE(tools["result"]["_meta"].contains("quillmere/revision"));
  EXPECT_EQ(rpc(R"({"jsonrpc":"2.0","id":3,"method":"prompts/list"})")["result"].dump(), R"({"prompts":[]})");
  EXPECT_EQ(rpc(R"({"jsonrpc":"2.0","id":4,"method":"ping"})").dump(), R"({"id":4,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(rpc(R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})")["result"]["resources"][0]["uri"],
            "quillmere://plugins");
  EXPECT_EQ(rpc(R"({"jsonrpc":"2.0","id":6,"method":"nope"})").dump(),
            R"({"error":{"code":-32601,"message":"Method not found: nope"},"id":6,"jsonrpc":"2.0"})");
  EXPECT_EQ(rpc(R"({"jsonrpc":"2.0","id":7,"method":"resources/read","params":{"uri":5}})")["error"].dump(),
            R"({"code":-32602,"message":"Missing resource URI"})");
  EXPECT_EQ(rpc(R"({"jsonrpc":"2.0","id":8,"method":"resources/read","params":{"uri":"quillmere://x"}})")["error"].dump(),
            R"({"code":-32002,"message":"Resource not found: quillmere://x"})");
  EXPECT_EQ(rpc(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{}})")["error"].dump(),
            R"({"code":-32602,"message":"Missing tool name"})");
  // Without a scope a file tool is refused for that, not told of a scope it never had.
  for (std::string tool : {"quillmere_read_file", "quillmere_list_files"}) {
    ojson refused = rpc(R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":")" + tool +
                        R"(","arguments":{"path":"a.txt"}}})")["result"];
    EXPECT_EQ(refused["isError"], true) << tool;
    EXPECT_EQ(refused["structuredContent"].dump(),
              R"({"code":"not-authorized","message":"File access requires consent, an allowed client and a live )"
              R"(terminal with a project folder."})") << tool;
  }
  EXPECT_EQ(rpc(R"({"id":0,"method":"ping"})").dump(), R"({"id":0,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(rpc(R"({"id":"","method":"ping"})").dump(), R"({"id":"","jsonrpc":"2.0","result":{}})");

  // Notifications: 202 and nothing else.
  for (std::string note : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", R"({"id":null,"method":"ping"})", "5"})
    EXPECT_TRUE(post_mcp(note).starts_with("HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n")) << note;
  // A batch, bad JSON and deep nesting are refused; serving goes on.
  std::string deep = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + std::string(600, '[') + std::string(600, ']') + "}";
  std::string deep_id = R"({"jsonrpc":"2.0","method":"ping","id":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  for (std::string bad : {std::string(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])"), std::string("{"), deep, deep_id,
                          std::string(R"({"id":1,"id":2,"method":"ping"})")})
    EXPECT_EQ(post_mcp(bad), kBare400) << bad.substr(0, 60);
  std::string ok_depth = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + std::string(510, '[') + std::string(510, ']') + "}";
  EXPECT_EQ(rpc(ok_depth)["result"].dump(), "{}");
  EXPECT_EQ(d.finish(), 0);
}

// With file access granted to terminal "term-1", a plain program in another
// terminal and one outside every terminal send "term-1" and a connected
// client's registration as their headers: neither reads term-1's project.
TEST_F(GatewayDriverTest, NamingAnotherTerminalOrRegistrationOpensNothing) {
  DriverClient d(sandbox.options());
  ojson connected = d.call("plugins_connect_agents");
  ASSERT_TRUE(connected.contains("ok")) << connected.dump();
  fs::path config = sandbox.root / "clients" / "c.json";
  fs::create_directories(config.parent_path());
  test::write_text(config, "{}");
  ojson added = d.call("plugins_add_client", {{"name", "tool"}, {"configPath", config.string()}, {"format", "json"}});
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  const std::string registration = added["ok"]["clients"][0]["id"];
  ASSERT_TRUE(d.call("plugins_set_client_connected", {{"id", registration}, {"enabled", true}}).contains("ok"));
  start(d);
  fs::path project = sandbox.root / "project";
  fs::create_directories(project);
  const std::string secret_text = "for the agent of term-1 only";
  test::write_text(project / "notes.txt", secret_text);
  ASSERT_TRUE(test::start_agent_terminal(d, project, "sleep 60"));
  ASSERT_TRUE(d.call("plugins_set_files_access", {{"access", "always"}}).contains("ok"));
  const std::string file = (project / "notes.txt").string();

  const std::string caller = std::string(QUILLMERE_PLUGINS_TEST_DIR) + "/header_caller.mjs";
  const std::string command = "node '" + caller + "' '" + (plugins_dir() / "gateway.json").string() + "' term-1 '" +
                              registration + "' '" + file + "'; sleep 30";
  ojson ensure = d.call("pty_ensure", {{"sessionId", "term-2"},
                                       {"shell", "/bin/sh"},
                                       {"args", {"-c", command}},
                                       {"env", ojson::array()}});
  ASSERT_TRUE(ensure.contains("ok")) << ensure.dump();
  std::string in_terminal_2;
  ASSERT_TRUE(test::wait_terminal_frame(d, "term-2", "ANSWER", 30s, &in_terminal_2));
  EXPECT_TRUE(in_terminal_2.starts_with("200 ")) << in_terminal_2;
  EXPECT_EQ(in_terminal_2.find(secret_text), std::string::npos) << in_terminal_2;

  const std::string call = ojson{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                                 {"params", {{"name", "quillmere_read_file"}, {"arguments", {{"path", file}}}}}}.dump();
  const std::string named = "x-quillmere-terminal: term-1\r\nx-quillmere-registration: " + registration + "\r\n";
  for (const std::string& pid : {std::string(), "x-quillmere-pid: " + std::to_string(::getpid()) + "\r\n",
                                 std::string("x-quillmere-pid: 1\r\n")}) {
    std::string outside = post_mcp(call, named + pid);
    EXPECT_TRUE(outside.starts_with("HTTP/1.1 200 OK\r\n")) << outside;
    EXPECT_EQ(outside.find(secret_text), std::string::npos) << pid << outside;
  }
  EXPECT_EQ(d.call("pty_kill", {{"sessionId", "term-2"}})["ok"], nullptr);
  EXPECT_EQ(d.call("pty_kill", {{"sessionId", "term-1"}})["ok"], nullptr);
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(GatewayDriverTest, CallerInATerminal) {
  fs::path bin = sandbox.root / "bin";
  fs::create_directories(bin);
  fs::copy_file("/bin/sh", bin / "codex");
  DriverClient d(sandbox.options());
  start(d);
  std::string name(100, 'N');
  name.replace(0, 5, "agent");
  std::string script = std::string(QUILLMERE_PLUGINS_TEST_DIR) + "/fake_bridge.mjs";
  std::string command = "node '" + script + "' '" + (plugins_dir() / "gateway.json").string() + "' '" + name +
                        "'; echo BRIDGE-ENDED; sleep 30";
  ojson ensure = d.call("pty_ensure", {{"sessionId", "term-1"},
                                       {"shell", (bin / "codex").string()},
                                       {"args", {"-c", command}},
                                       {"env", ojson::array()}});
  ASSERT_TRUE(ensure.contains("ok")) << ensure.dump();

  std::string output;
  auto seen = [&](const std::string& needle) { return test::wait_terminal_output(d, "term-1", needle, 20s, &output); };
  ASSERT_TRUE(seen("BRIDGE pid=")) << output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(output, m, std::regex("BRIDGE pid=(\\d+) ppid=(\\d+) statuses=([0-9,]+)")));
  EXPECT_EQ(m[3].str(), "200,200,200,200");
  std::string bridge_pid = m[1].str();

  ojson clients = d.call_driver("gateway-clients")["ok"];
  ASSERT_EQ(clients.size(), 1u) << clients.dump();
  EXPECT_EQ(clients[0]["id"], "term-1:" + bridge_pid);
  EXPECT_EQ(clients[0]["name"], name.substr(0, 80));
  EXPECT_EQ(clients[0]["agent"], "codex");
  EXPECT_EQ(clients[0]["synced"], true);
  EXPECT_EQ(clients[0]["registration"], nullptr);

  ASSERT_EQ(d.call("pty_write", {{"sessionId", "term-1"}, {"data", "\n"}})["ok"], nullptr);
  ASSERT_TRUE(seen("BRIDGE-ENDED")) << output;
  EXPECT_TRUE(test::wait_until([&] { return d.call_driver("gateway-clients")["ok"].empty(); }, 10s));
  EXPECT_EQ(d.call("pty_kill", {{"sessionId", "term-1"}})["ok"], nullptr);
  EXPECT_EQ(d.finish(), 0);
}

// A request's id comes back exactly as it was written, whatever its size or
// spelling as a number.
// The head ends where the reader ends it: header lines may end in a bare LF,
// and a head the reader refuses is answered at once, not when its time is up.
TEST_F(GatewayDriverTest, HeadsEndWhereTheReaderEndsThem) {
  DriverClient d(sandbox.options());
  start(d);
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  struct Case {
    std::string name, request, want;
  };
  const Case cases[] = {
      {"bare-LF header lines", "GET /catalog HTTP/1.1 x\nHost: " + host() + "\nauthorization: Bearer " + secret + "\n\r\n", ok},
      {"bare-LF lines with a body",
       "POST /mcp HTTP/1.1\nHost: " + host() + "\nAuthorization: Bearer " + secret + "\nContent-Length: " +
           std::to_string(ping.size()) + "\n\r\n" + ping,
       ok},
      {"mixed line ends", "GET /catalog HTTP/1.1\nHost: " + host() + "\r\nAuthorization: Bearer " + secret + "\n\r\n", ok},
      {"a bare-LF blank line", "GET /catalog HTTP/1.1\r\n" + auth_headers() + "\n", kBare400},
      {"two bare LFs", "GET /catalog HTTP/1.1\n\n", kBare400},
      {"CR LF, then a bare LF", "GET /catalog HTTP/1.1\r\nHost: " + host() + "\r\n\n", kBare400},
      {"a line without a colon", "GET /catalog HTTP/1.1\r\nX-Broken\r\n", kBare400},
      {"an unknown method", "BREW /catalog HTTP/1.1\r\n", kBare400},
      {"a bad length", "POST /mcp HTTP/1.1\r\nContent-Length: x\r\n", kBare400},
      {"a body encoding", "POST /mcp HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", kBare400},
      {"a line that is not UTF-8", "GET /catalog HTTP/1.1\r\nX: \xff\r\n", kBare400},
  };
  // All at once: each connection stays open, so only the server can end it.
  std::vector<std::future<std::pair<std::string, std::chrono::steady_clock::duration>>> answers;
  for (const auto& c : cases)
    answers.push_back(std::async(std::launch::async, [&] {
      auto t0 = std::chrono::steady_clock::now();
      UniqueFd fd = connect_to(port);
      (void)platform::send_all_until(fd.get(), c.request, std::chrono::steady_clock::now() + 5s);
      std::string answer = test::read_all_within(fd.get(), 20s);
      return std::make_pair(answer, std::chrono::steady_clock::now() - t0);
    }));
  for (size_t i = 0; i < answers.size(); ++i) {
    auto [answer, took] = answers[i].get();
    if (cases[i].want == ok) EXPECT_TRUE(answer.starts_with(ok)) << cases[i].name << ": " << answer;
    else EXPECT_EQ(answer, cases[i].want) << cases[i].name;
    // The reader's own deadline is 10 s: an answer before it was not waited for.
    EXPECT_LT(took, 8s) << cases[i].name;
  }
  EXPECT_EQ(d.finish(), 0);
}

// A flood of connections without the secret, held open so that far more wait
// than the gateway keeps (800 against 256), never pushes out a request on its
// way, wherever it stands when the flood passes: connected with nothing read
// yet, with whole lines of its head in, with its whole head, or with part of
// its body.
TEST_F(GatewayDriverTest, AFloodNeverPushesOutARequestOnItsWay) {
  DriverClient d(sandbox.options());
  start(d);
  std::atomic<bool> stop{false};
  std::atomic<size_t> made{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 8; ++t)
    flood.emplace_back([&] {
      std::vector<UniqueFd> held(100);
      for (size_t i = 0; !stop; ++i) {
        auto fd = platform::tcp_connect_loopback_within(port, 200ms);
        if (!fd) continue;
        if (i % 2) (void)platform::send_all_until(fd->get(), "P", std::chrono::steady_clock::now() + 1s);
        held[i % held.size()] = std::move(*fd);
        ++made;
      }
    });
  // The flood is ended and joined however the test leaves.
  struct JoinFlood {
    std::atomic<bool>& stop;
    std::vector<std::thread>& flood;
    ~JoinFlood() {
      stop = true;
      for (auto& t : flood)
        if (t.joinable()) t.join();
    }
  } join_flood{stop, flood};
  auto flood_passes = [&](size_t count, std::chrono::milliseconds within) {
    size_t from = made.load();
    return test::wait_until([&] { return made.load() >= from + count; }, within);
  };
  ASSERT_TRUE(flood_passes(1024, 30s));
  const std::string body = R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
  const std::string request_line = "POST /mcp HTTP/1.1\r\n";
  const std::string host_line = "Host: " + host() + "\r\n";
  const std::string head = request_line + auth_headers() + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string request = head + body;
  struct Case {
    std::string name;
    size_t quiet_for;  // flood connections made (within 100 ms) before the first byte is sent
    size_t split;      // what is sent before more flood connections than the gateway keeps
  };
  const Case cases[] = {
      {"the request line", 0, request_line.size()},
      {"a line before the secret", 0, request_line.size() + host_line.size()},
      {"the secret's line", 0, request_line.size() + auth_headers().size()},
      {"the whole head", 0, head.size()},
      {"the head and part of the body", 0, head.size() + body.size() / 2},
      // Others come while nothing is sent: a connection is not judged by
      // bytes that are still on their way.
      {"nothing yet, then the request line", 2, request_line.size()},
      {"nothing yet, then the whole head", 2, head.size()},
  };
  int flooded = 0;
  for (int round = 0; round < 2; ++round)
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      UniqueFd fd = connect_to(port);
      // Briefly: one that sends nothing while the gateway's room fills many
      // times over is rightly among the first to go.
      if (c.quiet_for) (void)flood_passes(c.quiet_for, 100ms);
      auto first = platform::send_all_until(fd.get(), request.substr(0, c.split), std::chrono::steady_clock::now() + 5s);
      if (!first) {
        ADD_FAILURE() << "first piece: " << first.error().message;
        continue;
      }
      // More than the gateway keeps waiting (256) come while the request is
      // half sent, well inside the 10 s a head may take, however loaded the machine.
      if (flood_passes(300, 6s)) ++flooded;
      auto rest = platform::send_all_until(fd.get(), request.substr(c.split), std::chrono::steady_clock::now() + 5s);
      if (!rest) {
        ADD_FAILURE() << "the rest: " << rest.error().message;
        continue;
      }
      std::string answer = test::read_all_within(fd.get(), 20s);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
      EXPECT_EQ(body_of(answer), R"({"id":3,"jsonrpc":"2.0","result":{}})");
    }
  // At least one request had the whole flood pass while it was half sent.
  EXPECT_GT(flooded, 0);
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(GatewayDriverTest, IdsComeBackAsWritten) {
  DriverClient d(sandbox.options());
  start(d);
  for (std::string id : {"123456789012345678901234567890", "-98765432109876543210", "18446744073709551616", "1.5",
                         "1e2", "1.0", "7", "\"x\"", "-0", "0", "-0.0", "1E400", "-1e999", "1e-400", "0.10"}) {
    std::string body = body_of(post_mcp(R"({"jsonrpc":"2.0","method":"ping","id":)" + id + "}"));
    EXPECT_EQ(body, R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})") << id;
  }
  // tools/list is answered from kept text; its id is no exception.
  for (std::string id : {"123456789012345678901234567890", "1.0", "\"y\"", "-0", "1E400"}) {
    std::string listed = body_of(post_mcp(R"({"jsonrpc":"2.0","method":"tools/list","id":)" + id + "}"));
    EXPECT_TRUE(listed.starts_with(R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{)")) << listed;
  }
  std::string spaced = body_of(post_mcp("{ \"method\" : \"nope\" , \"i\\u0064\" :  99999999999999999999999 }"));
  EXPECT_EQ(spaced, R"({"id":99999999999999999999999,"error":{"code":-32601,"message":"Method not found: nope"},"jsonrpc":"2.0"})");
  EXPECT_EQ(d.finish(), 0);
}

}  // namespace
}  // namespace qm::plugins
