/*
 * Runs an application's MCP server as a child process and exchanges JSON-RPC messages with it, one
 * per line, over its stdin and stdout. Two detached threads serve each session: a writer drains a
 * queue into the child, and a reader hands each reply to the caller waiting under its id. The
 * threads share the queue, the pending table and the closed flag but not the session, so it can
 * end while they still run. Sessions are kept in a table by terminal and app, and enter it only
 * after the initialize handshake has succeeded.
 */
#include "plugins/apps/app_mcp_session.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "core/fault.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "core/unicode_text.h"
#include "platform/cli_job.h"
#include "platform/connection_probe.h"
#include "platform/fd_io.h"
#include "platform/process.h"
#include "plugins/apps/request_cancellation.h"
#include "terminal/pty_session.h"

namespace qm::plugins {
using fw::sorted_json;
// Named (not anonymous): the session type below holds these.
namespace app_mcp_io {

constexpr size_t kReadChunk = 8192;
constexpr size_t kMaxLineBytes = 16 * 1024 * 1024;  // including the line feed
// A waiting request wakes at least this often to look for a cancel, which is therefore noticed
// within about a quarter of a second.
constexpr auto kWaitSlice = std::chrono::milliseconds(250);
constexpr auto kHandshakeLimit = std::chrono::seconds(30);
// Deep enough for any real message; deeper nesting would only exhaust the reader's stack.
constexpr size_t kMaxMessageDepth = 512;

// Every message for the server, first in first out; the writer thread is its
// only reader and stops once no sender is left and nothing is queued.
struct OutgoingQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<sorted_json> messages;
  // Live QueueSender objects. At zero, with the queue empty, the writer ends.
  size_t senders = 0;
  // Set by the writer on its way out; from then on send refuses messages instead of queueing them
  // for nobody.
  bool reader_gone = false;
};

// A counted right to queue messages. Construction and destruction change the count under the
// queue's lock, and copying is deleted so that one object stands for one count.
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<OutgoingQueue> queue) : queue_(std::move(queue)) {
    std::lock_guard lock(queue_->mutex);
    ++queue_->senders;
  }
  QueueSender(const QueueSender&) = delete;
  QueueSender& operator=(const QueueSender&) = delete;
  ~QueueSender() {
    std::lock_guard lock(queue_->mutex);
    --queue_->senders;
    // Wakes the writer although no message came, since the last sender leaving is what lets it
    // stop.
    queue_->ready.notify_all();
  }
  // False when the writer has stopped.
  bool send(sorted_json message) {
    std::lock_guard lock(queue_->mutex);
    if (queue_->reader_gone) return false;
    queue_->messages.push_back(std::move(message));
    queue_->ready.notify_all();
    return true;
  }

 private:
  std::shared_ptr<OutgoingQueue> queue_;
};

// One waiting request's reply: a message, or its sender gone (the reader stopped).
struct ReplyChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<sorted_json> message;
  bool sender_gone = false;
};

// Requests in flight, by JSON-RPC id. The reader takes an entry out when it delivers the reply or
// stops; otherwise the request removes its own when it returns.
struct PendingTable {
  std::mutex mutex;
  std::map<uint64_t, std::shared_ptr<ReplyChannel>> waiting;
};

using ClosedFlag = std::shared_ptr<std::atomic<bool>>;

}  // namespace app_mcp_io

// One running server and what is needed to talk to it and end it. Dropping the last reference
// kills the child and waits for it, so references are let go with the session table unlocked.
struct AppMcpSession {
  using QueueSender = app_mcp_io::QueueSender;
  using PendingTable = app_mcp_io::PendingTable;
  using ClosedFlag = app_mcp_io::ClosedFlag;
  std::string program;
  std::vector<std::string> arguments;
  std::optional<CliJob> job;
  std::mutex child_mutex;
  std::optional<ChildProcess> child;
  std::unique_ptr<QueueSender> outgoing;
  std::shared_ptr<PendingTable> pending;
  // Goes from false to true once and never back. The destructor, either thread or a request that
  // timed out may set it.
  ClosedFlag closed;
  // Ids count up from 1, which the handshake takes, as no other caller has the session yet.
  std::atomic<uint64_t> next_id{1};

  AppMcpSession() = default;
  AppMcpSession(const AppMcpSession&) = delete;
  AppMcpSession& operator=(const AppMcpSession&) = delete;

  // Ends the server's whole tree; the reader then meets the end of its input
  // and the writer, with every sender gone, an empty queue.
  ~AppMcpSession() {
    if (closed) closed->store(true);
    if (job) job->close();
    {
      std::lock_guard lock(child_mutex);
      if (child) {
        (void)child->kill(std::chrono::milliseconds(0), SIGKILL);
        (void)child->wait();
      }
    }
    outgoing.reset();
  }

  // Needs both the flag still down and a child that has not exited. The child is polled without
  // blocking, and a failed poll counts as dead.
  bool alive() {
    if (closed->load()) return false;
    std::lock_guard lock(child_mutex);
    if (!child) return false;
    auto status = child->try_wait();
    return status && !status->has_value();
  }

  // Compares the arguments in order, so the same options in another order count as a different
  // command line.
  bool started_with(const std::string& p, const std::vector<std::string>& a) const {
    return program == p && arguments == a;
  }
};

namespace app_mcp_io {

using SessionKey = std::pair<std::string, std::string>;  // (terminal, app)

// Holds at most one session per terminal and app; two terminals using the same app get a server
// each.
struct SessionTable {
  std::mutex mutex;
  std::map<SessionKey, AppMcpSessionRef> sessions;
};

SessionTable& session_table() {
  static auto* table = new SessionTable();  // the exit paths may still reach it
  return *table;
}

// With the table locked by the caller: removes the keys and answers what was there.
std::vector<AppMcpSessionRef> take_app_sessions(SessionTable& table, const std::vector<SessionKey>& keys) {
  // The references are moved out, not dropped, so that the caller can end the sessions after
  // releasing the lock.
  std::vector<AppMcpSessionRef> taken;
  for (const auto& key : keys) {
    auto it = table.sessions.find(key);
    if (it == table.sessions.end()) continue;
    taken.push_back(std::move(it->second));
    table.sessions.erase(it);
  }
  return taken;
}

void spawn_session_thread(std::function<void()> body) {
  if (!start_detached(std::move(body))) fault("failed to spawn thread");
}

// ---- writer ----

void write_outgoing(UniqueFd input, std::shared_ptr<OutgoingQueue> queue, ClosedFlag closed) {
  // Writing to a server that has closed its input raises SIGPIPE, whose default action ends the
  // whole process. With the signal blocked the write fails instead, and the loop stops.
  platform::block_sigpipe_on_this_thread();
  for (;;) {
    sorted_json message;
    {
      std::unique_lock lock(queue->mutex);
      queue->ready.wait(lock, [&] { return !queue->messages.empty() || queue->senders == 0; });
      // An empty queue here means that no sender is left; messages queued before the last one went
      // are still written.
      if (queue->messages.empty()) break;
      message = std::move(queue->messages.front());
      queue->messages.pop_front();
    }
    // Written with the lock released, so a server slow to read its input does not hold up the
    // threads that send.
    if (!platform::write_all(input.get(), dump_wire(message) + "\n")) break;
  }
  closed->store(true);
  {
    std::lock_guard lock(queue->mutex);
    // Set under the lock that send takes, so a message is either queued before this and cleared
    // below, or refused.
    queue->reader_gone = true;
    queue->messages.clear();
  }
  input.reset();
}

// ---- reader ----

bool is_answer_id(const sorted_json& id) {
  // Our ids are unsigned, so only a non-negative integer can match one: 7 passes, while -1, 7.5
  // and "7" do not. The second test accepts a non-negative value stored as a signed integer.
  return id.is_number_unsigned() || (id.is_number_integer() && id.get<int64_t>() >= 0);
}

// Sorts one line from the server. An id without a method is a reply to us, and an id with a method
// is a request that we answer. Notifications, blank lines and anything that is not a JSON object
// are dropped without ending the session.
void handle_server_line(std::string_view line, PendingTable& pending, QueueSender& outgoing) {
  line = trim_ascii(line);
  if (line.empty()) return;
  auto parsed = parse_json_strict<sorted_json>(line, {.max_depth = kMaxMessageDepth});
  if (!parsed || !parsed->is_object()) return;
  sorted_json& message = *parsed;
  auto id = message.find("id");
  bool has_method = message.contains("method");
  if (!has_method && id != message.end() && is_answer_id(*id)) {
    std::shared_ptr<ReplyChannel> channel;
    {
      std::lock_guard lock(pending.mutex);
      auto it = pending.waiting.find(id->get<uint64_t>());
      // Nobody waits under this id: the request timed out, was cancelled or already has its
      // answer. Taking the entry out below is what makes a second reply with the same id end here.
      if (it == pending.waiting.end()) return;
      channel = std::move(it->second);
      pending.waiting.erase(it);
    }
    std::lock_guard lock(channel->mutex);
    channel->message = std::move(message);
    channel->ready.notify_all();
    return;
  }
  if (has_method && id != message.end() && !id->is_null()) {
    // The server's id goes back exactly as it came, string or number, since the server matches our
    // answer by it.
    sorted_json reply = {{"jsonrpc", "2.0"}, {"id", *id}};
    // Ping is the one request that gets a result. Others get -32601, JSON-RPC's "method not
    // found", so that the server is not left waiting.
    if (message["method"] == "ping") reply["result"] = sorted_json::object();
    else reply["error"] = {{"code", -32601}, {"message", "Not supported by Quillmere"}};
    (void)outgoing.send(std::move(reply));
  }
}

// Holds the reader's only share of its sender: the writer stops once this
// and the session's sender are both gone.
void read_incoming(UniqueFd output, std::shared_ptr<PendingTable> pending, ClosedFlag closed,
                   std::shared_ptr<QueueSender> outgoing) {
  // Carries an unfinished line over to the next chunk. If one read ends after {"id":1, and the
  // next brings "result":{}} with a line feed, the two are joined here before parsing.
  std::string line;
  char chunk[kReadChunk];
  for (;;) {
    auto n = platform::read_some(output.get(), chunk, sizeof chunk);
    if (!n) break;
    if (*n == 0) {
      // A last line without a line feed still counts.
      if (!line.empty() && is_valid_utf8(line)) handle_server_line(line, *pending, *outgoing);
      break;
    }
    std::string_view data(chunk, *n);
    bool stop = false;
    while (!data.empty()) {
      auto lf = data.find('\n');
      if (lf == std::string_view::npos) {
        line.append(data);
        // The line feed is still to come and counts towards the limit, so 16777215 waiting bytes
        // are allowed and 16777216 are not.
        if (line.size() >= kMaxLineBytes) stop = true;
        break;
      }
      // Here lf is the number of bytes before the line feed and the 1 is the feed itself, which
      // gives the same limit as the check above.
      if (line.size() + lf + 1 > kMaxLineBytes) {
        stop = true;
        break;
      }
      line.append(data.substr(0, lf));
      data.remove_prefix(lf + 1);
      // Checked on the whole line, because a chunk may end in the middle of a multi-byte
      // character. Bad bytes end the session; the line is not just skipped.
      if (!is_valid_utf8(line)) {
        stop = true;
        break;
      }
      handle_server_line(line, *pending, *outgoing);
      line.clear();
    }
    if (stop) break;
  }
  // Must come before the table is cleared. A request enters the table first and reads this flag
  // second, so it is either found and woken below or sees the flag. In the other order, one could
  // slip in between and wait out its whole limit.
  closed->store(true);
  {
    std::lock_guard lock(pending->mutex);
    for (auto& [id, channel] : pending->waiting) {
      // Nests a channel's lock inside the table's. Nowhere is the table's lock taken while a
      // channel's is held, and it must stay so, or the two could deadlock.
      std::lock_guard channel_lock(channel->mutex);
      channel->sender_gone = true;
      channel->ready.notify_all();
    }
    pending->waiting.clear();
  }
  output.reset();
  outgoing.reset();
}

// ---- start ----

void sweep_dead_sessions() {
  // Removes sessions whose terminal is gone or whose server has stopped. The terminals are looked
  // up between two locked steps, so that the table is not held meanwhile; a session added in
  // between under a new terminal is judged by alive() alone.
  SessionTable& table = session_table();
  std::set<std::string> terminals;
  {
    std::lock_guard lock(table.mutex);
    for (const auto& [key, session] : table.sessions) terminals.insert(key.first);
  }
  std::set<std::string> gone;
  for (const auto& terminal : terminals)
    if (!terminal::lookup_session(terminal)) gone.insert(terminal);
  std::vector<AppMcpSessionRef> removed;
  {
    std::lock_guard lock(table.mutex);
    std::vector<SessionKey> keys;
    for (const auto& [key, session] : table.sessions)
      if (gone.count(key.first) || !session->alive()) keys.push_back(key);
    removed = take_app_sessions(table, keys);
  }
  removed.clear();  // ends them, the lock released
}

// Starts the process and its two threads and leaves the handshake to the caller. Until the session
// owns the child, each failure after the spawn has to kill it here; afterwards the session's
// destructor does.
std::variant<AppMcpSessionRef, AppCallFailure> launch_app_mcp_server(const std::string& program,
                                                                     const std::vector<std::string>& arguments,
                                                                     const std::filesystem::path& folder) {
  ProcessSpec spec{.program = program, .args = arguments};
  if (!folder.empty()) spec.cwd = folder;
  auto child = spawn_process(spec, {.input = ChildInput::Pipe, .output = ChildOutput::Pipe, .discard_stderr = true,
                                    .keeper = ChildKeeper::Job});
  if (!child)
    return AppCallFailure{AppCallFailure::Kind::AppUnavailable, 0,
                          "Could not start the application's MCP server: " + child.error().os_text()};
  // The child runs below a job keeper, so the job holds every process it will start.
  auto job = isolate_cli_process(*child);
  if (!job) {
    (void)child->kill(std::chrono::milliseconds(0), SIGKILL);
    return AppCallFailure{AppCallFailure::Kind::AppUnavailable, 0, job.error().message};
  }
  // Taken out before the child moves into the session, so that each pipe end belongs to the one
  // thread that uses it.
  UniqueFd input = std::move(child->stdin_fd());
  UniqueFd output = std::move(child->stdout_fd());
  if (!input.valid() || !output.valid()) {
    input.reset();
    output.reset();
    (void)child->kill(std::chrono::milliseconds(0), SIGKILL);
    job->close();
    return AppCallFailure{AppCallFailure::Kind::AppUnavailable, 0, "The application's MCP server has no stdio."};
  }

  auto session = std::make_shared<AppMcpSession>();
  session->program = program;
  session->arguments = arguments;
  session->job.emplace(std::move(*job));
  session->child.emplace(std::move(*child));
  auto queue = std::make_shared<OutgoingQueue>();
  session->outgoing = std::make_unique<QueueSender>(queue);
  session->pending = std::make_shared<PendingTable>();
  session->closed = std::make_shared<std::atomic<bool>>(false);

  // Counted before the threads start, so the writer begins with two senders, the session's and the
  // reader's.
  auto reader_sender = std::make_unique<QueueSender>(queue);
  // The thread body is a std::function, which needs a copyable callable, so the descriptor, handed
  // on by move, travels in a shared_ptr.
  spawn_session_thread([input = std::make_shared<UniqueFd>(std::move(input)), queue, closed = session->closed] {
    write_outgoing(std::move(*input), queue, closed);
  });
  // Mutable, so that the sender can be moved out of the closure. A copy left behind would keep the
  // count up after read_incoming has reset its own, and the writer could go on waiting.
  spawn_session_thread([output = std::make_shared<UniqueFd>(std::move(output)), pending = session->pending,
                        closed = session->closed,
                        sender = std::shared_ptr<QueueSender>(std::move(reader_sender))]() mutable {
    read_incoming(std::move(*output), std::move(pending), std::move(closed), std::move(sender));
  });
  return session;
}

}  // namespace app_mcp_io

// Gives the terminal's session for this app, starting a server when none has this command line.
// The table stays unlocked during the launch and the handshake, which may take up to 30 seconds,
// so two calls can start servers side by side; the second look at the table decides which one
// stays.
std::variant<AppMcpSessionRef, AppCallFailure> start_app_mcp_session(const std::string& terminal,
                                                                     const std::string& app_id,
                                                                     const std::string& program,
                                                                     const std::vector<std::string>& arguments,
                                                                     const std::filesystem::path& folder) {
  using namespace app_mcp_io;
  sweep_dead_sessions();
  SessionTable& table = session_table();
  const SessionKey key{terminal, app_id};
  {
    AppMcpSessionRef found;
    {
      std::lock_guard lock(table.mutex);
      // The copied reference keeps the session alive after the lock is released, even if another
      // thread takes it out of the table.
      if (auto it = table.sessions.find(key); it != table.sessions.end()) found = it->second;
    }
    // The working folder plays no part: only the command line does.
    if (found && found->started_with(program, arguments)) return found;
  }

  auto launched = launch_app_mcp_server(program, arguments, folder);
  if (auto* failure = std::get_if<AppCallFailure>(&launched)) return std::move(*failure);
  AppMcpSessionRef session = std::get<AppMcpSessionRef>(std::move(launched));

  sorted_json params = {{"protocolVersion", "2025-06-18"},
                        {"capabilities", sorted_json::object()},
                        {"clientInfo", {{"name", "Quillmere"}, {"version", kVersion}}}};
  auto handshake = app_mcp_request(session, "initialize", std::move(params), kHandshakeLimit);
  if (auto* failure = std::get_if<AppCallFailure>(&handshake)) return std::move(*failure);  // ends the new server
  (void)session->outgoing->send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});

  AppMcpSessionRef replaced;
  {
    std::lock_guard lock(table.mutex);
    auto it = table.sessions.find(key);
    // Another call may have finished first. Its session stays if it still runs with the same
    // command line; otherwise ours takes the place.
    if (it != table.sessions.end() && it->second->alive() && it->second->started_with(program, arguments)) {
      AppMcpSessionRef winner = it->second;
      // Ours ends once the lock is released (on return).
      return winner;
    }
    if (it != table.sessions.end()) {
      // Moved out and dropped after the lock: overwriting it here could end the old server with
      // the table locked, and other callers would wait for that.
      replaced = std::move(it->second);
      it->second = session;
    } else {
      table.sessions.emplace(key, session);
    }
  }
  replaced.reset();
  return session;
}

// Sends one request and waits for the reply, the time limit, a cancel or the session's end,
// whichever comes first. A reply with neither error nor result gives null. Several threads may
// call it on one session, as each call has its own id and channel.
std::variant<sorted_json, AppCallFailure> app_mcp_request(const AppMcpSessionRef& session, const std::string& method,
                                                          sorted_json params, std::chrono::nanoseconds limit) {
  using namespace app_mcp_io;
  const uint64_t id = session->next_id.fetch_add(1);
  auto channel = std::make_shared<ReplyChannel>();
  {
    // Registered before the request is sent; a quick reply would otherwise find no channel and be
    // dropped.
    std::lock_guard lock(session->pending->mutex);
    session->pending->waiting[id] = channel;
  }
  // Takes the entry out on every return path. When the reader has already done so, the erase finds
  // nothing.
  struct RemovePending {
    PendingTable& pending;
    uint64_t id;
    ~RemovePending() {
      std::lock_guard lock(pending.mutex);
      pending.waiting.erase(id);
    }
  } remove_pending{*session->pending, id};

  sorted_json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  if (session->closed->load() || !session->outgoing->send(std::move(request)))
    return AppCallFailure{AppCallFailure::Kind::AppStopped};

  RequestWatcher watcher = current_request_watcher();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  sorted_json answer;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    // Held at zero once the deadline has passed. With a limit of 600 ms the waits last about 250,
    // 250 and 100 ms; the next round has nothing left, looks at the channel once more and times
    // out.
    auto remaining = deadline > now ? std::chrono::nanoseconds(deadline - now) : std::chrono::nanoseconds(0);
    {
      std::unique_lock lock(channel->mutex);
      channel->ready.wait_for(lock, std::min<std::chrono::nanoseconds>(remaining, kWaitSlice),
                              [&] { return channel->message.has_value() || channel->sender_gone; });
      // Looked at before sender_gone, so a reply that came just before the server stopped is still
      // used.
      if (channel->message) {
        answer = std::move(*channel->message);
        break;
      }
      if (channel->sender_gone) return AppCallFailure{AppCallFailure::Kind::AppStopped};
    }
    if (remaining.count() == 0) {
      session->closed->store(true);  // the next start replaces the server
      // The limit is given in whole seconds, rounded down: 1500 ms becomes 1.
      return AppCallFailure{AppCallFailure::Kind::TimedOut,
                            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count())};
    }
    // The server is told but not waited for. The session stays open, and a reply that still comes
    // is dropped because its id has left the table.
    if (watcher && request_cancelled(watcher)) {
      (void)session->outgoing->send({{"jsonrpc", "2.0"},
                                     {"method", "notifications/cancelled"},
                                     {"params", {{"requestId", id}, {"reason", "Cancelled by the agent"}}}});
      return AppCallFailure{AppCallFailure::Kind::Cancelled};
    }
  }

  // Looked at before the result, so an answer with both counts as failed. The general text stands
  // unless the error is an object with a string message.
  if (auto error = answer.find("error"); error != answer.end()) {
    std::string text = "The application reported an error.";
    if (error->is_object())
      if (auto m = error->find("message"); m != error->end() && m->is_string()) text = m->get<std::string>();
    return AppCallFailure{AppCallFailure::Kind::AppFailed, 0, std::move(text)};
  }
  if (auto result = answer.find("result"); result != answer.end()) return std::move(*result);
  return sorted_json(nullptr);
}

// Ends one terminal's sessions. They are collected under the lock and dropped after it, as ending
// a server waits for its process. A request still running elsewhere with its own reference keeps
// its session until it lets go.
void end_terminal_app_sessions(const std::string& terminal) {
  using namespace app_mcp_io;
  SessionTable& table = session_table();
  std::vector<AppMcpSessionRef> removed;
  {
    std::lock_guard lock(table.mutex);
    std::vector<SessionKey> keys;
    for (const auto& [key, session] : table.sessions)
      if (key.first == terminal) keys.push_back(key);
    removed = take_app_sessions(table, keys);
  }
  removed.clear();
}

void close_app_sessions() {
  using namespace app_mcp_io;
  SessionTable& table = session_table();
  std::unique_lock lock(table.mutex, std::try_to_lock);
  // A thread stuck with the lock must not keep the program from ending: the
  // servers' jobs are then left to go with us.
  if (!lock.owns_lock()) return;
  // Swapped for an empty table, so that the servers are ended after the unlock and a later caller
  // finds none of them.
  auto all = std::exchange(table.sessions, {});
  lock.unlock();
  all.clear();
}

}  // namespace qm::plugins
