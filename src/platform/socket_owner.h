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
#include <span>

#include "core/result.h"
#include "platform/tcp_socket.h"
#include "platform/unique_fd.h"

namespace qm::platform {

struct SocketOwner {
  uid_t uid = 0;
  uint64_t inode = 0;
};

// The owner of the client socket of a connection this process accepted on a
// loopback IPv4 listener. Fails when the kernel does not know it (the client
// has gone) or the diagnostics cannot be asked.
Result<SocketOwner> loopback_client_socket_owner(int accepted_fd);
// The same, for a server that knows its own end: the address its listener is
// bound to (not a wildcard), which every connection it accepts shares.
Result<SocketOwner> loopback_client_socket_owner(int accepted_fd, Ipv4Endpoint local);
// The same, for a server that also kept the peer's address from the accept:
// one question to the kernel and nothing else.
Result<SocketOwner> loopback_client_socket_owner(Ipv4Endpoint local, Ipv4Endpoint peer);

// Whether the process has a descriptor open on the socket with this inode. The
// descriptors are scanned from the highest down: a fresh connection is usually
// the newest.
bool process_holds_socket(pid_t pid, uint64_t inode);

// The process's descriptor open on the socket with this inode, looking at
// `hint` first (a client tends to open its next connection on the number its
// last one had, so one read usually settles it), then at all of them.
std::optional<int> process_socket_descriptor(pid_t pid, uint64_t inode, int hint);

// A process's descriptor table through a handle on its /proc folder opened
// once. The handle stays bound to that very process: once it has ended, a
// later process that reuses the id never answers through it.
class ProcessDescriptors {
 public:
  static std::optional<ProcessDescriptors> open(pid_t pid);
  // The descriptor open on the socket with this inode, looking at the
  // candidates first (one read each), then at all of them. Nothing when the
  // process holds no such descriptor or has ended. `seen`, when given, is
  // told of every other socket a read found (descriptor, inode): a hint
  // for a later question, never an answer.
  struct Seen {
    virtual void socket_at(int fd, uint64_t inode) = 0;

   protected:
    ~Seen() = default;
  };
  std::optional<int> socket_descriptor(uint64_t inode, std::span<const int> candidates, Seen* seen = nullptr) const;
  // Reads every one of these descriptors (one read each), telling `seen` of
  // the sockets, and answers the one open on the socket with this inode.
  // Nothing else is looked at: a miss says only that none of these holds it.
  std::optional<int> read_each(uint64_t inode, std::span<const int> fds, Seen* seen) const;

 private:
  explicit ProcessDescriptors(UniqueFd dir) : dir_(std::move(dir)) {}
  UniqueFd dir_;  // /proc/<pid>/fd
};

// getuid(), asked once: the program never changes its user.
uid_t real_uid();

}  // namespace qm::platform
