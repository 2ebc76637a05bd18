/*
 * Parses ignore-file text into numbered rules and finds the last one that applies to a path. Plain
 * names and simple extensions go into hash-style lookups by key, and other patterns become globs,
 * so common rules need no pattern matching. All three groups store indexes into one rule list in
 * file order, and the highest matching index decides the result.
 */
#include "search/ignore_rules.h"

namespace qm::search {
namespace {

// A backslash counts because only the glob parser resolves escapes. Braces don't, as they are
// compiled as plain characters.
bool has_glob_meta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// Trailing blanks go unless escaped with a backslash.
std::string_view trim_trailing_blanks(std::string_view line) {
  size_t end = line.size();
  while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) {
    if (end >= 2 && line[end - 2] == '\\') break;
    --end;
  }
  return line.substr(0, end);
}

}  // namespace

std::shared_ptr<const IgnoreFile> IgnoreFile::parse(std::string_view text) {
  auto file = std::make_shared<IgnoreFile>();
  size_t number = 0, pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view raw = text.substr(pos, nl - pos);
    pos = nl + 1;
    // Blank lines and comments count too, so the numbers in rules and errors are those of the
    // file.
    ++number;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (number == 1 && raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
    std::string_view line = trim_trailing_blanks(raw);
    if (line.empty() || line.front() == '#') {
      if (nl == text.size()) break;
      continue;
    }
    // Keeps the line as written, with its trailing blanks and "!", while `p` is cut down to the
    // bare pattern.
    IgnoreRule rule{std::string(raw), number};
    std::string_view p = line;
    if (p.front() == '!') {
      rule.whitelist = true;
      p.remove_prefix(1);
    } else if (p.starts_with("\\!") || p.starts_with("\\#")) {
      p.remove_prefix(1);
    }
    // Done before the search for slashes, so "build/" stays unanchored and applies at any depth,
    // whereas "a/b" and "/build" are tied to the ignore file's folder.
    if (!p.empty() && p.back() == '/') {
      rule.dir_only = true;
      p.remove_suffix(1);
    }
    bool anchored = false;
    if (!p.empty() && p.front() == '/') {
      anchored = true;
      p.remove_prefix(1);
    }
    if (p.find('/') != std::string_view::npos) anchored = true;
    if (p.empty()) {
      if (nl == text.size()) break;
      continue;
    }
    // Must equal the position the rule gets at the end of the pass. A line that fails to compile
    // adds no rule, and the next one takes this index.
    size_t index = file->rules_.size();
    if (!anchored && !has_glob_meta(p)) {
      // "*.log" is stored as "log". "*.tar.gz" has to be a glob, because the lookup sees only the
      // text after a name's last dot.
      file->names_[std::string(p)].push_back(index);
    } else if (!anchored && p.size() > 2 && p[0] == '*' && p[1] == '.' && !has_glob_meta(p.substr(1)) &&
               p.substr(2).find('.') == std::string_view::npos) {
      file->extensions_[std::string(p.substr(2))].push_back(index);
    } else {
      auto glob = Glob::compile(p, {.literal_separator = true,
                                    .case_insensitive = false,
                                    .backslash_escape = true,
                                    .alternates = false,
                                    .lenient_recursive = true});
      if (!glob) {
        // A bad pattern costs only its own line; the remaining rules still load.
        file->errors_.push_back("line " + std::to_string(number) + ": " + glob.error().message);
        if (nl == text.size()) break;
        continue;
      }
      file->globs_.push_back({index, anchored, std::move(*glob)});
    }
    file->rules_.push_back(std::move(rule));
    if (nl == text.size()) break;
  }
  return file;
}

// `found` is needed because 0 is a valid index.
void IgnoreFile::add_best(size_t index, bool is_dir, size_t& best, bool& found) const {
  if (rules_[index].dir_only && !is_dir) return;
  if (!found || index > best) {
    best = index;
    found = true;
  }
}

// `rel_path` is relative to the ignore file's folder. The result points into `rules_`, so it must
// not outlive this object.
IgnoreMatch IgnoreFile::match(std::string_view rel_path, bool is_dir) const {
  if (rules_.empty()) return {};
  std::string_view name = rel_path;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t best = 0;
  bool found = false;
  if (!names_.empty()) {
    if (auto it = names_.find(std::string(name)); it != names_.end())
      for (size_t i : it->second) add_best(i, is_dir, best, found);
  }
  if (!extensions_.empty()) {
    if (auto dot = name.rfind('.'); dot != std::string_view::npos)
      if (auto it = extensions_.find(std::string(name.substr(dot + 1))); it != extensions_.end())
        for (size_t i : it->second) add_best(i, is_dir, best, found);
  }
  // Later rules win, so globs are tried from the last and stop below the best so far.
  for (auto it = globs_.rbegin(); it != globs_.rend(); ++it) {
    if (found && it->index < best) break;
    // Must precede the match: the first hit ends the loop, and a folder-only rule would hide an
    // earlier rule that does apply to a file.
    if (rules_[it->index].dir_only && !is_dir) continue;
    // Unanchored globs see only the last component: "*.tar.gz" is tested on "b.tar.gz" for
    // "a/b.tar.gz".
    if (it->glob.matches(it->anchored ? rel_path : name)) {
      add_best(it->index, is_dir, best, found);
      break;
    }
  }
  if (!found) return {};
  const IgnoreRule& r = rules_[best];
  return {r.whitelist ? IgnoreOutcome::Whitelist : IgnoreOutcome::Ignore, &r};
}

}  // namespace qm::search
