#include "framework/command_table.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/fault.h"
#include "core/log.h"
#include "core/runtime.h"
#include "framework/json.h"

namespace qm::fw {

Result<CommandTable> CommandTable::create(std::vector<CommandEntry> entries) {
  CommandTable table;
  table.entries_ = std::make_shared<std::vector<CommandEntry>>(std::move(entries));
  for (const auto& e : *table.entries_) {
    if (!table.by_name_.emplace(e.name, &e).second) return fail("command " + e.name + " is registered twice");
  }
  return table;
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

std::vector<const CommandEntry*> CommandTable::sorted() const {
  std::vector<const CommandEntry*> out;
  out.reserve(entries_->size());
  for (const auto& e : *entries_) out.push_back(&e);
  std::sort(out.begin(), out.end(), [](const CommandEntry* a, const CommandEntry* b) { return a->name < b->name; });
  return out;
}

namespace {
void report_fault(const std::string& command, std::exception_ptr e) {
  std::string what = "command " + command + " failed: " + describe_exception(e);
  log_line("app", what);
}

// A body that faulted ends its task alone (the fault hook has reported it);
// its caller hears of it as of any task that did not complete.
void answer_fault(Responder& responder, const TaskFault& f) {
  responder.reject("background task failed: task " + std::to_string(Runtime::global().next_task_id()) +
                   " panicked with message \"" + f.what() + "\"");
}

void answer(Responder& responder, Result<json>&& result) {
  if (!result) return responder.reject(std::move(result.error().message));
  json value = std::move(*result);
  responder.resolve(std::move(value));
}

void run_command(const CommandEntry& entry, CommandContext& ctx, const json& page_args, Responder& responder) {
  if (!entry.main_window_only.empty() && ctx.window != "main") return responder.reject(std::string(entry.main_window_only));
  auto args = read_args(entry, page_args);
  if (!args) return responder.reject(std::move(args.error().message));
  auto result = entry.body(ctx, *args);
  if (ctx.deferred) return;  // the body's work answers when it is done
  answer(responder, std::move(result));
}

// A pooled command on the blocking pool. A body that throws, or a job the pool
// drops unrun, answers as a task that did not complete.
class PooledJob {
 public:
  PooledJob(std::shared_ptr<const CommandEntry> entry, CommandContext ctx, JsonValue args, std::shared_ptr<Responder> responder)
      : entry_(std::move(entry)), ctx_(std::move(ctx)), args_(std::move(args)), responder_(std::move(responder)),
        id_(Runtime::global().next_task_id()) {}
  PooledJob(PooledJob&&) = default;
  ~PooledJob() {
    if (responder_) fail_task("task " + std::to_string(id_) + " was cancelled");
  }
  void operator()() {
    try {
      run_command(*entry_, ctx_, *args_, *responder_);
    } catch (...) {
      fail_task("task " + std::to_string(id_) + " panicked with message \"" +
                describe_exception(std::current_exception()) + "\"");
    }
    responder_.reset();
  }

 private:
  void fail_task(const std::string& description) {
    auto responder = std::move(responder_);
    std::string text = entry_->kind == CommandKind::Pooled ? "background task failed: " + description : description;
    if (entry_->abnormal_answer) responder->resolve(entry_->abnormal_answer(text));
    else responder->reject(std::move(text));
  }
  std::shared_ptr<const CommandEntry> entry_;
  CommandContext ctx_;
  JsonValue args_;
  std::shared_ptr<Responder> responder_;
  uint64_t id_;
};

// Pooled commands that must keep their invoke order for one thing (see
// CommandEntry::order_key): one queue per thing, drained by one pool job at a
// time. A queue exists only while it has work.
class OrderedLanes {
 public:
  static OrderedLanes& global() {
    static auto* lanes = new OrderedLanes;  // never destroyed: pool threads outlive statics
    return *lanes;
  }

  void post(std::string lane, PooledJob job) {
    {
      std::lock_guard lock(mutex_);
      auto [it, fresh] = lanes_.try_emplace(lane);
      it->second.push_back(std::move(job));
      if (!fresh) return;  // the lane's drain takes it in turn
    }
    // A refused post destroys the drain unrun, which cancels what the lane holds.
    (void)Runtime::global().post_blocking(Drain(this, std::move(lane)));
  }

 private:
  class Drain {
   public:
    Drain(OrderedLanes* lanes, std::string lane) : lanes_(lanes), lane_(std::move(lane)) {}
    Drain(Drain&& other) noexcept : lanes_(std::exchange(other.lanes_, nullptr)), lane_(std::move(other.lane_)) {}
    Drain& operator=(Drain&&) = delete;
    ~Drain() {
      if (lanes_) lanes_->cancel(lane_);
    }
    void operator()() {
      OrderedLanes* lanes = std::exchange(lanes_, nullptr);  // it ran: nothing to cancel
      while (auto job = lanes->next(lane_)) (*job)();
    }

   private:
    OrderedLanes* lanes_;
    std::string lane_;
  };

  // The lane's next job, or none once it is empty (the lane is gone then).
  std::optional<PooledJob> next(const std::string& lane) {
    std::lock_guard lock(mutex_);
    auto it = lanes_.find(lane);
    if (it == lanes_.end()) return std::nullopt;
    if (it->second.empty()) {
      lanes_.erase(it);
      return std::nullopt;
    }
    std::optional<PooledJob> job(std::move(it->second.front()));
    it->second.pop_front();
    return job;
  }

  void cancel(const std::string& lane) {
    std::deque<PooledJob> dropped;
    {
      std::lock_guard lock(mutex_);
      auto it = lanes_.find(lane);
      if (it == lanes_.end()) return;
      dropped.swap(it->second);
      lanes_.erase(it);
    }
    // Each job answers its cancellation as it goes.
  }

  std::mutex mutex_;
  std::unordered_map<std::string, std::deque<PooledJob>> lanes_;
};

// The lane an ordered command joins, or none (its key is missing or no text:
// the argument reader refuses it anyway).
std::optional<std::string> order_lane(const CommandEntry& entry, const json& page_args) {
  if (entry.order_key.empty() || !page_args.is_object()) return std::nullopt;
  auto it = page_args.find(entry.order_key);
  if (it == page_args.end() || !it->is_string()) return std::nullopt;
  std::string lane = entry.order_group;
  lane.push_back('\0');
  lane += it->get_ref<const std::string&>();
  return lane;
}
}  // namespace

void dispatch_entry(std::shared_ptr<const CommandEntry> entry, const App& app, Invoke& invoke) {
  CommandContext ctx{app, invoke.window, invoke.webview, invoke.responder};
  ctx.headers = invoke.headers;
  ctx.body = std::move(invoke.body);
  switch (entry->kind) {
    case CommandKind::Inline:
    case CommandKind::Synchronous:
      try {
        run_command(*entry, ctx, *invoke.args, *invoke.responder);
      } catch (const TaskFault& f) {
        answer_fault(*invoke.responder, f);
      } catch (...) {
        report_fault(entry->name, std::current_exception());
      }
      return;
    case CommandKind::Pooled:
    case CommandKind::SelfPooled:
      if (auto lane = order_lane(*entry, *invoke.args)) {
        OrderedLanes::global().post(std::move(*lane), PooledJob(std::move(entry), std::move(ctx), std::move(invoke.args), invoke.responder));
        return;
      }
      // A refused post destroys the job unrun, which answers the cancellation.
      (void)Runtime::global().post_blocking(PooledJob(std::move(entry), std::move(ctx), std::move(invoke.args), invoke.responder));
      return;
    case CommandKind::InTask: {
      auto task = [entry, ctx = std::move(ctx), args = std::move(invoke.args), responder = invoke.responder]() mutable {
        try {
          run_command(*entry, ctx, *args, *responder);
        } catch (const TaskFault& f) {
          answer_fault(*responder, f);
        } catch (...) {
          report_fault(entry->name, std::current_exception());
        }
      };
      if (!Runtime::global().spawn(std::move(task))) invoke.responder->reject("the asynchronous runtime has stopped");
      return;
    }
  }
}

}  // namespace qm::fw
