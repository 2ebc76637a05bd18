// qm-escapes <record>: leaves behind one process for each way a process can
// try to leave the tree it was started in, and answers once each has written
// "<pid> <way>" to the record. Every one of them then waits forever.
//
//   fork-setsid-fork   a daemon: fork, setsid, fork, the middle one exits
//   env-i              the same, executed again with an empty environment
//   forged-variable    the same, with a job variable of its own choosing
//   group-and-session  a new process group first, then a new session
//   thread-fork        a double fork from a second thread
//   ignores-term-hup   a daemon that ignores SIGTERM and SIGHUP
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

const char* record = nullptr;
char self[4096];  // our own path: executed by name, the holders keep our short name

// Runs this program again as a holder that records itself under `way`.
[[noreturn]] void become_holder(const char* way, char** env) {
  char hold[] = "--hold";
  char* argv[] = {self, hold, const_cast<char*>(record), const_cast<char*>(way), nullptr};
  // Holding no pipe of the job's: only the tree can tell it is the job's.
  int null_fd = open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3 && null_fd >= 0; ++fd) dup2(null_fd, fd);
  execve(self, argv, env);
  _exit(126);
}

[[noreturn]] void hold(const char* way) {
  char line[128];
  int n = snprintf(line, sizeof line, "%d %s\n", getpid(), way);
  int fd = open(record, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 || write(fd, line, static_cast<size_t>(n)) != n) _exit(125);
  close(fd);
  for (;;) pause();
}

// fork; in the child `middle`, which forks the holder and exits.
void detach(void (*middle)(), const char* way, char** env) {
  pid_t child = fork();
  if (child == 0) {
    middle();
    if (fork() == 0) become_holder(way, env);
    _exit(0);
  }
  waitpid(child, nullptr, 0);
}

void new_session() { setsid(); }
void group_then_session() {
  setpgid(0, 0);
  // A group leader may not start a session: the holder, not leading, does.
  if (fork() == 0) {
    setsid();
    become_holder("group-and-session", environ);
  }
  _exit(0);
}
void ignore_term_hup() {
  setsid();
  signal(SIGTERM, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
}

void* thread_fork(void*) {
  detach(new_session, "thread-fork", environ);
  return nullptr;
}

int lines_recorded() {
  FILE* f = fopen(record, "r");
  if (!f) return 0;
  int lines = 0;
  for (int c; (c = fgetc(f)) != EOF;)
    if (c == '\n') ++lines;
  fclose(f);
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "--hold") == 0) {
    record = argv[2];
    hold(argv[3]);
  }
  if (argc != 2) {
    fprintf(stderr, "usage: qm-escapes <record>\n");
    return 2;
  }
  record = argv[1];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 1;
  self[len] = '\0';
  int fd = open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  close(fd);
  char* empty[] = {nullptr};
  char forged_entry[] = "QUILLMERE_JOB=1-1";
  char* forged[] = {forged_entry, nullptr};
  detach(new_session, "fork-setsid-fork", environ);
  detach(new_session, "env-i", empty);
  detach(new_session, "forged-variable", forged);
  detach(group_then_session, "group-and-session", environ);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, thread_fork, nullptr) != 0) return 1;
  pthread_join(thread, nullptr);
  detach(ignore_term_hup, "ignores-term-hup", environ);
  for (int i = 0; i < 3000 && lines_recorded() < 6; ++i) {
    timespec t{0, 10000000};
    nanosleep(&t, nullptr);
  }
  return lines_recorded() == 6 ? 0 : 1;
}
