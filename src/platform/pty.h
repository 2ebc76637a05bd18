#pragma once
// Pseudo-terminals on Linux.
//
// A PtyMaster owns the controlling side of one terminal. spawn() starts a child
// on the terminal's other side: the child gets its own session (setsid) with
// the terminal as controlling tty on fds 0-2, default signal dispositions, an
// empty signal mask, no other descriptor of ours (close_range), and exactly the
// environment and working folder of its PtyCommand. Every descriptor opened
// here is O_CLOEXEC, so children started elsewhere never inherit a terminal.
//
// The master's file description is non-blocking; PtyReader and PtyWriter wait
// with poll() and also watch a hang-up signal that the master raises when it is
// dropped, so dropping the master ends a read or write blocked in another
// thread even while some process still holds the terminal open.
//
// End of output: read() answers 0 on EOF, on EIO (every holder of the child
// side has closed it) and after the hang-up signal.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace qm {

struct PtySize {
  uint16_t rows = 24;
  uint16_t cols = 80;
  uint16_t pixel_width = 0;
  uint16_t pixel_height = 0;
  bool operator==(const PtySize&) const = default;
};

// What to run on a terminal. A program without "/" is looked up on the PATH
// of `env` (the program's own PATH when `env` has none).
struct PtyCommand {
  std::string program;
  std::vector<std::string> args;  // without argv[0], which is `program`
  std::optional<std::string> cwd;
  Environment env;
};


// A child started on a terminal. Move-only. Dropping an unreaped child does not
// kill it; it is reaped in the background so no zombie stays behind.
class PtyChild {
 public:
  PtyChild(PtyChild&& other) noexcept = default;
  PtyChild& operator=(PtyChild&& other) noexcept = default;
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;
  ~PtyChild() = default;

  pid_t pid() const { return child_.pid(); }

  // Polls without waiting: nothing while the child runs, its status once it has ended.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits for the child to end.
  Result<ExitStatus> wait();

  // Ends the child's whole terminal session: SIGHUP to its process group, up to
  // `grace` for it to leave, then SIGKILL to every live process of its session
  // (background jobs in other groups included). Returns once the signals are
  // sent; reap with try_wait()/wait(). A session that is already gone is no failure.
  Status kill(int grace_ms = 100);

 private:
  friend class PtyMaster;
  explicit PtyChild(pid_t pid) : child_(ChildProcess::adopt(pid)) {}
  ChildProcess child_;  // reaping and the session kill are the process layer's
};

// The hang-up signal shared by a master and its readers and writers.
struct PtyHangup;

// Reads what the child writes. Move-only; blocks until data, end or hang-up.
class PtyReader {
 public:
  PtyReader(PtyReader&&) noexcept = default;
  PtyReader& operator=(PtyReader&&) noexcept = default;
  // Reads up to buf_len bytes; 0 means the output has ended.
  Result<size_t> read(void* buf, size_t buf_len);
  // As read, but answers nothing instead of waiting when no output is there yet.
  Result<std::optional<size_t>> read_now(void* buf, size_t buf_len);
  // Waits until a read would not wait: false once the master has been dropped.
  Result<bool> wait_readable();
  int fd() const { return fd_.get(); }

 private:
  friend class PtyMaster;
  PtyReader(UniqueFd fd, std::shared_ptr<PtyHangup> hangup) : fd_(std::move(fd)), hangup_(std::move(hangup)) {}
  UniqueFd fd_;
  std::shared_ptr<PtyHangup> hangup_;
};

// Writes the child's input. Move-only.
class PtyWriter {
 public:
  PtyWriter(PtyWriter&&) noexcept = default;
  PtyWriter& operator=(PtyWriter&&) noexcept = default;
  // Writes every byte, waiting while the terminal's input queue is full. Fails
  // once the master has been dropped.
  Status write_all(std::string_view bytes);
  // Nothing is buffered on our side; kept so callers can follow write with flush.
  Status flush() { return {}; }

 private:
  friend class PtyMaster;
  PtyWriter(UniqueFd fd, std::shared_ptr<PtyHangup> hangup) : fd_(std::move(fd)), hangup_(std::move(hangup)) {}
  UniqueFd fd_;
  std::shared_ptr<PtyHangup> hangup_;
};

class PtyMaster {
 public:
  // Opens a new terminal of the given size.
  static Result<PtyMaster> open(PtySize size);

  PtyMaster(PtyMaster&&) noexcept = default;
  PtyMaster& operator=(PtyMaster&& other) noexcept;
  PtyMaster(const PtyMaster&) = delete;
  PtyMaster& operator=(const PtyMaster&) = delete;
  // Raises the hang-up signal, then closes the master.
  ~PtyMaster();

  // Starts the command on the terminal. Failures name what could not be done:
  // the program not found, the working folder not entered, the exec refused.
  Result<PtyChild> spawn(const PtyCommand& command);

  Status resize(PtySize size);
  Result<PtySize> size() const;

  // A second reader of the output (its own descriptor).
  Result<PtyReader> clone_reader();
  // The input writer; can be taken once.
  Result<PtyWriter> take_writer();

  int fd() const { return fd_.get(); }

 private:
  PtyMaster(UniqueFd fd, std::shared_ptr<PtyHangup> hangup) : fd_(std::move(fd)), hangup_(std::move(hangup)) {}
  void hang_up();
  UniqueFd fd_;
  std::shared_ptr<PtyHangup> hangup_;
  bool writer_taken_ = false;
};


}  // namespace qm
