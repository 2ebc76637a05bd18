#pragma once
// Who holds the other end of a loopback TCP connection. The kernel's socket
// diagnostics (NETLINK_SOCK_DIAG) answer one exact lookup of the client's
// socket by its address pair with its owner's uid and its inode; a process
// holds that socket when one of its descriptors links to "socket:[inode]".
// This lets a server trust a client's claim of its own process id without
// listing every socket of the machine.
#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "core/result.h"

namespace qm::platform {

struct SocketOwner {
  uid_t uid = 0;
  uint64_t inode = 0;
};

// The owner of the client socket of a connection this process accepted on a
// loopback IPv4 listener. Fails when the kernel does not know it (the client
// has gone) or the diagnostics cannot be asked.
Result<SocketOwner> loopback_client_socket_owner(int accepted_fd);

// Whether the process has a descriptor open on the socket with this inode. The
// descriptors are scanned from the highest down: a fresh connection is usually
// the newest.
bool process_holds_socket(pid_t pid, uint64_t inode);

// The process's descriptor open on the socket with this inode, looking at
// `hint` first (a client tends to open its next connection on the number its
// last one had, so one read usually settles it), then at all of them.
std::optional<int> process_socket_descriptor(pid_t pid, uint64_t inode, int hint);

uid_t real_uid();

}  // namespace qm::platform
