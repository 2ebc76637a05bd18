/*
 * Asks the user for permission on behalf of a waiting tool call and turns the answer into a grant
 * or a refusal. Both request functions work alike: under the lock they look for an existing grant
 * and file a pending entry with the sending end of a channel, then they release the lock, deliver
 * the prompt and wait on the receiving end. The answer functions run with the lock already held,
 * take the entry out by its id, update the grant tables and send the reply. Because the entry is
 * taken out, an id can be answered only once.
 */
#include "plugins/file_access/approvals.h"

#include "common/events/emit.h"
#include "common/filesystem/path_text.h"
#include "core/log.h"
#include "core/unicode_text.h"
#include "core/uuid.h"
#include "framework/json.h"

namespace qm::plugins {
using fw::sorted_json;

namespace {

constexpr size_t kMaxPending = 16;
constexpr size_t kMaxPathGrants = 256;

// Scope tokens are UUIDs and contain no bar, so key_scope_is_live can recover the token by cutting
// at the first one: token t1 and subject "app:notes" give "t1|app:notes".
std::string consent_key(const std::string& token, const std::string& subject) { return token + "|" + subject; }

}  // namespace

// A prompt with an "appWindow" member is sent as that member alone; its other fields are left out
// of the event.
void deliver_file_approval_prompt(const fw::App& app, sorted_json prompt) {
  std::string event = "plugin-file-permission";
  fw::json payload;
  if (prompt.is_object() && prompt.contains("appWindow")) {
    event = "app-window-open";
    payload = fw::json(prompt["appWindow"]);
  } else {
    payload = fw::json(prompt);
  }
  if (auto error = events::emit_safe_to_main(app, event, std::move(payload)))
    log_line("plugins", "File approval could not be delivered: " + *error);
}

std::pair<std::string, std::string> app_grant_key(const std::string& app, const std::string& project_id) {
  return {app, project_id};
}

// Returns at once when a grant or a recent denial settles the matter, otherwise blocks for up to
// env.answer_wait. Success is an empty status. A timeout refuses this call but records no denial,
// so the next call may prompt again.
FileStatus request_file_access_approval(FileAccess& access, const ScopeRef& scope, const std::string& subject,
                                        const std::string& app_name, const PromptDeliverer& deliver) {
  const auto& env = access.env();
  std::string label = subject == "files" ? "Quillmere file access" : "agents to control " + app_name;
  std::string refusal = "The user did not allow " + label + " for this terminal.";
  std::string key = consent_key(scope->token, subject);
  std::string id = uuid_v4();
  std::optional<AnswerChannel<bool>::Receiver> receiver;
  {
    auto lock = access.state().lock();
    if (!lock) return file_access_error("file-unavailable", std::string(kPoisonedLock));
    FileAccessState& state = **lock;
    // An app grant is looked up by app and project, so "app:notes" in project p1 searches for
    // {"notes", "p1"}. The files grant is one flag that holds for every project.
    if (subject.starts_with("app:")) {
      if (state.app_grants.count({subject.substr(4), scope->project_id})) return {};
    } else if (state.files_always) {
      return {};
    }
    if (state.session_grants.count(key)) return {};
    // Grants are checked before denials, so a grant given later wins over a remembered refusal.
    // With the default 30 seconds, a retry 29 seconds after the denial is refused without a
    // prompt, and one at 30 seconds prompts again.
    if (auto it = state.recent_denials.find(key); it != state.recent_denials.end()) {
      if (env.now() - it->second < env.denial_memory)
        return file_access_error("not-authorized", refusal + " Do not retry.");
    }
    if (state.pending_consents.size() >= kMaxPending)
      return file_access_error("permission-queue-full", "Too many pending approvals.");
    auto [sender, rx] = AnswerChannel<bool>::make();
    receiver.emplace(std::move(rx));
    // The entry must be in the table before the prompt goes out, or a quick answer would find no
    // request with this id.
    state.pending_consents.emplace(
        id, PendingConsent{std::move(sender), scope->token, subject, scope->project_id, env.now(), false});
  }

  deliver(sorted_json{{"requestId", id},
                      {"access", "consent"},
                      {"subject", subject},
                      {"label", label},
                      {"terminal", scope->session_id},
                      {"projectId", scope->project_id},
                      {"rootPath", scope->root_path},
                      {"path", scope->root_path},
                      {"directory", false}});

  enum class Outcome { Yes, No, NotShown } outcome = Outcome::No;
  using W = AnswerChannel<bool>::Receiver::Wait;
  // The wait has two stages. The first, 5 seconds by default, only finds out whether the prompt
  // appeared; a request marked seen by then gets the rest, 60 - 5 = 55 seconds. This needs
  // answer_wait to be no shorter than seen_wait.
  W waited = receiver->wait_for(env.seen_wait);
  if (waited == W::TimedOut) {
    bool seen = false;
    // The lock is taken just long enough to read the flag, and is released before the second wait
    // so that the answer can get in.
    if (auto lock = access.state().lock()) {
      auto it = (*lock)->pending_consents.find(id);
      seen = it != (*lock)->pending_consents.end() && it->second.seen;
    }
    if (!seen) outcome = Outcome::NotShown;
    else waited = receiver->wait_for(env.answer_wait - env.seen_wait);
  }
  // A wait that ends without an answer, by timeout or because the request was dropped, leaves the
  // outcome at No.
  if (waited == W::Answered) outcome = receiver->value() ? Outcome::Yes : Outcome::No;
  // An answered request is already out of the table, so this does nothing then. After a timeout it
  // frees the slot that counts towards kMaxPending.
  if (auto lock = access.state().lock()) (*lock)->pending_consents.erase(id);

  switch (outcome) {
    case Outcome::Yes:
      return {};
    case Outcome::No:
      return file_access_error("not-authorized", refusal);
    case Outcome::NotShown:
      return file_access_error("dialog-unavailable",
                               "Quillmere could not show its permission dialog. Ask the user to restart Quillmere.");
  }
  return file_access_error("not-authorized", refusal);
}

Result<AnsweredConsent> answer_consent_request(FileAccess& access, FileAccessState& state, const std::string& request_id,
                                               ConsentDecision decision) {
  // Taking the entry out first also keeps answer_others from meeting it again; its own reply is
  // sent separately in each case below.
  auto node = state.pending_consents.extract(request_id);
  if (!node) return fail("This request is no longer pending.");
  PendingConsent request = std::move(node.mapped());
  std::string key = consent_key(request.token, request.subject);
  bool app = request.subject.starts_with("app:");
  // Grants other waiting requests that the same decision covers, so the user is not asked again
  // for something just allowed. The iterator comes from erase because the erased entry's own
  // iterator is no longer valid.
  auto answer_others = [&](auto covered) {
    for (auto it = state.pending_consents.begin(); it != state.pending_consents.end();) {
      if (covered(it->second)) {
        it->second.reply.send(true);
        it = state.pending_consents.erase(it);
      } else {
        ++it;
      }
    }
  };
  switch (decision) {
    case ConsentDecision::Always:
      if (app) state.app_grants.insert({request.subject.substr(4), request.project_id});
      else state.files_always = true;
      request.reply.send(true);
      // For an app the project must match too: allowing "app:notes" in p1 leaves a waiting
      // "app:notes" request from p2 pending. For files, the waiting requests of every project are
      // granted.
      answer_others([&](const PendingConsent& p) {
        return p.subject == request.subject && (!app || p.project_id == request.project_id);
      });
      break;
    case ConsentDecision::Session:
      state.session_grants.insert(key);
      request.reply.send(true);
      // Equal keys mean the same terminal registration and the same subject, so other terminals
      // still have to ask.
      answer_others([&](const PendingConsent& p) { return consent_key(p.token, p.subject) == key; });
      break;
    case ConsentDecision::Deny:
      // Only the answered request is refused here. Others with the same key keep waiting, while
      // new ones are turned away until the denial memory runs out.
      state.recent_denials[key] = access.env().now();
      request.reply.send(false);
      break;
  }
  return AnsweredConsent{request.subject, request.project_id};
}

// Returns the opened folder of a matching grant at once, or prompts and waits for one. Refusal,
// timeout and a dropped request all give the same not-authorized error.
FileResult<std::shared_ptr<const OpenedPath>> request_path_permission(FileAccess& access, const ScopeRef& scope,
                                                                      const std::string& path, bool directory,
                                                                      const PromptDeliverer& deliver) {
  const auto& env = access.env();
  std::string id = uuid_v4();
  std::optional<AnswerChannel<std::optional<PathGrant>>::Receiver> receiver;
  {
    auto lock = access.state().lock();
    if (!lock) return file_access_error("file-unavailable", std::string(kPoisonedLock));
    FileAccessState& state = **lock;
    // Checked under the same lock that files the request, so a scope already replaced or revoked
    // cannot add a new entry.
    if (!is_registered_scope(state, scope)) return file_access_error("not-authorized", std::string(kNotAuthorized));
    for (const auto& grant : state.path_grants) {
      if (grant.token != scope->token || grant.session_id != scope->session_id) continue;
      // A file grant matches its exact path only; a folder grant on /data also covers
      // /data/x/y.txt.
      if (grant.path == path || (grant.folder && path_within(path, grant.path))) return grant.opened;
    }
    auto now = env.now();
    // Expired entries go before the count is taken, so they cannot fill the 16 places and block
    // new requests.
    std::erase_if(state.pending_path_requests,
                  [&](const auto& entry) { return now - entry.second.created_at >= env.pending_lifetime; });
    if (state.pending_path_requests.size() >= kMaxPending)
      return file_access_error("permission-queue-full", "Too many pending file approvals.");
    auto [sender, rx] = AnswerChannel<std::optional<PathGrant>>::make();
    receiver.emplace(std::move(rx));
    state.pending_path_requests.emplace(id, PendingPathRequest{std::move(sender), path, now, scope, directory});
  }

  deliver(sorted_json{{"requestId", id},
                      {"terminal", scope->session_id},
                      {"projectId", scope->project_id},
                      {"rootPath", scope->root_path},
                      {"path", path},
                      {"access", "read"},
                      {"directory", directory}});

  using W = AnswerChannel<std::optional<PathGrant>>::Receiver::Wait;
  FileResult<std::shared_ptr<const OpenedPath>> outcome =
      file_access_error("not-authorized", std::string(kNotAuthorized));
  // Two things must hold: an answer arrived, and it carries a grant. A denial arrives as an empty
  // optional.
  if (receiver->wait_for(env.answer_wait) == W::Answered && receiver->value())
    outcome = receiver->value()->opened;
  if (auto lock = access.state().lock()) (*lock)->pending_path_requests.erase(id);
  return outcome;
}

Status answer_path_permission(FileAccess& access, FileAccessState& state, const std::string& request_id,
                              PathDecision decision) {
  // The request leaves the table whatever happens next. Each early failure below destroys its
  // sender, which ends the waiting call with a refusal, so the page cannot retry the same id with
  // another decision.
  auto node = state.pending_path_requests.extract(request_id);
  if (!node) return fail("This file approval is no longer pending.");
  PendingPathRequest request = std::move(node.mapped());
  if (access.env().now() - request.created_at >= access.env().pending_lifetime) return fail("This file approval expired.");
  if (decision == PathDecision::Deny) {
    request.reply.send(std::nullopt);
    return {};
  }
  if (decision == PathDecision::File && request.directory) return fail("Directory listing requires folder approval.");
  std::string folder;
  // Picks the folder to open. A folder decision on a directory request takes that directory; the
  // other cases take the parent, so for /data/a.txt the folder is /data whether the user allows
  // the file or the folder.
  if (decision == PathDecision::Folder && request.directory) {
    folder = request.path;
  } else {
    auto parent = files::parent_path(request.path);
    if (!parent) return fail("Missing parent folder");
    folder = *parent;
  }
  // The folder is opened now and the handle is shared by the grant, the waiting call and later
  // calls that the grant covers.
  auto opened = open_project_root(folder);
  if (!opened) return fail(opened.error().message);
  auto shared = std::make_shared<const OpenedPath>(std::move(*opened));
  std::string grant_path;
  if (decision == PathDecision::Folder) {
    grant_path = shared->final_path;
  } else {
    auto name = files::final_name(request.path);
    if (!name || !is_valid_utf8(*name)) return fail("Invalid file name");
    // The file's path is rebuilt from where the folder really opened, so the comparison below
    // notices when the requested path led somewhere else.
    auto normalized = normalize_agent_path(shared->final_path, *name);
    if (!normalized) return fail(normalized.error().message);
    grant_path = std::move(*normalized);
  }
  // A grant that would not open what was asked (the path moved meanwhile)
  // must not be recorded as given.
  bool covers = decision == PathDecision::Folder ? path_within(request.path, grant_path) : grant_path == request.path;
  if (!covers) return fail("The path changed before it could be allowed. Nothing was granted.");
  // A file grant names the file itself: one deleted, or replaced by a link,
  // while the prompt was up would be granted and then fail to open.
  if (decision == PathDecision::File && !open_in_scope(*shared, request.path, false))
    return fail("The path changed before it could be allowed. Nothing was granted.");
  PathGrant grant{request.scope->token, request.scope->session_id, std::move(grant_path), shared,
                  decision == PathDecision::Folder};
  // Checked before the reply goes out, so the caller is not handed a grant that the table has no
  // room for.
  if (state.path_grants.size() >= kMaxPathGrants) return fail("Too many file grants. Disable file access to clear them.");
  // Sending comes before recording: if nobody is left to receive the grant, it is not kept for
  // later calls either.
  if (!request.reply.send(grant)) return fail("The file request was cancelled.");
  state.path_grants.push_back(std::move(grant));
  return {};
}

}  // namespace qm::plugins
