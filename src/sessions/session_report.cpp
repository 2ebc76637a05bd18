/*
 * Turns a terminal's report file into a Report and records which terminal holds each agent
 * session. read_session_report passes the file's bytes to parse_report, which accepts or rejects
 * the text as a whole. Claims live in one mutex-guarded map for the process: claim_agent_session
 * adds to it under the key from claim_key, and forget_session_report removes entries by terminal.
 */
#include "sessions/session_report.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/strict_json.h"
#include "framework/json_fwd.h"
#include "platform/fd_io.h"
#include "platform/private_files.h"

namespace qm::sessions {
using fw::sorted_json;

namespace {

// Lock order: a leaf. Held for one lookup-and-insert or one sweep, never across file access.
struct Claims {
  std::mutex mutex;
  std::map<std::string, std::string> by_key;  // claim key -> terminal id
};

Claims& claims() {
  // Never destroyed: reader threads still ending at exit forget their claims here.
  static auto* c = new Claims();
  return *c;
}

// Absent and null both pass and leave `out` untouched; only a value of another type fails, and
// parse_report then rejects the whole report.
bool read_optional_text(const sorted_json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::optional<Report> parse_report(std::string_view text) {
  auto parsed = parse_json_strict<sorted_json>(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const sorted_json& o = *parsed;
  auto agent = o.find("agent");
  auto id = o.find("id");
  if (agent == o.end() || !agent->is_string() || id == o.end() || !id->is_string()) return std::nullopt;
  Report report;
  report.agent = agent->get<std::string>();
  report.id = id->get<std::string>();
  if (!read_optional_text(o, "path", report.path) || !read_optional_text(o, "cwd", report.cwd) ||
      !read_optional_text(o, "permission_mode", report.permission_mode)) {
    return std::nullopt;
  }
  // A missing list leaves `flags` empty, but null is rejected here, unlike in the optional texts
  // above.
  if (auto flags = o.find("flags"); flags != o.end()) {
    if (!flags->is_array()) return std::nullopt;
    for (const auto& f : *flags) {
      if (!f.is_string()) return std::nullopt;
      report.flags.push_back(f.get<std::string>());
    }
  }
  return report;
}

std::optional<Report> read_session_report(const std::filesystem::path& path) {
  auto fd = platform::open_regular_no_follow(path);
  if (!fd) return std::nullopt;
  auto read = platform::read_capped(fd->get(), kMaxReportBytes);
  if (!read || read->over_cap) return std::nullopt;
  return parse_report(read->bytes);
}

std::string claim_key(const Report& report) {
  // pi is resumed by its session file, so two pi reports with different ids but the same path
  // "/s/a" share the key "pi:/s/a".
  const std::string& reference = report.agent == "pi" && report.path ? *report.path : report.id;
  return report.agent + ":" + reference;
}

bool claim_agent_session(const Report& report, const std::string& terminal_id) {
  std::string key = claim_key(report);
  auto& c = claims();
  std::lock_guard lock(c.mutex);
  // When the key exists, try_emplace changes nothing and `it` shows the current holder.
  auto [it, inserted] = c.by_key.try_emplace(std::move(key), terminal_id);
  return inserted || it->second == terminal_id;
}

void forget_session_report(const std::string& terminal_id) {
  auto& c = claims();
  std::lock_guard lock(c.mutex);
  std::erase_if(c.by_key, [&](const auto& entry) { return entry.second == terminal_id; });
}

}  // namespace qm::sessions
