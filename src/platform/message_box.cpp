/*
 * Turns a box into a zenity command line, runs it and waits for it to end. Standard error takes
 * over wherever the box cannot appear: no display, no zenity, a run that fails, or a failing exit
 * with complaints. Line ends are changed only for zenity; the fallback passes the title and text
 * on as they are.
 */
#include "platform/message_box.h"

#include "core/log.h"
#include "core/paths.h"
#include "core/stderr_text.h"
#include "platform/process.h"

namespace qm::platform {
namespace {
std::string plain_line_ends(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops a CR only when an LF follows: "a\r\nb" becomes "a\nb", while a lone CR stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

void to_stderr(const MessageBoxSpec& box) { write_stderr_lines(box.title + "\n" + box.text); }
}  // namespace

std::vector<std::string> message_box_args(const MessageBoxSpec& box) {
  // "--opt=value" keeps a value that begins with "-" from reading as an option.
  return {box.icon == MessageBoxIcon::Error ? "--error" : "--warning", "--no-markup", "--title=" + box.title,
          "--text=" + plain_line_ends(box.text)};
}

void show_message_box(const MessageBoxSpec& box) {
  auto has = [](const char* name) {
    auto v = env_var(name);
    // A variable set to an empty value counts as missing.
    return v && !v->empty();
  };
  if (!has("DISPLAY") && !has("WAYLAND_DISPLAY")) return to_stderr(box);
  auto zenity = find_executable("zenity", env_var("PATH").value_or(""));
  if (!zenity) return to_stderr(box);
  auto run = run_process({.program = *zenity, .args = message_box_args(box)}, {.stdout_cap = 65536, .stderr_cap = 65536});
  if (!run) {
    log_line("diagnostics", "could not show the message box: " + run.error().message);
    to_stderr(box);
    return;
  }
  // Closing the box also exits 1, but silently; a box that never showed complains.
  if (!run->status.success() && !run->err.empty()) to_stderr(box);
}

}  // namespace qm::platform
