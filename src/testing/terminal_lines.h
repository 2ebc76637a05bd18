#pragma once
// Terminal output as lines of plain text, for test tracking. One decoder per
// terminal keeps its state from chunk to chunk: an incomplete UTF-8 sequence at
// a chunk's end (at most 3 bytes) waits for the next chunk, and escape
// sequences may straddle chunks. Ill-formed UTF-8 becomes U+FFFD (one per
// maximal subpart), backspace edits the line, CR and LF end it, escape
// sequences vanish, and a line is cut once it passes 16384 UTF-16 units.
// Lines printed right after a screen clear or cursor-home (or inside a
// synchronized-output block) carry `redraw`. Blank lines are never delivered.
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::testing {

// One delivered line. The text is valid only during the receiver's call.
struct TerminalLine {
  std::string_view text;  // as assembled, not trimmed
  bool redraw = false;
};

class LineReceiver {
 public:
  virtual ~LineReceiver() = default;
  virtual void observe_line(const TerminalLine& line) = 0;
};

class TerminalLineDecoder {
 public:
  static constexpr uint64_t kMaxLineWidth = 16384;

  // Decodes one chunk; every line that ends inside it goes to `to`, in order.
  void push(std::string_view bytes, LineReceiver& to);
  // The output has ended: a waiting partial character becomes U+FFFD and the
  // open line is delivered.
  void finish(LineReceiver& to);

 private:
  void interpret(char32_t c, std::string_view raw, LineReceiver& to);
  void append_printable(char32_t c, std::string_view raw, LineReceiver& to);
  void control_sequence_end(char32_t final_char, LineReceiver& to);
  bool params_are(std::u32string_view text) const;
  void keep_parameters(const char* bytes, size_t count);
  void erase_last();
  // Only these can change a line or its mark; colours and the rest vanish.
  static bool sequence_matters(std::string_view params, char final_char) {
    return final_char == 'H' || final_char == 'J' || final_char == 'f' || params == "?2026";
  }
  void whole_sequence(std::string_view params, char final_char, LineReceiver& to);
  // Output that backspaces over what it printed (overstrikes, spinners) or
  // colours every word or character comes in short pieces: from a backspace
  // or a colour, blocks holding only such pieces go in one step each, and the
  // rest byte by byte, where block scans cost more than they save. Text after
  // a control sequence is copied a block at a time while it is short.
  size_t short_pieces(std::string_view bytes, size_t pos, LineReceiver& to, bool after_sequence);
  void end_line(LineReceiver& to);
  void append_to_line(const char* bytes, size_t count);
  void deliver(std::string_view text, LineReceiver& to);

  std::string pending_;  // a cut-off UTF-8 sequence, at most 3 bytes
  // The open line is line_'s first line_size_ bytes; the rest is room kept
  // from longer lines, so appending is a plain copy.
  std::string line_;
  size_t line_size_ = 0;
  char32_t params_[32] = {};
  uint8_t params_len_ = 0;
  uint64_t width_ = 0;
  bool redraw_ = false;
  bool synchronized_ = false;
  uint8_t state_ = 0;  // 0 ground, 1 escape, 2 CSI, 3 OSC, 4 escape inside OSC, 5 escape's intermediates
};

}  // namespace qm::testing
