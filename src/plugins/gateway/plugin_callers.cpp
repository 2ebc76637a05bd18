#include "plugins/gateway/plugin_callers.h"

#include <algorithm>
#include <array>
#include <memory>

#include "core/paths.h"
#include "core/unicode_text.h"
#include "framework/json.h"
#include "platform/proc_info.h"
#include "platform/socket_owner.h"
#include "integrations/agent_recognition.h"
#include "plugins/gateway/neighbours.h"
#include "plugins/gateway/plugin_gateway.h"
#include "terminal/pty_session.h"

namespace qm::plugins {
using fw::sorted_json;

namespace {

using Clock = std::chrono::steady_clock;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_hyphenated_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !is_hex(t[i])) return false;
  }
  return true;
}

// Control characters out (below 32, 127 to 159), then at most 80 characters.
std::string client_name_of(std::string_view raw) {
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < raw.size() && kept < 80;) {
    Utf8Char c = decode_utf8_at(raw, i);
    if (c.valid && !(c.code_point < 32 || (c.code_point >= 127 && c.code_point <= 159))) {
      out.append(raw.substr(i, c.length));
      ++kept;
    }
    i += c.length;
  }
  return out;
}

}  // namespace

CallerEnvironment system_caller_environment() {
  CallerEnvironment env;
  env.read_process = [](uint32_t pid) -> std::optional<CallerProcess> {
    if (pid == 0 || pid > 0x7fffffffu) return std::nullopt;
    auto stat = read_proc_stat(static_cast<pid_t>(pid));
    if (!stat || stat->ended()) return std::nullopt;
    CallerProcess p;
    p.name = stat->name;
    p.ppid = stat->ppid > 0 ? static_cast<uint32_t>(stat->ppid) : 0;
    p.start = stat->start_ticks;
    p.exe = read_proc_exe(static_cast<pid_t>(pid)).value_or("");
    p.args = read_proc_cmdline(static_cast<pid_t>(pid)).value_or(std::vector<std::string>{});
    return p;
  };
  env.session_for_pid = [](uint32_t pid) { return terminal::session_id_for_pid(pid); };
  env.session_live = [](const std::string& id) { return terminal::lookup_session(id) != nullptr; };
  env.now = [] { return Clock::now(); };
  env.home = [] { return detect_home(); };
  return env;
}

std::optional<uint32_t> parse_pid_header(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view v = *value;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > 0xffffffffull) return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

// What verification keeps of a caller process between its connections: a
// handle on its descriptor table (bound to that process, not to the id), the
// descriptor numbers its connections have had, which of them are being served
// now, and the sockets that reads of its table came upon while looking for
// another one. A bridge connects once per request and closes each connection
// once answered, so the system gives its next connection one of the numbers
// its earlier ones had. A socket seen already is looked at first (one read);
// otherwise every remembered number that no served connection holds is read,
// which also sees the connections still waiting to be served, so that each of
// them is then found at its first read; only when none holds it is the whole
// table listed. The cost of a request thus follows the caller's connections,
// not all the descriptors it holds. The order only spares reads; every answer
// is read from the table itself.
struct KnownCaller {
  static constexpr size_t kRemembered = 256;
  // Sockets a read of the table came upon, by inode: enough for every
  // connection of a busy client to be found at the first read.
  static constexpr size_t kSeen = 512;

  struct Known {
    int fd;
    int holds;  // connections on it being served now
  };

  platform::ProcessDescriptors table;
  std::mutex mutex;  // a leaf; guards what follows
  std::vector<Known> known;  // by descriptor number
  std::unordered_map<uint64_t, int> seen;  // inode -> descriptor
  std::vector<uint64_t> seen_order;  // a ring of the inodes in `seen`, the oldest overwritten
  size_t seen_next = 0;
  uint64_t last_used = 0;  // guarded by the table of callers

  explicit KnownCaller(platform::ProcessDescriptors t) : table(std::move(t)) {}

  // Called by the table read, without the lock held: collected, then kept.
  struct Collect : platform::ProcessDescriptors::Seen {
    std::vector<std::pair<uint64_t, int>> found;
    void socket_at(int fd, uint64_t inode) override {
      if (found.size() < kSeen) found.emplace_back(inode, fd);
    }
  };

  // Keeps what a read came upon; the lock is held.
  void keep_seen(const Collect& collect) {
    if (seen_order.size() < kSeen) seen_order.resize(kSeen, 0);
    for (const auto& [other, other_fd] : collect.found) {
      auto [at, fresh] = seen.insert_or_assign(other, other_fd);
      if (fresh) {
        uint64_t& slot = seen_order[seen_next];
        if (slot != 0 && slot != other) seen.erase(slot);
        slot = other;
        seen_next = (seen_next + 1) % kSeen;
      }
    }
  }

  std::optional<int> find(uint64_t inode) {
    std::optional<int> hint;
    std::vector<int> free_numbers;
    {
      std::lock_guard lock(mutex);
      if (auto at = seen.find(inode); at != seen.end()) {
        hint = at->second;
        seen.erase(at);
      }
      free_numbers.reserve(known.size());
      for (const auto& k : known)
        if (k.holds == 0 && k.fd != hint) free_numbers.push_back(k.fd);
    }
    Collect collect;
    std::optional<int> fd;
    if (hint) fd = table.read_each(inode, std::span<const int>(&*hint, 1), nullptr);
    if (!fd) fd = table.read_each(inode, free_numbers, &collect);
    // A number not known yet: the whole table.
    if (!fd) fd = table.socket_descriptor(inode, {}, &collect);
    std::lock_guard lock(mutex);
    keep_seen(collect);
    if (fd) {
      auto at = std::lower_bound(known.begin(), known.end(), *fd, [](const Known& k, int f) { return k.fd < f; });
      if (at != known.end() && at->fd == *fd) {
        ++at->holds;
      } else {
        if (known.size() >= kRemembered) {
          // The highest number goes: a client reuses its lowest free ones.
          if (at == known.end()) return fd;
          known.pop_back();
        }
        known.insert(at, Known{*fd, 1});
      }
    }
    return fd;
  }

  void release(int fd) {
    std::lock_guard lock(mutex);
    auto at = std::lower_bound(known.begin(), known.end(), fd, [](const Known& k, int f) { return k.fd < f; });
    if (at != known.end() && at->fd == fd && at->holds > 0) --at->holds;
  }
};

namespace {

class KnownCallers {
 public:
  static constexpr size_t kCapacity = 32;  // each holds a descriptor

  // The kept entry for the process now holding `pid`, opened when missing.
  std::shared_ptr<KnownCaller> entry(uint32_t pid, bool fresh) {
    std::lock_guard lock(mutex_);
    auto it = known_.find(pid);
    if (it != known_.end() && !fresh) {
      it->second->last_used = ++clock_;
      return it->second;
    }
    auto table = platform::ProcessDescriptors::open(static_cast<pid_t>(pid));
    if (!table) {
      if (it != known_.end()) known_.erase(it);
      return nullptr;
    }
    if (it == known_.end() && known_.size() >= kCapacity) {
      auto oldest = std::min_element(known_.begin(), known_.end(), [](const auto& a, const auto& b) {
        return a.second->last_used < b.second->last_used;
      });
      known_.erase(oldest);
    }
    auto made = std::make_shared<KnownCaller>(std::move(*table));
    made->last_used = ++clock_;
    known_[pid] = made;
    return made;
  }

 private:
  std::mutex mutex_;  // a leaf
  std::unordered_map<uint32_t, std::shared_ptr<KnownCaller>> known_;
  uint64_t clock_ = 0;
};

}  // namespace

VerifiedCaller::~VerifiedCaller() {
  if (caller_) caller_->release(fd_);
}

std::optional<uint32_t> verified_caller_pid(int connection_fd, std::optional<std::string_view> pid_header,
                                            VerifiedCaller* held, std::optional<uint16_t> listener_port,
                                            std::optional<platform::Ipv4Endpoint> peer) {
  auto pid = parse_pid_header(pid_header);
  if (!pid || *pid == 0 || *pid > 0x7fffffffu) return std::nullopt;
  Result<platform::SocketOwner> owner = fail("");
  if (listener_port) {
    platform::Ipv4Endpoint local{INADDR_LOOPBACK, *listener_port};
    owner = peer ? platform::loopback_client_socket_owner(local, *peer)
                 : platform::loopback_client_socket_owner(connection_fd, local);
  } else {
    owner = platform::loopback_client_socket_owner(connection_fd);
  }
  if (!owner || owner->uid != platform::real_uid()) return std::nullopt;
  static auto* known = new KnownCallers;
  auto caller = known->entry(*pid, false);
  if (!caller) return std::nullopt;
  auto fd = caller->find(owner->inode);
  if (!fd) {
    // The kept handle may belong to a process that has ended since and whose
    // id was taken again: ask the process holding the id now.
    caller = known->entry(*pid, true);
    if (caller) fd = caller->find(owner->inode);
    if (!fd) return std::nullopt;
  }
  if (held) {
    held->caller_ = std::move(caller);
    held->fd_ = *fd;
  } else {
    caller->release(*fd);
  }
  return pid;
}

fw::json discovered_client_json(const DiscoveredClient& c) {
  fw::json j = fw::json::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["registration"] = c.registration ? fw::json(*c.registration) : fw::json(nullptr);
  j["agent"] = c.agent ? fw::json(*c.agent) : fw::json(nullptr);
  j["lastSeen"] = c.last_seen;
  j["synced"] = c.synced;
  return j;
}

bool is_uuid_text(std::string_view t) {
  if (t.size() == 32) return std::all_of(t.begin(), t.end(), is_hex);
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') return is_hyphenated_uuid(t.substr(1, 36));
  if (t.starts_with("urn:uuid:")) return is_hyphenated_uuid(t.substr(9));
  return is_hyphenated_uuid(t);
}

CallerRegistry::CallerRegistry(CallerEnvironment env) : env_(std::move(env)) {}

CallerIdentity CallerRegistry::walk_process_tree(std::optional<uint32_t> pid) { return walk(pid).identity; }

CallerRegistry::Walk CallerRegistry::walk(std::optional<uint32_t> pid) {
  CallerIdentity identity;
  std::vector<std::string> caller_args;
  std::optional<std::string> session;
  if (pid) {
    uint32_t current = *pid;
    std::optional<CallerProcess> info = env_.read_process(current);
    if (info) caller_args = info->args;
    std::vector<integrations::AgentPackage> packages;
    bool packages_read = false;
    for (size_t visited = 0; visited < kMaxWalk; ++visited) {
      auto found = env_.session_for_pid(current);
      if (!info) {
        session = std::move(found);
        break;
      }
      if (current != *pid && !identity.agent) {
        if (!packages_read) {
          packages = integrations::agent_packages();
          packages_read = true;
        }
        identity.agent = integrations::identify_agent_cli(info->name, info->exe, info->args, packages);
      }
      if (found) {
        session = std::move(found);
        break;
      }
      if (info->ppid == 0) break;
      auto parent = env_.read_process(info->ppid);
      // A parent younger than its child is another process that took the id.
      if (!parent || parent->start > info->start) break;
      current = info->ppid;
      info = std::move(parent);
    }
  }
  identity.terminal = std::move(session);
  return {std::move(identity), std::move(caller_args)};
}

std::shared_ptr<const CallerRegistry::CachedIdentity> CallerRegistry::cached_walk(uint32_t pid) {
  std::lock_guard lock(cache_mutex_);
  auto it = cache_.find(pid);
  if (it == cache_.end() || env_.now() - it->second->computed >= kIdentityLifetime) return nullptr;
  return it->second;
}

CallerIdentity CallerRegistry::resolve_caller_identity(std::optional<std::string_view> client_label,
                                                       std::optional<uint32_t> pid) {
  std::shared_ptr<const CachedIdentity> cached;
  if (pid) {
    std::lock_guard lock(cache_mutex_);
    auto it = cache_.find(*pid);
    if (it != cache_.end() && env_.now() - it->second->computed < kIdentityLifetime &&
        (!it->second->walked.identity.terminal || env_.session_live(*it->second->walked.identity.terminal)))
      cached = it->second;
  }
  auto labelled = [&](CallerIdentity identity) {
    if (client_label && !client_label->empty())
      if (auto agent = integrations::agent_from_client_label(*client_label)) identity.agent = std::move(agent);
    return identity;
  };
  if (cached) {
    CallerIdentity identity = labelled(cached->identity);
    // The usual case: the same label as before, nothing to store.
    if (identity == cached->identity) return identity;
    auto updated = std::make_shared<const CachedIdentity>(CachedIdentity{identity, cached->walked, cached->computed});
    std::lock_guard lock(cache_mutex_);
    cache_[*pid] = std::move(updated);
    return identity;
  }
  Walk walked = walk(pid);
  CallerIdentity identity = labelled(walked.identity);
  if (pid) {
    auto now = env_.now();
    auto entry = std::make_shared<const CachedIdentity>(CachedIdentity{identity, std::move(walked), now});
    std::lock_guard lock(cache_mutex_);
    std::erase_if(cache_, [&](const auto& e) { return now - e.second->computed >= kIdentityLifetime; });
    cache_[*pid] = std::move(entry);
  }
  return identity;
}

bool CallerRegistry::client_may_use_files(const GatewayNeighbours& neighbours, const std::filesystem::path& data_dir,
                                          std::optional<uint32_t> pid,
                                          const std::optional<std::string>& identity_terminal,
                                          const std::optional<std::string>& registration) {
  // The walk the identity of this request was resolved from, when it is
  // still fresh (it holds no client label): the tree is not read twice.
  std::shared_ptr<const CachedIdentity> cached = pid ? cached_walk(*pid) : nullptr;
  std::optional<Walk> fresh;
  if (!cached) fresh = walk(pid);
  const Walk* walked = cached ? &cached->walked : &*fresh;
  std::optional<std::string> agent;
  if (registration && !registration->empty()) {
    if (!registered_for_process(walked->caller_args, *registration)) return false;
  } else {
    const CallerIdentity& tree = walked->identity;
    if (identity_terminal && (!tree.terminal || tree.terminal == identity_terminal)) agent = tree.agent;
  }
  return client_is_connected(neighbours, data_dir, env_.home(), registration, agent);
}

bool CallerRegistry::registered_for_process(const std::vector<std::string>& args, std::string_view registration) {
  for (size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == "--client" && args[i + 1] == registration) return true;
  return false;
}

bool CallerRegistry::client_is_connected(const GatewayNeighbours& neighbours, const std::filesystem::path& data_dir,
                                         const std::optional<std::filesystem::path>& home,
                                         const std::optional<std::string>& registration,
                                         const std::optional<std::string>& agent) {
  std::string bridge = bridge_script_path(data_dir);
  if (registration && !registration->empty()) {
    auto clients = neighbours.list_mcp_clients(data_dir, bridge);
    if (!clients) return false;
    return std::any_of(clients->begin(), clients->end(),
                       [&](const RegisteredClient& c) { return c.id == *registration && c.registered; });
  }
  if (!agent || !home) return false;
  for (const auto& target : neighbours.agent_config_targets(*home)) {
    if (target.id != *agent) continue;
    std::error_code ec;
    bool detected = std::any_of(target.detection_dirs.begin(), target.detection_dirs.end(),
                                [&](const std::filesystem::path& d) { return std::filesystem::exists(d, ec); });
    if (!detected) continue;
    auto text = neighbours.read_config_text(target.config_file);
    if (!text) return false;
    auto check = neighbours.check_agent_registration(target, *text, bridge);
    return check.registered && !check.error;
  }
  return false;
}

std::optional<uint64_t> CallerRegistry::process_start_time(uint32_t pid) {
  auto p = env_.read_process(pid);
  if (!p) return std::nullopt;
  return p->start;
}

void CallerRegistry::record_client_activity(const CallerIdentity& identity, std::optional<uint32_t> pid,
                                            std::optional<std::string_view> registration, const sorted_json& request,
                                            const sorted_json& result, const std::string& revision) {
  if (!pid || !identity.terminal) return;
  if (result.is_object() && result.contains("error")) return;
  std::string key = *identity.terminal + ":" + std::to_string(*pid);
  const sorted_json* method = request.is_object() && request.contains("method") ? &request["method"] : nullptr;
  std::string_view m = method && method->is_string() ? std::string_view(method->get_ref<const std::string&>()) : "";

  std::lock_guard lock(activity_mutex_);
  if (m == "initialize") {
    if (activity_.size() >= kActivityCapacity && !activity_.contains(key)) {
      auto oldest = activity_.end();
      for (auto it = activity_.begin(); it != activity_.end(); ++it)
        if (oldest == activity_.end() || it->second.last_seen < oldest->second.last_seen) oldest = it;
      if (oldest != activity_.end()) activity_.erase(oldest);
    }
    const sorted_json* name = nullptr;
    if (request.contains("params") && request["params"].is_object()) {
      const auto& params = request["params"];
      if (params.contains("clientInfo") && params["clientInfo"].is_object() && params["clientInfo"].contains("name"))
        name = &params["clientInfo"]["name"];
    }
    if (!name || !name->is_string()) return;
    std::string filtered = client_name_of(name->get_ref<const std::string&>());
    if (trim_unicode_white_space(filtered).empty()) return;
    std::optional<std::string> reg;
    if (registration && is_uuid_text(*registration)) reg = std::string(*registration);
    activity_[key] = ClientActivity{.process_start = process_start_time(*pid),
                                    .name = std::move(filtered),
                                    .terminal = *identity.terminal,
                                    .registration = std::move(reg),
                                    .synced_revision = std::nullopt,
                                    .last_seen = env_.now(),
                                    .agent = identity.agent,
                                    .pid = *pid};
    return;
  }
  auto it = activity_.find(key);
  if (it == activity_.end()) return;
  if (m == "tools/list" && result.is_object() && result.contains("tools") && result["tools"].is_array())
    it->second.synced_revision = revision;
  it->second.last_seen = env_.now();
}

std::vector<DiscoveredClient> CallerRegistry::list_discovered_clients(const std::string& revision) {
  std::vector<DiscoveredClient> out;
  std::lock_guard lock(activity_mutex_);
  auto now = env_.now();
  for (const auto& [key, a] : activity_) {
    if (!a.synced_revision || !env_.session_live(a.terminal) || !a.process_start) continue;
    auto p = env_.read_process(a.pid);
    if (!p || p->start != *a.process_start) continue;
    out.push_back(DiscoveredClient{
        .id = key,
        .name = a.name,
        .registration = a.registration,
        .agent = a.agent,
        .last_seen = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - a.last_seen).count()),
        .synced = *a.synced_revision == revision});
  }
  return out;
}

size_t CallerRegistry::activity_count() {
  std::lock_guard lock(activity_mutex_);
  return activity_.size();
}

CallerRegistry& process_caller_registry() {
  static auto* registry = new CallerRegistry(system_caller_environment());
  return *registry;
}

}  // namespace qm::plugins
