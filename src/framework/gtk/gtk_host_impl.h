#pragma once
// Private to the GTK host: its state, shared by the host's source files.
// Everything here is touched on the main thread only, except the work queue.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/gtk/gtk_host.h"

struct _AppIndicator;  // Ayatana AppIndicator's object, only used in gtk_tray.cpp

namespace qm::fw {

struct GtkWindowRec {
  GtkHost::Impl* host = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* overlay = nullptr;  // holds the page's view and, above it, the child views
  WebKitWebView* view = nullptr;
  std::string bridge_key;             // known only to the script injected into this view's top frame
  std::set<std::string> listened;     // events the current page listens to
  // Since the last page commit, a frame outside the application's origin may
  // exist, so a navigation elsewhere may be a frame's and is judged at its response.
  bool foreign_frames = false;
  bool probe_started = false;
  // Drag and drop: the last file list offered by the drag in progress.
  GdkDragContext* drag_context = nullptr;
  std::vector<std::string> drag_paths;
  bool drop_pending = false;
  std::vector<gulong> view_handlers;  // disconnected before the view goes away
};

// A child web view laid over a window's page (gtk_child_views.cpp).
struct GtkChildRec {
  GtkHost::Impl* host = nullptr;
  ChildWebViewConfig config;
  WebKitWebView* view = nullptr;  // owned by the window's overlay
  std::vector<gulong> handlers;   // disconnected before the view goes away
};

struct GtkTrayRec {
  GtkHost::Impl* host = nullptr;
  TrayConfig config;
  ::_AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<std::pair<GtkWidget*, std::string>> items;  // menu item -> id
  std::string icon_folder, icon_name;
  bool registered = false;  // a tray host has taken the icon
  int attempts = 0;         // indicators made so far
  guint deadline_source = 0;
  gulong changed_handler = 0;
};

struct GtkHost::Impl {
  GtkHostOptions options;
  std::atomic<std::thread::id> main_thread{};
  std::weak_ptr<AppCore> app_core;

  // Work from other threads, run in posting order by one idle callback.
  std::mutex queue_mutex;
  std::deque<MainWork> queue;
  bool wake_scheduled = false;
  bool ended = false;

  std::map<std::string, std::unique_ptr<GtkWindowRec>> windows;
  std::map<std::string, std::unique_ptr<GtkChildRec>> children;
  // Child views' own context, made on first use: neither the application's
  // scheme nor "test-frame" is registered on it, and its data folder is its own.
  WebKitWebContext* child_context = nullptr;
  std::map<std::string, std::unique_ptr<GtkTrayRec>> trays;
  // Held for the host's life once connected (see gtk_tray.cpp).
  GDBusConnection* session_bus = nullptr;

  App app() const { return App(app_core.lock()); }
  GtkWindowRec* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  GtkWindowRec* find_view(WebKitWebView* view) {
    for (auto& [label, rec] : windows)
      if (rec->view == view) return rec.get();
    return nullptr;
  }
  // Runs on the main thread: at once when already there.
  void run_on_main(MainWork work);
  void drain_queue();

  // gtk_tray.cpp
  Status add_tray(TrayConfig config);
  void remove_tray(const std::string& id);
};

GtkWindow* parent_window(GtkHost::Impl& impl, const std::string& label);

// gtk_child_views.cpp: positions child views in a window's overlay; drops a window's child views.
gboolean place_child_view(GtkOverlay* overlay, GtkWidget* widget, GdkRectangle* allocation, gpointer data);
void forget_child_views(GtkHost::Impl& impl, const std::string& window);

}  // namespace qm::fw
