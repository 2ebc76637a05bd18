#pragma once
// The reader thread of a terminal session: reads the terminal's output in
// 4096-byte blocks, keeps the replay history and the test tracker up to date,
// and streams the output to the page as "pty-data-<id>" events whose "data" is
// base64. A plain terminal's bytes go through its PtyOutput, so at most one
// flush per terminal waits on the main thread and the reader waits while
// OUTPUT_CAP bytes are pending. A JSON-lines session's output is rendered
// first and emitted block by block; it also answers the cursor-position
// request itself. When the output ends the page gets "pty-exit-<id>".
//
// The reader holds shares of the session's state, never the session or its
// slot, and takes one lock at a time.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "platform/pty.h"
#include "terminal/jsonl_decoder.h"
#include "terminal/pty_output.h"
#include "terminal/pty_session.h"
#include "terminal/session_observers.h"

namespace qm::terminal {

inline constexpr size_t kReadBlock = 4096;

struct ReaderShares {
  fw::App app;
  std::string id;
  PtyReader reader;
  std::shared_ptr<std::atomic<bool>> stopped;
  std::shared_ptr<TerminalInput> input;
  std::shared_ptr<SharedReplay> replay;
  std::shared_ptr<OutputObserver> test;
  std::shared_ptr<PtyOutput> output;
  std::shared_ptr<std::atomic<bool>> alive;
  bool parse_jsonl = false;
  KillOnAgentEnd kill_on_agent_end = KillOnAgentEnd::No;
};

// The thread body.
void session_reader_loop(ReaderShares shares);

// What a plain terminal's reader pushes into its PtyOutput, and when the one
// flush is queued: once half the buffer waits, or when the terminal has
// nothing more to read right now (`idle`). A stream then fills fewer, larger
// events, with fewer wake-ups of the main thread, while a keystroke's echo
// still goes out at once. A push never waits for room while its flush is
// still owed.
class SessionOutputPusher {
 public:
  static constexpr size_t kEagerFlush = OUTPUT_CAP / 2;

  SessionOutputPusher(fw::App app, std::string event, std::shared_ptr<PtyOutput> output)
      : app_(std::move(app)), event_(std::move(event)), output_(std::move(output)) {}

  // Pushes bytes in slices of at most OUTPUT_CAP. False when the reader must
  // stop (the buffer is closed, or a flush could not be queued, which closes it).
  bool push(std::string_view bytes);
  // Queues the owed flush, if any. False as for push.
  bool idle();

 private:
  bool queue_flush();

  fw::App app_;
  std::string event_;
  std::shared_ptr<PtyOutput> output_;
  bool owed_ = false;   // bytes wait and no flush is queued for them
  size_t unqueued_ = 0; // bytes pushed since the owed flush was first asked for
};

// Whether the block holds the cursor-position request ESC [ 6 n.
bool holds_cursor_position_request(std::string_view block);

}  // namespace qm::terminal
