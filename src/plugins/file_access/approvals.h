#pragma once
// The user's consent to a tool acting for a terminal ("files", or "app:<id>"),
// and permission for paths outside the project folder. A waiting tool call
// puts a pending request into the state, the prompt goes to the window
// "main", and the call blocks (never on the main thread, never holding the
// lock) until the page answers through the approval commands, the request is
// dropped, or the time runs out. No request id ever reaches a tool result or
// a log line.
#include <functional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "plugins/file_access/file_access_state.h"

namespace qm::plugins {

using PromptDeliverer = std::function<void(fw::sorted_json prompt)>;

// "plugin-file-permission", or "app-window-open" with the "appWindow" member,
// to the window "main"; a failure is logged, never reported.
void deliver_file_approval_prompt(const fw::App& app, fw::sorted_json prompt);

FileStatus request_file_access_approval(FileAccess& access, const ScopeRef& scope, const std::string& subject,
                                        const std::string& app_name, const PromptDeliverer& deliver);

enum class ConsentDecision { Always, Session, Deny };
enum class PathDecision { Deny, File, Folder };

struct AnsweredConsent {
  std::string subject;
  std::string project_id;
};
// The caller holds the lock.
Result<AnsweredConsent> answer_consent_request(FileAccess& access, FileAccessState& state, const std::string& request_id,
                                               ConsentDecision decision);
std::pair<std::string, std::string> app_grant_key(const std::string& app, const std::string& project_id);

// The opened folder of a grant that covers `path` (a normalised absolute path).
FileResult<std::shared_ptr<const OpenedPath>> request_path_permission(FileAccess& access, const ScopeRef& scope,
                                                                      const std::string& path, bool directory,
                                                                      const PromptDeliverer& deliver);
// The caller holds the lock.
Status answer_path_permission(FileAccess& access, FileAccessState& state, const std::string& request_id,
                              PathDecision decision);

}  // namespace qm::plugins
