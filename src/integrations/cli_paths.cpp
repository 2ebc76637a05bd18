/*
 * Turns a path, a service id or an npm launcher into the file to run, and that file into a process
 * command. Two routes lead from a launcher to its entry: resolve_cli_entry_point reads the package
 * manifest, while resolve_npm_launcher tries known entries beside the launcher and then scans its
 * text through npm_shim_targets and resolve_shim_path. default_ai_cli_path gathers candidates in
 * order of preference and answers the first regular file. cli_command decides whether a file needs
 * node and gives the child the PATH from cli_search_path().
 */
#include "integrations/cli_paths.h"

#include <array>
#include <fstream>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "core/unicode_text.h"
#include "framework/json_fwd.h"
#include "integrations/agent_cli_catalogue.h"
#include "integrations/cli_lookup.h"
#include "platform/outside_file.h"

namespace qm::integrations {
using fw::sorted_json;

namespace fs = std::filesystem;

namespace {

// The extension without its dot, so "cli.JS" gives "js"; empty when there is none.
std::string lower_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return ascii_lower(ext);
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// At most the first `max` bytes of a regular file, or nothing when it cannot be read.
std::optional<std::string> read_head(const fs::path& path, size_t max) {
  // Tested before opening, because opening a named pipe for reading could block.
  if (!is_regular(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string buf(max, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(max));
  // A file shorter than `max` sets the eof and fail bits but not the bad bit, so it still counts
  // as read and is cut to gcount() below.
  if (in.bad()) return std::nullopt;
  buf.resize(static_cast<size_t>(in.gcount()));
  return buf;
}

// `inner` lies inside `outer`, compared component by component.
bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 1> kCodexEntries = {"node_modules/@openai/codex/bin/codex.js"};
// Order matters where several entries exist: the first one found on disk wins.
constexpr std::array<std::string_view, 2> kGeminiEntries = {"node_modules/@google/gemini-cli/bundle/gemini.js",
                                                            "node_modules/@google/gemini-cli/dist/index.js"};
constexpr std::array<std::string_view, 1> kClaudeEntries = {"node_modules/@anthropic-ai/claude-code/cli.js"};

// The ways batch, shell and PowerShell launchers write their own folder; resolve_shim_path
// replaces them with the real one.
constexpr std::array<std::string_view, 5> kLauncherPrefixes = {"%~dp0", "%dp0%", "${basedir}", "$basedir",
                                                               "$PSScriptRoot"};

}  // namespace

Result<std::string> clean_path_input(std::string_view text) {
  // The explicit length 3 is needed because the set starts with a NUL, which would end a plain
  // literal. The test runs before trimming, so a trailing line break fails instead of being
  // trimmed away.
  if (text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return fail("Paths must not contain NUL or line breaks.");
  }
  std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty()) return std::string();
  char first = trimmed.front();
  if (first == '"' || first == '\'') {
    // A lone quote is its own last character, hence the size test. An empty pair of quotes passes
    // and gives an empty path.
    if (trimmed.size() == 1 || trimmed.back() != first) return fail("Remove incomplete quotes around the path.");
    return std::string(trimmed.substr(1, trimmed.size() - 2));
  }
  return std::string(trimmed);
}

bool is_script_extension(const fs::path& path) {
  std::string ext = lower_extension(path);
  return ext == "bat" || ext == "cmd" || ext == "ps1";
}

bool is_node_script(const fs::path& path) {
  std::string ext = lower_extension(path);
  // A readable extension settles the matter, so "tool.py" is refused whatever its first line says.
  // An extension that is not UTF-8 falls through to the shebang test.
  if (!ext.empty() && is_valid_utf8(ext)) return ext == "js" || ext == "cjs" || ext == "mjs";
  auto head = read_head(path, 128);
  if (!head) return false;
  std::string text = to_lossy_utf8(*head);
  std::string_view line = text;
  if (size_t lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  // Trailing white space only.
  std::string_view trimmed = trim_unicode_white_space(line);
  // `trimmed` points into `line`, so the pointer difference is the width of the leading white
  // space, which is kept. "#!/usr/bin/node  " is cut to 0 + 15 characters and matches; with one
  // leading space it is 1 + 15 and does not.
  if (!trimmed.empty()) line = line.substr(0, static_cast<size_t>(trimmed.data() - line.data()) + trimmed.size());
  else line = {};
  return line == "#!/usr/bin/env node" || line == "#!/usr/bin/node" || line == "#!/usr/local/bin/node";
}

Result<fs::path> resolve_cli_entry_point(const fs::path& path) {
  std::string ext = lower_extension(path);
  if (ext != "cmd" && ext != "bat" && ext != "ps1") return path;
  std::string stem = ascii_lower(path.stem().string());
  const AgentCliSpec* row = nullptr;
  for (const AgentCliSpec& spec : agent_cli_catalogue()) {
    // The launcher is recognised by its file name alone, so a renamed one ends in the failure
    // below.
    if (ascii_lower(spec.command) == stem && !spec.package.empty()) {
      row = &spec;
      break;
    }
  }
  if (!row) return fail("Select the actual executable or JavaScript entry point.");
  if (path.parent_path().empty()) return fail("Invalid CLI path");
  std::error_code ec;
  // Canonical form follows links, so for a linked package the containment test below uses the real
  // folder. It also fails when the package does not exist.
  fs::path package = fs::canonical(path.parent_path() / "node_modules" / fs::path(std::string(row->package)), ec);
  if (ec) return fail("CLI package not found beside its npm launcher.");
  auto manifest_text = platform::read_outside_file(package / "package.json");
  if (!manifest_text) return fail("CLI package manifest not found.");
  auto read_manifest = parse_json_strict<sorted_json>(*manifest_text, {.max_depth = 128, .keep_last_duplicate = true});
  if (!read_manifest) return fail("Invalid CLI package manifest.");
  const sorted_json& manifest = *read_manifest;
  std::optional<std::string> entry;
  // The contains() test must come first: operator[] on a const object needs the key to exist.
  if (manifest.is_object() && manifest.contains("bin")) {
    const auto& bin = manifest["bin"];
    if (bin.is_string()) {
      entry = bin.get<std::string>();
    } else if (bin.is_object()) {
      // "bin" may be one path or a map from command name to path; in a map only the catalogue's
      // command counts.
      auto it = bin.find(std::string(row->command));
      if (it != bin.end() && it->is_string()) entry = it->get<std::string>();
    }
  }
  if (!entry) return fail("CLI package has no matching executable entry.");
  // An absolute entry replaces `package` in this join, and one with ".." can climb out of it.
  // Resolving first lets is_within judge where the entry really ends up.
  fs::path target = fs::canonical(package / *entry, ec);
  if (ec) return fail("CLI package executable is missing.");
  if (!is_within(target, package) || !is_regular(target)) return fail("CLI package entry escapes its installation folder.");
  return target;
}

// Every id other than "codex" and "gemini" gets the Claude entries, so callers must check the id
// themselves. The spans refer to static arrays and stay valid.
std::span<const std::string_view> expected_npm_entries(std::string_view id) {
  if (id == "codex") return kCodexEntries;
  if (id == "gemini") return kGeminiEntries;
  return kClaudeEntries;
}

// Accepts a token only if it ends in a known entry and leads to an existing regular file. With the
// folder "/opt/n", "%~dp0\node_modules\@openai\codex\bin\codex.js" becomes
// "/opt/n/node_modules/@openai/codex/bin/codex.js".
std::optional<fs::path> resolve_shim_path(std::string_view token, const fs::path& folder,
                                          std::span<const std::string_view> entries) {
  std::string t(trim_unicode_white_space(token));
  for (char& c : t)
    if (c == '\\') c = '/';
  std::string lower = ascii_lower(t);
  bool matches = false;
  for (std::string_view entry : entries) {
    size_t at = entry.find("node_modules");
    std::string suffix = ascii_lower(entry.substr(at == std::string_view::npos ? 0 : at));
    if (lower.ends_with(suffix)) matches = true;
  }
  if (!matches) return std::nullopt;
  fs::path candidate = t;
  if (t.size() > 4) {
    for (std::string_view prefix : kLauncherPrefixes) {
      if (!std::string_view(t).starts_with(prefix)) continue;
      // The slashes after the prefix must go, since joining a path that starts with "/" would
      // discard `folder`.
      std::string_view rest = std::string_view(t).substr(prefix.size());
      while (rest.starts_with('/')) rest.remove_prefix(1);
      candidate = folder / fs::path(std::string(rest));
      break;
    }
  }
  bool in_node_modules = false;
  for (const auto& part : candidate)
    if (part == "node_modules") in_node_modules = true;
  // A token with an unknown variable in front stays relative and is refused here, as is any result
  // built on a relative `folder`.
  if (!in_node_modules || !candidate.is_absolute() || !is_regular(candidate)) return std::nullopt;
  return candidate;
}

// Cuts the text at double quotes, so odd pieces were inside quotes and even ones outside. In `exec
// "$basedir/x" "$@"` pieces 1 and 3 are quoted. A quoted piece is tried whole, because its path
// may hold spaces; the others are split into tokens first.
std::optional<fs::path> npm_shim_targets(std::string_view text, const fs::path& folder,
                                         std::span<const std::string_view> entries) {
  size_t piece = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t quote = text.find('"', start);
    std::string_view part = text.substr(start, quote == std::string_view::npos ? std::string_view::npos : quote - start);
    if (piece % 2 == 1) {
      if (auto hit = resolve_shim_path(part, folder, entries)) return hit;
    } else {
      size_t token_start = 0;
      size_t pos = 0;
      while (pos <= part.size()) {
        // The end of the piece counts as a separator too, so its last token is also tried.
        bool split = pos == part.size();
        size_t len = 1;
        if (!split) {
          char c = part[pos];
          if (c == '\'' || c == ';' || c == '=') {
            split = true;
          } else {
            // Decoded as a whole character, since Unicode white space can take several bytes;
            // `len` then steps over all of them.
            Utf8Char ch = decode_utf8_at(part, pos);
            len = ch.length;
            if (ch.valid && is_unicode_white_space(ch.code_point)) split = true;
          }
        }
        if (split) {
          if (pos > token_start) {
            if (auto hit = resolve_shim_path(part.substr(token_start, pos - token_start), folder, entries)) return hit;
          }
          token_start = pos + len;
        }
        pos += len;
      }
    }
    if (quote == std::string_view::npos) break;
    start = quote + 1;
    ++piece;
  }
  return std::nullopt;
}

std::optional<fs::path> resolve_npm_launcher(const fs::path& launcher, std::span<const std::string_view> entries) {
  fs::path folder = launcher.parent_path();
  if (folder.empty()) return std::nullopt;
  // Entries on disk beside the launcher win, and its text is then not read at all.
  for (std::string_view entry : entries) {
    fs::path candidate = folder / fs::path(std::string(entry));
    if (is_regular(candidate)) return candidate;
  }
  auto text = read_head(launcher, 64000);
  // A sequence cut at the limit counts as undecodable too.
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return npm_shim_targets(*text, folder, entries);
}

std::optional<fs::path> default_ai_cli_path(std::string_view id) {
  if (id != "codex" && id != "claude" && id != "gemini") return std::nullopt;
  std::vector<fs::path> candidates;
  // Candidates are only collected here and tested at the end, so the order of the push_back calls
  // is the order of preference.
  candidates.push_back(join_home(".local/bin") / std::string(id));
  std::vector<fs::path> npm_folders;
  if (auto prefix = env_var("NPM_CONFIG_PREFIX")) npm_folders.push_back(fs::path(*prefix) / "lib");
  npm_folders.push_back(join_home(".npm-global/lib"));
  npm_folders.push_back("/usr/local/lib");
  for (const fs::path& npm : npm_folders) {
    if (id == "codex") {
      // The native program sits in a platform package nested inside the main one. Both
      // architectures are listed without asking for the machine's own; the first file present is
      // taken.
      fs::path base = npm / "node_modules/@openai/codex/node_modules/@openai";
      for (auto [package, target] : {std::pair{"codex-linux-x64", "x86_64-unknown-linux-musl"},
                                     std::pair{"codex-linux-arm64", "aarch64-unknown-linux-musl"}}) {
        candidates.push_back(base / package / "vendor" / target / "bin/codex");
        candidates.push_back(base / package / "vendor" / target / "codex/codex");
      }
    }
    for (std::string_view entry : expected_npm_entries(id)) candidates.push_back(npm / fs::path(std::string(entry)));
  }
  if (auto hit = find_on_cli_search_path(id)) {
    if (is_script_extension(*hit)) {
      if (auto entry = resolve_npm_launcher(*hit, expected_npm_entries(id))) candidates.push_back(*entry);
    } else {
      candidates.push_back(*hit);
    }
  }
  for (const fs::path& candidate : candidates) {
    // Without a home folder the home-relative candidates are relative: never the working folder's.
    if (candidate.is_absolute() && is_regular(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_node_for_script(const fs::path& script) {
  std::vector<fs::path> folders = {script.parent_path()};
  // The parent of the root is the root itself, so without that test the walk would never end; a
  // relative path ends at the empty path.
  for (fs::path p = script.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (p.filename() == "node_modules") {
      fs::path parent = p.parent_path();
      folders.push_back(parent);
      // For "/opt/n/lib/node_modules/p/cli.js" the folders tried are "/opt/n/lib/node_modules/p",
      // "/opt/n/lib" and "/opt/n/bin".
      if (parent.filename() == "lib") folders.push_back(parent.parent_path() / "bin");
      break;
    }
  }
  for (const fs::path& folder : folders) {
    if (folder.empty()) continue;
    fs::path node = folder / "node";
    if (is_executable_file(node)) return node;
  }
  return std::nullopt;
}

fs::path strip_verbatim_prefix(const fs::path& path) { return path; }

Result<ProcessSpec> cli_command(const fs::path& path) {
  ProcessSpec spec;
  if (is_node_script(path)) {
    auto node = find_node_for_script(path);
    // The installation's own node goes before the one on the search path, so a script runs with
    // the node it was installed beside.
    if (!node) node = find_on_cli_search_path("node");
    if (!node) return fail("Node.js is required for this CLI installation.");
    spec.program = node->string();
    // The script must be the first argument: what callers append then reaches the script, not
    // node.
    spec.args.push_back(strip_verbatim_prefix(path).string());
  } else {
    spec.program = path.string();
  }
  Environment env = Environment::current();
  // Programs the child starts by name are thus looked up in the same folders as the CLI itself.
  env.set("PATH", cli_search_path());
  spec.env = std::move(env);
  return spec;
}

}  // namespace qm::integrations
