/*
 * Reads the page's state snapshots from JSON and writes them back as JSON. Two static tables
 * describe the records field by field, and one generic reader walks a table for both the object
 * and the array form. Snapshot reading calls sample reading for its nested list, and the first
 * error ends the whole read. Writing does not use the tables, so a new field has to be added in
 * both places.
 */
#include "debug/diag_snapshot.h"

#include <array>
#include <functional>

#include "core/strict_json.h"
#include "framework/args.h"
#include "framework/json.h"

namespace qm::debug {
using fw::sorted_json;

namespace {
using fw::json;

// One field of a record: its key, whether it may be missing, and how it is read into the record.
template <class T>
struct Field {
  // Points at a string literal in the tables below, so it needs no owner.
  const char* key;
  bool required;
  std::function<Status(const json&, T&)> read;
};

// Binds a value reader to a member pointer and hides the value's type, so fields of different
// types fit in one table.
template <class T, class V>
std::function<Status(const json&, T&)> into(Result<V> (*reader)(const json&), V T::*member) {
  return [reader, member](const json& v, T& out) -> Status {
    // TRY hands a reader's error straight back, before anything is assigned to the member.
    out.*member = TRY(reader(v));
    return {};
  };
}

// Reads a record as the framework reads structs: an object by keys (unknown
// keys ignored, a repeated one refused) or an array of the values in field
// order (the optional tail may be left out).
template <class T, size_t N>
Result<T> read_record(const json& value, const std::array<Field<T>, N>& fields, const std::string& name) {
  // Value-initialised, so an optional field that is missing keeps the default from its struct.
  T out{};
  if (value.is_object()) {
    std::array<bool, N> seen{};
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (size_t i = 0; i < N; ++i) {
        if (it.key() != fields[i].key) continue;
        // Tested before the value is read: a repeated key is refused as a duplicate even if its
        // second value has the wrong type.
        if (seen[i]) return fail(std::string("duplicate field `") + fields[i].key + "`");
        seen[i] = true;
        TRY_STATUS(fields[i].read(it.value(), out));
      }
    }
    // Goes in table order, so with several fields missing the error names the first of them in the
    // table, wherever the others stood in the input.
    for (size_t i = 0; i < N; ++i)
      if (!seen[i] && fields[i].required) return fail(std::string("missing field `") + fields[i].key + "`");
    return out;
  }
  if (value.is_array()) {
    const std::string expected = name + " with " + std::to_string(N) + " elements";
    for (size_t i = 0; i < N; ++i) {
      if (i >= value.size()) {
        // With the nine snapshot fields, 8 values pass because the last field is optional; 7
        // values stop at index 7, "uiStuck", and report length 7.
        if (fields[i].required) return fail("invalid length " + std::to_string(i) + ", expected " + expected);
        continue;
      }
      TRY_STATUS(fields[i].read(value[i], out));
    }
    // Comes after the fields are read, so a wrong type among the first N values is reported ahead
    // of the excess length.
    if (value.size() > N) return fail("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    return out;
  }
  return fail(fw::unexpected_value(value, name));
}

// One bad sample refuses the whole list; no partial list is returned.
Result<std::vector<StackSample>> read_samples(const json& v) {
  if (!v.is_array()) return fail(fw::unexpected_value(v, "a sequence"));
  std::vector<StackSample> out;
  out.reserve(v.size());
  for (const auto& item : v) out.push_back(TRY(read_stack_sample(item)));
  return out;
}

// The row order is also the order of values in the array form, so moving a row changes what that
// form means.
const std::array<Field<StackSample>, 3>& sample_fields() {
  static const std::array<Field<StackSample>, 3> fields = {{
      {"time", true, into(&fw::read_i64, &StackSample::time)},
      {"delayMs", true, into(&fw::read_f64, &StackSample::delay_ms)},
      {"stack", true, into(&fw::read_text, &StackSample::stack)},
  }};
  return fields;
}

// An optional row belongs at the end, since an array can leave out its tail but not a value in the
// middle. Built on first use and shared by later reads.
const std::array<Field<DiagSnapshot>, 9>& snapshot_fields() {
  static const std::array<Field<DiagSnapshot>, 9> fields = {{
      {"timestamp", true, into(&fw::read_text, &DiagSnapshot::timestamp)},
      {"activeView", true, into(&fw::read_text, &DiagSnapshot::active_view)},
      {"heapMb", true, into(&fw::read_u64, &DiagSnapshot::heap_mb)},
      {"lastLongtask", true, into(&fw::read_text, &DiagSnapshot::last_longtask)},
      {"recentInvokes", true, into(&fw::read_text_list, &DiagSnapshot::recent_invokes)},
      {"longTaskCount", true, into(&fw::read_u64, &DiagSnapshot::long_task_count)},
      {"rssMb", true, into(&fw::read_u64, &DiagSnapshot::rss_mb)},
      {"uiStuck", true, into(&fw::read_bool, &DiagSnapshot::ui_stuck)},
      {"lastJsStacks", false, into(&read_samples, &DiagSnapshot::last_js_stacks)},
  }};
  return fields;
}
}  // namespace

Result<StackSample> read_stack_sample(const json& value) {
  return read_record(value, sample_fields(), "struct StackSample");
}

Result<DiagSnapshot> read_diag_snapshot(const json& value) {
  return read_record(value, snapshot_fields(), "struct DiagSnapshot");
}

// Malformed text fails with the parser's message; well-formed JSON of the wrong shape fails with
// the record reader's.
Result<DiagSnapshot> read_diag_snapshot_text(std::string_view text) {
  auto parsed = parse_json_strict<json>(text);
  if (!parsed) return fail(parsed.error().message);
  return read_diag_snapshot(*parsed);
}

sorted_json diag_snapshot_json(const DiagSnapshot& s) {
  sorted_json stacks = sorted_json::array();
  for (const auto& sample : s.last_js_stacks)
    stacks.push_back({{"delayMs", sample.delay_ms}, {"stack", sample.stack}, {"time", sample.time}});
  return {
      {"activeView", s.active_view},     {"heapMb", s.heap_mb},       {"lastJsStacks", std::move(stacks)},
      {"lastLongtask", s.last_longtask}, {"longTaskCount", s.long_task_count}, {"recentInvokes", s.recent_invokes},
      {"rssMb", s.rss_mb},               {"timestamp", s.timestamp},  {"uiStuck", s.ui_stuck},
  };
}

}  // namespace qm::debug
