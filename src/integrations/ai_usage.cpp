/*
 * Gathers subscription usage of three AI services into one JSON array. read_ai_usage runs
 * read_service_usage for Codex and Gemini on detached threads and for Claude on the calling
 * thread; that function first needs a subscription login, then picks the source of the figures.
 * For Codex, query_codex_usage starts the CLI as a child process and writes its requests, a reader
 * thread passes output lines through a LineChannel, and the calling thread waits for the matching
 * reply until a deadline. map_codex_rate_limits then turns that reply into windows, plan and
 * warning. The child, its job and the reader are wound down in a fixed order before the reply is
 * looked at.
 */
#include "integrations/ai_usage.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/fault.h"
#include "core/runtime.h"
#include "core/strict_json.h"
#include "framework/json.h"
#include "integrations/ai_runtime.h"
#include "integrations/ai_verification.h"
#include "integrations/cli_paths.h"
#include "platform/cli_job.h"
#include "platform/event_fd.h"
#include "platform/fd_io.h"

namespace qm::integrations {

namespace {

using Clock = std::chrono::steady_clock;

// One JSON message per line. The middle one has no id, which in JSON-RPC makes it a notification
// without a reply. The id 2 of the last one is what wait_for_codex_reply looks for, so both must
// change together.
constexpr std::string_view kRequests =
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"clientInfo\":{\"name\":\"quillmere\","
    "\"version\":\"1.0.0\"}}}\n"
    "{\"jsonrpc\":\"2.0\",\"method\":\"initialized\"}\n"
    "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"account/rateLimits/read\"}\n";

constexpr size_t kReadBuffer = 8 * 1024;
// A longer line is dropped whole: no reply of interest comes near it.
constexpr size_t kLineCap = 1024 * 1024;

constexpr const char* kGeminiNote =
    "Gemini CLI shows remaining quota with /stats model in a terminal. Google does not share it with other apps.";
constexpr const char* kClaudeNote = "Limits appear here once Claude Code answers its first message in any terminal.";

// A system clock set before 1970 gives 0, not a negative time.
int64_t now_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<int64_t>(s);
}

// Lines from the reader thread to the querying thread. Either side may go first.
class LineChannel {
 public:
  // False once the receiver is gone.
  bool send(std::string line) {
    // The check and the push share one lock, so no line can be queued after close_receiver has
    // emptied the queue.
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return false;
    lines_.push_back(std::move(line));
    ready_.notify_one();
    return true;
  }
  // Lines already queued stay readable; the receiver learns of the end after it has taken them
  // all.
  void close_sender() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_one();
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    // Nobody will read these lines any more. The sender notices at its next send, which returns
    // false and ends its loop.
    lines_.clear();
  }
  enum class Got { Line, Closed, TimedOut };
  Got receive(std::string& line, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before waiting, so a line or an end that came earlier is not missed,
    // and a spurious wake-up goes back to waiting. A line that is already queued is handed out
    // even when the deadline has passed.
    if (!ready_.wait_until(lock, deadline, [&] { return !lines_.empty() || closed_; })) return Got::TimedOut;
    // The wait succeeded without a line, so the sender has closed.
    if (lines_.empty()) return Got::Closed;
    line = std::move(lines_.front());
    lines_.pop_front();
    return Got::Line;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

// Reads the child's output in 8 KiB blocks and sends every line, until the
// output ends, a read fails, the receiver is gone or `stop_fd` is raised.
void forward_stdout_lines(int fd, int stop_fd, LineChannel& channel) {
  std::array<char, kReadBuffer> buf;
  std::string line;
  bool dropping = false;
  // The output must stay at index 0: the loop goes on reading for that answer alone and ends for
  // the stop descriptor.
  const std::array<int, 2> fds = {fd, stop_fd};
  for (;;) {
    auto ready = platform::wait_readable(fds);
    if (!ready || *ready != 0) break;
    auto got = platform::read_some(fd, buf.data(), buf.size());
    // Zero bytes mean the end of the output. Text after the last newline is not sent, because a
    // line counts once its newline has arrived.
    if (!got || *got == 0) break;
    std::string_view chunk(buf.data(), *got);
    while (!chunk.empty()) {
      size_t lf = chunk.find('\n');
      // Without a newline lf is npos, and substr then takes the rest of the chunk; the line
      // continues in the next block.
      std::string_view piece = chunk.substr(0, lf);
      if (!dropping) {
        // Tested before appending, so the buffer stays within the cap. With 1,048,000 bytes held,
        // a piece of 8,192 would pass 1,048,576: the held part is freed, the rest is skipped up to
        // the newline, and the following line starts normally.
        if (line.size() + piece.size() > kLineCap) {
          dropping = true;
          line.clear();
        } else {
          line.append(piece);
        }
      }
      if (lf == std::string_view::npos) break;
      if (!dropping && !channel.send(std::move(line))) return;
      // The string was moved from or belongs to a dropped line; clearing gives it a known empty
      // state again.
      line.clear();
      dropping = false;
      chunk.remove_prefix(lf + 1);
    }
  }
}

// Skips everything that is not the answer to request 2. The deadline is one fixed point in time,
// so a CLI that keeps printing other lines cannot extend the wait.
Result<fw::json> wait_for_codex_reply(LineChannel& channel, Clock::time_point deadline) {
  for (;;) {
    std::string line;
    switch (channel.receive(line, deadline)) {
      case LineChannel::Got::TimedOut: return fail("Codex did not report usage in time.");
      case LineChannel::Got::Closed: return fail("Codex could not report usage. Update the CLI.");
      case LineChannel::Got::Line: break;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto message = parse_json_strict<fw::json>(line);
    // Text that is not a JSON object, such as a log line, is passed over and does not fail the
    // query.
    if (!message || !message->is_object()) continue;
    auto id = message->find("id");
    if (id == message->end() || !id->is_number_integer() || id->get<int64_t>() != 2) continue;
    // The server numbers its own requests independently, so one of them may also carry id 2;
    // having a method tells it apart from a reply.
    if (message->contains("method")) continue;
    return std::move(*message);
  }
}

// Names a window by its length and sets its kind: a day or longer is "weekly", shorter is
// "session". 10080 is tested before the day branch, which would call it "7-day". Days are rounded
// to the nearest, halves up: 2160 minutes are 1 day and 720 left, so "2-day", while 2159 give
// "1-day". Hours are used when they divide evenly: 120 gives "2-hour", 90 gives "90-minute".
std::string window_label(int64_t minutes, std::string& kind) {
  if (minutes == 300) {
    kind = "session";
    return "5-hour";
  }
  if (minutes == 10080) {
    kind = "weekly";
    return "Weekly";
  }
  if (minutes >= 1440) {
    kind = "weekly";
    // (m + 720) / 1440 without overflow near the top of the range.
    int64_t days = minutes / 1440 + (minutes % 1440 >= 720 ? 1 : 0);
    return std::to_string(days) + "-day";
  }
  kind = "session";
  if (minutes % 60 == 0) return std::to_string(minutes / 60) + "-hour";
  return std::to_string(minutes) + "-minute";
}

// Runs `fn` on a new detached thread; its answer (or its abnormal end) arrives
// through the future, so nobody has to wait for it and nothing is left joinable.
template <class T, class Fn>
std::future<T> run_detached(Fn fn) {
  // packaged_task cannot be copied, so the thread's function holds it through a shared pointer,
  // which also keeps it alive after this function returns.
  auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
  auto future = task->get_future();
  if (!start_detached([task] { (*task)(); })) fault("failed to spawn thread");
  // Unlike a future from std::async, this one does not block when destroyed, so a caller may give
  // up on it and leave.
  return future;
}

}  // namespace

// Absent values are written as null, so an entry has the same keys whichever service it describes.
fw::json ai_usage_json(const AiUsage& u) {
  fw::json j = fw::json::object();
  auto opt = [](const std::optional<std::string>& v) { return v ? fw::json(*v) : fw::json(nullptr); };
  j["id"] = u.id;
  j["name"] = u.name;
  j["plan"] = opt(u.plan);
  fw::json windows = fw::json::array();
  for (const auto& w : u.windows) windows.push_back(usage_window_json(w));
  j["windows"] = std::move(windows);
  j["error"] = opt(u.error);
  j["updatedAt"] = u.updated_at ? fw::json(*u.updated_at) : fw::json(nullptr);
  j["note"] = opt(u.note);
  j["warning"] = opt(u.warning);
  return j;
}

std::string_view codex_usage_requests() { return kRequests; }

// One window of the reply, or nothing when its length or used percentage is missing or unusable. A
// bad reset time does not reject the window.
std::optional<UsageWindow> codex_usage_window(const fw::json& limits, std::string_view key, int64_t now) {
  if (!limits.is_object()) return std::nullopt;
  auto w = limits.find(std::string(key));
  if (w == limits.end() || !w->is_object()) return std::nullopt;
  auto minutes = w->find("windowDurationMins");
  if (minutes == w->end()) return std::nullopt;
  int64_t m = 0;
  // The JSON library's is_number_integer also accepts unsigned numbers, so those are tested first;
  // a value above the int64 maximum would turn negative in the cast.
  if (minutes->is_number_unsigned()) {
    if (minutes->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    m = static_cast<int64_t>(minutes->get<uint64_t>());
  } else if (minutes->is_number_integer()) {
    m = minutes->get<int64_t>();
  } else {
    return std::nullopt;
  }
  // window_label therefore gets at least one minute.
  if (m < 1) return std::nullopt;
  auto used = w->find("usedPercent");
  if (used == w->end() || !used->is_number()) return std::nullopt;
  UsageWindow window;
  window.label = window_label(m, window.kind);
  window.used_percent = used->get<double>();
  auto resets = w->find("resetsAt");
  std::optional<int64_t> at;
  if (resets != w->end()) {
    if (resets->is_number_unsigned()) {
      if (resets->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        at = static_cast<int64_t>(resets->get<uint64_t>());
    } else if (resets->is_number_integer()) {
      at = resets->get<int64_t>();
    }
  }
  if (at) {
    // With now at 1000, a reset at 1001 is kept, while one at 1000 has passed: the reported
    // percentage belongs to the previous window, so 0 is shown without a reset time.
    if (*at > now) {
      window.resets_at = *at;
    } else {
      window.used_percent = 0;  // the window has reset since
    }
  }
  return window;
}

// The comparison is false for two windows of the same kind, and the stable sort then keeps their
// order. A weekly primary with a session secondary comes out as session, weekly.
void sort_usage_windows(std::vector<UsageWindow>& windows) {
  std::stable_sort(windows.begin(), windows.end(),
                   [](const UsageWindow& a, const UsageWindow& b) { return a.kind == "session" && b.kind != "session"; });
}

Result<CodexLimits> map_codex_rate_limits(const fw::json& result, int64_t now) {
  // Stays null when the reply has no "rateLimits"; codex_usage_window then finds nothing and the
  // empty check below reports the failure.
  fw::json limits = nullptr;
  if (result.is_object()) {
    if (auto it = result.find("rateLimits"); it != result.end()) limits = *it;
  }
  CodexLimits out;
  for (const char* key : {"primary", "secondary"}) {
    if (auto w = codex_usage_window(limits, key, now)) out.windows.push_back(std::move(*w));
  }
  sort_usage_windows(out.windows);
  if (out.windows.empty()) return fail("Codex did not report subscription limits for this account.");
  auto spend = limits.find("spendControlReached");
  auto reached = limits.find("rateLimitReachedType");
  // The spend limit takes precedence, as it is the more specific message. A null
  // rateLimitReachedType is not a string and gives no warning.
  if (spend != limits.end() && spend->is_boolean() && spend->get<bool>()) {
    out.warning = "Spend limit reached. Codex is paused until the limit is raised.";
  } else if (reached != limits.end() && reached->is_string()) {
    out.warning = "Codex reports that a usage limit is reached.";
  }
  if (auto plan = limits.find("planType"); plan != limits.end() && plan->is_string()) out.plan = plan->get<std::string>();
  return out;
}

Result<CodexLimits> query_codex_usage(const AiRuntime& runtime, std::chrono::milliseconds limit) {
  auto binary = TRY(resolve_ai_binary(runtime, "codex"));
  if (!binary) return fail("CLI not found.");
  ProcessSpec command = TRY(cli_command(*binary));
  TRY_STATUS(apply_ai_home_env(runtime, command, "codex"));
  command.args.emplace_back("app-server");

  // Created before the child, so a failure here has no process to clean up.
  auto stop = platform::EventFd::create();
  if (!stop) return fail("Could not start the CLI.");
  auto spawned = spawn_process(command, {.input = ChildInput::Pipe, .output = ChildOutput::Pipe, .discard_stderr = true,
                                          .keeper = ChildKeeper::Job});
  if (!spawned) return fail("Could not start the CLI.");
  ChildProcess child = std::move(*spawned);
  auto job = isolate_cli_process(child);
  // The child is already running: it must be killed and then waited for, or it would remain as a
  // zombie.
  if (!job) {
    (void)child.kill(std::chrono::milliseconds(0), 9);
    (void)child.wait();
    return fail(std::move(job.error()));
  }

  auto channel = std::make_shared<LineChannel>();
  // The output descriptor moves into the thread, but the stop descriptor is borrowed, so `stop`
  // must outlive the reader; the join below ensures that.
  auto started = start_joinable([fd = std::move(child.stdout_fd()), s = stop->fd(), channel]() mutable {
    // An exception leaving a thread function would end the whole program. Closing the sender after
    // the catch wakes the waiting side in either case.
    try {
      forward_stdout_lines(fd.get(), s, *channel);
    } catch (...) {  // a failed allocation ends the output early, not the program
    }
    channel->close_sender();
  });
  if (!started) {
    job->close();
    (void)child.kill(std::chrono::milliseconds(0), 9);
    (void)child.wait();
    fault("failed to spawn thread");
  }
  std::thread reader = std::move(*started);

  Result<fw::json> reply = fail("Could not query Codex.");
  if (platform::write_all(child.stdin_fd().get(), kRequests)) {
    reply = wait_for_codex_reply(*channel, Clock::now() + limit);
  }
  // No return may come between here and the join, since destroying a joinable thread terminates
  // the program. Closing the receiver makes further sends fail, the child is killed and reaped,
  // and raising `stop` wakes a reader still waiting for output, as can happen when another process
  // holds the pipe open.
  channel->close_receiver();
  child.stdin_fd().reset();
  (void)child.kill(std::chrono::milliseconds(0), 9);
  (void)child.wait();
  job->close();
  stop->raise();
  reader.join();

  if (!reply) return std::unexpected(std::move(reply.error()));
  // An "error" member that is null counts as no error.
  if (auto error = reply->find("error"); error != reply->end() && !error->is_null())
    return fail("Codex could not read usage. Sign in with ChatGPT and update the CLI.");
  fw::json result = nullptr;
  if (auto it = reply->find("result"); it != reply->end()) result = *it;
  return map_codex_rate_limits(result, now_seconds());
}

std::optional<AiUsage> read_service_usage(std::string_view id, const AiRuntime& runtime) {
  AiServiceStatus status = verify_ai_service(id, runtime);
  if (!status.login || !status.login->subscription) return std::nullopt;
  AiUsage usage{.id = std::string(id), .name = status.name, .plan = status.login->plan};
  if (id == "gemini") {
    usage.note = kGeminiNote;
  } else if (id == "claude") {
    std::optional<ClaudeUsage> figures;
    if (auto folder = ai_home_dir(runtime, "claude")) figures = read_claude_usage(*folder, now_seconds());
    if (figures) {
      usage.windows = std::move(figures->windows);
      usage.updated_at = figures->updated_at;
    } else {
      usage.note = kClaudeNote;
    }
  } else {
    // Codex's plan comes from the usage reply alone, so it stays empty when the query fails. That
    // failure becomes the entry's error text and does not remove the entry.
    usage.plan.reset();
    auto limits = query_codex_usage(runtime);
    if (!limits) {
      usage.error = limits.error().message;
    } else {
      usage.windows = std::move(limits->windows);
      usage.plan = std::move(limits->plan);
      usage.warning = std::move(limits->warning);
    }
  }
  return usage;
}

Result<fw::json> read_ai_usage() {
  IntegrationConfig config = TRY(load_integration_config());
  // The runtime is captured by value because the detached thread may outlive this call, for
  // instance when the Codex check below fails and returns early.
  auto codex = run_detached<std::optional<AiUsage>>(
      [runtime = service_runtime(config, "codex")] { return read_service_usage("codex", runtime); });
  auto gemini = run_detached<std::optional<AiUsage>>(
      [runtime = service_runtime(config, "gemini")] { return read_service_usage("gemini", runtime); });
  auto claude = read_service_usage("claude", service_runtime(config, "claude"));

  std::optional<AiUsage> codex_usage, gemini_usage;
  // get() waits for the thread and rethrows an exception that ended its task.
  try {
    codex_usage = codex.get();
  } catch (...) {
    return fail("Codex usage check failed.");
  }
  try {
    gemini_usage = gemini.get();
  } catch (...) {
    return fail("Gemini CLI usage check failed.");
  }
  fw::json out = fw::json::array();
  for (const auto* entry : {&codex_usage, &claude, &gemini_usage})
    if (*entry) out.push_back(ai_usage_json(**entry));
  return out;
}

}  // namespace qm::integrations
