#pragma once
// Starts openbox on the test's display and waits until it manages windows.
// Openbox announces itself before it manages anything, and a window mapped in
// between stays unmanaged for good, so a fresh probe window is mapped until
// one shows in the client list; it is returned once the probe left that list.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>

extern char** environ;

namespace qm::test {

inline bool openbox_manages(Display* d, Window probe) {
  Atom list = XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False);
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, DefaultRootWindow(d), list, 0, 4096, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) != Success || !data)
    return false;
  auto* ids = reinterpret_cast<unsigned long*>(data);
  bool found = std::find(ids, ids + count, probe) != ids + count;
  XFree(data);
  return found;
}

// Why a test of windows cannot run here: no X display, or one of `programs`
// (in /usr/bin) is missing; nullopt when it can.
inline std::optional<std::string> window_test_missing(std::initializer_list<const char*> programs) {
  if (!std::getenv("DISPLAY")) return "needs an X display (run under xvfb-run)";
  std::string names;
  bool missing = false;
  for (const char* program : programs) {
    names += (names.empty() ? "" : " and ") + std::string(program);
    missing = missing || !std::filesystem::exists(std::string("/usr/bin/") + program);
  }
  if (missing) return names + " are missing";
  return std::nullopt;
}

// The window manager's pid, or -1 when it did not start managing within 10 s.
inline pid_t start_openbox() {
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>("openbox"), nullptr};
  if (::posix_spawn(&pid, "/usr/bin/openbox", nullptr, nullptr, argv, environ) != 0) return -1;
  Display* d = XOpenDisplay(nullptr);
  bool managing = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (d && !managing && std::chrono::steady_clock::now() < deadline) {
    Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(d, probe);
    XSync(d, False);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!(managing = openbox_manages(d, probe)) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    XDestroyWindow(d, probe);
    XSync(d, False);
    while (managing && openbox_manages(d, probe) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!managing) {
    if (d) XCloseDisplay(d);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  // The probe's connection stays open while this manager runs: a connection
  // closed hands its window ids to the next client, and openbox took a window
  // of the app under test for the probe it had just seen go (and released it
  // unmanaged, or never managed it).
  static Display* probe_connection = nullptr;
  if (probe_connection) XCloseDisplay(probe_connection);
  probe_connection = d;
  return pid;
}

}  // namespace qm::test
