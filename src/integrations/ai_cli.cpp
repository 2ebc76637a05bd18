/*
 * Runs one child process to its end while helper threads serve its pipes. The calling thread
 * spawns the child, puts it in a job, starts a reader for each output and a writer if there is
 * input, then polls for exit or the time limit. After that the job is closed first and the threads
 * are joined second, and only then are the collected texts read. A shared stop event ends threads
 * whose pipes stay open.
 */
#include "integrations/ai_cli.h"

#include <signal.h>

#include <array>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "core/fault.h"
#include "core/text.h"
#include "core/unicode_text.h"
#include "platform/cli_job.h"
#include "platform/event_fd.h"
#include "platform/fd_io.h"

namespace qm::integrations {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCouldNotStart = "Could not start the CLI. Check its installation.";
// A finished CLI is noticed up to about this much late, and the time limit can be overrun by as
// much.
constexpr auto kPollInterval = std::chrono::milliseconds(30);
// How long pipes held by a process that escaped the job are still read after it closed.
constexpr auto kDrainAfterClose = std::chrono::seconds(2);

// Reads the pipe to its end (or until told to stop), keeping the first
// kCliOutputCap bytes and discarding the rest so the writer never blocks.
std::string read_capped_output(UniqueFd fd, int stop_fd) {
  std::string out;
  std::array<char, 4096> buf;
  const std::array<int, 2> fds = {fd.get(), stop_fd};
  for (;;) {
    // Index 0 is the output pipe. An error or the stop descriptor ends the loop, and what was read
    // so far is still returned.
    auto ready = platform::wait_readable(fds);
    if (!ready || *ready != 0) break;
    auto got = platform::read_some(fd.get(), buf.data(), buf.size());
    if (!got || *got == 0) break;
    // With 255000 bytes kept and 4096 just read, 1000 more are appended; later reads only drain
    // the pipe.
    if (out.size() < kCliOutputCap) out.append(buf.data(), std::min(*got, kCliOutputCap - out.size()));
  }
  return out;
}

// A failed write (a CLI that exits without reading) is ignored.
void write_cli_input(UniqueFd fd, const std::string& text, int stop_fd) {
  (void)platform::write_all_until(fd.get(), text, stop_fd);
}

// The wait after the kill collects the exit status; without it the child would remain as a zombie.
void kill_and_reap(ChildProcess& child) {
  (void)child.kill(std::chrono::milliseconds(0), SIGKILL);
  (void)child.wait();
}

// The runner's threads. Every one is joined before the run answers, whatever
// happens; a thread is never left joinable.
class RunThreads {
 public:
  explicit RunThreads(platform::EventFd stop) : stop_(std::move(stop)) {}
  ~RunThreads() { stop_and_join(); }

  int stop_fd() const { return stop_.fd(); }

  template <class Fn>
  std::future<std::invoke_result_t<Fn>> start(Fn fn) {
    // The packaged task stores an exception in the future, where result_or deals with it. Thrown
    // straight out of a thread it would terminate the program.
    std::packaged_task<std::invoke_result_t<Fn>()> task(std::move(fn));
    auto future = task.get_future();
    threads_.emplace_back(std::move(task));
    return future;
  }

  // Gives the threads until `deadline` to end by themselves, then tells them to stop.
  template <class... F>
  void finish_by(Clock::time_point deadline, F&... futures) {
    (futures.wait_until(deadline), ...);
    // One deadline covers all the waits, so three stuck threads share the two seconds rather than
    // getting two each.
    stop_and_join();
  }

 private:
  void stop_and_join() {
    stop_.raise();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    // The destructor calls this again after finish_by and must find nothing left to join.
    threads_.clear();
  }
  // The threads hold only the descriptor number, so this must stay open until they are joined.
  platform::EventFd stop_;
  std::vector<std::thread> threads_;
};

template <class T>
T result_or(std::future<T>& future, T fallback) {
  if (!future.valid()) return fallback;
  try {
    return future.get();
  } catch (...) {  // the thread ended abnormally: it read nothing
    return fallback;
  }
}

}  // namespace

Result<CliRunOutput> run_cli_with_timeout(ProcessSpec command, std::optional<std::string> input,
                                          std::chrono::nanoseconds limit) {
  auto stop = platform::EventFd::create();
  if (!stop) return fail(kCouldNotStart);
  auto spawned = spawn_process(command, {.input = input ? ChildInput::Pipe : ChildInput::DevNull,
                                         .output = ChildOutput::Pipe,
                                         .keeper = ChildKeeper::Job});
  if (!spawned) return fail(kCouldNotStart);
  ChildProcess child = std::move(*spawned);
  // Until the job exists nothing else would end the child, so a failure here kills it directly.
  auto job = isolate_cli_process(child);
  if (!job) {
    kill_and_reap(child);
    return fail(std::move(job.error()));
  }

  RunThreads threads(std::move(*stop));
  std::future<std::string> out_reader, err_reader;
  std::future<void> writer;
  try {
    out_reader = threads.start([fd = std::move(child.stdout_fd()), s = threads.stop_fd()]() mutable {
      return read_capped_output(std::move(fd), s);
    });
    err_reader = threads.start([fd = std::move(child.stderr_fd()), s = threads.stop_fd()]() mutable {
      return read_capped_output(std::move(fd), s);
    });
    if (input) {
      // Input gets its own thread because a CLI may fill its output pipe before it has read
      // everything; writing from the polling thread could then block past the time limit.
      writer = threads.start([fd = std::move(child.stdin_fd()), text = std::move(*input), s = threads.stop_fd()]() mutable {
        write_cli_input(std::move(fd), text, s);
      });
    }
  } catch (const std::system_error& e) {
    // The tree is ended before the fault is raised, so the run leaves no process behind.
    job->close();
    kill_and_reap(child);
    fault(std::string("could not start a CLI runner thread: ") + e.what());
  }

  const auto start = Clock::now();
  std::optional<std::string> failure;
  bool success = false;
  for (;;) {
    auto state = child.try_wait();
    if (!state) {
      kill_and_reap(child);
      failure = "Could not wait for the CLI.";
      break;
    }
    // Exit is checked before the limit, so a CLI that finished during the last sleep is not
    // reported as timed out.
    if (*state) {
      success = (*state)->success();
      break;
    }
    if (Clock::now() - start >= limit) {
      kill_and_reap(child);
      failure = "CLI timed out. Try again in Settings → AI providers.";
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // Descendants may still hold the write ends of the pipes. Ending them first lets the readers
  // reach the end of file instead of waiting out the deadline.
  job->close();

  const auto deadline = Clock::now() + kDrainAfterClose;
  if (writer.valid()) threads.finish_by(deadline, writer, out_reader, err_reader);
  else threads.finish_by(deadline, out_reader, err_reader);
  std::string out = result_or(out_reader, std::string());
  std::string err = result_or(err_reader, std::string());
  // This is asked before the other outcomes, since a tree ended on quitting would otherwise look
  // like an ordinary failed run.
  if (job->ended_by_program()) return fail(kCliRunEndedByProgram);
  if (failure) return fail(*failure);
  // The cap counts raw bytes and can split a character, so conversion waits until the text is
  // complete.
  return CliRunOutput{to_lossy_utf8(out), success, to_lossy_utf8(err)};
}

// Both answers are fixed sentences; none of the CLI's own output is passed on.
std::string cli_failure_message(std::string_view output) {
  if (ascii_lower(output).find("usage limit") != std::string::npos) {
    return "Codex usage limit reached. Check ChatGPT → Settings → Usage, wait for the reset or choose another "
           "provider in AI providers.";
  }
  return "CLI request failed. Check your session, CLI version and quota in Settings → AI providers.";
}

}  // namespace qm::integrations
