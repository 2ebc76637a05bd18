/*
 * Tells whether a socket's peer is still there, and blocks SIGPIPE per thread.
 */
#include "platform/connection_probe.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

namespace qm::platform {

ConnectionState probe_connection(int fd) {
  char byte = 0;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Unread data comes before end of stream, so a peer that sent bytes and then closed counts as
  // Alive until they are read.
  if (n > 0) return ConnectionState::Alive;
  if (n == 0) return ConnectionState::Gone;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return ConnectionState::Alive;
  return ConnectionState::Gone;
}

void block_sigpipe_on_this_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace qm::platform
