/*
 * Carries requests from waiting agent threads to the page and brings the answers back. An open
 * request queues a snapshot under a fresh ticket, emits an event and sleeps on a condition
 * variable; the page fetches the bytes by ticket and acknowledges, which wakes the waiter. An
 * operation request works alike, with a slot that the completion call fills. Each kind has its own
 * registry and mutex, and the entry goes in before the event goes out, so that a fast answer finds
 * its place.
 */
#include "documents/document_open.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "common/events/emit.h"
#include "core/sha256.h"
#include "core/uuid.h"
#include "documents/app_handle.h"
#include "framework/json.h"

namespace qm::documents {
namespace {

using fw::json;
using Clock = std::chrono::steady_clock;

constexpr auto kOpenLimit = std::chrono::seconds(20);
constexpr auto kOperationLimit = std::chrono::seconds(180);
// Sent to the page as its deadline. It is 30 seconds shorter than kOperationLimit, so the page's
// time runs out before the waiting thread gives up.
constexpr auto kPageDeadline = std::chrono::milliseconds(150000);
constexpr const char* kWrongWindow = "Only Quillmere document windows can do this.";

std::string new_request_id() {
  std::string id = uuid_v4();
  std::erase(id, '-');
  return id;
}

// The first `count` Unicode scalar values of valid UTF-8 text.
std::string first_chars(const std::string& text, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes are not counted, so the cut falls on the start of a character: "aé€" with
    // count 2 gives "aé", which is 3 bytes.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == count) return text.substr(0, i);
  }
  return text;
}

// Both kinds of slash separate, whatever the platform. A path that ends in one gives an empty
// name.
std::string last_piece(std::string_view path) {
  auto sep = path.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

// The page's answer to an open request. The message matters only when opened is false; operations
// holds an object with the list under the key "operations".
struct Ack {
  bool opened = false;
  std::string opened_in;
  json operations;
  std::string message;
};

struct OpenRegistry {
  std::mutex mutex;
  std::condition_variable cv;
  // The bytes are shared, so a reader that already has a snapshot keeps it after the ticket leaves
  // the queue.
  std::deque<std::pair<std::string, std::shared_ptr<const std::string>>> queue;  // oldest first
  std::unordered_map<std::string, Ack> acks;
};
OpenRegistry& open_registry() {
  static auto* r = new OpenRegistry();  // waiting threads may outlive static destruction
  return *r;
}

// Removes the queue entry as well as the answer, because document_ticket_ack takes answers for
// queued tickets only; a late one is then dropped. Takes the mutex itself, so the caller must not
// hold it.
void forget_ticket(OpenRegistry& r, const std::string& ticket) {
  std::lock_guard lock(r.mutex);
  std::erase_if(r.queue, [&](const auto& e) { return e.first == ticket; });
  r.acks.erase(ticket);
}

struct Outcome {
  bool ok = true;
  json value;
  std::string message;
};
struct OperationRegistry {
  std::mutex mutex;
  std::condition_variable cv;
  // An empty optional marks an operation that still waits; a filled one keeps the answer until the
  // waiter collects it.
  std::unordered_map<std::string, std::optional<Outcome>> slots;
};
OperationRegistry& operation_registry() {
  static auto* r = new OperationRegistry();
  return *r;
}

DocumentEmitter main_window_emitter(const fw::App& app) {
  return [app](std::string_view event, const json& payload) { return events::emit_safe_to_main(app, event, payload); };
}

// The page cannot read this process's steady clock, so its deadline is given as system time in ms
// since 1970. A system clock set before 1970 gives 0 instead of wrapping to a huge unsigned
// number.
uint64_t wall_deadline_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since + kPageDeadline).count());
}

}  // namespace

std::string strip_verbatim_prefix(std::string_view path) {
  // Tested first because the shorter prefix below matches these paths too; there "UNC\srv" has no
  // colon in second place, and the path would come back unchanged.
  if (path.starts_with("\\\\?\\UNC\\")) return "\\\\" + std::string(path.substr(8));
  if (path.starts_with("\\\\?\\")) {
    std::string_view rest = path.substr(4);
    if (rest.size() >= 2 && rest[1] == ':') return std::string(rest);
  }
  return std::string(path);
}

bool is_document_window(std::string_view label) { return label == "main" || label.starts_with("detached-doc-"); }

Result<json> open_with(const DocumentEmitter& emit, std::string project, std::string terminal, std::string_view path,
                       std::string bytes, Clock::duration limit) {
  OpenRegistry& r = open_registry();
  std::string ticket = new_request_id();
  std::string display = strip_verbatim_prefix(path);
  auto snapshot = std::make_shared<const std::string>(std::move(bytes));
  // Digest and size come from the same immutable copy that is queued, so they describe exactly the
  // bytes the page will read.
  std::string digest = sha256_hex(*snapshot);
  {
    std::lock_guard lock(r.mutex);
    r.queue.emplace_back(ticket, snapshot);
    auto total = [&] {
      size_t sum = 0;
      for (const auto& e : r.queue) sum += e.second->size();
      return sum;
    };
    // The new snapshot is already counted, so a 33rd entry pushes out the oldest. Evicting one
    // also drops its uncollected answer. The emptiness test ends the loop when a single snapshot
    // exceeds the byte limit.
    while (r.queue.size() > kMaxQueuedSnapshots || (!r.queue.empty() && total() > kMaxQueuedSnapshotBytes)) {
      r.acks.erase(r.queue.front().first);
      r.queue.pop_front();
    }
  }
  json payload = {{"ticket", ticket},   {"project", std::move(project)}, {"terminal", std::move(terminal)},
                  {"path", display},    {"name", last_piece(display)},   {"size", snapshot->size()},
                  {"sha256", digest}};
  // Emitted without the lock, so that the page's read or acknowledgement can take the mutex while
  // the call is still running.
  if (auto failure = emit("document-open-request", payload)) {
    forget_ticket(r, ticket);
    return fail(*failure);
  }
  const auto deadline = Clock::now() + limit;
  std::unique_lock lock(r.mutex);
  for (;;) {
    // The answer is looked for before the clock is checked, so one that arrives at the last moment
    // still counts. The loop is needed because a wake-up may be spurious or meant for another
    // ticket.
    if (auto it = r.acks.find(ticket); it != r.acks.end()) {
      Ack ack = std::move(it->second);
      r.acks.erase(it);
      // Released first because forget_ticket locks the same mutex, which is not recursive.
      lock.unlock();
      // A refused open drops its snapshot. An accepted one stays queued, so document windows can
      // still read it by ticket until newer snapshots push it out.
      if (!ack.opened) {
        forget_ticket(r, ticket);
        return fail(ack.message);
      }
      return json{{"path", display},
                  {"sha256", digest},
                  {"size", snapshot->size()},
                  {"openedIn", ack.opened_in},
                  {"operations", ack.operations.contains("operations") ? ack.operations["operations"] : json(nullptr)}};
    }
    if (Clock::now() >= deadline) {
      lock.unlock();
      forget_ticket(r, ticket);
      return fail("Quillmere did not open the document in time.");
    }
    r.cv.wait_until(lock, deadline);
  }
}

Result<json> request_document_open(std::string project, std::string terminal, std::string_view path, std::string bytes) {
  auto app = documents_app_handle();
  if (!app) return fail(kStillStarting);
  return open_with(main_window_emitter(*app), std::move(project), std::move(terminal), path, std::move(bytes), kOpenLimit);
}

Status document_ticket_ack(std::string_view window, const std::string& ticket, const std::optional<std::string>& opened_in,
                           const std::optional<json>& operations, const std::optional<std::string>& error) {
  if (window != "main") return fail("Only the main window can open agent documents.");
  Ack ack;
  // An error wins even when opened_in is also given. Without one, a value other than "editor" or
  // "document" is refused before the registry is touched, and the waiter goes on waiting.
  if (error) {
    ack.message = first_chars(*error, kMaxOpenErrorChars);
  } else if (opened_in && (*opened_in == "editor" || *opened_in == "document")) {
    ack.opened = true;
    ack.opened_in = *opened_in;
    ack.operations = json{{"operations", operations ? *operations : json::array()}};
  } else {
    return fail("Invalid acknowledgement.");
  }
  OpenRegistry& r = open_registry();
  std::lock_guard lock(r.mutex);
  // A ticket that timed out or was pushed out has nobody to collect its answer; storing it would
  // leave it in the map. The page gets success either way.
  bool queued = std::any_of(r.queue.begin(), r.queue.end(), [&](const auto& e) { return e.first == ticket; });
  if (queued) {
    r.acks[ticket] = std::move(ack);
    r.cv.notify_all();
  }
  return {};
}

Result<std::shared_ptr<const std::string>> document_ticket_read(std::string_view window, const std::string& ticket) {
  if (!is_document_window(window)) return fail(kWrongWindow);
  OpenRegistry& r = open_registry();
  std::lock_guard lock(r.mutex);
  for (const auto& [t, snapshot] : r.queue)
    if (t == ticket) return snapshot;
  return fail("This agent snapshot is no longer available.");
}

Result<json> operate_with(const DocumentEmitter& emit, std::string project, std::string terminal, std::string_view path,
                          std::string operation, const json& arguments, bool save, Clock::duration limit) {
  OperationRegistry& r = operation_registry();
  std::string id = new_request_id();
  {
    std::lock_guard lock(r.mutex);
    // Checked and inserted under one lock, so callers arriving together cannot exceed the limit. A
    // slot counts until its waiter leaves, even when already answered.
    if (r.slots.size() >= kMaxWaitingOperations)
      return fail("Too many document requests are waiting. Try again shortly.");
    r.slots.emplace(id, std::nullopt);
  }
  json payload = {{"id", id},
                  {"project", std::move(project)},
                  {"terminal", std::move(terminal)},
                  {"path", strip_verbatim_prefix(path)},
                  {"operation", std::move(operation)},
                  {"arguments", arguments},
                  {"save", save},
                  {"deadline", wall_deadline_ms()}};
  if (auto failure = emit("document-operation-request", payload)) {
    // Without this the abandoned slot would count against the limit for the rest of the process.
    std::lock_guard lock(r.mutex);
    r.slots.erase(id);
    return fail(*failure);
  }
  const auto deadline = Clock::now() + limit;
  std::unique_lock lock(r.mutex);
  for (;;) {
    auto it = r.slots.find(id);
    if (it != r.slots.end() && it->second) {
      Outcome outcome = std::move(*it->second);
      r.slots.erase(it);
      if (!outcome.ok) return fail(std::move(outcome.message));
      return std::move(outcome.value);
    }
    if (Clock::now() >= deadline) {
      // From here on a late completion finds no slot and is dropped.
      r.slots.erase(id);
      return fail("Quillmere did not finish the document request in time.");
    }
    r.cv.wait_until(lock, deadline);
  }
}

Result<json> request_document_operation(std::string project, std::string terminal, std::string_view path,
                                        std::string operation, const json& arguments, bool save) {
  auto app = documents_app_handle();
  if (!app) return fail(kStillStarting);
  return operate_with(main_window_emitter(*app), std::move(project), std::move(terminal), path, std::move(operation),
                      arguments, save, kOperationLimit);
}

Status document_request_complete(std::string_view window, const std::string& id, const std::optional<json>& result,
                                 const std::optional<std::string>& error) {
  if (!is_document_window(window)) return fail(kWrongWindow);
  Outcome outcome;
  if (error) {
    outcome.ok = false;
    outcome.message = first_chars(*error, kMaxOperationErrorChars);
  } else {
    // A completion with neither result nor error is a success whose value is null.
    outcome.value = result ? *result : json(nullptr);
  }
  OperationRegistry& r = operation_registry();
  std::lock_guard lock(r.mutex);
  auto it = r.slots.find(id);
  // The first answer wins: a second one, or one for an unknown id, changes nothing and still
  // returns success.
  if (it != r.slots.end() && !it->second) {
    it->second = std::move(outcome);
    r.cv.notify_all();
  }
  return {};
}

size_t waiting_operations() {
  OperationRegistry& r = operation_registry();
  std::lock_guard lock(r.mutex);
  return r.slots.size();
}

}  // namespace qm::documents
