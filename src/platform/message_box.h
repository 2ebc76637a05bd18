#pragma once
// Native message boxes for the crash and freeze reports. They are shown by
// zenity, run by argv (never a shell) with --no-markup, and awaited on the
// calling thread, which therefore must not be the GTK main thread (that may be
// the very thread that hangs). Without a display (DISPLAY or WAYLAND_DISPLAY),
// or without zenity on PATH, the title and text go to standard error instead.
#include <string>
#include <vector>

namespace qm::platform {

enum class MessageBoxIcon { Error, Warning };

struct MessageBoxSpec {
  MessageBoxIcon icon = MessageBoxIcon::Error;
  std::string title;
  std::string text;  // CR LF line ends are shown as plain line ends
};

// Blocks until the user closes the box (or at once when it could not be shown).
void show_message_box(const MessageBoxSpec& box);

// The argv of zenity for a box (tests check it).
std::vector<std::string> message_box_args(const MessageBoxSpec& box);

}  // namespace qm::platform
