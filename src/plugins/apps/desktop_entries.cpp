/*
 * Turns ".desktop" files into scan records holding a program path and the arguments to start it
 * with. For each data folder the scan gathers files by id, reads the entry group, checks type and
 * automation id, splits the Exec value into words, expands its field codes and resolves the first
 * word to an executable. An entry that fails one of these steps is left out and the scan goes on.
 * Nothing is cached here, so each scan reads the environment and the files again.
 */
#include "plugins/apps/desktop_entries.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/paths.h"
#include "core/text.h"
#include "integrations/cli_lookup.h"

namespace qm::plugins {
namespace fs = std::filesystem;
namespace {

// The escapes of a string value (\s \n \t \r \\); other backslashes stay for
// the Exec quoting rules.
std::string unescape_value(std::string_view v) {
  // A single pass, so a character made by one escape is never read again as part of another: the
  // three characters \\s become \s, not a space.
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      char n = v[i + 1];
      if (n == 's') { out += ' '; ++i; continue; }
      if (n == 'n') { out += '\n'; ++i; continue; }
      if (n == 't') { out += '\t'; ++i; continue; }
      if (n == 'r') { out += '\r'; ++i; continue; }
      if (n == '\\') { out += '\\'; ++i; continue; }
    }
    out += v[i];
  }
  return out;
}

std::string trim(std::string_view s) { return std::string(trim_ascii(s, " \t")); }

// The unlocalised keys of the "[Desktop Entry]" group; a key given twice keeps the first.
std::map<std::string, std::string> read_entry_group(const fs::path& file) {
  std::map<std::string, std::string> keys;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  bool in_group = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (t[0] == '[') {
      // Any other group header switches reading off, so keys of action groups further down cannot
      // mix with the entry's own.
      in_group = t == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    // Splits at the first "=" only; an Exec value such as "app --mode=x" keeps its later ones.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(std::string_view(line).substr(0, eq));
    if (key.find('[') != std::string::npos) continue;  // localised
    // Trimming comes before unescaping, so a space written as \s at either end of the value
    // survives.
    keys.emplace(key, unescape_value(trim(std::string_view(line).substr(eq + 1))));
  }
  return keys;
}

std::vector<fs::path> data_dirs() {
  std::vector<fs::path> out;
  const char* home = std::getenv("XDG_DATA_HOME");
  // A relative or empty XDG_DATA_HOME counts as unset and falls back to the folder under HOME.
  if (home && *home && fs::path(home).is_absolute()) out.emplace_back(home);
  else if (const char* h = std::getenv("HOME"); h && *h) out.push_back(fs::path(h) / ".local/share");
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string value = dirs && *dirs ? dirs : "/usr/local/share/:/usr/share/";
  std::stringstream ss(value);
  std::string d;
  while (std::getline(ss, d, ':'))
    if (!d.empty() && fs::path(d).is_absolute()) out.emplace_back(d);
  return out;
}

std::optional<std::string> resolve_program(const std::string& program) {
  // A name with a slash must be an absolute path, since a relative one would depend on our working
  // directory; a bare name is searched in PATH.
  fs::path p;
  if (program.find('/') != std::string::npos) {
    if (!fs::path(program).is_absolute()) return std::nullopt;
    p = program;
  } else {
    const char* path = std::getenv("PATH");
    auto found = integrations::find_executable_in(program, path ? path : "");
    if (!found) return std::nullopt;
    p = *found;
  }
  if (!integrations::is_executable_file(p)) return std::nullopt;
  return p.string();
}

}  // namespace

std::optional<std::vector<std::string>> parse_exec_value(std::string_view v) {
  std::vector<std::string> args;
  std::string cur;
  // Tracks an open argument separately from its text, so that "" yields an empty argument instead
  // of none.
  bool in_arg = false;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == ' ') {
      if (in_arg) args.push_back(std::move(cur)), cur.clear(), in_arg = false;
      continue;
    }
    if (c == '"') {
      // A quoted part joins the argument around it: a"b c"d is the one argument "ab cd", ended
      // only by a space outside quotes or by the end of the value.
      in_arg = true;
      bool closed = false;
      for (++i; i < v.size(); ++i) {
        char q = v[i];
        if (q == '"') { closed = true; break; }
        if (q == '\\') {
          if (i + 1 >= v.size()) return std::nullopt;
          char n = v[i + 1];
          if (n != '"' && n != '`' && n != '$' && n != '\\') return std::nullopt;
          cur += n;
          ++i;
          continue;
        }
        if (q == '`' || q == '$') return std::nullopt;  // must be escaped inside quotes
        cur += q;
      }
      if (!closed) return std::nullopt;
      continue;
    }
    // Reserved characters must be quoted.
    if (std::string_view("\t\n'\\><~|&;$*?#()`").find(c) != std::string_view::npos) return std::nullopt;
    in_arg = true;
    cur += c;
  }
  if (in_arg) args.push_back(std::move(cur));
  if (args.empty() || args[0].empty()) return std::nullopt;
  return args;
}

std::optional<std::vector<std::string>> exec_command_line(std::string_view value, const std::string& name,
                                                          const std::string& icon, const std::string& entry_file) {
  auto words = parse_exec_value(value);
  if (!words) return std::nullopt;
  constexpr std::string_view kDropped = "fFuUdDnNvm";
  std::vector<std::string> out;
  for (const std::string& word : *words) {
    // A dropped code standing alone removes the whole argument, while one inside a longer word
    // only expands to nothing: "--file=%f" becomes "--file=".
    if (word.size() == 2 && word[0] == '%' && kDropped.find(word[1]) != std::string_view::npos) continue;
    if (word == "%i") {
      if (!icon.empty()) {
        out.emplace_back("--icon");
        out.push_back(icon);
      }
      continue;
    }
    // Codes are expanded after the words are split, so a name or path with spaces put in for %c or
    // %k stays within one argument.
    std::string expanded;
    for (size_t i = 0; i < word.size(); ++i) {
      if (word[i] != '%') {
        expanded += word[i];
        continue;
      }
      if (++i >= word.size()) return std::nullopt;
      char code = word[i];
      if (code == '%') expanded += '%';
      else if (code == 'c') expanded += name;
      else if (code == 'k') expanded += entry_file;
      else if (code == 'i') expanded += icon;
      else if (kDropped.find(code) == std::string_view::npos) return std::nullopt;
    }
    out.push_back(std::move(expanded));
  }
  // The program word itself may have vanished, as with an Exec value of just "%f".
  if (out.empty() || out[0].empty()) return std::nullopt;
  return out;
}

bool is_automation_prog_id(std::string_view id) {
  if (id.empty() || !std::isalpha(static_cast<unsigned char>(id[0]))) return false;
  size_t i = 1;
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  while (i < id.size() && word(id[i])) ++i;
  std::string rest = ascii_lower(id.substr(i));
  if (!rest.starts_with(".application")) return false;
  // ".application" is 12 characters long; "Foo.Application.16" leaves ".16" here, where the dot
  // must be followed by digits up to the end.
  rest.erase(0, 12);
  if (rest.empty()) return true;
  if (rest[0] != '.' || rest.size() == 1) return false;
  for (size_t k = 1; k < rest.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(rest[k]))) return false;
  return true;
}

std::vector<ScanRecord> scan_desktop_entries() {
  std::vector<ScanRecord> out;
  std::set<std::string> seen;
  for (const auto& base : data_dirs()) {
    fs::path apps = base / "applications";
    std::error_code ec;
    if (!fs::is_directory(apps, ec)) continue;
    std::map<std::string, fs::path> by_id;  // byte order of the id
    for (auto it = fs::recursive_directory_iterator(apps, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->path().extension() != ".desktop") continue;
      std::string id = it->path().lexically_relative(apps).generic_string();
      // Subfolders become part of the id: "kde/foo.desktop" gets the id "kde-foo.desktop", the
      // form in which entries of different data folders are compared.
      std::replace(id.begin(), id.end(), '/', '-');
      by_id.emplace(id, it->path());
    }
    for (const auto& [id, file] : by_id) {
      if (!seen.insert(id).second) continue;  // an earlier folder's entry wins, even one that is not listed
      auto keys = read_entry_group(file);
      if (keys["Type"] != "Application" || keys["Hidden"] == "true") continue;
      // This reference stays valid although the lookups below may insert missing keys, because a
      // std::map never moves its elements. A missing key reads as empty text, which fails the
      // check for an automation id.
      const std::string& prog_id = keys["X-Quillmere-ProgId"];
      if (!is_automation_prog_id(prog_id)) continue;
      auto exec = exec_command_line(keys["Exec"], keys["Name"], keys["Icon"], file.string());
      if (!exec) continue;
      auto exe = resolve_program((*exec)[0]);
      if (!exe) continue;
      out.push_back({prog_id, *exe, keys["Name"], std::vector<std::string>(exec->begin() + 1, exec->end())});
    }
  }
  return out;
}

}  // namespace qm::plugins
