#pragma once
// Reading git's text output: lines, trimmed pieces and decimal numbers with
// the exact failure sentences the commands answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qm::git {

// Lines ending at "\n", one "\r" before it dropped with it; text after the last
// "\n" is a line only when it is not empty. Nothing else is trimmed.
std::vector<std::string_view> split_git_lines(std::string_view text);

// White space (Unicode White_Space) trimmed at both ends.
std::string trimmed(std::string_view text);

// White space trimmed at the end only.
std::string_view trim_end(std::string_view text);

// An unsigned decimal number with an optional leading "+". Failures:
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
Result<uint32_t> parse_u32(std::string_view text);
Result<uint64_t> parse_u64(std::string_view text);

// A signed decimal number with an optional leading "+" or "-"; none on any fault.
std::optional<int64_t> parse_i64(std::string_view text);

// Each piece of `text` between `sep` (every occurrence; empty pieces kept).
std::vector<std::string_view> split_on(std::string_view text, std::string_view sep);

// 4 to 64 characters, each a hexadecimal digit of either case.
bool is_commit_hash(std::string_view id);

}  // namespace qm::git
