#include "config/jsonc.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/strict_json.h"
#include "core/unicode_text.h"

namespace qm::config {
using fw::json;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_space_at(std::string_view s, size_t pos, size_t* length) {
  auto c = decode_utf8_at(s, pos);
  *length = c.length;
  return c.valid && is_unicode_white_space(c.code_point);
}

// As deep as any reader of users' files goes.
constexpr size_t kMaxSettingsDepth = 128;
}  // namespace

Result<std::string> strip_jsonc_comments(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < s.size()) {
        out += s[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      ++i;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      size_t nl = s.find('\n', i + 2);
      i = nl == std::string_view::npos ? s.size() : nl;  // the line feed itself is kept
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      // The search starts after "/*", so "/*/" does not close itself.
      size_t close = s.find("*/", i + 2);
      if (close == std::string_view::npos) return fail("quillmere.json has a comment that is never closed.");
      out += ' ';
      i = close + 2;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::string drop_trailing_commas(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  // Last character copied that is not white space (0: none yet). Only the
  // ASCII punctuation matters, so any other character is stored as 'x'.
  char last = 0;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < s.size()) {
        out += s[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') {
        in_string = false;
        last = '"';
      }
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      last = '"';
      ++i;
      continue;
    }
    if (c == ',') {
      size_t j = i + 1, len = 0;
      while (j < s.size() && is_space_at(s, j, &len)) j += len;
      bool closes = j < s.size() && (s[j] == '}' || s[j] == ']');
      bool after_value = last != 0 && last != ',' && last != ':' && last != '[' && last != '{';
      if (!(closes && after_value)) {
        out += c;
        last = ',';
      }
      ++i;
      continue;
    }
    size_t len = 0;
    bool space = is_space_at(s, i, &len);
    out.append(s.substr(i, len));
    if (!space) last = static_cast<unsigned char>(c) < 0x80 ? c : 'x';
    i += len;
  }
  return out;
}

Result<json> parse_jsonc(std::string_view text) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  std::string stripped = TRY(strip_jsonc_comments(text));
  std::string cleaned = drop_trailing_commas(stripped);
  // The parser would skip a second byte-order mark silently; only one is allowed.
  if (std::string_view(cleaned).starts_with(kBom))
    return fail("quillmere.json is not valid JSON: syntax error at line 1, column 1: unexpected byte-order mark");
  // The parser takes a NUL byte for the end of the text and would accept
  // "{}<NUL>junk": the whole text must be JSON, so a NUL is an error where it stands.
  if (size_t nul = cleaned.find('\0'); nul != std::string::npos) {
    size_t line_start = cleaned.rfind('\n', nul);
    size_t line = 1 + static_cast<size_t>(std::count(cleaned.begin(), cleaned.begin() + static_cast<long>(nul), '\n'));
    size_t column = nul - (line_start == std::string::npos ? 0 : line_start + 1) + 1;
    return fail("quillmere.json is not valid JSON: parse error at line " + std::to_string(line) + ", column " +
                std::to_string(column) + ": syntax error - a NUL byte is not allowed in JSON text");
  }
  // Nesting is bounded like every reader's: consumers walk the value recursively.
  auto parsed = parse_json_strict<json>(cleaned, {.max_depth = kMaxSettingsDepth, .keep_last_duplicate = true});
  if (!parsed) {
    const auto& e = parsed.error();
    if (e.kind != StrictJsonError::Kind::TooDeep) return fail("quillmere.json is not valid JSON: " + e.message);
    std::string_view read(cleaned.data(), std::min(e.position, cleaned.size()));
    size_t line = 1 + static_cast<size_t>(std::count(read.begin(), read.end(), '\n'));
    size_t line_start = read.rfind('\n');
    size_t column = read.size() - (line_start == std::string_view::npos ? 0 : line_start + 1);
    return fail("quillmere.json is not valid JSON: " + e.message + " at line " + std::to_string(line) + ", column " +
                std::to_string(column));
  }
  json value = std::move(*parsed);
  if (!value.is_object()) return fail("quillmere.json must contain a JSON object.");
  return value;
}

}  // namespace qm::config
