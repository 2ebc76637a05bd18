/*
 * Asks the kernel which user and inode stand behind the client end of a loopback TCP connection,
 * then looks for that inode among a process's open descriptors. The shorter lookup overloads fill
 * in a missing endpoint and end in the one that talks netlink, over a socket and a sequence
 * counter kept per thread. The inode it yields is what the descriptor search takes:
 * ProcessDescriptors opens the process's fd folder and compares link texts, trying the caller's
 * guesses before a full listing.
 */
#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tcp_socket.h"
#include "platform/unique_fd.h"

namespace qm::platform {
namespace {

// One diagnostics socket per thread, kept: connection threads are long-lived.
Result<int> diag_socket() {
  // Opened on a thread's first call and closed when the thread ends. A failed open leaves it
  // empty, so the next call tries again.
  thread_local UniqueFd fd;
  if (!fd) {
    fd.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return fail(Error::from_errno("socket(NETLINK_SOCK_DIAG)"));
  }
  return fd.get();
}

}  // namespace

Result<SocketOwner> loopback_client_socket_owner(int accepted_fd) {
  return loopback_client_socket_owner(accepted_fd, TRY(tcp_local_endpoint(accepted_fd)));
}

Result<SocketOwner> loopback_client_socket_owner(int accepted_fd, Ipv4Endpoint local) {
  return loopback_client_socket_owner(local, TRY(tcp_peer_endpoint(accepted_fd)));
}

Result<SocketOwner> loopback_client_socket_owner(Ipv4Endpoint local, Ipv4Endpoint peer) {
  int nl = TRY(diag_socket());

  // Header and request lie back to back, as netlink expects, so one sendto carries both and
  // nlmsg_len covers the whole struct.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  thread_local uint32_t sequence = 0;
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP the kernel does one exact lookup and answers with a single socket or an
  // error, not a list.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = ++sequence;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // The client's socket: its source is our peer, its destination our end.
  message.request.id.idiag_sport = htons(peer.port);
  message.request.id.idiag_dport = htons(local.port);
  message.request.id.idiag_src[0] = htonl(peer.address);
  message.request.id.idiag_dst[0] = htonl(local.address);
  // No cookie is known for this socket, and this value tells the kernel to match on the address
  // pair alone.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  // The port id stays zero, which addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    ssize_t n = ::sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    if (n >= 0) break;
    if (errno != EINTR) return fail(Error::from_errno("sendto(NETLINK_SOCK_DIAG)"));
  }
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    ssize_t n = ::recv(nl, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno("recv(NETLINK_SOCK_DIAG)"));
    }
    // NLMSG_NEXT subtracts each message's aligned length from this, so it must be a signed
    // variable of its own and not the recv result.
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != sequence) continue;  // a late answer to an earlier question
      if (h->nlmsg_type == NLMSG_ERROR) {
        // The kernel reports errors as negative errno values, so -2 becomes ENOENT (2). A zero
        // here is a bare acknowledgement without a socket, which counts as not found too.
        auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        return fail(Error::from_syscall("SOCK_DIAG_BY_FAMILY", err->error ? -err->error : ENOENT));
      }
      // The length check comes first because the payload is read in place from the buffer.
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        auto* info = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
        return SocketOwner{info->idiag_uid, info->idiag_inode};
      }
      if (h->nlmsg_type == NLMSG_DONE) return fail(Error::from_syscall("SOCK_DIAG_BY_FAMILY", ENOENT));
    }
  }
}

// The hint of -1 means no guess, so the search goes straight to the full listing.
bool process_holds_socket(pid_t pid, uint64_t inode) { return process_socket_descriptor(pid, inode, -1).has_value(); }

std::optional<int> process_socket_descriptor(pid_t pid, uint64_t inode, int hint) {
  auto table = ProcessDescriptors::open(pid);
  if (!table) return std::nullopt;
  int candidates[] = {hint};
  return table->socket_descriptor(inode, hint >= 0 ? std::span<const int>(candidates) : std::span<const int>());
}

std::optional<ProcessDescriptors> ProcessDescriptors::open(pid_t pid) {
  // Zero and negative ids name no single process. A process that is gone, or whose folder may not
  // be read, gives the same empty answer through the failed open.
  if (pid <= 0) return std::nullopt;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return ProcessDescriptors(std::move(fd));
}

namespace {

// One read of a descriptor's link: whether it is the socket `want` names
// ("socket:[inode]"); any other socket it is, `seen` is told of.
bool descriptor_links_to(int dir, int fd, std::string_view want, ProcessDescriptors::Seen* seen) {
  // readlinkat does not end its text with a zero byte, so the comparisons below go by the length
  // n. The buffer is longer than the wanted text, so a longer link cannot be cut down to a false
  // match.
  char name[16];
  std::snprintf(name, sizeof name, "%d", fd);
  char target[64];
  ssize_t n = ::readlinkat(dir, name, target, sizeof target);
  if (n == static_cast<ssize_t>(want.size()) && std::memcmp(want.data(), target, want.size()) == 0) return true;
  // The shortest socket link with a digit, "socket:[7]", has ten characters, hence n > 9. The
  // digits run from index 8 up to the closing bracket.
  if (seen && n > 9 && std::memcmp(target, "socket:[", 8) == 0 && target[n - 1] == ']') {
    uint64_t other = 0;
    bool digits = true;
    for (ssize_t i = 8; i + 1 < n && digits; ++i) {
      digits = target[i] >= '0' && target[i] <= '9';
      other = other * 10 + static_cast<uint64_t>(target[i] - '0');
    }
    if (digits) seen->socket_at(fd, other);
  }
  return false;
}

}  // namespace

// Goes on after a match so that `seen` hears of the remaining sockets as well. With descriptors 5,
// 6 and 7 and the wanted socket on 6, it reads all three, reports 5 and 7 if they are sockets, and
// returns 6.
std::optional<int> ProcessDescriptors::read_each(uint64_t inode, std::span<const int> fds, Seen* seen) const {
  if (inode == 0 || !dir_) return std::nullopt;
  char want[48];
  int want_size = std::snprintf(want, sizeof want, "socket:[%llu]", static_cast<unsigned long long>(inode));
  std::string_view wanted(want, static_cast<size_t>(want_size));
  std::optional<int> found;
  for (int fd : fds)
    if (fd >= 0 && descriptor_links_to(dir_.get(), fd, wanted, seen) && !found) found = fd;
  return found;
}

std::optional<int> ProcessDescriptors::socket_descriptor(uint64_t inode, std::span<const int> candidates,
                                                         Seen* seen) const {
  // Unlike read_each, this stops at the first match, so `seen` hears just of sockets read before
  // it.
  if (inode == 0 || !dir_) return std::nullopt;
  char want_text[48];
  int want_size = std::snprintf(want_text, sizeof want_text, "socket:[%llu]", static_cast<unsigned long long>(inode));
  std::string_view want(want_text, static_cast<size_t>(want_size));
  auto links_to_want = [&](int fd) { return descriptor_links_to(dir_.get(), fd, want, seen); };
  for (int fd : candidates)
    if (fd >= 0 && links_to_want(fd)) return fd;
  // A fresh open of the folder: the kept handle is shared, a listing is not.
  UniqueFd list(::openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Once the process has ended, its folder can no longer be opened through the old handle, and the
  // answer is empty.
  if (!list) return std::nullopt;
  DIR* d = ::fdopendir(list.get());
  if (!d) return std::nullopt;
  (void)list.release();  // the stream owns it now
  std::vector<int> fds;
  while (dirent* e = ::readdir(d)) {
    int fd = 0;
    const char* p = e->d_name;
    // Skips "." and "..", which the folder lists beside the numbers.
    if (*p < '0' || *p > '9') continue;
    for (; *p >= '0' && *p <= '9'; ++p) fd = fd * 10 + (*p - '0');
    fds.push_back(fd);
  }
  ::closedir(d);
  // Highest first: a fresh connection is usually the newest descriptor.
  std::sort(fds.rbegin(), fds.rend());
  for (int fd : fds) {
    // Candidates were already read above without a match; reading them again would also tell
    // `seen` twice.
    if (std::find(candidates.begin(), candidates.end(), fd) != candidates.end()) continue;
    if (links_to_want(fd)) return fd;
  }
  return std::nullopt;
}

uid_t real_uid() {
  static const uid_t uid = ::getuid();
  return uid;
}

}  // namespace qm::platform
