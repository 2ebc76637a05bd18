#pragma once
// Scriptable desktop apps declared in XDG ".desktop" entries. An entry counts
// only when it declares "X-Quillmere-ProgId" with an automation id (listing
// every desktop app would claim an automation API for all of them).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::plugins {

// One record of a scan: "progId", "exe" (full path of the program) and
// "description".
struct ScanRecord {
  std::string prog_id;
  std::string exe;
  std::string description;
  std::vector<std::string> args = {};  // the Exec arguments after the program, field codes done
};

// The arguments of an Exec value by the Desktop Entry quoting rules, or
// nothing when it is malformed (an unterminated quote, a reserved character
// outside quotes, nothing at all).
std::optional<std::vector<std::string>> parse_exec_value(std::string_view value);

// The command line an Exec value runs when no file is given: its words by
// the quoting rules, then its field codes: %f %F %u %U (and the deprecated
// %d %D %n %N %v %m) dropped, %i as "--icon" and the Icon value (dropped
// without one), %c the entry's name, %k the entry file's path, %% a "%".
// Nothing when the value is malformed or holds another field code.
std::optional<std::vector<std::string>> exec_command_line(std::string_view value, const std::string& name,
                                                          const std::string& icon, const std::string& entry_file);

// True when the text has the form of an automation id: a letter, word
// characters, ".Application" and an optional ".<digits>" (letter case ignored).
bool is_automation_prog_id(std::string_view prog_id);

// Every declared app: "applications" under $XDG_DATA_HOME, then under each of
// $XDG_DATA_DIRS; the first entry with a desktop file id wins; records in
// folder order, then in byte order of the id.
std::vector<ScanRecord> scan_desktop_entries();

}  // namespace qm::plugins
