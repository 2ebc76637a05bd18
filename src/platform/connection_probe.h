#pragma once
// Looking at a client connection without reading from it, and keeping a
// thread's pipe writes from raising SIGPIPE.
namespace qm::platform {

enum class ConnectionState { Alive, Gone };

// Peeks at one byte without waiting and without changing the descriptor's
// mode (a duplicate shares its file status flags with the original). End of
// stream or a hard error is Gone; data, nothing yet or an interruption is Alive.
ConnectionState probe_connection(int fd);

// Blocks SIGPIPE for the calling thread, so its writes to a pipe whose reader
// has gone fail with EPIPE whatever the process-wide disposition.
void block_sigpipe_on_this_thread();

}  // namespace qm::platform
