#pragma once
// Reading a command's arguments from the page's JSON object. The texts of the
// failures are the framework's own and reach the page unchanged:
//   missing required key:  "command <name> missing required key <key>"
//   unreadable value:      "invalid args `<key>` for command `<name>`: <reader message>"
// A missing or null optional argument counts as absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "framework/json_fwd.h"

namespace qm::fw {

// The reader's message for a value of the wrong kind, e.g.
// "invalid type: string \"x\", expected u16".
std::string unexpected_value(const json& value, std::string_view expected);

// Each reader answers the value or the reader message (without the key/command frame).
Result<std::string> read_text(const json& v);
Result<bool> read_bool(const json& v);
Result<uint16_t> read_u16(const json& v);
Result<uint32_t> read_u32(const json& v);
Result<uint64_t> read_u64(const json& v);
Result<int64_t> read_i64(const json& v);
Result<double> read_f64(const json& v);
Result<std::vector<std::string>> read_text_list(const json& v);
Result<std::vector<std::pair<std::string, std::string>>> read_text_pairs(const json& v);

std::string missing_key_error(std::string_view command, std::string_view key);
std::string invalid_args_error(std::string_view command, std::string_view key, std::string_view message);
std::string state_not_managed_error(std::string_view command, std::string_view key);

}  // namespace qm::fw
