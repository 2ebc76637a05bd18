#pragma once
// Our glob matcher, for the search's include and exclude filters and for the
// rules of ignore files. A glob compiles once into tokens (alternatives in
// braces expanded) and matches a "/"-separated path by a memoised walk over
// (token, position), so no pattern costs more than tokens x path length.
//
// Syntax: "*" any run of characters, "?" one character, "[...]" a class
// ("[!...]" or "[^...]" negated, ranges "a-z"), "{a,b}" alternatives, and
// "**" as a whole path component: "**/x" (x at any depth), "x/**" (anything
// inside x), "a/**/b" (zero or more folders between). With
// `literal_separator` no wildcard matches "/".
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qm::search {

struct GlobOptions {
  bool literal_separator = false;
  bool case_insensitive = false;
  bool backslash_escape = false;
  bool alternates = true;
  // Git's reading of "**" that is not a whole component: two plain stars
  // (instead of the error "invalid use of **; must be one path component").
  bool lenient_recursive = false;
};

class Glob {
 public:
  // Fails with "error parsing glob '<glob>': <fault>".
  static Result<Glob> compile(std::string_view glob, const GlobOptions& options);
  bool matches(std::string_view path) const;
  const std::string& text() const { return text_; }

  struct Token;

 private:
  std::string text_;
  GlobOptions options_;
  std::shared_ptr<const std::vector<std::vector<Token>>> alternatives_;
};

}  // namespace qm::search
