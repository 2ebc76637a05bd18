/*
 * Finds, creates and switches skills in the folders that kSkillHarnesses lays out. The listing
 * walks them in two passes, real folders first and links after, and keys each skill by its
 * resolved path so that it appears once. Creation checks its input, writes a template file and
 * reads it back through read_skill, the reader the listing uses too. Switching takes a folder only
 * if the listing would hold it, then renames the skill file inside it.
 */
#include "skills/skills.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <unordered_map>

#include "core/atomic_file.h"
#include "core/unicode_case.h"
#include "core/unicode_text.h"
#include "framework/json.h"

namespace qm::skills {
namespace {

namespace fs = std::filesystem;

std::unexpected<Error> os_error(const std::error_code& ec) {
  return fail(os_error_sentence(ec.value()));
}

// Fails for a path that does not exist, which is how dangling links are told apart.
std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);  // realpath: every link resolved, absolute
  if (ec) return std::nullopt;
  return c;
}

// Every skill found so far, with the index of each real folder: a folder
// reached again (through a link) is looked up, not searched for.
struct Found {
  std::vector<SkillEntry> entries;
  // Holds indexes rather than pointers, because `entries` moves its elements as it grows.
  std::unordered_map<std::string, size_t> by_canonical;

  // Adds the harness to the entry that already holds this folder; false when none does.
  bool note_link(const fs::path& c, const std::string& id) {
    auto it = by_canonical.find(c.native());
    if (it == by_canonical.end()) return false;
    SkillEntry& entry = entries[it->second];
    auto& from = entry.linked_from;
    // The entry's own harness and repeats are left out. Three rows share the id "opencode", so
    // links to one folder from two of them add that id once.
    if (entry.harness != id && std::find(from.begin(), from.end(), id) == from.end()) from.push_back(id);
    return true;
  }
  void add(SkillEntry entry, const fs::path& c) {
    // The index is taken before the push, so it is the new entry's. Callers try note_link first,
    // since emplace would keep the older index for a folder already held.
    by_canonical.emplace(c.native(), entries.size());
    entries.push_back(std::move(entry));
  }
};

// Every skill of every harness, each real folder once, in the order found.
Found find_skills(const fs::path& home) {
  Found found;
  // Links wait until all real folders are in, so a skill is listed under the harness that holds it
  // even when an earlier row links to it: a link in .agents/skills to a folder in .claude/skills
  // gives harness "claude" with "agents" in linked_from.
  std::vector<std::pair<fs::path, std::string>> links;

  for (const auto& h : skill_harness_dirs(home)) {
    std::error_code ec;
    fs::directory_iterator it(h.dir, ec);
    if (ec) continue;
    // An entry that is no link is its folder's real path plus its name: one
    // resolution per folder, not one per skill.
    const auto real_dir = canonical_of(h.dir);
    if (!real_dir) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path name = it->path().filename();
      // The entry shows this path, through the skills folder as named in the table; `c` serves
      // only as the key.
      fs::path p = h.dir / name;
      std::error_code type_ec;
      if (it->is_symlink(type_ec)) {  // the type the folder listing gave, mostly without a call
        if (auto c = canonical_of(p)) links.emplace_back(std::move(*c), h.id);  // else dangling, or gone meanwhile
        continue;
      }
      if (type_ec) continue;  // gone meanwhile
      const fs::path c = *real_dir / name;
      // Hits when two skills folders resolve to the same place, as when .claude/skills is itself a
      // link to .agents/skills; then only the id is added.
      if (found.note_link(c, h.id)) continue;
      if (auto entry = read_skill(p, h.id, h.name)) found.add(std::move(*entry), c);
    }
  }

  // Folders reached only through links are listed under their target's path.
  for (const auto& [c, id] : links) {
    // Of two links to the same outside folder, the first adds the entry and the second only its
    // harness.
    if (found.note_link(c, id)) continue;
    // The ids in `links` come from this table, so a row is found; the first row of an id supplies
    // the name.
    auto row = std::find_if(kSkillHarnesses.begin(), kSkillHarnesses.end(), [&](const auto& h) { return h.id == id; });
    if (auto entry = read_skill(c, id, std::string(row->name))) found.add(std::move(*entry), c);
  }
  return found;
}

// Whether the listing would hold the real folder `c`: some skills folder has
// it, or a link to it, and it holds a skill. Only links are resolved and only
// this folder is read.
bool is_listed_folder(const fs::path& home, const fs::path& c) {
  // `c` must already be canonical, as it is split here and compared with resolved paths.
  const fs::path parent = c.parent_path(), name = c.filename();
  bool reached = false;
  for (const auto& h : skill_harness_dirs(home)) {
    std::error_code ec;
    fs::directory_iterator it(h.dir, ec);
    if (ec) continue;
    const auto real_dir = canonical_of(h.dir);
    if (!real_dir) continue;
    // An entry that is no link can be `c` only if this skills folder is its parent, while a link
    // may lead there from anywhere.
    const bool holds_it = *real_dir == parent;
    for (; !reached && it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      if (it->is_symlink(type_ec)) {
        auto target = canonical_of(h.dir / it->path().filename());
        reached = target && *target == c;
      } else {
        reached = !type_ec && holds_it && it->path().filename() == name;
      }
    }
    if (reached) break;
  }
  // The empty harness id and name do no harm, because only whether an entry comes back matters.
  return reached && read_skill(c, "", "").has_value();
}

// With just these ASCII characters the 64 counts bytes and characters alike, and no "/" or "." can
// get in, so the name stays a single path part below the skills folder.
bool is_valid_skill_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '-' || name.back() == '-') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace

fw::json to_json(const SkillRoot& root) {
  fw::json out = fw::json::object();
  out["id"] = root.id;
  out["name"] = root.name;
  out["path"] = root.path;
  out["exists"] = root.exists;
  return out;
}

std::vector<HarnessDir> skill_harness_dirs(const fs::path& base) {
  std::vector<HarnessDir> out;
  for (const auto& h : kSkillHarnesses)
    out.push_back({std::string(h.id), std::string(h.name), base / std::string(h.folder)});
  return out;
}

std::vector<SkillRoot> list_skill_roots(const fs::path& home) {
  std::vector<SkillRoot> roots;
  for (const auto& h : skill_harness_dirs(home)) {
    // The three "opencode" rows give one root, .config/opencode/skills.
    if (std::any_of(roots.begin(), roots.end(), [&](const SkillRoot& r) { return r.id == h.id; })) continue;
    std::error_code ec;
    // An error while checking counts as not existing.
    roots.push_back({h.id, h.name, path_text(h.dir), fs::is_directory(h.dir, ec)});
  }
  return roots;
}

std::vector<SkillEntry> list_skills(const fs::path& home) {
  std::vector<SkillEntry> found = find_skills(home).entries;
  std::vector<std::pair<std::string, SkillEntry>> keyed;
  keyed.reserve(found.size());
  // Lower-cases each name once instead of in every comparison. std::move is only a cast here, so
  // the key is made from the name before the entry is moved.
  for (auto& entry : found) keyed.emplace_back(to_lower_full(entry.name), std::move(entry));
  // Stable, so entries equal in both name and harness keep the order in which they were found.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;  // std::string compares bytes as unsigned
    return a.second.harness < b.second.harness;
  });
  std::vector<SkillEntry> out;
  out.reserve(keyed.size());
  for (auto& [key, entry] : keyed) out.push_back(std::move(entry));
  return out;
}

std::string json_string_literal(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Unsigned, so that where char is signed the bytes from 0x80 up don't compare as below 0x20.
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += "\"";
  return out;
}

Result<SkillEntry> create_skill(const fs::path& home, std::string_view harness, std::string_view name,
                                std::string_view description) {
  if (!is_valid_skill_name(name)) return fail("Use lowercase letters, digits and hyphens (up to 64 characters)");
  // Trimming comes before the replacing, so line breaks at the ends vanish and a text of nothing
  // else is refused as empty. Inside, each break character becomes one space: CR LF gives two.
  std::string d(trim_unicode_white_space(description));
  std::replace(d.begin(), d.end(), '\r', ' ');
  std::replace(d.begin(), d.end(), '\n', ' ');
  if (d.empty()) return fail("Describe when an agent should use this skill");
  auto row = std::find_if(kSkillHarnesses.begin(), kSkillHarnesses.end(), [&](const auto& h) { return h.id == harness; });
  if (row == kSkillHarnesses.end()) return fail("Unknown skills folder");

  fs::path folder = home / std::string(row->folder) / std::string(name);
  std::error_code ec;
  // A plain file of that name is refused too.
  if (fs::exists(folder, ec)) return fail("A skill named \"" + std::string(name) + "\" already exists there");
  // Also makes the harness's skills folder when it is not there yet.
  fs::create_directories(folder, ec);
  if (ec) return os_error(ec);

  // The quotes keep a colon or "#" in the description part of its text for a YAML reader.
  std::string text = "---\nname: " + std::string(name) + "\ndescription: " + json_string_literal(d) + "\n---\n\n# " +
                     std::string(name) + "\n\nDescribe the steps the agent should follow.\n";
  if (auto s = atomic_write_file(folder / kSkillFile, text); !s) {
    // A failure with a system error number gets the same wording as the other file errors; one
    // without keeps its own message.
    if (s.error().errno_value) return os_error(std::error_code(s.error().errno_value, std::generic_category()));
    return fail(s.error().message);
  }
  auto entry = read_skill(folder, std::string(row->id), std::string(row->name));
  if (!entry) return fail("The skill could not be read back");
  return std::move(*entry);
}

Status set_skill_enabled(const fs::path& home, const fs::path& dir, bool enabled) {
  // A link is followed, so the rename happens in the real folder and shows for every harness that
  // reaches it.
  auto c = canonical_of(dir);
  if (!c) return fail("Skill folder not found");
  if (!is_listed_folder(home, *c)) return fail("This folder is not in a skills directory");
  fs::path from = *c / (enabled ? kDisabledSkillFile : kSkillFile);
  fs::path to = *c / (enabled ? kSkillFile : kDisabledSkillFile);
  // Must come before the next test, which would otherwise report success with both files present.
  if (is_file(from) && is_file(to))
    return fail("Both SKILL.md and SKILL.md.disabled exist in this folder; keep one of them");
  // Already in the wanted state, which counts as success.
  if (is_file(to)) return {};
  std::error_code ec;
  // is_listed_folder has just seen a skill file here and it wasn't `to`, so `from` exists unless
  // the folder changed meanwhile.
  fs::rename(from, to, ec);
  if (ec) return os_error(ec);
  return {};
}

}  // namespace qm::skills
