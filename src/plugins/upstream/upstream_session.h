#pragma once
// The program's MCP client for one remote plug-in in one terminal: initialises
// once (however many requests arrive together), numbers requests, starts again
// once when the server has forgotten the session, and caches the tool list and
// view HTML. The sessions of a process live in one table keyed by terminal and
// plug-in id, built with the sign-in store its sessions send tokens from.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugins/gateway/mcp_types.h"
#include "plugins/upstream/upstream_exchange.h"

namespace qm::plugins {

inline constexpr const char* kViewMimeType = "text/html;profile=mcp-app";

class PluginUpstreamSession final : public UpstreamSession {
 public:
  PluginUpstreamSession(std::shared_ptr<const PluginSpec> plugin, std::shared_ptr<SignInStore> sign_ins);

  Result<fw::sorted_json> upstream_request(const std::string& method, const fw::sorted_json& params,
                                           std::chrono::seconds limit) override;
  Result<std::vector<fw::sorted_json>> list_upstream_tools() override;
  Result<fw::sorted_json> find_upstream_tool(const std::string& name) override;
  Result<fw::sorted_json> read_view_resource(const std::string& uri) override;
  std::optional<std::string> upstream_instructions() override;

  Result<fw::sorted_json> find_upstream_tool_fresh(const std::string& name);
  Result<fw::sorted_json> fetch_view_resource(const std::string& uri, std::chrono::milliseconds limit);
  void reset_session();

  const PluginSpec& plugin() const { return *plugin_; }

 private:
  Result<std::optional<std::string>> ensure_initialized();
  Result<fw::sorted_json> request(const std::string& method, const fw::sorted_json& params,
                                  std::chrono::milliseconds limit);

  std::shared_ptr<const PluginSpec> plugin_;
  std::shared_ptr<SignInStore> sign_ins_;
  std::shared_ptr<UpstreamClient> client_;
  struct Protocol {
    bool initialized = false;
    std::optional<std::string> session_id;
    std::optional<std::string> instructions;
  };
  std::mutex session_mutex_;  // held for a whole initialisation
  Protocol protocol_;
  std::mutex tools_mutex_;
  std::optional<std::vector<fw::sorted_json>> tools_;
  std::mutex views_mutex_;
  std::map<std::string, fw::sorted_json> view_cache_;
  std::atomic<uint64_t> next_id_{1};
};

class UpstreamSessions {
 public:
  explicit UpstreamSessions(std::shared_ptr<SignInStore> sign_ins);

  // The session of a plug-in in a terminal, created when missing; never sends anything.
  std::shared_ptr<PluginUpstreamSession> session(const std::shared_ptr<const PluginSpec>& plugin,
                                                 const std::string& terminal);
  // Every session of the plug-in, in all terminals, starts afresh at its next use.
  void reset_plugin(const std::string& plugin_id);
  SignInStore& sign_ins() const { return *sign_ins_; }

 private:
  std::shared_ptr<SignInStore> sign_ins_;
  std::mutex mutex_;
  std::map<std::string, std::map<std::string, std::shared_ptr<PluginUpstreamSession>>> terminals_;
};

// Pure steps, for tests.
Result<fw::sorted_json> answer_result(const std::optional<fw::sorted_json>& answer);
Result<fw::sorted_json> answer_result(std::optional<fw::sorted_json>&& answer);
Result<fw::sorted_json> choose_view_content(const fw::sorted_json& result, const std::string& uri);

}  // namespace qm::plugins
