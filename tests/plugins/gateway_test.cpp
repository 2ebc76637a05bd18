// The gateway in this process: authorisation, the private files it writes, its
// port, the cap on connections and the checked process id of a caller.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "core/atomic_file.h"
#include "framework/json.h"
#include "platform/tcp_socket.h"
#include "plugins/gateway/neighbours.h"
#include "plugins/gateway/plugin_callers.h"
#include "plugins/gateway/plugin_gateway.h"
#include "support/gateway_doubles.h"
#include "support/test_support.h"

namespace qm::plugins {
namespace {

using namespace std::chrono_literals;
using test::http_exchange;
using test::mode_of;

TEST(GatewayAuth, Table) {
  PluginGateway gw;
  gw.url = "http://127.0.0.1:5123";
  gw.secret = "0123456789abcdef0123456789abcdef";
  const std::string bearer = "Bearer " + gw.secret;
  struct Case {
    HttpHeaders headers;
    bool ok;
  };
  const Case cases[] = {
      {{{"Authorization", bearer}, {"Host", "127.0.0.1:5123"}}, true},
      {{{"authorization", bearer}, {"HOST", "127.0.0.1:5123"}}, true},
      {{{"Host", "127.0.0.1:5123"}}, false},
      {{{"Authorization", "bearer " + gw.secret}, {"Host", "127.0.0.1:5123"}}, false},
      {{{"Authorization", "Bearer " + gw.secret + "0"}, {"Host", "127.0.0.1:5123"}}, false},
      {{{"Authorization", "Bearer 0123456789abcdef0123456789abcdee"}, {"Host", "127.0.0.1:5123"}}, false},
      {{{"Authorization", bearer}, {"Host", "127.0.0.1:5123"}, {"Origin", ""}}, false},
      {{{"Authorization", bearer}, {"Host", "127.0.0.1:5123"}, {"Origin", "http://127.0.0.1:5123"}}, false},
      {{{"Authorization", bearer}, {"Host", "localhost:5123"}}, false},
      {{{"Authorization", bearer}}, false},
      {{{"Authorization", "Bearer wrong"}, {"Authorization", bearer}, {"Host", "127.0.0.1:5123"}}, false},
      {{{"Authorization", bearer}, {"Host", "127.0.0.1:5123"}, {"Host", "evil"}}, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(check_gateway_auth(gw, cases[i].headers), cases[i].ok) << i;
}

TEST(GatewayFiles, WrittenPrivately) {
  test::TempDir dir;
  auto file = dir / "plugins" / "gateway.json";
  ASSERT_TRUE(write_file_atomically(file, "{}"));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(dir / "plugins"), 0700u);
  ::chmod((dir / "plugins").c_str(), 0755);
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(write_file_atomically(file, "{\"a\":1}"));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(dir / "plugins"), 0700u);
  EXPECT_EQ(test::read_text(file), "{\"a\":1}");
  EXPECT_EQ(write_file_atomically("gateway.json", "{}").error().message, "missing parent");
  EXPECT_EQ(bridge_script_path("/a/plugins"), "/a/plugins/mcp-bridge.cjs");
}

TEST(GatewayFiles, AppCallFailures) {
  using K = AppCallFailure::Kind;
  EXPECT_EQ(app_outcome_error({K::TimedOut, 120}),
            (std::pair<std::string, std::string>{
                "The application did not answer within 120 s; the next request starts its server again (retry with "
                "a larger timeoutSeconds if the work is long).",
                "timed-out"}));
  EXPECT_EQ(app_outcome_error({K::AppStopped}).second, "app-stopped");
  EXPECT_EQ(app_outcome_error({K::Cancelled}).first, "The request was cancelled.");
  EXPECT_EQ(app_outcome_error({K::AppUnavailable, 0, "Gone."}), (std::pair<std::string, std::string>{"Gone.", "app-unavailable"}));
  EXPECT_EQ(app_outcome_error({K::AppFailed, 0, "Broke."}).second, "app-failed");
}

TEST(GatewayStart, ReusesThePreviousPortWhenFree) {
  test::TempDir dir;
  auto first = launch_plugin_gateway({.data_dir = dir.path(), .neighbours = test::quiet_gateway_neighbours()});
  ASSERT_TRUE(first) << first.error().message;
  auto published = nlohmann::json::parse(test::read_text(dir / "gateway.json"));
  EXPECT_EQ(published["url"], (*first)->url);
  EXPECT_EQ(published["pid"], static_cast<uint32_t>(::getpid()));
  EXPECT_EQ((*first)->secret.size(), 32u);
  EXPECT_EQ(test::read_text(dir / "gateway.json"),
            R"({"pid":)" + std::to_string(::getpid()) + R"(,"secret":")" + (*first)->secret + R"(","url":")" +
                (*first)->url + R"("})");

  // The first one still listens: the next gets a new port and says so.
  auto second = launch_plugin_gateway({.data_dir = dir.path(), .neighbours = test::quiet_gateway_neighbours()});
  ASSERT_TRUE(second);
  EXPECT_NE((*second)->port(), (*first)->port());
  EXPECT_EQ(nlohmann::json::parse(test::read_text(dir / "gateway.json"))["url"], (*second)->url);

  // A free port named by the file is taken again.
  uint16_t free_port = 0;
  {
    auto probe = platform::tcp_listen_loopback(0);
    free_port = platform::tcp_local_endpoint(probe->get())->port;
  }
  test::write_text(dir / "gateway.json", R"({"url":"http://127.0.0.1:+)" + std::to_string(free_port) + R"("})");
  auto third = launch_plugin_gateway({.data_dir = dir.path(), .neighbours = test::quiet_gateway_neighbours()});
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)->port(), free_port);
  EXPECT_NE((*third)->secret, (*first)->secret);

  for (std::string bad : {R"({"url":"http://127.0.0.1"})", R"({"url":"http://127.0.0.1:70000"})", R"({"url":5})", "nope"}) {
    test::write_text(dir / "gateway.json", bad);
    EXPECT_TRUE(launch_plugin_gateway({.data_dir = dir.path(), .neighbours = test::quiet_gateway_neighbours()})) << bad;
  }
}

TEST(GatewayServer, RefusesBeyondItsCapAndRecovers) {
  test::TempDir dir;
  auto gw = launch_plugin_gateway({.data_dir = dir.path(), .neighbours = test::quiet_gateway_neighbours(), .max_in_flight = 4, .read_options = {.deadline = 20s}});
  ASSERT_TRUE(gw);
  uint16_t port = (*gw)->port();
  // Four authorised requests whose bodies are still on their way fill the slots.
  const std::string slow = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
                           (*gw)->secret + "\r\nContent-Length: 10\r\n\r\nabc";
  std::vector<UniqueFd> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::move(*platform::tcp_connect_loopback(port)));
    ASSERT_TRUE(platform::send_all_until(held.back().get(), slow, std::chrono::steady_clock::now() + 5s));
  }
  ASSERT_TRUE(test::wait_until([&] { return (*gw)->server->in_flight() == 4; }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(http_exchange(port, "GET /nothing HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  held.clear();
  ASSERT_TRUE(test::wait_until([&] { return (*gw)->server->in_flight() == 0; }));
  EXPECT_TRUE(http_exchange(port, "GET /nothing HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 404 Not Found\r\n"));
}

// Peers without the secret that connect and send nothing or one byte, far
// more of them than there are slots, keep no one out; one that announces a
// large body without the secret is answered at once, its body never read.
TEST(GatewayServer, StrangersHoldNoSlot) {
  test::TempDir dir;
  auto gw = launch_plugin_gateway({.data_dir = dir.path(), .neighbours = test::quiet_gateway_neighbours(), .max_in_flight = 4});
  ASSERT_TRUE(gw);
  uint16_t port = (*gw)->port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string catalog = "GET /catalog HTTP/1.1\r\n" + host + "Authorization: Bearer " + (*gw)->secret + "\r\n\r\n";
  std::vector<UniqueFd> strangers;
  for (int i = 0; i < 40; ++i) {
    strangers.push_back(std::move(*platform::tcp_connect_loopback(port)));
    if (i % 2) {
      ASSERT_TRUE(platform::send_all_until(strangers.back().get(), "P", std::chrono::steady_clock::now() + 5s));
    }
  }
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(http_exchange(port, catalog).starts_with("HTTP/1.1 200 OK\r\n")) << i;
  EXPECT_EQ((*gw)->server->in_flight(), 0u);
  // A declared 4 MiB without the secret: refused from the head, nothing waited for.
  for (int i = 0; i < 8; ++i) {
    auto start = std::chrono::steady_clock::now();
    std::string answer = http_exchange(port, "POST /mcp HTTP/1.1\r\n" + host + "Content-Length: 4194304\r\n\r\n{");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << answer;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  EXPECT_TRUE(http_exchange(port, catalog).starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(GatewayCaller, OnlyTheProcessHoldingTheConnectionCounts) {
  test::TempDir dir;
  std::set<uint32_t> seen;
  CallerEnvironment env = system_caller_environment();
  env.session_for_pid = [&](uint32_t pid) -> std::optional<std::string> {
    seen.insert(pid);
    return "t1";
  };
  env.session_live = [](const std::string& id) { return id == "t1"; };
  CallerRegistry callers(env);
  auto gw = launch_plugin_gateway({.data_dir = dir.path(), .neighbours = test::quiet_gateway_neighbours(), .callers = &callers});
  ASSERT_TRUE(gw);
  auto post = [&](uint32_t claimed, const std::string& body) {
    std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string((*gw)->port()) +
                       "\r\nAuthorization: Bearer " + (*gw)->secret + "\r\nx-quillmere-pid: " + std::to_string(claimed) +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return http_exchange((*gw)->port(), head + body);
  };
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"me"}}})";
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  // This process holds its connection: recorded under its pid.
  post(::getpid(), init);
  post(::getpid(), list);
  auto clients = callers.list_discovered_clients((*gw)->revision());
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].id, "t1:" + std::to_string(::getpid()));
  EXPECT_TRUE(clients[0].synced);
  EXPECT_TRUE(seen.contains(::getpid()));
  // Claiming the parent's pid: not recorded, not walked.
  seen.clear();
  post(::getppid(), init);
  post(::getppid(), list);
  EXPECT_EQ(callers.list_discovered_clients((*gw)->revision()).size(), 1u);
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace qm::plugins
