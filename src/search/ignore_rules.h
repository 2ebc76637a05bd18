#pragma once
// The rules of one ignore file (".gitignore", ".ignore", ".git/info/exclude")
// in Git's format, compiled once: plain names and "*.ext" rules go into hash
// maps, the rest into our glob matcher; no regular expression runs per path.
// A path is matched relative to the folder the file belongs to. The last rule
// that matches decides: ignore, or whitelist for a "!" rule.
//
// Git's format: blank lines and "#" comments are skipped ("\#" and "\!" are
// literal); trailing blanks are dropped unless escaped; "!" negates; a
// trailing "/" matches folders only; a rule with a "/" before its end is
// anchored to the file's folder, one without matches a name at any depth.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "search/glob.h"

namespace qm::search {

enum class IgnoreOutcome { None, Ignore, Whitelist };

struct IgnoreRule {
  std::string line;  // as written in the file
  size_t line_number = 0;
  bool whitelist = false;
  bool dir_only = false;
};

struct IgnoreMatch {
  IgnoreOutcome outcome = IgnoreOutcome::None;
  const IgnoreRule* rule = nullptr;  // the deciding rule
};

class IgnoreFile {
 public:
  // Lines that do not compile are left out and noted in errors().
  static std::shared_ptr<const IgnoreFile> parse(std::string_view text);

  // rel_path: "/"-separated, relative to the file's folder, no leading "/".
  IgnoreMatch match(std::string_view rel_path, bool is_dir) const;
  bool empty() const { return rules_.empty(); }
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  struct GlobRule {
    size_t index;
    bool anchored;  // matched against the whole relative path, else the name
    Glob glob;
  };
  void add_best(size_t index, bool is_dir, size_t& best, bool& found) const;

  std::vector<IgnoreRule> rules_;
  std::unordered_map<std::string, std::vector<size_t>> names_;       // exact name
  std::unordered_map<std::string, std::vector<size_t>> extensions_;  // "*.ext"
  std::vector<GlobRule> globs_;
  std::vector<std::string> errors_;
};

}  // namespace qm::search
