#pragma once
// Remotes, the current branch's upstream state, and fetch, pull and push.
// git_remotes and git_remote_status take only the runner lock, run by run;
// git_sync holds GitOperationLock for its whole body, so its runs get the
// 10-minute limit, and pull and push run the repository's hooks (fetch runs none).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "framework/json_fwd.h"

namespace qm::git {

struct RemoteStatus {
  uint32_t ahead = 0;
  uint32_t behind = 0;
  std::optional<std::string> remote;
  bool upstream = false;
  bool operator==(const RemoteStatus&) const = default;
};
fw::json to_json(const RemoteStatus& status);

// Reads the next white-space-separated token of `tokens` (from `*next`) as a
// count: "Missing upstream count" when none is left, else parse_u32's sentence.
Result<uint32_t> parse_upstream_count(const std::vector<std::string_view>& tokens, size_t* next);

// "rev-list --left-right --count" output: ahead (HEAD side), then behind.
Result<std::pair<uint32_t, uint32_t>> parse_left_right_counts(std::string_view output);

// The remote a publish would use: "origin" when listed, else the first line, else none.
std::optional<std::string> choose_publish_remote(std::string_view remote_listing);

Result<std::vector<std::string>> git_remotes(const std::filesystem::path& root);
Result<RemoteStatus> git_remote_status(const std::filesystem::path& root);

// The upstream of the current branch as "for-each-ref" prints it with
// remotename, remoteref, upstream and objectname separated by NULs.
struct UpstreamRecord {
  std::string remote, remote_ref, tracking_ref, commit;
};
// Trailing white space removed, then exactly four NUL-separated pieces; none otherwise.
std::optional<UpstreamRecord> parse_upstream_record(std::string_view output);

// One of "fetch", "pull", "pull-rebase", "push", "publish", "push-upstream",
// "force-push"; `remote`, when given, must be a configured remote (checked
// before the action). Failures are the sync sentences or git's.
Status git_sync(const std::filesystem::path& root, const std::string& action, const std::optional<std::string>& remote);

}  // namespace qm::git
