// Applications' own MCP servers (the SDK's stdio Server in node) and the
// cancellation of agents' requests through a real gateway on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/paths.h"
#include "platform/fd_io.h"
#include "platform/process.h"
#include "platform/tcp_socket.h"
#include "plugins/apps/app_mcp_session.h"
#include "plugins/apps/request_cancellation.h"
#include "plugins/gateway/neighbours.h"
#include "plugins/gateway/plugin_callers.h"
#include "plugins/gateway/plugin_gateway.h"
#include "support/gateway_doubles.h"
#include "plugins/agent_terminal.h"
#include "support/driver_client.h"
#include "support/test_support.h"
#include "terminal/pty_session.h"

namespace qm::plugins::app_sessions_test {
using fw::sorted_json;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Kind = AppCallFailure::Kind;

// The macro is set at build time, so the script is found whatever directory the tests run from.
const std::string kServerScript = std::string(QUILLMERE_PLUGINS_TEST_DIR) + "/app_mcp_server.mjs";

// When no node is found, or PATH is unset, the bare name "node" is used. The problem then shows up
// as a failed start in the test, not as an exception during argument building.
std::string node_program() { return find_executable("node", std::getenv("PATH") ? std::getenv("PATH") : "").value_or("node"); }

// The log path is part of the command line, so two starts with different logs count as different
// command lines even for the same terminal and app. The tests use this to ask for a separate
// server.
std::vector<std::string> server_args(const fs::path& log) { return {kServerScript, QUILLMERE_NODE_DIR, log.string()}; }

// A log that does not exist yet reads as no lines, so a caller can poll this while the server is
// still starting.
std::vector<std::string> log_lines(const fs::path& log) {
  std::vector<std::string> lines;
  std::ifstream in(log, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool log_has(const fs::path& log, const std::string& text) {
  std::ifstream in(log, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str().find(text) != std::string::npos;
}

// A live process that has not ended (zombies count as gone).
bool process_runs(pid_t pid) {
  // The line reads like "123 (node) S 1 ...". The name in parentheses may itself hold spaces or
  // parentheses, so the last ')' is the only reliable mark. Here it is at index 9, and the state
  // letter 'S' is at 9 + 2 = 11. A process that is gone has no file, so getline fails and the
  // answer is false.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The exact bytes of the first line a server receives, with the keys in sorted order. Any change
// to the handshake's fields, version or protocol date breaks the comparisons with it.
const std::string kInitializeLine =
    std::string(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"Quillmere","version":")") +
    kVersion + R"("},"protocolVersion":"2025-06-18"}})";

// Uses at() throughout, so an answer of another shape throws and fails the test, where operator[]
// on a const value would be undefined.
std::string tool_text(const sorted_json& result) { return result.at("content").at(0).at("text").get<std::string>(); }

// Fixture with two terminals whose names come from the running test, so sessions left by one test
// cannot be picked up by another in the same process.
class AppSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::node_sdk_in(QUILLMERE_NODE_DIR));
    terminal_ = std::string("apps-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    other_ = terminal_ + "-b";
    // Both terminals get their slot before any server is started, because a start sweeps the
    // servers of terminals that are gone.
    terminal::session_slot(terminal_);
    terminal::session_slot(other_);
  }
  void TearDown() override {
    for (const auto& t : {terminal_, other_}) {
      // Both calls must accept a terminal that has already been through them:
      // EndingATerminalEndsItsServersWholeTree ends one terminal's servers and kills the other
      // terminal itself before this runs.
      end_terminal_app_sessions(t);
      terminal::kill_session(t);
    }
  }

  // Returns null after recording the failure, since a fatal assertion cannot be used in a function
  // that returns a value. Callers therefore assert on the result before using it. Every start uses
  // the same app name, so only terminal, log and folder vary.
  AppMcpSessionRef start(const std::string& terminal, const fs::path& log, const fs::path& folder = {}) {
    auto started = start_app_mcp_session(terminal, "sketch", node_program(), server_args(log),
                                         folder.empty() ? dir_.path() : folder);
    if (auto* f = std::get_if<AppCallFailure>(&started)) {
      ADD_FAILURE() << "start failed: " << app_outcome_error(*f).first;
      return nullptr;
    }
    return std::get<AppMcpSessionRef>(started);
  }

  // An omitted argument list is a null JSON value here and is sent as an empty object, so
  // "arguments" is never null on the wire.
  static std::variant<sorted_json, AppCallFailure> call(const AppMcpSessionRef& s, const std::string& tool, sorted_json args = {},
                                                  std::chrono::nanoseconds limit = 20s) {
    return app_mcp_request(s, "tools/call", {{"name", tool}, {"arguments", args.is_null() ? sorted_json::object() : args}},
                           limit);
  }

  qm::test::TempDir dir_;
  // Initialised from dir_, so it has to stay declared after it.
  fs::path log_ = dir_ / "server.log";
  std::string terminal_, other_;
};

TEST_F(AppSessions, HandshakeThenRequestsOnOneServerPerTerminalAndApp) {
  auto s = start(terminal_, log_);
  ASSERT_TRUE(s);
  // The "initialized" notification has no answer, so start() may return before the server has
  // logged it. Reading the log without waiting would be a race.
  ASSERT_TRUE(qm::test::wait_until([&] { return log_lines(log_).size() >= 2; }));
  auto lines = log_lines(log_);
  EXPECT_EQ(lines[0], kInitializeLine);
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  auto listed = app_mcp_request(s, "tools/list", sorted_json::object(), 10s);
  ASSERT_TRUE(std::holds_alternative<sorted_json>(listed));
  EXPECT_EQ(std::get<sorted_json>(listed)["tools"][0]["name"], "echo");
  auto echoed = call(s, "echo", {{"text", "hello"}});
  ASSERT_TRUE(std::holds_alternative<sorted_json>(echoed));
  EXPECT_EQ(tool_text(std::get<sorted_json>(echoed)), "hello");
  // The log holds initialize, the notification, tools/list and tools/call, so this call is at
  // index 3. Its id is also 3, but by a different count: initialize took 1, tools/list took 2, and
  // the notification carries no id.
  EXPECT_EQ(log_lines(log_)[3], R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"text":"hello"},"name":"echo"}})");

  // Another folder alone shares the server; another terminal or command line does not.
  EXPECT_EQ(start(terminal_, log_, dir_ / "elsewhere"), s);
  auto other = start(other_, dir_ / "other.log");
  ASSERT_TRUE(other);
  EXPECT_NE(other, s);
  // Same terminal and app, but a new log path and so a new command line. The second start with
  // that path, at the end of the test, must then return this same session.
  auto changed = start(terminal_, dir_ / "changed.log");
  ASSERT_TRUE(changed);
  EXPECT_NE(changed, s);
  EXPECT_EQ(log_lines(dir_ / "changed.log").at(0), kInitializeLine);
  EXPECT_EQ(start(terminal_, dir_ / "changed.log"), changed);
}

TEST_F(AppSessions, FailuresOfTheServer) {
  auto s = start(terminal_, log_);
  ASSERT_TRUE(s);
  // An empty message marks the case that must succeed; any other text must appear in the failure's
  // message.
  struct Case {
    std::string method;
    sorted_json params;
    std::string message;
  };
  const Case cases[] = {
      {"resources/list", sorted_json::object(), "Method not found"},
      {"tools/call", {{"name", "askback"}, {"arguments", sorted_json::object()}}, ""},
  };
  for (const auto& c : cases) {
    auto answer = app_mcp_request(s, c.method, c.params, 10s);
    if (c.message.empty()) {
      // Log text on its output is skipped; its ping is answered and its other requests refused.
      ASSERT_TRUE(std::holds_alternative<sorted_json>(answer)) << c.method;
      // The server puts this text together from the replies to its own two requests. The refusal
      // goes over the wire as plain "Not supported by Quillmere", as the log check below shows, so
      // the "MCP error -32601:" prefix is added on the server's side.
      EXPECT_EQ(tool_text(std::get<sorted_json>(answer)), "pong; -32601 MCP error -32601: Not supported by Quillmere");
    } else {
      ASSERT_TRUE(std::holds_alternative<AppCallFailure>(answer)) << c.method;
      EXPECT_EQ(std::get<AppCallFailure>(answer).kind, Kind::AppFailed);
      EXPECT_THAT(std::get<AppCallFailure>(answer).message, HasSubstr(c.message));
    }
  }
  EXPECT_TRUE(log_has(log_, R"("result":{})"));
  EXPECT_TRUE(log_has(log_, R"("error":{"code":-32601,"message":"Not supported by Quillmere"})"));

  // A server that ends, or writes what is not UTF-8, stops every request on
  // that session; the next start replaces it.
  for (const char* tool : {"exit", "badutf8"}) {
    // In the first round this returns the session already held in s, and in the second the one
    // that replaced it, so each tool ends a server that was working until then.
    auto live = start(terminal_, log_);
    ASSERT_TRUE(live);
    auto answer = call(live, tool);
    ASSERT_TRUE(std::holds_alternative<AppCallFailure>(answer)) << tool;
    EXPECT_EQ(std::get<AppCallFailure>(answer).kind, Kind::AppStopped) << tool;
    // The second request must be refused because the session is known to have stopped. If it were
    // sent and waited for, it would run to the 20 s default limit, far over the one second allowed
    // here.
    auto before = std::chrono::steady_clock::now();
    auto again = call(live, "echo", {{"text", "x"}});
    ASSERT_TRUE(std::holds_alternative<AppCallFailure>(again)) << tool;
    EXPECT_EQ(std::get<AppCallFailure>(again).kind, Kind::AppStopped);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    auto fresh = start(terminal_, log_);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, live);
    EXPECT_TRUE(std::holds_alternative<sorted_json>(call(fresh, "echo", {{"text", "x"}})));
  }
}

TEST_F(AppSessions, TimeLimitEndsTheServerForTheNextStart) {
  auto s = start(terminal_, log_);
  ASSERT_TRUE(s);
  // A slow answer, and an answer whose id is the text "3" rather than the number.
  for (const char* tool : {"slow", "textid"}) {
    // The process id is asked for before the timeout, since the session cannot answer afterwards.
    auto family = call(s, "family");
    ASSERT_TRUE(std::holds_alternative<sorted_json>(family));
    pid_t server = sorted_json::parse(tool_text(std::get<sorted_json>(family)))["server"].get<pid_t>();
    // Each round uses a new session, so initialize is 1, family is 2 and this call is 3. That is
    // why a reply with the text "3" is the near miss: it must not be matched to the number 3, and
    // the request must run into its limit of one second.
    auto answer = call(s, tool, {{"ms", 20000}, {"text", "late"}}, 1s);
    ASSERT_TRUE(std::holds_alternative<AppCallFailure>(answer)) << tool;
    EXPECT_EQ(std::get<AppCallFailure>(answer).kind, Kind::TimedOut) << tool;
    EXPECT_EQ(std::get<AppCallFailure>(answer).seconds, 1u);
    auto fresh = start(terminal_, log_);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, s);
    EXPECT_TRUE(process_runs(server));  // still held here
    // Drops the last reference to the timed-out session. Until this line the old process keeps
    // running, even though new starts no longer get it; the wait below checks that it ends once
    // released.
    s = fresh;
    EXPECT_TRUE(qm::test::wait_until([&] { return !process_runs(server); }));
  }
  auto lines = log_lines(log_);
  // One handshake from the start before the loop and one from each of the two rounds: 1 + 2 = 3.
  // All these servers write to the same log, so a needless restart would show up as a fourth.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kInitializeLine), 3);
}

TEST_F(AppSessions, ConcurrentRequestsShareOneServer) {
  auto s = start(terminal_, log_);
  ASSERT_TRUE(s);
  constexpr int kCount = 6;
  // Sized up front so that each thread writes only its own element and needs no lock. A failed
  // request leaves its element empty, which the comparison after the joins reports.
  std::vector<std::string> answers(kCount);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCount; ++i)
    threads.emplace_back([&, i] {
      // Later requests answer first.
      auto answer = call(s, "slow", {{"ms", (kCount - i) * 80}, {"text", "answer " + std::to_string(i)}});
      // Request 0 asks for 6 * 80 = 480 ms and request 5 for 80 ms, so replies tend to come back
      // in reverse order. Handing them out by arrival instead of by id would mix up the texts.
      if (auto* v = std::get_if<sorted_json>(&answer)) answers[i] = tool_text(*v);
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(answers[i], "answer " + std::to_string(i));
}

TEST_F(AppSessions, EndingATerminalEndsItsServersWholeTree) {
  auto s = start(terminal_, log_);
  auto other = start(other_, dir_ / "other.log");
  ASSERT_TRUE(s && other);
  auto family = call(s, "family");
  ASSERT_TRUE(std::holds_alternative<sorted_json>(family));
  auto pids = sorted_json::parse(tool_text(std::get<sorted_json>(family)));
  pid_t server = pids["server"].get<pid_t>(), child = pids["child"].get<pid_t>();
  ASSERT_TRUE(process_runs(server) && process_runs(child));
  // A held reference keeps the server process alive, so the test gives up its own before ending
  // the terminal. The same is done with other before its sweep below.
  s.reset();
  end_terminal_app_sessions(terminal_);
  EXPECT_TRUE(qm::test::wait_until([&] { return !process_runs(server) && !process_runs(child); }));
  // Ending one terminal must leave the server of the other one answering.
  EXPECT_TRUE(std::holds_alternative<sorted_json>(call(other, "echo", {{"text", "still"}})));

  // A terminal that is gone is swept by the next start of any session.
  auto other_family = call(other, "family");
  ASSERT_TRUE(std::holds_alternative<sorted_json>(other_family));
  auto other_pids = sorted_json::parse(tool_text(std::get<sorted_json>(other_family)));
  other.reset();
  // Only the terminal is killed here, without end_terminal_app_sessions, so its server is left for
  // the start on the next line to sweep.
  terminal::kill_session(other_);
  ASSERT_TRUE(start(terminal_, log_));
  EXPECT_TRUE(qm::test::wait_until([&] { return !process_runs(other_pids["server"].get<pid_t>()); }));
}

// Needs no fixture, because neither program gets as far as a handshake and so no node packages are
// involved.
TEST(AppSessionsStart, ProgramsThatCannotServe) {
  qm::test::TempDir dir;
  struct Case {
    std::string program;
    Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {(dir / "missing-mcp").string(), Kind::AppUnavailable,
       "Could not start the application's MCP server: No such file or directory (os error 2)"},
      {"/bin/true", Kind::AppStopped, ""},  // ends before the handshake
  };
  for (const auto& c : cases) {
    // A program that cannot be run and one that runs but ends too early must give different kinds:
    // the first carries the system's error text, the second an empty message.
    auto started = start_app_mcp_session("apps-none", "sketch", c.program, {}, dir.path());
    ASSERT_TRUE(std::holds_alternative<AppCallFailure>(started)) << c.program;
    EXPECT_EQ(std::get<AppCallFailure>(started).kind, c.kind) << c.program;
    EXPECT_EQ(std::get<AppCallFailure>(started).message, c.message);
  }
}

// ---- cancellation ----

TEST(RequestCancellation, KeysAndTheThreadsWatcher) {
  // The watcher belongs to the thread, so a thread with no registered request has none.
  EXPECT_EQ(current_request_watcher(), nullptr);
  // Caller 42, request id 7, and -1 for no connection to watch, so in this test only a cancel call
  // can set the flag.
  auto request = register_inflight_request(42, 7, -1);
  RequestWatcher watcher = current_request_watcher();
  ASSERT_TRUE(watcher);
  // Only the same verified caller with the same id (as JSON) reaches it.
  cancel_inflight_request(42, "7");
  // Each of these calls is wrong in one part: above, the id is the text "7" instead of the number;
  // here the caller differs; next, there is no caller. None may match.
  cancel_inflight_request(43, 7);
  cancel_inflight_request(std::nullopt, 7);
  EXPECT_FALSE(request_cancelled(watcher));
  cancel_inflight_request(42, 7);
  EXPECT_TRUE(request_cancelled(watcher));
  unregister_app_request(*request);
  EXPECT_EQ(current_request_watcher(), nullptr);

  // Without a verified caller nothing is entered: no notification reaches it.
  auto anonymous = register_inflight_request(std::nullopt, 7, -1);
  // The request has no key but still gives its thread a watcher. That lets a closed connection
  // stop a request which no notification can reach.
  EXPECT_FALSE(anonymous->key);
  cancel_inflight_request(42, 7);
  EXPECT_FALSE(request_cancelled(current_request_watcher()));
  anonymous.reset();  // dropping it unregisters
  EXPECT_EQ(current_request_watcher(), nullptr);

  // Two requests under one key: the later takes it over, and the earlier's
  // end leaves the later's entry.
  auto first = register_inflight_request(42, "x", -1);
  auto second = register_inflight_request(42, "x", -1);
  // Ending the first request must not remove the key, which now belongs to the second. If it did,
  // the cancel on the next line would find nothing and the second flag would stay false.
  unregister_app_request(*first);
  cancel_inflight_request(42, "x");
  EXPECT_FALSE(first->flag->load());
  EXPECT_TRUE(second->flag->load());
  unregister_app_request(*second);
}

// How many of this process's descriptors are the socket `fd` is.
size_t descriptors_of(int fd) {
  // On Linux a socket descriptor's link under /proc/self/fd reads "socket:[inode]", so a socket
  // with inode 8123 matches every link "socket:[8123]", duplicates included. An invalid descriptor
  // gives 0.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  const std::string link = "socket:[" + std::to_string(st.st_ino) + "]";
  size_t count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    // A descriptor can be closed between listing and reading its link, so the error is collected
    // and the entry simply does not match.
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path(), link_ec).string() == link) ++count;
  }
  return count;
}

// A request's connection is duplicated only when a driver takes the watcher;
// that duplicate outlives the request and the serving thread's descriptor, and
// still tells when the client went away.
TEST(RequestCancellation, TheConnectionIsDuplicatedOnlyForAWatcherTaken) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // The two ends are separate sockets with their own inodes, so the client's end is not counted as
  // a descriptor of the serving one.
  UniqueFd serving(pair[0]), client(pair[1]);

  auto plain = register_inflight_request(42, 1, serving.get());
  // Registering alone must not duplicate the connection, so a request that never takes a watcher
  // costs no extra descriptor.
  EXPECT_EQ(descriptors_of(serving.get()), 1u);
  unregister_app_request(*plain);
  EXPECT_EQ(descriptors_of(serving.get()), 1u);

  auto watched = register_inflight_request(42, 2, serving.get());
  RequestWatcher watcher = current_request_watcher();
  ASSERT_TRUE(watcher);
  EXPECT_EQ(descriptors_of(serving.get()), 2u);
  EXPECT_EQ(current_request_watcher(), watcher);
  EXPECT_EQ(descriptors_of(serving.get()), 2u);  // taken again, not duplicated again
  unregister_app_request(*watched);
  watched.reset();
  EXPECT_EQ(descriptors_of(serving.get()), 2u);  // the watcher keeps its own
  serving.reset();
  // The serving descriptor is closed, but the watcher's duplicate keeps that end open and the
  // client is still there, so this must not count as a cancellation.
  EXPECT_FALSE(request_cancelled(watcher));
  // Closes the only descriptor of the client's end, which the duplicate can then detect. The
  // connection is probed at intervals, hence a wait instead of an immediate check.
  client.reset();
  EXPECT_TRUE(qm::test::wait_until([&] { return request_cancelled(watcher); }, 10s));
}

// App tools that run one slow tool of a real app server on the gateway's
// connection thread, answering what became of it.
class SlowAppTools final : public AppTools {
 public:
  SlowAppTools(std::string terminal, fs::path log, fs::path folder)
      : terminal_(std::move(terminal)), log_(std::move(log)), folder_(std::move(folder)) {}
  std::vector<sorted_json> script_tool_definitions() override { return {}; }
  std::vector<sorted_json> mcp_tool_definitions() override { return {}; }
  McpOutcome handle_script_tool_call(const sorted_json&, const ScopeRef&, const PluginGateway&) override {
    return McpOutcome::error(-32601, "none");
  }
  // Nothing about the request's cancellation is passed on here: the call runs on the thread that
  // serves the request, where the current watcher can be found. Moving this work to another thread
  // would cut that link. Failures are returned as successful results holding their code, so a test
  // can read "cancelled" from the HTTP answer.
  McpOutcome handle_mcp_tool_call(const sorted_json& params, const ScopeRef&, const PluginGateway&) override {
    auto started = start_app_mcp_session(terminal_, "sketch", node_program(), server_args(log_), folder_);
    if (auto* f = std::get_if<AppCallFailure>(&started)) return McpOutcome::success({{"outcome", app_outcome_error(*f).second}});
    // The 30 s limit lies above the longest delay the tests ask for, 20000 ms, so a call that ends
    // early was not ended by its time limit.
    auto answer = app_mcp_request(std::get<AppMcpSessionRef>(started), "tools/call",
                                  {{"name", "slow"}, {"arguments", {{"ms", params["arguments"]["ms"]}, {"text", "done"}}}},
                                  30s);
    if (auto* f = std::get_if<AppCallFailure>(&answer)) return McpOutcome::success({{"outcome", app_outcome_error(*f).second}});
    return McpOutcome::success({{"outcome", tool_text(std::get<sorted_json>(answer))}});
  }

 private:
  std::string terminal_;
  fs::path log_, folder_;
};

// Fixture that runs a real gateway with SlowAppTools behind it and speaks raw HTTP to it, so a
// test decides when a connection stays open, goes unread or closes.
class GatewayCancellation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::node_sdk_in(QUILLMERE_NODE_DIR));
    terminal::session_slot(kTerminal);
    // The registry of running requests and the tools are put in place before launch, as the
    // gateway receives this object when it starts.
    auto n = std::make_shared<GatewayNeighbours>(test::quiet_neighbours());
    n->inflight = make_inflight_requests();
    n->app_tools = std::make_shared<SlowAppTools>(kTerminal, log_, dir_.path());
    auto gw = launch_plugin_gateway({.data_dir = dir_ / "plugins", .neighbours = n, .callers = &callers_});
    ASSERT_TRUE(gw) << gw.error().message;
    gw_ = *gw;
  }
  void TearDown() override {
    end_terminal_app_sessions(kTerminal);
    terminal::kill_session(kTerminal);
  }

  // Builds the request by hand. The x-quillmere-pid header names this test process as the caller;
  // leaving it out gives a request without a verified caller, which cannot be cancelled by
  // notification.
  std::string request(const std::string& body, bool with_pid) const {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gw_->port()) + "\r\nAuthorization: Bearer " +
           gw_->secret + "\r\n" + (with_pid ? "x-quillmere-pid: " + std::to_string(::getpid()) + "\r\n" : "") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // A tools/call whose connection stays open, its answer unread.
  UniqueFd start_call(const std::string& id, int ms, bool with_pid) {
    // The caller owns the returned descriptor, and dropping it is what the gateway sees as the
    // client going away. The id is pasted in as raw JSON, so 7 gives a number and "7" with its
    // quotes gives a text.
    auto fd = platform::tcp_connect_loopback(gw_->port());
    EXPECT_TRUE(fd);
    if (!fd) return UniqueFd();
    std::string body = R"({"jsonrpc":"2.0","id":)" + id +
                       R"(,"method":"tools/call","params":{"name":"quillmere_app_call","arguments":{"ms":)" +
                       std::to_string(ms) + "}}}";
    EXPECT_TRUE(platform::write_all(fd->get(), request(body, with_pid)));
    return std::move(*fd);
  }
  // Sent on a connection of its own, as the one that carries the call is still waiting for its
  // answer.
  std::string cancel(const std::string& request_id, bool with_pid) const {
    std::string body = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + request_id + "}}";
    return qm::test::http_exchange(gw_->port(), request(body, with_pid));
  }
  static bool answered_within(int fd, std::chrono::milliseconds wait) {
    // A connection closed by the gateway also makes poll return more than 0, so callers check the
    // text as well. A timeout returns 0 and an error -1, and both count as not answered.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }
  static std::string read_answer(int fd) {
    auto all = platform::read_capped(fd, 1 << 20);
    return all ? all->bytes : std::string();
  }
  // Counts the cancellations that reached the app's server, not those sent to the gateway. The
  // search text relies on sorted keys, with "reason" before "requestId".
  size_t cancellations() const {
    auto lines = log_lines(log_);
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find(R"("method":"notifications/cancelled","params":{"reason":"Cancelled by the agent","requestId":)") !=
             std::string::npos;
    });
  }
  size_t slow_calls() const {
    auto lines = log_lines(log_);
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find(R"("name":"slow")") != std::string::npos; });
  }

  static constexpr const char* kTerminal = "apps-cancel";
  qm::test::TempDir dir_;
  fs::path log_ = dir_ / "server.log";
  // The gateway is given a plain pointer to this registry. Members are destroyed in reverse order,
  // so declaring it before gw_ makes the fixture let go of the gateway first.
  CallerRegistry callers_{system_caller_environment()};
  std::shared_ptr<PluginGateway> gw_;
};

TEST_F(GatewayCancellation, NotificationReachesOnlyTheSameIdOfTheSameCaller) {
  UniqueFd call = start_call("7", 20000, true);
  // Once the server has logged the call, the request is registered and running. A notification
  // sent earlier could arrive before there was anything to cancel.
  ASSERT_TRUE(qm::test::wait_until([&] { return slow_calls() == 1; }, 10s));
  // The notification is accepted with 202 even though its text id matches no request, so the
  // status says nothing about the effect. The silence checked on the next line does.
  EXPECT_THAT(cancel(R"("7")", true), HasSubstr("202 Accepted"));
  EXPECT_FALSE(answered_within(call.get(), 700ms));
  EXPECT_THAT(cancel("7", true), HasSubstr("202 Accepted"));
  ASSERT_TRUE(answered_within(call.get(), 2s));
  EXPECT_THAT(read_answer(call.get()), HasSubstr(R"({"id":7,"jsonrpc":"2.0","result":{"outcome":"cancelled"}})"));
  EXPECT_TRUE(qm::test::wait_until([&] { return cancellations() == 1; }));
}

TEST_F(GatewayCancellation, ClosedConnectionStopsTheWorkAndAnOpenOneDoesNot) {
  // An idle open connection is probed and found alive: the work completes.
  UniqueFd quiet = start_call("1", 1500, true);
  ASSERT_TRUE(answered_within(quiet.get(), 10s));
  EXPECT_THAT(read_answer(quiet.get()), HasSubstr(R"("result":{"outcome":"done"})"));

  // Without the caller header a notification cannot cancel it, but closing does.
  UniqueFd call = start_call("7", 20000, false);
  // The quiet call above is already in the log, so the second slow call is the one to wait for.
  ASSERT_TRUE(qm::test::wait_until([&] { return slow_calls() == 2; }, 10s));
  cancel("7", true);
  EXPECT_FALSE(answered_within(call.get(), 700ms));
  EXPECT_EQ(cancellations(), 0u);
  auto closed_at = std::chrono::steady_clock::now();
  call.reset();
  // The tool would run for 20 s, so a cancellation in the log within 5 s can only come from the
  // closed connection.
  ASSERT_TRUE(qm::test::wait_until([&] { return cancellations() == 1; }, 5s));
  // About 1.25 s: a second between probes and one wait of the request.
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 2500ms);
}

// ---- end to end ----

TEST(AppSessionsDriver, KillingTheTerminalEndsItsServersTree) {
  ASSERT_TRUE(test::node_sdk_in(QUILLMERE_NODE_DIR));
  qm::test::DriverSandbox sandbox;
  qm::test::DriverClient driver(sandbox.options());
  using qm::test::ojson;
  // The shell waits on "read x", which keeps the terminal alive until the test kills it.
  ASSERT_EQ(driver.call("pty_ensure", {{"sessionId", "apps-t1"},
                                       {"shell", "/bin/sh"},
                                       {"args", {"-c", "read x"}},
                                       {"env", ojson::array()}})["ok"],
            (ojson{{"permissionsOff", false}}));
  ojson line = {{"id", "m1"},
                {"driver", "app-mcp-request"},
                {"terminal", "apps-t1"},
                {"app", "sketch"},
                {"program", node_program()},
                {"args", server_args(sandbox.root / "server.log")},
                {"folder", sandbox.root.path().string()},
                {"method", "tools/call"},
                {"params", {{"name", "family"}, {"arguments", ojson::object()}}},
                {"timeoutSeconds", 20}};
  // Sent as a raw line with its own id, and the answer is picked out by that id. Lines without an
  // id compare as null and are passed over.
  driver.send_line(line.dump());
  auto answer = driver.wait_for([](const ojson& l) { return l.value("id", ojson()) == "m1"; }, 20s);
  ASSERT_TRUE(answer && answer->contains("ok")) << (answer ? answer->dump() : "no answer");
  EXPECT_EQ(log_lines(sandbox.root / "server.log").at(0), kInitializeLine);
  auto pids = ojson::parse((*answer)["ok"]["content"][0]["text"].get<std::string>());
  pid_t server = pids["server"].get<pid_t>(), child = pids["child"].get<pid_t>();
  EXPECT_TRUE(process_runs(server) && process_runs(child));

  ASSERT_EQ(driver.call("pty_kill", {{"sessionId", "apps-t1"}})["ok"], nullptr);
  // No call here ends the app sessions directly, so killing the terminal has to take down both the
  // server and its child.
  EXPECT_TRUE(qm::test::wait_until([&] { return !process_runs(server) && !process_runs(child); }));

  // A program that cannot start answers its code.
  line["id"] = "m2";
  // Reuses the same request with a new id, so that the earlier answer cannot be taken for this
  // one.
  line["program"] = (sandbox.root / "missing").string();
  driver.send_line(line.dump());
  answer = driver.wait_for([](const ojson& l) { return l.value("id", ojson()) == "m2"; }, 10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["code"], "app-unavailable");
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace qm::plugins::app_sessions_test
