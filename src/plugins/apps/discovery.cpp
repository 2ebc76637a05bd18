/*
 * Builds the list of desktop apps from scan records, catalogue rows and the user's settings, and
 * answers lookups on it. Records become apps keyed by a lower-case id, catalogue apps with their
 * own MCP command are appended, and AppDiscovery caches that list for five minutes. The "hide" and
 * "add" settings are applied to a copy on each listing and never enter the cache. One mutex lets a
 * single scan run at a time and the other guards the cached list, its time and its generation;
 * where both are held, the scan mutex is taken first.
 */
#include "plugins/apps/discovery.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "config/settings_file.h"
#include "core/text.h"
#include "core/unicode_case.h"
#include "core/unicode_text.h"
#include "framework/json.h"
#include "integrations/cli_lookup.h"

namespace qm::plugins {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// Compared with the lower-case text before ".application", so "Shell.Application" is left out as
// "shell".
constexpr std::string_view kSystemIds[] = {"mmc20", "shell", "msgraph", "wscript", "internetexplorer"};

std::string windows_folder() {
  const char* w = std::getenv("WINDIR");
  return ascii_lower(w ? std::string(w) : std::string("C:\\Windows"));
}

std::vector<App> with_catalogue_apps(std::vector<App> apps) {
  for (const auto& row : load_plugin_catalogue()) {
    if (!row->local_app) continue;
    auto app = catalogue_mcp_app(*row);
    if (!app) continue;
    // An app already found by the scan keeps its place over a catalogue row with the same id; the
    // others go to the end, after the sorted ones.
    if (std::none_of(apps.begin(), apps.end(), [&](const App& a) { return a.id == app->id; }))
      apps.push_back(std::move(*app));
  }
  return apps;
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A missing key and a value that is not text both read as empty, which valid_added refuses for
// each of the four fields.
std::string text_of(const fw::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return std::string(trim_unicode_white_space(it->get<std::string>()));
}

bool valid_added(const App& a, const std::vector<std::string>& taken) {
  if (a.id.empty() || a.id.size() > 64) return false;
  for (char c : a.id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  // Counts code points, not bytes: 64 two-byte letters pass although they take 128 bytes.
  // Malformed UTF-8 and control characters, including 0x7F to 0x9F, refuse the entry.
  size_t chars = 0;
  for (size_t i = 0; i < a.name.size();) {
    Utf8Char ch = decode_utf8_at(a.name, i);
    if (!ch.valid) return false;
    if (ch.code_point <= 0x1F || (ch.code_point >= 0x7F && ch.code_point <= 0x9F)) return false;
    i += ch.length;
    ++chars;
  }
  if (chars < 1 || chars > 64) return false;
  if (a.prog_id.empty() || a.prog_id.size() > 128) return false;
  for (char c : a.prog_id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_')) return false;
  std::string lowered = ascii_lower(a.prog_id);
  // Matches the whole id or a system name followed by a dot: "Shell.Application.1" is refused,
  // "Shellfish.Application" is not.
  for (std::string_view sys : {"internetexplorer", "mmc20", "msgraph", "shell", "wscript", "wscript.shell"})
    if (lowered == sys || lowered.starts_with(std::string(sys) + ".")) return false;
  fs::path exe(a.executable);
  if (!exe.is_absolute() || !is_regular(exe)) return false;
  // Lower case and one kind of slash on both sides, so "C:/Windows/x.exe" is recognised below
  // "C:\Windows".
  auto windowsy = [](std::string s) {
    s = ascii_lower(s);
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
  };
  if (windowsy(a.executable).starts_with(windowsy(windows_folder()))) return false;
  return std::find(taken.begin(), taken.end(), a.id) == taken.end();
}

}  // namespace

AppDiscovery& process_app_discovery() {
  // Created on first use and never destroyed, so it stays usable while other static objects are
  // torn down at exit.
  static auto* d = new AppDiscovery([] { return std::optional<std::vector<ScanRecord>>(scan_desktop_entries()); });
  return *d;
}

std::vector<App> apps_from_records(const std::vector<ScanRecord>& records) {
  std::vector<App> apps;
  std::string windir = windows_folder();
  for (const auto& r : records) {
    std::string lowered = ascii_lower(r.prog_id);
    size_t at = lowered.find(".application");
    // The id is whatever precedes ".application", so a record without that text, or with nothing
    // before it, yields no app.
    if (at == std::string::npos || at == 0) continue;
    std::string prefix = r.prog_id.substr(0, at);
    std::string id = ascii_lower(prefix);
    if (std::find(std::begin(kSystemIds), std::end(kSystemIds), id) != std::end(kSystemIds)) continue;
    if (ascii_lower(r.exe).starts_with(windir)) continue;
    auto existing = std::find_if(apps.begin(), apps.end(), [&](const App& a) { return a.id == id; });
    if (existing != apps.end()) {
      // Several versions of one app share an id, and the id without a version takes over: for
      // "foo" the limit is 3 + 12 = 15 characters, which "Foo.Application" meets and
      // "Foo.Application.2" with 17 does not. The name of the first record stays.
      if (r.prog_id.size() <= id.size() + 12) {
        existing->prog_id = r.prog_id;
        existing->executable = r.exe;
        existing->launch_args = r.args;
      }
      continue;
    }
    std::string name(trim_unicode_white_space(r.description));
    apps.push_back({id, name.empty() ? prefix : name, r.prog_id, r.exe, std::nullopt, r.args});
  }
  // Stable, so apps whose names differ only in letter case keep the order of their records.
  std::stable_sort(apps.begin(), apps.end(),
                   [](const App& a, const App& b) { return to_lower_full(a.name) < to_lower_full(b.name); });
  return apps;
}

std::vector<App> AppDiscovery::discover(bool refresh) {
  uint64_t seen;
  {
    std::lock_guard lock(mutex_);
    if (!refresh && apps_ && Clock::now() - stored_ < std::chrono::seconds(300)) return *apps_;
    // Noted before waiting for the scan mutex; a different value afterwards shows that another
    // caller stored a result in the meantime.
    seen = generation_;
  }
  // The scan runs under this mutex alone, so callers served from a fresh cache need not wait for
  // it.
  std::lock_guard scan(scan_);
  std::optional<std::vector<App>> previous;
  {
    std::lock_guard lock(mutex_);
    // Another caller scanned while this one waited: its result is fresh.
    if (generation_ != seen && apps_) return *apps_;
    previous = apps_;
  }
  auto records = scanner_();
  // A failed scan hands out the last list without storing it. Time and generation stay as they
  // were, so a caller waiting for the scan mutex tries a scan of its own.
  if (!records) return previous ? *previous : with_catalogue_apps({});
  auto apps = with_catalogue_apps(apps_from_records(*records));
  std::lock_guard lock(mutex_);
  apps_ = apps;
  stored_ = Clock::now();
  ++generation_;
  return apps;
}

std::vector<App> discover_com_apps(bool refresh) { return process_app_discovery().discover(refresh); }

std::optional<std::string> find_app_executable(std::string_view command, std::string_view id, std::string_view name) {
  if (auto hit = integrations::find_cli_executable(command)) {
    std::string ext = ascii_lower(hit->extension().string());
    // A hit with another extension is not taken, and the search goes on in the install folders.
    if (ext.empty() || ext == ".exe" || ext == ".cmd") return hit->string();
  }
  std::vector<fs::path> folders;
  auto pair = [&](const fs::path& base) {
    folders.push_back(base / std::string(name));
    folders.push_back(base / std::string(id));
  };
  bool any = false;
  if (const char* v = std::getenv("LOCALAPPDATA")) any = true, pair(fs::path(v) / "Programs");
  if (const char* v = std::getenv("ProgramFiles")) any = true, pair(fs::path(v));
  if (const char* v = std::getenv("ProgramFiles(x86)")) any = true, pair(fs::path(v));
  // The Unix folders are tried only when none of the three Windows variables is set.
  if (!any) {
    if (const char* v = std::getenv("XDG_DATA_HOME"); v && *v) pair(fs::path(v) / "Programs");
    else if (const char* h = std::getenv("HOME"); h && *h) pair(fs::path(h) / ".local/share/Programs");
    pair("/opt");
  }
  for (const auto& folder : folders) {
    // In each folder the bare name comes before the ".exe" one, and the folder itself before its
    // "bin".
    for (const std::string& file : {std::string(command), std::string(command) + ".exe"}) {
      if (integrations::is_executable_file(folder / file)) return (folder / file).string();
      if (integrations::is_executable_file(folder / "bin" / file)) return (folder / "bin" / file).string();
    }
  }
  return std::nullopt;
}

std::optional<App> catalogue_mcp_app(const PluginSpec& row) {
  auto words = split_unicode_white_space(row.mcp);
  if (words.empty()) return std::nullopt;
  std::string program(words[0]);
  // The program must be a plain ASCII name without dots or slashes, because it is joined to folder
  // paths in the search; a row that gives a path yields no app.
  for (char c : program)
    if (!(std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) && c != '-' && c != '_')
      return std::nullopt;
  auto mcp = find_app_executable(program, row.id, row.name);
  if (!mcp) return std::nullopt;
  // The window's program is looked up by the row's id and may differ from the MCP program. With id
  // "foo" and the command "foo-mcp serve", the app runs foo if it is found, otherwise foo-mcp,
  // while agents get foo-mcp with the argument "serve".
  auto own = find_app_executable(row.id, row.id, row.name);
  App app{row.id, row.name, "", own ? *own : *mcp, AppMcpCommand{*mcp, {}}};
  for (size_t i = 1; i < words.size(); ++i) app.mcp->args.emplace_back(words[i]);
  return app;
}

std::vector<App> apply_app_settings(std::vector<App> discovered, const fw::json& section) {
  std::vector<std::string> taken;
  // Collected before hiding, so an added app cannot take the id of a hidden one. Ids of added apps
  // join the list too, so the first of two equal ones wins.
  for (const auto& a : discovered) taken.push_back(a.id);
  if (!section.is_object()) return discovered;
  if (auto hide = section.find("hide"); hide != section.end() && hide->is_array()) {
    std::erase_if(discovered, [&](const App& a) {
      return std::any_of(hide->begin(), hide->end(),
                         [&](const fw::json& h) { return h.is_string() && h.get_ref<const std::string&>() == a.id; });
    });
  }
  if (auto add = section.find("add"); add != section.end() && add->is_array()) {
    for (const auto& entry : *add) {
      if (!entry.is_object()) continue;
      App a{text_of(entry, "id"), text_of(entry, "name"), text_of(entry, "progId"), text_of(entry, "executable"),
            std::nullopt};
      if (!valid_added(a, taken)) continue;
      taken.push_back(a.id);
      discovered.push_back(std::move(a));
    }
  }
  return discovered;
}

std::vector<App> list_desktop_apps(bool refresh) {
  return apply_app_settings(discover_com_apps(refresh), config::read_settings_section("applications"));
}

std::optional<App> find_desktop_app(std::string_view id) {
  for (auto& a : list_desktop_apps(false))
    if (a.id == id) return a;
  return std::nullopt;
}

std::optional<App> find_local_app(std::string_view catalogue_id, AppDiscovery& from) {
  // An exact id match is tried over the whole list first, including apps added in the settings.
  auto listed = apply_app_settings(from.discover(false), config::read_settings_section("applications"));
  for (const auto& a : listed)
    if (a.id == catalogue_id) return a;
  auto discovered = from.discover(false);
  for (const auto& a : listed) {
    // The looser match below is only for apps that equal a discovered one; an app added in the
    // settings has to match by its full id.
    if (a.id.empty() || std::find(discovered.begin(), discovered.end(), a) == discovered.end()) continue;
    // Accepts a catalogue id that ends in "-" and the app's id, with at least one character before
    // the hyphen: "suite-writer" finds the app "writer", but "-writer" and "typewriter" do not.
    if (catalogue_id.size() > a.id.size() + 1 && catalogue_id.ends_with(a.id) &&
        catalogue_id[catalogue_id.size() - a.id.size() - 1] == '-')
      return a;
  }
  return std::nullopt;
}

LocalAppStatus catalogue_app_status(std::string_view catalogue_id, AppDiscovery& from) {
  // One flag fills both the second and the third field, so those two are always equal in the
  // results.
  auto status = [](bool installed, bool matched, std::optional<std::string> driver, const char* message) {
    return LocalAppStatus{installed, matched, matched, std::move(driver), message};
  };
  if (auto app = find_local_app(catalogue_id, from)) {
    if (app->mcp)
      return status(true, true, "mcp",
                    "Installed. Agents use it through its own MCP server; its window opens in a pane beside the terminal.");
    return status(true, true, "com",
                  "Installed. Agents use it through its own automation API; its window opens in a pane beside the terminal.");
  }
  // Reached only when no listed app matched, so a LibreOffice found here is reported as installed
  // but without a driver. The places are tried in turn until one has the program.
  if (catalogue_id.starts_with("libreoffice-")) {
    bool found = integrations::find_cli_executable("soffice").has_value();
    if (const char* pf = std::getenv("ProgramFiles"); !found && pf)
      found = integrations::is_executable_file(fs::path(pf) / "LibreOffice/program/soffice");
    std::error_code ec;
    // A missing /opt sets the error code, which ends the loop before its first step instead of
    // throwing.
    for (auto it = fs::directory_iterator("/opt", ec); !found && !ec && it != fs::directory_iterator(); it.increment(ec))
      if (it->path().filename().string().starts_with("libreoffice"))
        found = integrations::is_executable_file(it->path() / "program/soffice");
    if (!found) found = integrations::is_executable_file("/usr/lib/libreoffice/program/soffice");
    if (found) return status(true, false, std::nullopt, "Installed, but it offers no automation API Quillmere can use.");
  }
  return status(false, false, std::nullopt,
                "Not found on this computer. Install it separately; Quillmere never installs applications.");
}

}  // namespace qm::plugins
