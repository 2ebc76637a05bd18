/*
 * Reads the JSON arguments of an agent's tool call into typed structs, and bounds the script text
 * shown to the user and the time a call may take. The three readers share read_arg_record, which
 * matches the value against a table of members and lets each member's take function write straight
 * into the result struct. When the record fails, the reader returns nothing, so a half-filled
 * struct never reaches the caller.
 */
#include "plugins/apps/app_tool_args.h"

#include <functional>
#include <vector>

#include "core/unicode_text.h"

namespace qm::plugins {
using fw::sorted_json;

namespace {

// One member of a record: its key, whether it must be there, whether null
// counts as absent, and how its value is taken (false: wrong type).
struct ArgMember {
  const char* key;
  bool required;
  bool null_is_absent;
  std::function<bool(const sorted_json&)> take;
};

// One pass puts each value in its member's slot, a second checks presence and type. The table
// order is what arrays rely on: for read_run_arguments, ["calc", "x=1", 30] means app, script,
// timeoutSeconds, so moving an entry changes the meaning of array calls.
bool read_arg_record(const sorted_json& value, const std::vector<ArgMember>& members) {
  std::vector<const sorted_json*> found(members.size(), nullptr);
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      size_t i = 0;
      while (i < members.size() && it.key() != members[i].key) ++i;
      if (i == members.size()) return false;
      found[i] = &it.value();
    }
  } else if (value.is_array()) {
    // A shorter array passes here; its unfilled slots count as absent, which only a required
    // member refuses.
    if (value.size() > members.size()) return false;
    for (size_t i = 0; i < value.size(); ++i) found[i] = &value[i];
  } else {
    // Null, standing for missing arguments, ends here too, even when no member is required.
    return false;
  }
  for (size_t i = 0; i < members.size(); ++i) {
    const sorted_json* v = found[i];
    if (v && v->is_null() && members[i].null_is_absent) v = nullptr;
    if (!v) {
      if (members[i].required) return false;
      continue;
    }
    if (!members[i].take(*v)) return false;
  }
  return true;
}

auto take_text(std::string& out) {
  return [&out](const sorted_json& v) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  };
}
auto take_optional_text(std::optional<std::string>& out) {
  return [&out](const sorted_json& v) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  };
}
auto take_count(std::optional<uint64_t>& out) {
  return [&out](const sorted_json& v) {
    // A number may be stored as unsigned or signed, so both forms are taken; a negative or
    // fractional one is a wrong type.
    if (v.is_number_unsigned()) out = v.get<uint64_t>();
    else if (v.is_number_integer() && v.get<int64_t>() >= 0) out = static_cast<uint64_t>(v.get<int64_t>());
    else return false;
    return true;
  };
}

}  // namespace

std::optional<ListArguments> read_list_arguments(const sorted_json& value) {
  ListArguments out;
  bool ok = read_arg_record(value, {{"refresh", false, false, [&](const sorted_json& v) {
                                       if (!v.is_boolean()) return false;
                                       out.refresh = v.get<bool>();
                                       return true;
                                     }}});
  if (!ok) return std::nullopt;
  return out;
}

std::optional<RunArguments> read_run_arguments(const sorted_json& value) {
  RunArguments out;
  bool ok = read_arg_record(value, {{"app", true, false, take_text(out.app)},
                                    {"script", true, false, take_text(out.script)},
                                    {"timeoutSeconds", false, true, take_count(out.timeout_seconds)}});
  if (!ok) return std::nullopt;
  return out;
}

std::optional<Arguments> read_app_arguments(const sorted_json& value) {
  Arguments out;
  bool ok = read_arg_record(value, {{"app", true, false, take_text(out.app)},
                                    {"tool", false, true, take_optional_text(out.tool)},
                                    {"arguments", false, true,
                                     [&](const sorted_json& v) {
                                       if (!v.is_object()) return false;
                                       out.arguments = v;
                                       return true;
                                     }},
                                    {"timeoutSeconds", false, true, take_count(out.timeout_seconds)}});
  if (!ok) return std::nullopt;
  return out;
}

std::string script_preview(const std::string& script) {
  size_t pos = 0, chars = 0;
  while (pos < script.size() && chars < 4000) {
    pos += decode_utf8_at(script, pos).length;
    ++chars;
  }
  // Exactly 4000 characters come back unchanged; the count is by decoded character, so the cut
  // does not split one.
  if (pos >= script.size()) return script;
  return script.substr(0, pos) + "\n\u2026";
}

uint64_t clamp_timeout_seconds(const std::optional<uint64_t>& requested) {
  if (!requested) return 120;
  // Out of range is adjusted, not refused: 0 becomes 5 and 600 becomes 240.
  return std::clamp<uint64_t>(*requested, 5, 240);
}

}  // namespace qm::plugins
