#pragma once
// Terminal sessions and the process-wide registry that names them.
//
// The registry maps a session id to a slot: a shared object with its own lock
// around an optional session. An empty slot is a normal state (created empty,
// left empty by a failed spawn or a kill). Whoever holds a slot reference keeps
// it alive after it has left the registry. A second map finds the session id of
// a child process id.
//
// Lock order: a slot lock, then the registry lock, then a session's own locks
// (child, writer, replay, test) and the process-id map, which are leaves. The
// registry lock is never held while a slot lock is taken: lookups release it
// before they answer, and walks copy the slots out first. The reader thread
// never takes a registry or slot lock.
//
// Dropping a PtySession tears it down: it is marked stopped, its output buffer
// closed, its pid mapping removed, its child killed and reaped on a short-lived
// thread, and the terminal closed (which ends its reader).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/guarded.h"
#include "core/result.h"
#include "platform/pty.h"
#include "terminal/pty_output.h"
#include "terminal/replay_state.h"
#include "terminal/session_observers.h"
#include "terminal/terminal_input.h"

namespace qm::terminal {

struct SharedReplay {
  std::mutex mutex;
  ReplayState state;
};

// One terminal. Not movable: its address is shared through its slot.
struct PtySession {
  PtySession(std::string session_id, PtyMaster pty_master)
      : id(std::move(session_id)), master(std::move(pty_master)) {}
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;
  ~PtySession();  // the teardown

  std::string id;
  std::optional<uint32_t> pid;
  std::optional<std::string> cwd;  // the folder the child was started in, when one was given
  PtyMaster master;
  std::shared_ptr<TerminalInput> input;  // shared with the reader
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<SharedReplay> replay = std::make_shared<SharedReplay>();
  std::shared_ptr<PtyOutput> output = std::make_shared<PtyOutput>();
  std::shared_ptr<OutputObserver> test;
  std::mutex child_mutex;
  std::optional<PtyChild> child;  // emptied once the child has ended or been killed
  bool parse_jsonl = false;
  bool permissions_off = false;
  std::atomic<bool> replayed{false};
};

using SessionSlot = Guarded<std::unique_ptr<PtySession>>;
using SlotRef = std::shared_ptr<SessionSlot>;

// Locks a slot. A slot left poisoned by a failed holder is a fault: this
// throws, which ends the running command as a failed task.
SessionSlot::Lock lock_slot(SessionSlot& slot);

// The slot registered for the id, or null.
SlotRef lookup_session(const std::string& id);
// The slot of the id, registering an empty one first when it has none.
SlotRef session_slot(const std::string& id);
// The session id registered for a child process id.
std::optional<std::string> session_id_for_pid(uint32_t pid);
// Registers a child's process id for a session (replacing an older entry).
void register_session_pid(uint32_t pid, const std::string& id);

// Every (id, slot) pair, copied out under the registry lock.
std::vector<std::pair<std::string, SlotRef>> list_session_slots();

// Ends a terminal and forgets it everywhere. Waits for the child (about 2 s at
// most); call it off the main thread.
void kill_session(const std::string& id);

// Ends every terminal. The registry is emptied and every session taken out of
// its slot before this returns; killing and reaping the children runs on
// helper threads, so the main thread may call it. wait_sessions_stopped()
// waits for that work.
void stop_all_sessions();
// Waits until every kill begun by stop_all_sessions() has finished; false on timeout.
bool wait_sessions_stopped(std::chrono::milliseconds timeout);

// Hands the memory that ended terminals freed back to the system: each reader
// thread's allocations sit in an arena of their own, which keeps freed memory
// otherwise. Cheap to call in bursts: calls that come while a trim runs are
// folded into one more.
void give_back_freed_memory();

// ---- operations on a session whose slot lock the caller holds ----

// Whether the child still runs; forgets a child that has ended or cannot be polled.
bool session_child_running(PtySession& session);
// Marks the session stopped, closes its output, kills the child and waits
// about 2 s at most for it to end. A failed kill keeps the child.
Status kill_session_child(PtySession& session);
// Writes every byte to the child's input (through its queue, after what is
// queued already) and waits for it; failures are logged. A write can wait for
// good on a program that stops reading its input; the teardown (dropping the
// terminal) fails it.
Status write_session_input(PtySession& session, std::string_view bytes);
// Resizes the terminal. A JSON-lines session is never narrower than 2000 columns.
Status resize_session(PtySession& session, uint16_t cols, uint16_t rows);

// The width a session really gets for a requested width.
uint16_t session_width(bool parse_jsonl, uint16_t cols);

}  // namespace qm::terminal
