/*
 * Turns one JSON value into a C++ value, or into a sentence saying what was found and what was
 * expected. The scalar readers test the JSON type before they fetch anything, so the text "5" is
 * never taken for a number. The list readers pass their strings through read_text and so share its
 * wording. The last functions put a command and key around such messages. Nothing here keeps state
 * between calls.
 */
#include "framework/args.h"

#include <cmath>
#include <limits>

#include "framework/json.h"

namespace qm::fw {

std::string unexpected_value(const json& v, std::string_view expected) {
  std::string what;
  switch (v.type()) {
    case json::value_t::null: what = "null"; break;
    case json::value_t::boolean: what = std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`"; break;
    case json::value_t::number_integer: what = "integer `" + std::to_string(v.get<int64_t>()) + "`"; break;
    case json::value_t::number_unsigned: what = "integer `" + std::to_string(v.get<uint64_t>()) + "`"; break;
    // dump() writes the number as JSON does, so 1.5 stays "1.5", where std::to_string would give
    // "1.500000".
    case json::value_t::number_float: what = "floating point `" + v.dump() + "`"; break;
    // dump() also supplies the quotes and escapes, which is why no backticks are added here.
    case json::value_t::string: what = "string " + v.dump(); break;
    case json::value_t::array: what = "sequence"; break;
    case json::value_t::object: what = "map"; break;
    default: what = "value"; break;
  }
  return "invalid type: " + what + ", expected " + std::string(expected);
}

Result<std::string> read_text(const json& v) {
  if (!v.is_string()) return fail(unexpected_value(v, "a string"));
  return v.get<std::string>();
}

Result<bool> read_bool(const json& v) {
  if (!v.is_boolean()) return fail(unexpected_value(v, "a boolean"));
  return v.get<bool>();
}

namespace {
template <class T>
Result<T> read_unsigned(const json& v, std::string_view name) {
  // The unsigned test must come first: is_number_integer() is also true for unsigned values, and
  // fetching one above the int64_t maximum as int64_t would turn it negative. For u16, 70000
  // exceeds 65535 and fails as "invalid value: integer `70000`, expected u16".
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > std::numeric_limits<T>::max())
      return fail("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(name));
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    // The sign is tested before the cast. For u64 the comparison alone could not refuse -1, which
    // casts to the largest uint64_t.
    if (n < 0 || static_cast<uint64_t>(n) > std::numeric_limits<T>::max())
      return fail("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(name));
    return static_cast<T>(n);
  }
  // Floating point values end here even when whole: 3.0 is refused, not narrowed to 3.
  return fail(unexpected_value(v, name));
}
}  // namespace

Result<uint16_t> read_u16(const json& v) { return read_unsigned<uint16_t>(v, "u16"); }
Result<uint32_t> read_u32(const json& v) { return read_unsigned<uint32_t>(v, "u32"); }
Result<uint64_t> read_u64(const json& v) { return read_unsigned<uint64_t>(v, "u64"); }

Result<int64_t> read_i64(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return fail("invalid value: integer `" + std::to_string(n) + "`, expected i64");
    return static_cast<int64_t>(n);
  }
  return fail(unexpected_value(v, "i64"));
}

Result<double> read_f64(const json& v) {
  // Integers are accepted too, but beyond 2^53 a double may hold only the nearest value.
  if (v.is_number()) return v.get<double>();
  return fail(unexpected_value(v, "f64"));
}

Result<std::vector<std::string>> read_text_list(const json& v) {
  if (!v.is_array()) return fail(unexpected_value(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) out.push_back(TRY(read_text(item)));
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> read_text_pairs(const json& v) {
  if (!v.is_array()) return fail(unexpected_value(v, "a sequence"));
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_array()) return fail(unexpected_value(item, "a tuple of size 2"));
    // Checked before indexing, since item[0] and item[1] need both elements to exist. ["a"] fails
    // with "invalid length 1, expected a tuple of size 2".
    if (item.size() != 2) return fail("invalid length " + std::to_string(item.size()) + ", expected a tuple of size 2");
    out.emplace_back(TRY(read_text(item[0])), TRY(read_text(item[1])));
  }
  return out;
}

std::string missing_key_error(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

// The sentence names the key before the command, the reverse of the parameters. All three are
// string views, so swapped arguments would still compile.
std::string invalid_args_error(std::string_view command, std::string_view key, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(message);
}

std::string state_not_managed_error(std::string_view command, std::string_view key) {
  return "state not managed for field `" + std::string(key) + "` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

}  // namespace qm::fw
