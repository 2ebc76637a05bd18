/*
 * Holds the MCP conversation with a plug-in's server: the handshake, numbered requests, the paged
 * tool list and the view HTML. Everything after the handshake goes through request, which calls
 * ensure_initialized first and repeats the handshake once if the server reports the session
 * expired. Protocol state, tool list and view cache have a mutex each, and none of the three is
 * held while another is taken, so they need no locking order. UpstreamSessions hands out one such
 * session per terminal and plug-in id and can reset a plug-in's sessions everywhere.
 */
#include "plugins/upstream/upstream_session.h"

#include "core/base64.h"
#include "core/paths.h"
#include "core/unicode_text.h"
#include "plugins/gateway/plugin_mcp.h"
#include "plugins/upstream/tool_entry.h"
#include "terminal/pty_session.h"

namespace qm::plugins {
using fw::sorted_json;

namespace {

constexpr std::chrono::seconds kInitializeLimit{20};
constexpr std::chrono::seconds kInitializedLimit{10};
constexpr std::chrono::seconds kToolsPageLimit{20};
constexpr std::chrono::seconds kViewReadLimit{60};
constexpr int kMaxToolPages = 20;
constexpr size_t kTerminalsBeforePrune = 64;

// SessionExpired arrives with an empty sentence, so its text is supplied here. Unauthorized needs
// no case because post_with_sign_in turns it into Failed.
std::string failure_text(const UpstreamFailure& f) {
  return f.kind == UpstreamFailure::Kind::SessionExpired ? "The plugin session expired" : f.sentence;
}

// A missing or non-boolean hint counts as not read-only, which makes request drop the cached views
// rather than keep stale ones.
bool tool_is_read_only(const sorted_json& tool) {
  const sorted_json* annotations = object_member(tool, "annotations");
  const sorted_json* hint = annotations ? object_member(*annotations, "readOnlyHint") : nullptr;
  return hint && hint->is_boolean() && hint->get<bool>();
}

}  // namespace

// client_ reads the URL through plugin_, because the parameter has already been moved from. This
// relies on plugin_ being declared before client_, since members are initialised in declaration
// order.
PluginUpstreamSession::PluginUpstreamSession(std::shared_ptr<const PluginSpec> plugin,
                                             std::shared_ptr<SignInStore> sign_ins)
    : plugin_(std::move(plugin)), sign_ins_(std::move(sign_ins)), client_(build_upstream_client(plugin_->server_url)) {}

// The mutex stays held across the network exchanges, so callers arriving together wait and then
// find the finished handshake. Every failure returns before initialized is set, which lets the
// next call try again.
Result<std::optional<std::string>> PluginUpstreamSession::ensure_initialized() {
  std::lock_guard lock(session_mutex_);
  if (protocol_.initialized) return protocol_.session_id;
  // The handshake uses id 0 and next_id_ starts at 1, so request numbers do not collide with it.
  sorted_json init = {{"jsonrpc", "2.0"},
                {"id", 0},
                {"method", "initialize"},
                {"params",
                 {{"protocolVersion", kUpstreamProtocolVersion},
                  {"capabilities",
                   {{"extensions", {{"io.modelcontextprotocol/ui", {{"mimeTypes", sorted_json::array({kViewMimeType})}}}}}}},
                  {"clientInfo", {{"name", "Quillmere"}, {"version", kVersion}}}}}};
  auto outcome = post_with_sign_in(*client_, *sign_ins_, *plugin_, std::nullopt, init, kInitializeLimit);
  if (auto* f = std::get_if<UpstreamFailure>(&outcome)) return fail(failure_text(*f));
  auto& reply = std::get<UpstreamReply>(outcome);
  if (!reply.answer) return fail("The plugin did not initialize");
  if (object_member(*reply.answer, "error")) return fail("The plugin refused to initialize");
  (void)post_with_sign_in(*client_, *sign_ins_, *plugin_, reply.session_id,
                          {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, kInitializedLimit);
  // The outcome of the initialized notification is discarded: the session counts as initialised
  // even if that post failed.
  protocol_.initialized = true;
  protocol_.session_id = reply.session_id;
  protocol_.instructions.reset();
  if (const sorted_json* result = object_member(*reply.answer, "result"))
    if (const sorted_json* text = object_member(*result, "instructions"); text && text->is_string())
      protocol_.instructions = text->get<std::string>();
  return protocol_.session_id;
}

Result<sorted_json> answer_result(const std::optional<sorted_json>& answer) {
  // The temporary copy selects the rvalue overload below, which may then move out of it while the
  // caller's answer stays intact.
  return answer_result(std::optional<sorted_json>(answer));
}

// An "error" member is looked at before "result", so an answer carrying both is a failure. An
// answer with neither, such as {"id":3}, succeeds with JSON null.
Result<sorted_json> answer_result(std::optional<sorted_json>&& answer) {
  if (!answer) return fail("The plugin sent no response");
  if (const sorted_json* error = object_member(*answer, "error")) {
    if (const sorted_json* message = object_member(*error, "message"); message && message->is_string())
      return fail(message->get<std::string>());
    return fail("The plugin reported an error");
  }
  // Moved out: a tool's result can be large.
  if (answer->is_object())
    if (auto it = answer->find("result"); it != answer->end()) return std::move(*it);
  return sorted_json(nullptr);
}

Result<sorted_json> PluginUpstreamSession::request(const std::string& method, const sorted_json& params,
                                                   std::chrono::milliseconds limit) {
  // Allows one fresh handshake per call. A second expiry in the same call is returned as a
  // failure, so a server that keeps forgetting sessions cannot hold the loop.
  bool renewed = false;
  for (;;) {
    auto session_id = TRY(ensure_initialized());
    // Taken inside the loop, so the repeated message goes out under a new id.
    uint64_t id = next_id_.fetch_add(1);
    // Built member by member: a list initialiser would copy the params twice.
    sorted_json message = sorted_json::object();
    message["id"] = id;
    message["jsonrpc"] = "2.0";
    message["method"] = method;
    message["params"] = params;
    auto outcome = post_with_sign_in(*client_, *sign_ins_, *plugin_, session_id, message, limit);
    if (auto* f = std::get_if<UpstreamFailure>(&outcome)) {
      if (f->kind == UpstreamFailure::Kind::SessionExpired && !renewed) {
        renewed = true;
        std::lock_guard lock(session_mutex_);
        // Clearing the state makes the next pass repeat the handshake. The lock ends at continue,
        // before ensure_initialized takes the same mutex, which is not recursive.
        protocol_ = Protocol{};
        continue;
      }
      return fail(failure_text(*f));
    }
    auto result = TRY(answer_result(std::move(std::get<UpstreamReply>(outcome).answer)));
    // A tool call that succeeded may have changed what the views show, so the cached HTML is
    // dropped unless the kept tool list marks the tool read-only. With no kept list, or a name
    // that is not in it, the call is treated as a write. A result with isError true leaves the
    // cache alone.
    if (method == "tools/call") {
      const sorted_json* is_error = object_member(result, "isError");
      if (!(is_error && is_error->is_boolean() && is_error->get<bool>())) {
        bool read_only = false;
        {
          std::lock_guard lock(tools_mutex_);
          if (tools_) {
            const sorted_json* name = object_member(params, "name");
            for (const auto& tool : *tools_) {
              const sorted_json* tool_name = object_member(tool, "name");
              if (name && tool_name && *tool_name == *name) {
                read_only = tool_is_read_only(tool);
                break;
              }
            }
          }
        }
        if (!read_only) {
          std::lock_guard lock(views_mutex_);
          view_cache_.clear();
        }
      }
    }
    return result;
  }
}

Result<sorted_json> PluginUpstreamSession::upstream_request(const std::string& method, const sorted_json& params,
                                                            std::chrono::seconds limit) {
  return request(method, params, limit);
}

Result<std::vector<sorted_json>> PluginUpstreamSession::list_upstream_tools() {
  {
    // Released before paging starts: request takes this mutex after a successful tools/call, and
    // those calls would otherwise wait for the whole listing.
    std::lock_guard lock(tools_mutex_);
    if (tools_) return *tools_;
  }
  std::vector<sorted_json> tools;
  std::optional<std::string> cursor;
  // The page limit stops a server that keeps sending cursors; the tools gathered by then are kept
  // as the list. If a page fails, TRY returns before tools_ is assigned, so a partial list caused
  // by an error is not cached.
  for (int page = 0; page < kMaxToolPages; ++page) {
    sorted_json params = sorted_json::object();
    if (cursor) params["cursor"] = *cursor;
    auto result = TRY(request("tools/list", params, kToolsPageLimit));
    if (const sorted_json* listed = object_member(result, "tools"); listed && listed->is_array())
      for (const auto& entry : *listed) {
        auto normalised = normalise_plugin_tool(entry);
        for (const auto& change : normalised.changes) log_plugin_once(plugin_->id, change);
        if (normalised.tool) tools.push_back(std::move(*normalised.tool));
      }
    const sorted_json* next = object_member(result, "nextCursor");
    if (!next || !next->is_string()) break;
    cursor = next->get<std::string>();
  }
  std::lock_guard lock(tools_mutex_);
  tools_ = tools;
  return tools;
}

// Once a list is kept it is final for this method: a name missing from it fails without asking the
// server. find_upstream_tool_fresh is the variant that asks again.
Result<sorted_json> PluginUpstreamSession::find_upstream_tool(const std::string& name) {
  auto named = [&](const sorted_json& tool) {
    const sorted_json* n = object_member(tool, "name");
    return n && n->is_string() && n->get_ref<const std::string&>() == name;
  };
  {
    // Every forwarded call asks: the kept list is searched in place, not copied.
    std::lock_guard lock(tools_mutex_);
    if (tools_) {
      for (const auto& tool : *tools_)
        if (named(tool)) return tool;
      return fail("Unknown tool " + name);
    }
  }
  auto tools = TRY(list_upstream_tools());
  for (auto& tool : tools)
    if (named(tool)) return std::move(tool);
  return fail("Unknown tool " + name);
}

// Looks in the current list first and, when the name is missing, drops that list and fetches a new
// one. This finds a tool the plug-in added after the list was kept, at the price of another
// listing for each unknown name.
Result<sorted_json> PluginUpstreamSession::find_upstream_tool_fresh(const std::string& name) {
  auto tools = TRY(list_upstream_tools());
  for (auto& tool : tools)
    if (const sorted_json* n = object_member(tool, "name");
        n && n->is_string() && n->get_ref<const std::string&>() == name)
      return std::move(tool);
  {
    std::lock_guard lock(tools_mutex_);
    tools_.reset();
  }
  return find_upstream_tool(name);
}

Result<sorted_json> choose_view_content(const sorted_json& result, const std::string& uri) {
  const sorted_json* contents = object_member(result, "contents");
  if (!contents || !contents->is_array() || contents->empty()) return fail("The plugin returned no view");
  // The first entry is the fallback when no entry carries the requested uri.
  const sorted_json* chosen = &(*contents)[0];
  for (const auto& c : *contents)
    if (const sorted_json* u = object_member(c, "uri");
        u && u->is_string() && u->get_ref<const std::string&>() == uri) {
      chosen = &c;
      break;
    }
  sorted_json content = *chosen;
  const sorted_json* mime = object_member(content, "mimeType");
  if (!mime || !mime->is_string() || mime->get_ref<const std::string&>() != kViewMimeType)
    return fail("The plugin view is not an MCP App");
  // A blob takes precedence over any text already present. The blob "SGk=", for example, sets text
  // to "Hi", so callers can read the HTML from text in either case.
  if (const sorted_json* blob = object_member(content, "blob"); blob && blob->is_string()) {
    auto bytes = base64_decode(blob->get_ref<const std::string&>());
    if (!bytes) return fail("The plugin view's blob is not valid base64: " + bytes.error().message);
    if (!is_valid_utf8(*bytes)) return fail("The plugin view's blob is not valid UTF-8 text");
    content["text"] = std::move(*bytes);
  }
  if (const sorted_json* text = object_member(content, "text"); !text || !text->is_string())
    return fail("The plugin view has no HTML");
  return content;
}

// Goes to the server even when the view is cached, and replaces the entry only after the content
// has been accepted. A failed fetch therefore leaves the earlier copy in place.
Result<sorted_json> PluginUpstreamSession::fetch_view_resource(const std::string& uri,
                                                               std::chrono::milliseconds limit) {
  auto result = TRY(request("resources/read", {{"uri", uri}}, limit));
  auto content = TRY(choose_view_content(result, uri));
  std::lock_guard lock(views_mutex_);
  view_cache_[uri] = content;
  return content;
}

Result<sorted_json> PluginUpstreamSession::read_view_resource(const std::string& uri) {
  {
    // The lock must end before fetch_view_resource, which takes the same mutex to store the
    // content.
    std::lock_guard lock(views_mutex_);
    if (auto it = view_cache_.find(uri); it != view_cache_.end()) return it->second;
  }
  return fetch_view_resource(uri, kViewReadLimit);
}

// A failed handshake is not reported: the caller gets nothing, just as for a plug-in without
// instructions. The flag is checked again under a new lock because a reset may have come in
// between.
std::optional<std::string> PluginUpstreamSession::upstream_instructions() {
  (void)ensure_initialized();
  std::lock_guard lock(session_mutex_);
  return protocol_.initialized ? protocol_.instructions : std::nullopt;
}

// The next request starts with a handshake and the next listing asks the server. Waiting for
// session_mutex_ can take as long as a handshake in progress. next_id_ is not reset, so numbers go
// on rising across sessions.
void PluginUpstreamSession::reset_session() {
  {
    std::lock_guard lock(session_mutex_);
    protocol_ = Protocol{};
  }
  {
    std::lock_guard lock(tools_mutex_);
    tools_.reset();
  }
  std::lock_guard lock(views_mutex_);
  view_cache_.clear();
}

UpstreamSessions::UpstreamSessions(std::shared_ptr<SignInStore> sign_ins) : sign_ins_(std::move(sign_ins)) {}

std::shared_ptr<PluginUpstreamSession> UpstreamSessions::session(const std::shared_ptr<const PluginSpec>& plugin,
                                                                 const std::string& terminal) {
  std::lock_guard lock(mutex_);
  // Pruning runs only when a new terminal meets a table of 64 or more, and removes terminals that
  // lookup_session no longer finds. If all 64 are still found, the table simply grows to 65. A
  // caller already holding a removed session keeps it alive through its shared pointer.
  if (terminals_.size() >= kTerminalsBeforePrune && !terminals_.contains(terminal))
    std::erase_if(terminals_, [](const auto& entry) { return terminal::lookup_session(entry.first) == nullptr; });
  auto& sessions = terminals_[terminal];
  auto& session = sessions[plugin->id];
  // The spec is used only at creation; later calls with the same plug-in id get the existing
  // session.
  if (!session) session = std::make_shared<PluginUpstreamSession>(plugin, sign_ins_);
  return session;
}

void UpstreamSessions::reset_plugin(const std::string& plugin_id) {
  std::vector<std::shared_ptr<PluginUpstreamSession>> found;
  {
    std::lock_guard lock(mutex_);
    for (auto& [terminal, sessions] : terminals_)
      if (auto it = sessions.find(plugin_id); it != sessions.end()) found.push_back(it->second);
  }
  // Done after mutex_ is released, because reset_session may wait for a handshake and would
  // otherwise hold up session() for every terminal.
  for (auto& s : found) s->reset_session();
}

}  // namespace qm::plugins
