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

// Pushes bytes into the buffer in slices of at most OUTPUT_CAP, queueing the
// one flush when a push asks for it. False when the reader must stop (the
// buffer is closed, or the flush could not be queued, which closes it).
bool push_session_output(const fw::App& app, const std::string& event, const std::shared_ptr<PtyOutput>& output,
                         std::string_view bytes);

// Whether the block holds the cursor-position request ESC [ 6 n.
bool holds_cursor_position_request(std::string_view block);

}  // namespace qm::terminal
