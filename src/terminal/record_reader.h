#pragma once
// Reads records out of the page's JSON the way the command layer's argument
// reader does, with its messages ("missing field `id`", "unknown field `x`,
// expected one of `a`, `b`, `c`", "invalid type: integer `5`, expected a string",
// "invalid length 4, expected struct LaunchProfile with 5 elements"). The command
// layer frames the message with the argument key and the command name.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "framework/json_fwd.h"

namespace qm::terminal {

// "invalid type: <what the value is>, expected <expected>".
Error invalid_type(const fw::json& value, std::string_view expected);

Result<std::string> read_string(const fw::json& value);
Result<std::vector<std::string>> read_string_list(const fw::json& value);

struct RecordField {
  std::string_view name;
  bool optional = false;  // may be missing (reads as null)
};

// Reads a record either from an object whose keys are exactly among `fields` (a
// missing optional field is passed to read_field as null) or from an array with
// exactly one element per field, in declaration order. Object members are taken in
// ascending key order, so of several faults the first in that order is reported.
// read_field(index, value) reads one field and answers its reader message on failure.
Status read_record(const fw::json& value, std::string_view struct_name, std::span<const RecordField> fields,
                   const std::function<Status(size_t, const fw::json&)>& read_field);

}  // namespace qm::terminal
