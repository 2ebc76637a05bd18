#include "plugins/apps/app_windows.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "framework/json.h"
#include "platform/x11_windows.h"
#include "plugins/apps/docking.h"

namespace qm::plugins {
namespace fs = std::filesystem;

fw::json app_window_json(const AppWindowInfo& info) { return {{"hwnd", info.hwnd}, {"title", info.title}}; }

bool same_executable(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  fs::path ca = fs::canonical(a, ea), cb = fs::canonical(b, eb);
  return !ea && !eb && ca.string() == cb.string();
}

std::vector<uint32_t> app_process_ids(const std::string& executable) {
  std::vector<uint32_t> out;
  if (fs::path(executable).filename().empty()) return out;
  std::error_code ec;
  fs::path target = fs::canonical(executable, ec);
  if (ec) return out;
  uid_t me = ::getuid();
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    struct stat st {};
    // Only our own processes: as root we could read anyone's executable link.
    if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != me) continue;
    std::error_code le;
    fs::path exe = fs::read_symlink(it->path() / "exe", le);
    if (le) continue;
    if (exe.string() == target.string()) out.push_back(static_cast<uint32_t>(std::stoul(name)));
  }
  return out;
}

std::optional<AppWindowInfo> find_app_main_window(const std::string& executable) {
  auto pids = app_process_ids(executable);
  if (pids.empty()) return std::nullopt;
  std::optional<platform::XWindowFacts> best;
  for (auto& w : platform::x11_client_windows()) {
    // A docked window is owned by our main window and still counts.
    if (!w.visible || !w.pid || w.title.empty()) continue;
    if (w.owner && !is_docked_window(static_cast<WindowHandle>(w.id))) continue;
    if (std::find(pids.begin(), pids.end(), *w.pid) == pids.end()) continue;
    if (!best || w.width * w.height >= best->width * best->height) best = std::move(w);
  }
  if (!best) return std::nullopt;
  return AppWindowInfo{std::to_string(static_cast<int64_t>(best->id)), best->title};
}

}  // namespace qm::plugins
