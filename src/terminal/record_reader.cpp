/*
 * Turns parsed JSON values into strings, string lists and records, or into an error text for the
 * first fault found. read_record checks the shape and the field names itself and passes each value
 * to the caller's read_field. Calls made before a fault are not undone, so a failed read can leave
 * the caller's target partly filled. Type faults share the wording built by invalid_type.
 */
#include "terminal/record_reader.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace qm::terminal {
using fw::json;

namespace {

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    // Plain dump() throws on a string that is not valid UTF-8. The replace handler writes U+FFFD
    // for the bad bytes instead, so building an error text cannot fail on them.
    case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// Two fields give "`a` or `b`", three give "one of `a`, `b`, `c`".
std::string one_of(std::span<const RecordField> fields) {
  if (fields.empty()) return "";
  if (fields.size() == 1) return "`" + std::string(fields[0].name) + "`";
  if (fields.size() == 2) return "`" + std::string(fields[0].name) + "` or `" + std::string(fields[1].name) + "`";
  std::string out = "one of ";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(fields[i].name) + "`";
  }
  return out;
}

}  // namespace

Error invalid_type(const json& value, std::string_view expected) {
  return Error("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

Result<std::string> read_string(const json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<std::vector<std::string>> read_string_list(const json& value) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const json& item : value) out.push_back(TRY(read_string(item)));
  return out;
}

Status read_record(const json& value, std::string_view struct_name, std::span<const RecordField> fields,
                   const std::function<Status(size_t, const json&)>& read_field) {
  const std::string expecting = "struct " + std::string(struct_name);
  if (value.is_array()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      // With five fields and four elements, the four are read first and then index 4 fails with
      // "invalid length 4". The optional flag is not consulted here: an array must hold an
      // element, if only null, for an optional field too.
      if (i >= value.size()) {
        return fail("invalid length " + std::to_string(value.size()) + ", expected " + expecting + " with " +
                    std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements"));
      }
      TRY_STATUS(read_field(i, value[i]));
    }
    // Checked after the fields have been read, so a bad element is reported ahead of a surplus
    // one.
    if (value.size() > fields.size()) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    }
    return {};
  }
  if (!value.is_object()) return fail(invalid_type(value, expecting));

  // These views point into the keys held by `value`, which must stay unchanged until the loop
  // below ends.
  std::vector<std::string_view> keys;
  keys.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());

  std::vector<bool> seen(fields.size(), false);
  for (std::string_view key : keys) {
    auto field = std::find_if(fields.begin(), fields.end(), [&](const RecordField& f) { return f.name == key; });
    if (field == fields.end()) {
      if (fields.empty()) return fail("unknown field `" + std::string(key) + "`, there are no fields");
      return fail("unknown field `" + std::string(key) + "`, expected " + one_of(fields));
    }
    size_t index = static_cast<size_t>(field - fields.begin());
    seen[index] = true;
    TRY_STATUS(read_field(index, value.at(std::string(key))));
  }
  static const json kNull;
  // Runs after the members that are present, so an unknown or ill-typed member is reported ahead
  // of a missing field. Missing fields are then taken in declaration order.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (seen[i]) continue;
    if (!fields[i].optional) return fail("missing field `" + std::string(fields[i].name) + "`");
    TRY_STATUS(read_field(i, kNull));
  }
  return {};
}

}  // namespace qm::terminal
