// quillmere-job-keeper: holds the whole process tree of a program that
// Quillmere starts, however its processes detach themselves.
//
//   quillmere-job-keeper job|launch <path> <argv0> [args...]
//
// The keeper is a child subreaper, so every orphan below it (fork, setsid,
// fork; env -i; a changed group or session) comes back to it: its
// descendants are exactly the processes the program started. It runs the
// program as its child with the environment, folder and descriptors 0-2 it was
// given itself.
//
// Descriptor 3: a close-on-exec pipe to Quillmere; a failed exec writes its
// errno there, a successful one closes it.
// "job": descriptor 4 is the read end of a pipe whose write end only Quillmere
// holds. End of file there (the job was closed, or Quillmere is gone, however
// it ended) ends every process below the keeper; so does the end of the program
// itself. The keeper then exits as the program did.
// "launch": the keeper stays while any process below it runs (a launched app
// lives on by itself), and exits as the program did once none is left.
//
// Only plain system calls: the keeper starts once per job and must stay cheap.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace {

constexpr int kReportFd = 3;
constexpr int kLifeFd = 4;

struct Entry {
  pid_t pid;
  pid_t ppid;
  unsigned long long start;
  bool ended;
};

// pid, parent, start time and whether it ended, from /proc/<pid>/stat.
bool read_entry(pid_t pid, Entry& out) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  char* p = strrchr(buf, ')');  // the name may hold anything
  if (!p) return false;
  char state = 0;
  int ppid = 0;
  unsigned long long start = 0;
  // Fields after the name: state ppid pgrp session tty tpgid flags minflt
  // cminflt majflt cmajflt utime stime cutime cstime priority nice threads
  // itrealvalue starttime.
  if (sscanf(p + 1, " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state,
             &ppid, &start) != 3)
    return false;
  out = {pid, ppid, start, state == 'Z' || state == 'X' || state == 'x'};
  return true;
}

std::vector<Entry> list_processes() {
  std::vector<Entry> all;
  DIR* dir = opendir("/proc");
  if (!dir) return all;
  while (dirent* d = readdir(dir)) {
    char* end = nullptr;
    long pid = strtol(d->d_name, &end, 10);
    if (pid <= 0 || !end || *end) continue;
    Entry e;
    if (read_entry(static_cast<pid_t>(pid), e)) all.push_back(e);
  }
  closedir(dir);
  return all;
}

// Our live descendants by parent links, in one listing.
std::vector<Entry> live_descendants(const std::vector<Entry>& all) {
  std::vector<pid_t> tree{getpid()};
  std::vector<Entry> out;
  for (bool grew = true; grew;) {
    grew = false;
    for (const Entry& e : all) {
      bool in_tree = false, known = false;
      for (pid_t t : tree) {
        if (t == e.ppid) in_tree = true;
        if (t == e.pid) known = true;
      }
      if (in_tree && !known) {
        tree.push_back(e.pid);
        if (!e.ended) out.push_back(e);
        grew = true;
      }
    }
  }
  return out;
}

void pause_ms(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

pid_t command = -1;
bool command_ended = false;
int command_status = 0;

// Reaps every ended child; false once we have no child at all.
bool reap() {
  for (;;) {
    int status = 0;
    pid_t p = waitpid(-1, &status, WNOHANG);
    if (p > 0) {
      if (p == command) {
        command_ended = true;
        command_status = status;
      }
      continue;
    }
    return !(p < 0 && errno == ECHILD);
  }
}

// SIGKILLs everything below us until nothing is left: whatever a killed
// process leaves behind comes back to us, so having no child means having no
// descendant. A process is signalled through a pidfd after its start time was
// checked again, so a reused number is never hit.
void end_tree() {
  timespec began{};
  clock_gettime(CLOCK_MONOTONIC, &began);
  for (int round = 0;; ++round) {
    if (!reap()) return;
    for (const Entry& e : live_descendants(list_processes())) {
      int pidfd = static_cast<int>(syscall(SYS_pidfd_open, e.pid, 0));
      if (pidfd < 0) continue;
      Entry now;
      if (read_entry(e.pid, now) && now.start == e.start) syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
      close(pidfd);
    }
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    if (t.tv_sec - began.tv_sec > 20) return;  // only what we may not signal is left
    pause_ms(round < 20 ? 1 : 10);
  }
}

// Ends as the program did: the same code, or the same signal.
[[noreturn]] void exit_as_command() {
  if (!command_ended) _exit(128 + SIGKILL);
  if (WIFEXITED(command_status)) _exit(WEXITSTATUS(command_status));
  int sig = WTERMSIG(command_status);
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  sigprocmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: quillmere-job-keeper job|launch <path> <argv0> [args...]\n");
    return 127;
  }
  const bool job = strcmp(argv[1], "job") == 0;
  if (!job && strcmp(argv[1], "launch") != 0) return 127;
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
  if (job) fcntl(kLifeFd, F_SETFD, FD_CLOEXEC);

  // The polite signals sent to the program's group are the program's to
  // handle; the keeper leaves only when its tree is gone.
  sigset_t blocked, old;
  sigemptyset(&blocked);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&blocked, sig);
  sigprocmask(SIG_BLOCK, &blocked, &old);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  int sfd = signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);

  command = fork();
  if (command < 0) {
    int err = errno;
    (void)!write(kReportFd, &err, sizeof err);
    return 127;
  }
  if (command == 0) {
    sigprocmask(SIG_SETMASK, &old, nullptr);
    execve(argv[2], argv + 3, environ);
    int err = errno;
    (void)!write(kReportFd, &err, sizeof err);
    _exit(127);
  }
  close(kReportFd);

  for (;;) {
    pollfd fds[2] = {{sfd, POLLIN, 0}, {job ? kLifeFd : -1, POLLIN, 0}};
    int n = poll(fds, 2, sfd < 0 ? 100 : -1);
    if (n < 0 && errno != EINTR) pause_ms(10);
    if (sfd >= 0 && (fds[0].revents & POLLIN)) {
      signalfd_siginfo info;
      while (read(sfd, &info, sizeof info) > 0) {
      }
    }
    bool any_child = reap();
    if (job && fds[1].revents) {
      char byte;
      if (read(kLifeFd, &byte, 1) <= 0) {  // closed: end the job
        end_tree();
        exit_as_command();
      }
    }
    if (job && command_ended) {
      end_tree();
      exit_as_command();
    }
    if (!any_child) exit_as_command();
  }
}
