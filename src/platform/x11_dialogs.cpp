/*
 * Answers questions about other programs' windows over the shared X connection: their dialog
 * hints, the managed window a handle belongs to, and whether they reply to _NET_WM_PING. A ping
 * goes out with a rising stamp, is recorded for its window, and is cleared once its pong is found
 * among the root window's events. The hang check and the timed wait share these records and drain
 * the pongs before reading them. The callbacks run with the connection's mutex held, so they must
 * not take the connection again.
 */
#include "platform/x11_dialogs.h"

#include <algorithm>
#include <deque>
#include <map>
#include <thread>

#include "platform/x11_connection.h"

namespace qm::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Guarded by the display lock, like every Xlib call. The pings a window has
// not answered yet, oldest first; a pong answers its ping and every older one.
struct SentPing {
  // Names the ping in its pong. In a full queue the last entry takes over the stamp of each newer
  // ping, so its `sent` can be older than the ping it names.
  unsigned long stamp = 0;
  SteadyClock::time_point sent;
};
struct PingState {
  std::deque<SentPing> unanswered;
};
constexpr size_t kMaxUnansweredPings = 8;
std::map<XWindowId, PingState> ping_states;
unsigned long next_ping_stamp = 1;
bool root_watched = false;

bool window_pings(Display* d, Window w) {
  Atom* protocols = nullptr;
  int count = 0;
  bool found = false;
  if (XGetWMProtocols(d, w, &protocols, &count) && protocols) {
    Atom ping = x11_atom(d, "_NET_WM_PING");
    found = std::find(protocols, protocols + count, ping) != protocols + count;
    XFree(protocols);
  }
  return found;
}

// Pongs come back to the root window; our connection sees them once it
// listens there. Only the pongs and the root's own notifications that this
// listening brings are taken off the queue: other events stay for whoever
// waits for them.
Bool ping_traffic(Display* d, XEvent* event, XPointer) {
  // A message of another WM_PROTOCOLS protocol matches too; drain_pongs takes it off the queue and
  // drops it.
  if (event->type == ClientMessage) return event->xclient.message_type == x11_atom(d, "WM_PROTOCOLS");
  return event->xany.window == DefaultRootWindow(d);
}

void drain_pongs(Display* d) {
  if (!root_watched) {
    // This sets our connection's whole event mask on the root, so another selection there would
    // have to include this bit. Both callers drain before they ping, so the first pong is not
    // missed.
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    root_watched = true;
  }
  Atom ping = x11_atom(d, "_NET_WM_PING");
  // Waits until the server has handled everything sent so far, so pongs it delivered before that
  // are in the local queue for the search below.
  XSync(d, False);
  XEvent event;
  while (XCheckIfEvent(d, &event, ping_traffic, nullptr)) {
    if (event.type != ClientMessage || event.xclient.format != 32) continue;
    if (static_cast<Atom>(event.xclient.data.l[0]) != ping) continue;
    // A pong is addressed to the root, so the window it speaks for is read from the data. One
    // without a record is ignored.
    auto it = ping_states.find(static_cast<XWindowId>(event.xclient.data.l[2]));
    if (it == ping_states.end()) continue;
    // With 4, 5 and 6 unanswered, a pong for 5 removes 4 and 5 and leaves 6.
    auto stamp = static_cast<unsigned long>(event.xclient.data.l[1]);
    auto& unanswered = it->second.unanswered;
    while (!unanswered.empty() && unanswered.front().stamp <= stamp) unanswered.pop_front();
  }
}

// The stamp is a counter placed where the protocol carries a timestamp; the client sends it back
// unchanged. With an empty event mask the server delivers the message to the client that created
// the window. When stamps 1 to 8 are waiting, ping 9 turns the last entry into 9: a pong for 8
// then clears 1 to 7, and a pong for 9 clears them all.
unsigned long send_ping(Display* d, Window w, PingState& state) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = x11_atom(d, "WM_PROTOCOLS");
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(x11_atom(d, "_NET_WM_PING"));
  unsigned long stamp = next_ping_stamp++;
  event.xclient.data.l[1] = static_cast<long>(stamp);
  event.xclient.data.l[2] = static_cast<long>(w);
  XSendEvent(d, w, False, NoEventMask, &event);
  XFlush(d);
  // The oldest unanswered ping keeps the hang clock; the newest are dropped.
  if (state.unanswered.size() < kMaxUnansweredPings) state.unanswered.push_back({stamp, SteadyClock::now()});
  else state.unanswered.back().stamp = stamp;
  return stamp;
}

bool window_exists(Display* d, Window w) {
  XWindowAttributes attrs;
  return XGetWindowAttributes(d, w, &attrs) != 0;
}

// The window and its ancestors up to (not including) the root.
std::vector<Window> ancestry(Display* d, Window w) {
  std::vector<Window> chain;
  Window root = DefaultRootWindow(d);
  // A window destroyed during the walk gives an empty chain, not a partial one, so it matches
  // nothing. The depth limit bounds the number of server round trips.
  for (int depth = 0; w != None && w != root && depth < 64; ++depth) {
    chain.push_back(w);
    Window r = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, w, &r, &parent, &children, &count)) return {};
    if (children) XFree(children);
    w = parent;
  }
  return chain;
}

}  // namespace

std::vector<XDialogFacts> x11_dialog_facts(const std::vector<XWindowId>& windows) {
  std::vector<XDialogFacts> out;
  with_x11_connection([&](Display* d) {
    for (XWindowId id : windows) {
      XDialogFacts f;
      f.id = id;
      if (d && window_exists(d, static_cast<Window>(id))) {
        Window w = static_cast<Window>(id);
        auto states = x11_property_items(d, w, x11_atom(d, "_NET_WM_STATE"), XA_ATOM);
        f.modal = std::find(states.begin(), states.end(), x11_atom(d, "_NET_WM_STATE_MODAL")) != states.end();
        auto types = x11_property_items(d, w, x11_atom(d, "_NET_WM_WINDOW_TYPE"), XA_ATOM);
        f.dialog_type =
            std::find(types.begin(), types.end(), x11_atom(d, "_NET_WM_WINDOW_TYPE_DIALOG")) != types.end();
        f.pings = window_pings(d, w);
      }
      out.push_back(f);
    }
    if (d) XSync(d, False);
  });
  return out;
}

std::optional<XWindowId> x11_top_level_of(XWindowId window) {
  std::vector<XWindowId> clients;
  for (const auto& w : x11_client_windows()) clients.push_back(w.id);
  std::optional<XWindowId> found;
  with_x11_connection([&](Display* d) {
    if (!d || !window_exists(d, static_cast<Window>(window))) return;
    auto chain = ancestry(d, static_cast<Window>(window));
    // The chain starts with the window itself, so this pass finds both a client and anything
    // inside one. The second pass looks the other way, from each client up to the window.
    for (XWindowId c : clients) {
      if (std::find(chain.begin(), chain.end(), static_cast<Window>(c)) != chain.end()) {
        found = c;
        return;
      }
    }
    // A frame the window manager put around a client.
    for (XWindowId c : clients) {
      auto up = ancestry(d, static_cast<Window>(c));
      if (std::find(up.begin(), up.end(), static_cast<Window>(window)) != up.end()) {
        found = c;
        return;
      }
    }
  });
  return found;
}

bool x11_window_hung(XWindowId window, std::chrono::milliseconds patience) {
  bool hung = false;
  with_x11_connection([&](Display* d) {
    if (!d) return;
    Window w = static_cast<Window>(window);
    if (!window_exists(d, w) || !window_pings(d, w)) {
      // Dropping the record keeps an old ping from counting against a later window with the same
      // id, or against this one if it takes up the protocol again.
      ping_states.erase(window);
      return;
    }
    drain_pongs(d);
    // Forget windows that are gone, now and then.
    if (ping_states.size() > 256)
      std::erase_if(ping_states, [&](const auto& entry) { return !window_exists(d, static_cast<Window>(entry.first)); });
    PingState& state = ping_states[window];
    // This call only starts the clock, so it reports false whatever the patience. With 5 s and a
    // ping sent at 0 s, a call at 3 s still says false and one at 5 s says true, unless a pong
    // came in.
    if (state.unanswered.empty()) {
      send_ping(d, w, state);
      return;
    }
    hung = SteadyClock::now() - state.unanswered.front().sent >= patience;
  });
  return hung;
}

bool x11_ping_answered(XWindowId window, std::chrono::milliseconds limit) {
  auto deadline = SteadyClock::now() + limit;
  std::optional<unsigned long> ours;
  bool answered = false;
  while (true) {
    bool gone = false;
    with_x11_connection([&](Display* d) {
      Window w = static_cast<Window>(window);
      if (!d || !window_exists(d, w) || !window_pings(d, w)) {
        gone = true;
        return;
      }
      drain_pongs(d);
      PingState& state = ping_states[window];
      // The first round sends our ping and later rounds check whether it has left the queue.
      // Stamps rise from front to back, so with ours at 7 an empty queue or a front of 8 means
      // answered, while a front of 5 or 7 means still waiting.
      if (!ours) ours = send_ping(d, w, state);
      else answered = state.unanswered.empty() || state.unanswered.front().stamp > *ours;
    });
    // Tested after a round, so a limit of 0 still sends the ping but returns false. The connection
    // is free during the sleep, which lets other threads use it while this one waits.
    if (gone || answered || SteadyClock::now() >= deadline) return answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool x11_answers_ping(XWindowId window, std::chrono::milliseconds limit) {
  bool exists = false, takes_part = false;
  with_x11_connection([&](Display* d) {
    Window w = static_cast<Window>(window);
    exists = d && window_exists(d, w);
    takes_part = exists && window_pings(d, w);
  });
  if (!exists) return false;
  // The window may vanish after the check above; x11_ping_answered looks again and returns false
  // for it.
  return !takes_part || x11_ping_answered(window, limit);
}

}  // namespace qm::platform
