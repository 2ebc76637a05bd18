// Docking xlogo's window over a pane of the driver's main window, on a private
// Xvfb display with openbox, checked with our own reads of the X server.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11_windows.h"
#include "plugins/openbox_session.h"
#include "support/driver_client.h"
#include "support/test_support.h"

// Last: Xlib's macros (None, Bool, Status) would rewrite the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

// Drives docking commands through the driver and checks the result against what the X server
// itself reports. The fixture starts openbox, then the driver with a private application folder,
// then xlogo; teardown ends the driver first, while the other two still run. Commands go through
// `driver_`, and reads go through `x11_`, a separate X connection, so an answer and the window's
// real state are checked independently. The window manager acts in its own time, so state is
// polled for up to five seconds where it may lag behind the answer. Several tests take a `Seen`
// snapshot before docking and require the same one after release.
extern char** environ;

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the test reads of a window, straight from the server.
struct Seen {
  int x = 0, y = 0, width = 0, height = 0;  // client area on the screen
  // This stays None for a window with no owner; a docked window carries the main window's id here.
  Window transient_for = None;
  // A missing property stays nullopt, which differs from a property that is present with no items,
  // so a comparison notices hints that were added and not removed.
  std::optional<std::vector<long>> motif;  // _MOTIF_WM_HINTS
  std::vector<long> frame;                 // _NET_FRAME_EXTENTS: left, right, top, bottom
  bool marked = false;                     // carries the dock marker
  long wm_state = 0;                       // 1 normal, 3 iconic
  bool viewable = false;
  // Comparing every field is what makes `back_to` strict: position, size, owner, hints, frame,
  // marker, state and visibility must all return. A field added to this struct becomes part of
  // that check too.
  bool operator==(const Seen&) const = default;
};

// Holds the test's own X connection for reading windows and for asking openbox to change them.
// Opening can fail and leaves a null display; the destructor allows for that, while the other
// methods need an open one.
class DockingDisplay {
 public:
  DockingDisplay() : d_(XOpenDisplay(nullptr)) {}
  ~DockingDisplay() {
    if (d_) XCloseDisplay(d_);
  }
  explicit operator bool() const { return d_ != nullptr; }
  Window root() const { return DefaultRootWindow(d_); }
  int screen_width() const { return DisplayWidth(d_, DefaultScreen(d_)); }

  // Reads a property as a list of longs, with nullopt when it is absent or not in 32-bit format.
  // The request asks for at most 64 items, so a longer property would come back cut short.
  std::optional<std::vector<long>> items(Window w, const char* name) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<std::vector<long>> out;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, name, False), 0, 64, False, AnyPropertyType, &actual, &format,
                           &count, &after, &data) == Success &&
        actual != None && format == 32) {
      // Xlib hands back format 32 data as an array of C longs, even where a long is 64 bits wide,
      // so the cast must be to long and not to a 32-bit type.
      auto* p = reinterpret_cast<long*>(data);
      out = std::vector<long>(p, p + count);
    }
    // Xlib allocates the buffer, and it may do so even when the format test above fails, so it is
    // freed on both paths, after the items have been copied out.
    if (data) XFree(data);
    return out;
  }

  // Takes one snapshot through several separate requests, so a window caught in the middle of a
  // change can give a mixed result. Callers therefore poll until the snapshot matches.
  Seen read(Window w) {
    Seen s;
    XSync(d_, False);
    XWindowAttributes attrs{};
    XGetWindowAttributes(d_, w, &attrs);
    s.width = attrs.width;
    s.height = attrs.height;
    s.viewable = attrs.map_state == IsViewable;
    Window child = None;
    // The window manager puts a client window inside its own frame, so the position in the
    // attributes is relative to that frame. Translating the point 0,0 to the root window gives the
    // client area's true place on the screen.
    XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &s.x, &s.y, &child);
    XGetTransientForHint(d_, w, &s.transient_for);
    s.motif = items(w, "_MOTIF_WM_HINTS");
    s.frame = items(w, "_NET_FRAME_EXTENTS").value_or(std::vector<long>{});
    // Only the presence of the marker counts; its contents are not looked at.
    s.marked = items(w, "Quillmere.AppWindow.Dock").has_value();
    auto state = items(w, "WM_STATE");
    // The first item of WM_STATE is the state itself. A window that is not managed has no such
    // property and reads as 0, which is neither normal nor iconic.
    s.wm_state = state && !state->empty() ? (*state)[0] : 0;
    return s;
  }

  // A request to the window manager about `w`, as a pager sends it.
  void send_to_window_manager(Window w, const char* message, std::initializer_list<long> data) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d_, message, False);
    ev.xclient.format = 32;
    int i = 0;
    // A format 32 client message has room for five longs, so `data` must not hold more; items that
    // are not given stay 0 from the initialisation of the event.
    for (long value : data) ev.xclient.data.l[i++] = value;
    // The message goes to the root window with the substructure masks, because that is where a
    // window manager listens for such requests. Sent to the window itself it would reach the
    // application instead.
    XSendEvent(d_, DefaultRootWindow(d_), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(d_);
  }

  void maximize(Window w) {
    // The leading 1 asks to add the states, the two atoms are changed together in one request, and
    // the final 2 says the request comes from a pager.
    send_to_window_manager(w, "_NET_WM_STATE",
                           {1, static_cast<long>(XInternAtom(d_, "_NET_WM_STATE_MAXIMIZED_VERT", False)),
                            static_cast<long>(XInternAtom(d_, "_NET_WM_STATE_MAXIMIZED_HORZ", False)), 2});
  }

  // Only sends the request; callers wait for WM_STATE to read iconic before going on.
  void iconify(Window w) {
    XIconifyWindow(d_, w, DefaultScreen(d_));
    XFlush(d_);
  }
  void activate(Window w) { send_to_window_manager(w, "_NET_ACTIVE_WINDOW", {2}); }

  // Looks for the vertical state alone, which is enough here because `maximize` asks for both
  // directions at once.
  bool maximized(Window w) {
    auto state = items(w, "_NET_WM_STATE").value_or(std::vector<long>{});
    long v = static_cast<long>(XInternAtom(d_, "_NET_WM_STATE_MAXIMIZED_VERT", False));
    return std::find(state.begin(), state.end(), v) != state.end();
  }

 private:
  Display* d_;
};

// Returns the first visible client window with exactly this title, or nullopt. The callers that
// poll it rely on nullopt meaning not there yet, or gone again.
std::optional<Window> window_titled(const std::string& title) {
  for (const auto& w : platform::x11_client_windows())
    if (w.title == title && w.visible) return static_cast<Window>(w.id);
  return std::nullopt;
}

// The app, started by the test with its output on /dev/null, so that the
// driver (which then finds it running) can end while it lives on.
pid_t start_quietly(std::vector<std::string> args) {
  // The arguments are taken by value so that `argv` can point into them; the strings must stay
  // alive and unmoved until the spawn call returns. The first argument names a program in /usr/bin
  // and must be present.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // The argument array has to end in a null pointer, which is how the spawned program's argument
  // list is delimited.
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns an error number and does not promise a usable pid on failure, so the pid
  // is set back to -1, the value callers test for. Passing `environ` gives the program the test's
  // own DISPLAY.
  if (::posix_spawn(&pid, ("/usr/bin/" + args[0]).c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Builds text for failure messages: the windows as the platform code lists them, followed by the
// server's own view, so that a window missing from one list but not the other stands out.
std::string docking_screen_dump() {
  std::string out = "\nclients:";
  for (const auto& w : platform::x11_client_windows())
    out += " " + std::to_string(w.id) + " '" + w.title + "' visible " + std::to_string(w.visible);
  return out + qm::test::command_output(
                   "xwininfo -root -children 2>&1; xprop -root _NET_CLIENT_LIST_STACKING _NET_SUPPORTING_WM_CHECK");
}

// Sets up one window manager, driver and xlogo for each test. TearDown runs even when SetUp skips
// or fails part of the way, so the pids start at -1 and the driver is optional, and each is tested
// before it is ended.
class AppsDocking : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = qm::test::window_test_missing({"xlogo", "openbox"})) GTEST_SKIP() << *missing;
    // The window manager comes first, so that the main window and xlogo are managed and framed
    // from the moment they appear.
    wm_ = qm::test::start_openbox();
    ASSERT_GT(wm_, 0) << "openbox did not start managing windows";
    fs::path data = sandbox_.root / "data";
    fs::create_directories(data / "applications");
    write_text(data / "applications/xlogo.desktop",
               "[Desktop Entry]\nType=Application\nName=X Logo\nExec=xlogo\nX-Quillmere-ProgId=XLogo.Application\n");
    write_text(data / "applications/zenity.desktop",
               "[Desktop Entry]\nType=Application\nName=Zenity\nExec=zenity\nX-Quillmere-ProgId=Zenity.Application\n");
    // The data home holds just the two entries written above, and the system path names a folder
    // the fixture never creates, so applications installed on the computer cannot change the list.
    driver_.emplace(sandbox_.options(
        {{"XDG_DATA_HOME", data.string()}, {"XDG_DATA_DIRS", (sandbox_.root / "none").string()}}));
    ASSERT_TRUE(wait_until([] { return window_titled("Quillmere").has_value(); }, 20s))
        << "no main window: " << driver_->stderr_text() << docking_screen_dump();
    // The driver's main window is the owner and the origin for every expected pane position, so it
    // must be known before the first test line runs.
    main_ = *window_titled("Quillmere");
    app_pid_ = start_quietly({"xlogo"});
    ASSERT_GT(app_pid_, 0);
    ASSERT_TRUE(wait_until([] { return window_titled("xlogo").has_value(); }, 20s)) << "xlogo has no window";
  }
  void TearDown() override {
    // The driver goes first so that it can still give back a docked window while the application
    // and the window manager are alive. A test that has already finished the driver resets it, and
    // this step is then passed over.
    if (driver_) {
      EXPECT_EQ(driver_->finish(), 0);
    }
    if (app_pid_ > 0) {
      ::kill(app_pid_, SIGTERM);
      ::waitpid(app_pid_, nullptr, 0);
    }
    if (wm_ > 0) {
      ::kill(wm_, SIGTERM);
      ::waitpid(wm_, nullptr, 0);
    }
  }

  // Opens the window through the driver and keeps its handle in `hwnd_`, which `dock` uses by
  // default; a test has to call this before docking xlogo. The handle is a decimal string in the
  // protocol and is converted to an X window id for direct reads.
  Window open_xlogo() {
    ojson opened = driver_->call("app_window_open", {{"appId", "xlogo"}}, "main", 20s);
    EXPECT_TRUE(opened.contains("ok")) << opened.dump() << driver_->stderr_text();
    hwnd_ = opened["ok"].value("hwnd", "0");
    return static_cast<Window>(std::stoul(hwnd_));
  }
  // Positions are relative to the main window's client area. Leaving `hwnd` out means the window
  // opened last by `open_xlogo`, and `window` names the app window that the call claims to come
  // from.
  ojson dock(const std::string& dock_id, double x, double y, double w, double h, bool visible = true,
             std::optional<std::string> hwnd = std::nullopt, const std::string& window = "main") {
    return driver_->call("app_window_dock",
                         {{"hwnd", hwnd.value_or(hwnd_)},
                          {"dockId", dock_id},
                          {"x", x},
                          {"y", y},
                          {"width", w},
                          {"height", h},
                          {"visible", visible},
                          {"focus", false}},
                         window);
  }
  // Where docking puts the window: over the pane, frameless, owned by the main window, marked.
  bool placed(Window app, int x, int y, int w, int h) {
    // The main window is read again each time, so the expected place follows it if it moves. With
    // its client area at 100,80, a pane at 40,30 is expected at 140,110 on the screen.
    Seen main = x11_.read(main_), seen = x11_.read(app);
    return seen.x == main.x + x && seen.y == main.y + y && seen.width == w && seen.height == h &&
           seen.transient_for == main_ && seen.marked && seen.motif && seen.motif->size() >= 3 &&
           ((*seen.motif)[0] & 2) && (*seen.motif)[2] == 0 && seen.wm_state == NormalState;
  }
  // Waits until the window settles there.
  bool docked_at(Window app, int x, int y, int w, int h) {
    // Placement is finished by the window manager after the command has answered, so a single read
    // here could fail on a window that is still moving.
    bool done = wait_until([&] { return placed(app, x, y, w, h); }, 5s);
    if (!done) {
      Seen main = x11_.read(main_), seen = x11_.read(app);
      ADD_FAILURE() << "wanted " << main.x + x << "," << main.y + y << " " << w << "x" << h << "; at " << seen.x
                    << "," << seen.y << " " << seen.width << "x" << seen.height << " owner " << seen.transient_for
                    << " (main " << main_ << ") marked " << seen.marked << " state " << seen.wm_state;
    }
    return done;
  }
  // Waits for full equality with the snapshot, so `before` must have been taken once the window
  // had settled, with its frame in place.
  bool back_to(Window app, const Seen& before) {
    return wait_until([&] { return x11_.read(app) == before; }, 5s);
  }

  pid_t wm_ = -1;
  pid_t app_pid_ = -1;
  DriverSandbox sandbox_;
  std::optional<DriverClient> driver_;
  DockingDisplay x11_;
  Window main_ = None;
  std::string hwnd_;
};

TEST_F(AppsDocking, DocksOverThePaneAndGivesTheWindowBack) {
  Window app = open_xlogo();
  // Openbox adds the title bar a little after the window appears. The wait for a top edge above 0
  // keeps `before` from recording a frameless window, which would make the later comparisons
  // meaningless.
  ASSERT_TRUE(wait_until([&] { return x11_.read(app).frame.size() == 4 && x11_.read(app).frame[2] > 0; }, 5s));
  Seen before = x11_.read(app);
  ASSERT_FALSE(before.marked);
  ASSERT_EQ(before.transient_for, static_cast<Window>(None));

  EXPECT_EQ(ok(dock("pane-1", 40, 30, 300, 200)), true);
  EXPECT_TRUE(docked_at(app, 40, 30, 300, 200)) << ::testing::PrintToString(x11_.read(app).frame);
  // The hints only ask for no decorations; this read checks that openbox really made the top edge
  // smaller.
  Seen docked = x11_.read(app);
  EXPECT_LT(docked.frame[2], before.frame[2]) << "the title bar is still there";

  // The same pane follows the page; a hidden pane iconifies the window.
  EXPECT_EQ(ok(dock("pane-1", 60.4, 10.5, 320, 1)), true);
  // Fractions are rounded to the nearest pixel, so 60.4 becomes 60 and 10.5 becomes 11. A height
  // of 1 is still a valid pane.
  EXPECT_TRUE(docked_at(app, 60, 11, 320, 1));
  EXPECT_EQ(ok(dock("pane-1", 60, 10, 320, 240, false)), true);
  EXPECT_TRUE(wait_until([&] { return !x11_.read(app).viewable; }, 5s));
  EXPECT_EQ(x11_.read(main_).wm_state, NormalState) << "hiding the pane must leave the main window alone";
  // Shown again as the page keeps calling (see the minimised main window below).
  EXPECT_TRUE(wait_until([&] { return ok(dock("pane-1", 60, 10, 320, 240)) == true && placed(app, 60, 10, 320, 240); },
                         5s));
  // A docked window is still the app's main window.
  EXPECT_EQ(ok(driver_->call("app_window_open", {{"appId", "xlogo"}}))["hwnd"], hwnd_);

  // A window belongs to one pane at a time, named by its dock id, and a second pane is refused
  // until the first one releases it.
  EXPECT_EQ(err(dock("pane-2", 0, 0, 100, 100)), "This application window is already shown in another pane.");
  // Releasing from another pane changes nothing.
  ok(driver_->call("app_window_release", {{"hwnd", hwnd_}, {"dockId", "pane-2"}}));
  EXPECT_TRUE(x11_.read(app).marked);

  ok(driver_->call("app_window_release", {{"hwnd", hwnd_}, {"dockId", "pane-1"}}));
  EXPECT_TRUE(back_to(app, before)) << "frame " << ::testing::PrintToString(x11_.read(app).frame) << " at "
                                    << x11_.read(app).x << "," << x11_.read(app).y << " size "
                                    << x11_.read(app).width << "x" << x11_.read(app).height << "; was "
                                    << before.x << "," << before.y << " " << before.width << "x" << before.height;

  // Released, the second pane may show it.
  EXPECT_EQ(ok(dock("pane-2", 5, 5, 200, 150)), true);
  EXPECT_TRUE(docked_at(app, 5, 5, 200, 150));
}

TEST_F(AppsDocking, RefusesBadPanesAndHandles) {
  open_xlogo();
  const std::string bad_pane = "Invalid application pane bounds or identity.";
  struct PaneCase {
    std::string dock_id;
    double x, y, w, h;
  };
  // Each row breaks one limit and keeps the rest valid, so a refusal points at a single check: an
  // id of 129 characters, a position one past 100000 in either direction, a zero width, or a
  // height half a pixel over the maximum.
  for (const auto& c : std::vector<PaneCase>{{"", 0, 0, 10, 10},
                                             {std::string(129, 'p'), 0, 0, 10, 10},
                                             {"p", 100001, 0, 10, 10},
                                             {"p", 0, -100001, 10, 10},
                                             {"p", 0, 0, 0, 10},
                                             {"p", 0, 0, 10, 100000.5}})
    EXPECT_EQ(err(dock(c.dock_id, c.x, c.y, c.w, c.h)), bad_pane) << c.dock_id.size() << " " << c.x << " " << c.w;
  // The counterpart to the rows above, with values exactly on their limits: 128 characters,
  // positions of -100000 and 100000, a width of 100000 and a height of 1.
  EXPECT_EQ(ok(dock(std::string(128, 'p'), -100000, 100000, 100000, 1)), true);
  // Without this release the window would still belong to the long-named pane, and docking it as
  // "p" further down would be refused.
  ok(driver_->call("app_window_release", {{"hwnd", hwnd_}, {"dockId", std::string(128, 'p')}}));

  // These are refused as text, before any window is looked up: trailing letters, a sign without
  // digits, and a number too large for 64 bits.
  for (const std::string bad : {"12ab", "", "+", "-", "99999999999999999999"}) {
    EXPECT_EQ(err(dock("p", 0, 0, 10, 10, true, bad)), "Invalid window.") << bad;
    EXPECT_EQ(err(driver_->call("app_window_release", {{"hwnd", bad}, {"dockId", "p"}})), "Invalid window.") << bad;
  }
  // Numbers that name no window: nothing to dock.
  for (const std::string gone : {"0", "-5", "+4194303", "9223372036854775807"})
    EXPECT_EQ(ok(dock("p", 0, 0, 10, 10, true, gone)), false) << gone;
  // The main window does exist, so it is not treated like the missing ones above; it gets its own
  // error because it is not an application's window.
  EXPECT_EQ(err(dock("p", 0, 0, 10, 10, true, std::to_string(main_))),
            "This window does not belong to a scriptable application.");

  const std::string main_only = "Only the main app window can manage file access.";
  // The handle and bounds are valid here, so the refusal can only come from the name of the
  // calling window.
  EXPECT_EQ(err(dock("p", 0, 0, 10, 10, true, std::nullopt, "detached-1")), main_only);
  EXPECT_EQ(err(driver_->call("app_window_release", {{"hwnd", hwnd_}, {"dockId", "p"}}, "detached-1")), main_only);
  EXPECT_EQ(err(driver_->call("app_window_prepare_close", {}, "detached-1")), main_only);
  EXPECT_EQ(err(driver_->call("app_window_cancel_close", {}, "detached-1")), main_only);

  // A docked window that dies is dropped when next touched; nothing to give back.
  EXPECT_EQ(ok(dock("p", 0, 0, 10, 10)), true);
  ::kill(app_pid_, SIGTERM);
  ::waitpid(app_pid_, nullptr, 0);
  // The process has been reaped, so its pid may be reused; clearing it keeps TearDown from
  // signalling or waiting for it again.
  app_pid_ = -1;
  ASSERT_TRUE(wait_until([] { return !window_titled("xlogo"); }, 5s));
  // The handle is well formed but its window is gone, so the answer is false and not an error. The
  // release and the close below likewise answer null.
  EXPECT_EQ(ok(dock("p", 0, 0, 10, 10)), false);
  EXPECT_EQ(ok(driver_->call("app_window_release", {{"hwnd", hwnd_}, {"dockId", "p"}})), nullptr);
  EXPECT_EQ(ok(driver_->call("app_window_prepare_close")), nullptr);
}

TEST_F(AppsDocking, PrepareCloseGivesBackAndPausesUntilCancelled) {
  Window app = open_xlogo();
  ASSERT_TRUE(wait_until([&] { return x11_.read(app).frame.size() == 4 && x11_.read(app).frame[2] > 0; }, 5s));
  x11_.maximize(app);
  // The state is set before the resize lands: wait for the frame to span the screen.
  ASSERT_TRUE(wait_until(
      [&] {
        // The client area and its side borders together must fill the screen. On a screen 1280
        // wide with borders of 1, that means a client width of 1278.
        Seen s = x11_.read(app);
        return x11_.maximized(app) && s.frame.size() == 4 && s.width + s.frame[0] + s.frame[1] == x11_.screen_width();
      },
      5s));
  Seen before = x11_.read(app);

  EXPECT_EQ(ok(dock("pane", 20, 20, 250, 180)), true);
  EXPECT_TRUE(docked_at(app, 20, 20, 250, 180)) << "a maximised window is made normal first";
  EXPECT_FALSE(x11_.maximized(app));

  EXPECT_EQ(ok(driver_->call("app_window_prepare_close")), nullptr);
  EXPECT_TRUE(back_to(app, before));
  // Checked separately because `Seen` does not hold the maximised state; matching geometry alone
  // would not prove it.
  EXPECT_TRUE(x11_.maximized(app));
  const std::string closing = "Quillmere is closing; application docking is paused.";
  EXPECT_EQ(err(dock("pane", 20, 20, 250, 180)), closing);
  // The second refusal shows that the pause lasts until it is cancelled and is not used up by the
  // first call.
  EXPECT_EQ(err(dock("pane", 20, 20, 250, 180)), closing);

  EXPECT_EQ(ok(driver_->call("app_window_cancel_close")), nullptr);
  EXPECT_EQ(ok(dock("pane", 20, 20, 250, 180)), true);
  EXPECT_TRUE(docked_at(app, 20, 20, 250, 180));
}

// A program that answers no ping within 250 ms keeps its docked frame.
TEST_F(AppsDocking, AStoppedAppKeepsItsDockedFrame) {
  if (!fs::exists("/usr/bin/zenity")) GTEST_SKIP() << "zenity is missing";
  // TearDown knows only xlogo, so this test ends and reaps the process itself. It continues it
  // before the SIGTERM takes effect, because a stopped process leaves that signal pending.
  pid_t zenity = start_quietly({"zenity", "--info", "--text=docked"});
  ASSERT_GT(zenity, 0);
  ojson opened;
  ASSERT_TRUE(wait_until(
      [&] {
        // The call is repeated because zenity may not have its window yet. The last answer is kept
        // outside the lambda so that a failure can print it.
        opened = driver_->call("app_window_open", {{"appId", "zenity"}}, "main", 20s);
        return opened.contains("ok");
      },
      20s))
      << opened.dump();
  std::string hwnd = opened["ok"]["hwnd"];
  Window app = static_cast<Window>(std::stoul(hwnd));
  // Running, it answers the ping and gets its frame back.
  EXPECT_EQ(ok(dock("pane", 10, 10, 300, 200, true, hwnd)), true);
  ASSERT_TRUE(wait_until([&] { return x11_.read(app).marked; }, 5s));
  EXPECT_EQ(ok(driver_->call("app_window_release", {{"hwnd", hwnd}, {"dockId", "pane"}})), nullptr);
  // Read once without waiting: the marker must already be gone when a successful release answers.
  EXPECT_FALSE(x11_.read(app).marked);

  EXPECT_EQ(ok(dock("pane", 10, 10, 300, 200, true, hwnd)), true);
  ASSERT_TRUE(wait_until([&] { return x11_.read(app).marked; }, 5s));
  ::kill(zenity, SIGSTOP);
  EXPECT_EQ(err(driver_->call("app_window_release", {{"hwnd", hwnd}, {"dockId", "pane"}})),
            "The application is not responding; its window frame was not restored.");
  // These properties live in the X server, so they can be read although the program that owns the
  // window is stopped.
  Seen kept = x11_.read(app);
  EXPECT_TRUE(kept.marked);
  EXPECT_EQ(kept.transient_for, static_cast<Window>(None)) << "the owner goes back first";
  ::kill(zenity, SIGCONT);
  ::kill(zenity, SIGTERM);
  ::waitpid(zenity, nullptr, 0);
}

TEST_F(AppsDocking, AMinimisedWindowIsShownDockedAndMinimisedAgainAfter) {
  Window app = open_xlogo();
  ASSERT_TRUE(wait_until([&] { return x11_.read(app).frame.size() == 4 && x11_.read(app).frame[2] > 0; }, 5s));
  x11_.iconify(app);
  ASSERT_TRUE(wait_until([&] { return x11_.read(app).wm_state == IconicState; }, 5s));
  // This snapshot is taken while the window is iconic, so iconic is the state that release has to
  // bring back.
  Seen before = x11_.read(app);
  EXPECT_EQ(ok(dock("pane", 30, 40, 220, 120)), true);
  EXPECT_TRUE(docked_at(app, 30, 40, 220, 120));
  ok(driver_->call("app_window_release", {{"hwnd", hwnd_}, {"dockId", "pane"}}));
  EXPECT_TRUE(wait_until([&] { return x11_.read(app).wm_state == IconicState && !x11_.read(app).marked; }, 5s));
  Seen after = x11_.read(app);
  // Only the owner and the hints are compared here, not the whole snapshot, so position and frame
  // are not required to match in this test.
  EXPECT_EQ(std::tie(after.transient_for, after.motif), std::tie(before.transient_for, before.motif));
}

TEST_F(AppsDocking, FollowsTheMainWindowAndGivesBackWhenItCloses) {
  Window app = open_xlogo();
  ASSERT_TRUE(wait_until([&] { return x11_.read(app).frame.size() == 4 && x11_.read(app).frame[2] > 0; }, 5s));
  Seen before = x11_.read(app);
  EXPECT_EQ(ok(dock("pane", 10, 10, 200, 100)), true);
  EXPECT_TRUE(docked_at(app, 10, 10, 200, 100));

  // A minimised main window hides the docked one, which stays docked.
  x11_.iconify(main_);
  ASSERT_TRUE(wait_until([&] { return x11_.read(main_).wm_state == IconicState; }, 5s));
  // Docking succeeds although the owner is minimised; the pane is accepted and the window simply
  // stays out of view.
  EXPECT_EQ(ok(dock("pane", 10, 10, 200, 100)), true);
  EXPECT_TRUE(wait_until([&] { return !x11_.read(app).viewable; }, 5s));
  EXPECT_TRUE(x11_.read(app).marked);
  x11_.activate(main_);
  ASSERT_TRUE(wait_until([&] { return x11_.read(main_).wm_state == NormalState; }, 5s));
  // Shown again, the window is managed anew and the window manager may place
  // it after the call that showed it; the page's next call (it keeps calling
  // while the pane is shown) puts it back over the pane.
  EXPECT_TRUE(wait_until([&] { return ok(dock("pane", 10, 10, 200, 100)) == true && placed(app, 10, 10, 200, 100); },
                         5s));

  // The driver closes its main window on the way out: the app gets its frame back.
  EXPECT_EQ(driver_->finish(), 0);
  // Resetting the driver keeps TearDown from finishing it a second time. The reads that follow
  // still work, since `x11_` and xlogo do not depend on the driver process.
  driver_.reset();
  EXPECT_TRUE(back_to(app, before));
}

}  // namespace
}  // namespace qm::test
