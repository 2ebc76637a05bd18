#pragma once
// Who a gateway caller is. Every agent reaches the gateway through its own
// bridge process with the same secret; the bridge reports its process id, the
// terminal from its environment and its client's label. The process id counts
// only once the route has verified that this process holds the connection
// (see verified_caller_pid). From it the process tree is walked up to a process
// that a terminal session started, recognising the nearest agent program on
// the way. The terminal header the bridge also sends is never taken on its
// own word: any local process could name another terminal with it.
//
// Two process-wide tables live here, each behind its own lock, taken before the
// terminal registry's and never while walking:
//   - the identity cache, process id -> identity, valid 30 s from computation;
//   - the client activity table (at most 1024 entries, the least recently seen
//     evicted first), listed for the plug-ins page as discovered clients.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/json_fwd.h"
#include "platform/tcp_socket.h"
#include "plugins/gateway/mcp_types.h"

namespace qm::plugins {

struct GatewayNeighbours;

struct CallerIdentity {
  std::optional<std::string> terminal;
  std::optional<std::string> agent;
  bool operator==(const CallerIdentity&) const = default;
};

// What the walk reads of one process.
struct CallerProcess {
  std::string name;  // the kernel's short name (at most 15 bytes)
  std::string exe;   // empty when unknown
  std::vector<std::string> args;
  uint32_t ppid = 0;  // 0: none
  uint64_t start = 0;
};

// The world the identification looks at; tests give their own.
struct CallerEnvironment {
  std::function<std::optional<CallerProcess>(uint32_t pid)> read_process;
  std::function<std::optional<std::string>(uint32_t pid)> session_for_pid;
  std::function<bool(const std::string& id)> session_live;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<std::optional<std::filesystem::path>()> home;
};

// /proc, the terminal registry, the steady clock and the home folder.
CallerEnvironment system_caller_environment();

// An unsigned 32-bit decimal: an optional "+", then digits only, no overflow.
std::optional<uint32_t> parse_pid_header(std::optional<std::string_view> value);

struct KnownCaller;

// While it lives, the caller's descriptor of a verified connection counts as
// taken, so that its next connection is looked for among the others first.
class VerifiedCaller {
 public:
  VerifiedCaller() = default;
  VerifiedCaller(const VerifiedCaller&) = delete;
  VerifiedCaller& operator=(const VerifiedCaller&) = delete;
  ~VerifiedCaller();

 private:
  friend std::optional<uint32_t> verified_caller_pid(int, std::optional<std::string_view>, VerifiedCaller*,
                                                     std::optional<uint16_t>, std::optional<platform::Ipv4Endpoint>);
  std::shared_ptr<KnownCaller> caller_;
  int fd_ = -1;
};

// The claimed process id when that process really holds the connection: the
// client socket belongs to our user and the process has it open. Otherwise
// nothing, and the request is treated as having no process id. `held`, when
// given, keeps the descriptor counted as taken until the connection is served.
// `listener_port`, when given, is the port of the 127.0.0.1 listener that
// accepted the connection (its local end, which need not be asked then);
// `peer`, when given with it, the connection's other end as the accept
// reported it (which need not be asked either).
std::optional<uint32_t> verified_caller_pid(int connection_fd, std::optional<std::string_view> pid_header,
                                            VerifiedCaller* held = nullptr,
                                            std::optional<uint16_t> listener_port = std::nullopt,
                                            std::optional<platform::Ipv4Endpoint> peer = std::nullopt);

// A listed client; keys in this order.
struct DiscoveredClient {
  std::string id;
  std::string name;
  std::optional<std::string> registration;
  std::optional<std::string> agent;
  uint64_t last_seen = 0;  // whole seconds
  bool synced = false;
};
fw::json discovered_client_json(const DiscoveredClient& client);

// Whether a registration header parses as a UUID (simple, hyphenated, braced or URN form).
bool is_uuid_text(std::string_view text);

class CallerRegistry {
 public:
  static constexpr std::chrono::seconds kIdentityLifetime{30};
  static constexpr size_t kActivityCapacity = 1024;
  static constexpr size_t kMaxWalk = 32;

  explicit CallerRegistry(CallerEnvironment env);

  // `pid` is a verified caller process (verified_caller_pid), or none.
  CallerIdentity resolve_caller_identity(std::optional<std::string_view> client_label, std::optional<uint32_t> pid);
  CallerIdentity walk_process_tree(std::optional<uint32_t> pid);

  // File access needs a connected client: a confirmed registration that the
  // verified process was started with ("--client <id>"), or an agent
  // recognised from the process tree alone whose configuration holds this
  // install's bridge.
  bool client_may_use_files(const GatewayNeighbours& neighbours, const std::filesystem::path& data_dir,
                            std::optional<uint32_t> pid, const std::optional<std::string>& identity_terminal,
                            const std::optional<std::string>& registration);
  bool client_is_connected(const GatewayNeighbours& neighbours, const std::filesystem::path& data_dir,
                           const std::optional<std::filesystem::path>& home,
                           const std::optional<std::string>& registration, const std::optional<std::string>& agent);

  void record_client_activity(const CallerIdentity& identity, std::optional<uint32_t> pid,
                              std::optional<std::string_view> registration, const fw::sorted_json& request,
                              const fw::sorted_json& result, const std::string& revision);
  std::vector<DiscoveredClient> list_discovered_clients(const std::string& revision);

  // Whether a process with these arguments was started with
  // "--client <registration>", as the bridge of that registered client is.
  static bool registered_for_process(const std::vector<std::string>& args, std::string_view registration);

  std::optional<uint64_t> process_start_time(uint32_t pid);
  size_t activity_count();

 private:
  // What one walk found: the identity from the tree alone, and the arguments
  // of the caller's own process.
  struct Walk {
    CallerIdentity identity;
    std::vector<std::string> caller_args;
  };
  struct CachedIdentity {
    CallerIdentity identity;  // with the client label applied
    Walk walked;
    std::chrono::steady_clock::time_point computed;
  };
  Walk walk(std::optional<uint32_t> pid);
  std::shared_ptr<const CachedIdentity> cached_walk(uint32_t pid);
  struct ClientActivity {
    std::optional<uint64_t> process_start;
    std::string name;
    std::string terminal;
    std::optional<std::string> registration;
    std::optional<std::string> synced_revision;
    std::chrono::steady_clock::time_point last_seen;
    std::optional<std::string> agent;
    uint32_t pid = 0;
  };

  CallerEnvironment env_;
  std::mutex cache_mutex_;
  std::unordered_map<uint32_t, std::shared_ptr<const CachedIdentity>> cache_;
  std::mutex activity_mutex_;
  std::unordered_map<std::string, ClientActivity> activity_;
};

// The process's registry over the system environment.
CallerRegistry& process_caller_registry();

}  // namespace qm::plugins
