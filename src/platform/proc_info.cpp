/*
 * Builds process facts from small text files and links under /proc. Single-process readers form a
 * path with proc_path, fetch the text and parse it, handing any failure to the caller. The
 * listings build on list_pids and leave out processes whose stat cannot be read, so a process
 * ending midway does not spoil the rest. A listing is therefore gathered one process at a time and
 * is no picture of a single instant. Affinity is the exception: usable_cpu_count asks the
 * scheduler directly.
 */
#include "platform/proc_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <memory>

#include "platform/unique_fd.h"

namespace qm {
namespace {

// Reads a whole /proc file (they report size 0, so read until EOF).
Result<std::string> read_proc_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::from_errno("open " + path));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; the same read is tried again.
      if (errno == EINTR) continue;
      return fail(Error::from_errno("read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string proc_path(pid_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// The whole text must be one number that fits T: "12" passes, while "12a", an empty text or an
// overflowing value fails. list_pids relies on this to pass over names such as "self".
template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

Result<ProcStat> parse_proc_stat(std::string_view text) {
  ProcStat st;
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return fail("malformed process stat line");
  // In "42 (a b) S 1" the parenthesis is at 3, so the first two characters, "42", are the pid
  // without its space. A parenthesis at 0 leaves an empty text, which parse_number rejects.
  if (!parse_number(text.substr(0, open == 0 ? 0 : open - 1), st.pid)) return fail("malformed process stat line");
  st.name = std::string(text.substr(open + 1, close - open - 1));

  // Fields after the name, counted from 3 as in proc(5): state(3) ppid(4)
  // pgrp(5) session(6) ... starttime(22).
  std::string_view rest = text.substr(close + 1);
  // The pid and the name are fields 1 and 2. The count goes up before the switch, so the first
  // word after the name is 3, and the loop ends once 22 is read.
  int field = 2;
  size_t pos = 0;
  bool have_start = false;
  while (pos < rest.size() && field < 22) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    size_t end = rest.find(' ', pos);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view word = rest.substr(pos, end - pos);
    pos = end;
    if (word.empty()) break;
    ++field;
    bool ok = true;
    switch (field) {
      case 3: st.state = word[0]; break;
      case 4: ok = parse_number(word, st.ppid); break;
      case 5: ok = parse_number(word, st.pgrp); break;
      case 6: ok = parse_number(word, st.session); break;
      case 22: ok = parse_number(word, st.start_ticks); have_start = ok; break;
      default: break;
    }
    if (!ok) return fail("malformed process stat line");
  }
  // A line that stops before field 22 is refused, because without the start time a reused pid
  // could not be told apart.
  if (!have_start) return fail("malformed process stat line");
  return st;
}

Result<ProcStat> read_proc_stat(pid_t pid) {
  auto text = TRY(read_proc_file(proc_path(pid, "stat")));
  return parse_proc_stat(text);
}

Result<std::vector<std::string>> read_proc_cmdline(pid_t pid) {
  auto text = TRY(read_proc_file(proc_path(pid, "cmdline")));
  std::vector<std::string> words;
  size_t pos = 0;
  // Each word ends with a NUL: "ls\0-l\0" gives "ls" and "-l", and the final NUL adds no empty
  // word. An empty argument between two NULs is kept.
  while (pos < text.size()) {
    size_t end = text.find('\0', pos);
    if (end == std::string::npos) end = text.size();
    words.emplace_back(text, pos, end - pos);
    pos = end + 1;
  }
  return words;
}

Result<ProcActivity> read_proc_activity(pid_t pid) {
  const std::string io = TRY(read_proc_file(proc_path(pid, "io")));
  ProcActivity out;
  bool seen = false;
  // Adds both counters: "rchar: 120" and "wchar: 30" give 150. One missing key is passed over; the
  // call fails only when neither is there.
  for (std::string_view key : {"rchar: ", "wchar: "}) {
    size_t at = io.find(key);
    if (at == std::string::npos) continue;
    seen = true;
    uint64_t n = 0;
    for (size_t i = at + key.size(); i < io.size() && io[i] >= '0' && io[i] <= '9'; ++i) n = n * 10 + (io[i] - '0');
    out.io_bytes += n;
  }
  if (!seen) return fail("no I/O counts for process " + std::to_string(pid));
  const std::string sched = TRY(read_proc_file(proc_path(pid, "schedstat")));
  // Only the first number is the time spent on a processor, so reading stops at the first
  // character that is no digit: "5000 200 7" gives 5000.
  for (char c : sched) {
    if (c < '0' || c > '9') break;
    out.cpu_ns = out.cpu_ns * 10 + static_cast<uint64_t>(c - '0');
  }
  return out;
}

Result<std::string> read_proc_exe(pid_t pid) {
  std::string path = proc_path(pid, "exe");
  std::string target(PATH_MAX, '\0');
  ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n < 0) return fail(Error::from_errno("readlink " + path));
  // readlink writes no closing NUL and returns the length, so the buffer is cut to that.
  target.resize(static_cast<size_t>(n));
  return target;
}

std::vector<pid_t> list_pids() {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir("/proc");
  if (!dir) return pids;
  while (dirent* entry = ::readdir(dir)) {
    pid_t pid = 0;
    if (parse_number(std::string_view(entry->d_name), pid) && pid > 0) pids.push_back(pid);
  }
  ::closedir(dir);
  return pids;
}

std::vector<ProcStat> list_proc_stats() {
  std::vector<ProcStat> out;
  for (pid_t pid : list_pids()) {
    if (auto st = read_proc_stat(pid)) out.push_back(std::move(*st));
  }
  return out;
}

std::optional<std::vector<pid_t>> list_child_pids(pid_t pid) {
  const std::string tasks_path = pid == 0 ? std::string("/proc/self/task") : proc_path(pid, "task");
  DIR* tasks = ::opendir(tasks_path.c_str());
  if (!tasks) return std::nullopt;
  std::vector<pid_t> pids;
  // Tells a process without children (an empty list) from one where no thread's list could be read
  // (nothing).
  bool listed = false;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    auto text = read_proc_file(tasks_path + "/" + entry->d_name + "/children");
    if (!text) continue;  // a thread that has just ended, or no such list
    listed = true;
    pid_t child = 0;
    // Pids are separated by spaces: "12 345 " adds 12 at the first space and 345 at the second. A
    // number that runs to the end of the text is added after the loop.
    for (char c : *text) {
      if (c >= '0' && c <= '9') {
        child = child * 10 + (c - '0');
      } else if (child != 0) {
        pids.push_back(child);
        child = 0;
      }
    }
    if (child != 0) pids.push_back(child);
  }
  ::closedir(tasks);
  if (!listed) return std::nullopt;
  return pids;
}

std::vector<pid_t> live_session_members(pid_t sid) {
  std::vector<pid_t> out;
  for (const auto& st : list_proc_stats()) {
    // Compares the session rather than the process group, so background jobs in groups of their
    // own are found too.
    if (st.session == sid && !st.ended()) out.push_back(st.pid);
  }
  return out;
}

std::vector<ProcessEntry> snapshot_processes() {
  std::vector<ProcessEntry> out;
  for (pid_t pid : list_pids()) {
    auto st = read_proc_stat(pid);
    if (!st) continue;  // gone meanwhile
    ProcessEntry entry;
    entry.stat = std::move(*st);
    // Only the stat is required; an unreadable command line or executable leaves its field empty
    // and the entry stays.
    if (auto words = read_proc_cmdline(pid)) entry.cmdline = std::move(*words);
    if (auto exe = read_proc_exe(pid)) entry.exe = std::move(*exe);
    out.push_back(std::move(entry));
  }
  return out;
}

// Looks through the parent of every readable process instead of the kernel's children lists, and
// also returns children that have ended but are not yet reaped.
std::vector<pid_t> child_pids(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& st : list_proc_stats()) {
    if (st.ppid == pid) out.push_back(st.pid);
  }
  return out;
}

Result<uid_t> read_proc_owner(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Error::from_errno("stat " + path));
  return st.st_uid;
}

Result<std::string> read_proc_cwd(pid_t pid) {
  std::string path = proc_path(pid, "cwd");
  std::string target(PATH_MAX, '\0');
  ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n < 0) return fail(Error::from_errno("readlink " + path));
  target.resize(static_cast<size_t>(n));
  return target;
}

size_t usable_cpu_count() {
  // A mask larger than the kernel's is refused with EINVAL only when too
  // small; grow it for machines with more than 1,024 processors.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    // CPU_FREE is a macro, so a lambda wraps it as the deleter; each turn of the loop frees its
    // own mask.
    std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus), [](cpu_set_t* s) { CPU_FREE(s); });
    if (!set) break;
    const size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set.get());
    // On EINVAL the size doubles, from 1,024 to 2,048 and so on; any other error ends the search.
    if (::sched_getaffinity(0, bytes, set.get()) == 0) return std::max(1, CPU_COUNT_S(bytes, set.get()));
    if (errno != EINVAL) break;
  }
  // The fallback counts the processors online, without regard to the affinity mask, and answers 1
  // when even that is unknown.
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<size_t>(online) : 1;
}

}  // namespace qm
