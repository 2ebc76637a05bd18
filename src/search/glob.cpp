/*
 * Compiles a glob into flat token lists and tests whole paths against them. The parser turns the
 * text into tokens, with a brace group as one token holding its branches; expansion then
 * multiplies the groups out, so the matcher sees lists without braces. A path matches if one list
 * consumes it to the end. Matching keeps its scratch state in a local object and leaves the
 * compiled glob unchanged.
 */
#include "search/glob.h"

#include <unicode/uchar.h>

#include "core/unicode_text.h"

namespace qm::search {

struct Glob::Token {
  enum Kind { Literal, Any, Star, Class, RecursivePrefix, RecursiveSuffix, RecursiveMiddle, MatchAll, Alternates };
  Kind kind;
  char32_t ch = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges = {};
  std::vector<std::vector<Token>> alternates = {};
};

namespace {
using Token = Glob::Token;

char32_t fold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

struct Decoded {
  char32_t c;
  size_t len;
};
// An invalid sequence reads as U+FFFD and is stepped over by its own length, so paths that aren't
// UTF-8 can still be matched.
Decoded decode(std::string_view s, size_t pos) {
  auto u = decode_utf8_at(s, pos);
  if (!u.valid) return {0xFFFD, u.length};
  return {u.code_point, u.length};
}

std::string utf8(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

class Parser {
 public:
  Parser(std::string_view glob, const GlobOptions& o) : g_(glob), o_(o) {}

  // "x{a,b}" gives Literal x and one Alternates token with the branches [a] and [b]. An empty
  // branch is allowed: "x{,y}" covers "x" and "xy".
  Result<std::vector<Token>> parse() {
    std::vector<std::vector<Token>> stack(1);
    std::vector<std::vector<std::vector<Token>>> alt_stack;  // open brace groups
    while (pos_ < g_.size()) {
      Decoded d = decode(g_, pos_);
      char32_t c = d.c;
      // Taken anew on each pass, since opening, splitting or closing a group changes which list
      // receives tokens and may move the lists.
      auto& cur = alt_stack.empty() ? stack.back() : alt_stack.back().back();
      if (c == '\\' && o_.backslash_escape) {
        pos_ += d.len;
        if (pos_ >= g_.size()) return err("dangling '\\'");
        Decoded e = decode(g_, pos_);
        cur.push_back({Token::Literal, e.c});
        pos_ += e.len;
      } else if (c == '*') {
        TRY_STATUS(star(cur, !alt_stack.empty()));
      } else if (c == '?') {
        cur.push_back({Token::Any});
        pos_ += 1;
      } else if (c == '[') {
        TRY_STATUS(char_class(cur));
      } else if (c == '{' && o_.alternates) {
        // With nesting refused, a branch never contains an Alternates token, and expansion relies
        // on that.
        if (!alt_stack.empty()) return err("nested alternate groups are not allowed");
        alt_stack.emplace_back(1);
        pos_ += 1;
      } else if (c == '}' && o_.alternates) {
        if (alt_stack.empty()) return err("unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)");
        Token t{Token::Alternates};
        t.alternates = std::move(alt_stack.back());
        alt_stack.pop_back();
        stack.back().push_back(std::move(t));
        pos_ += 1;
      } else if (c == ',' && o_.alternates && !alt_stack.empty()) {
        alt_stack.back().emplace_back();
        pos_ += 1;
      } else {
        // Also takes braces and commas when `alternates` is off, a comma outside a group, and a
        // backslash when escapes are off.
        cur.push_back({Token::Literal, c});
        pos_ += d.len;
      }
    }
    if (!alt_stack.empty()) return err("unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)");
    return std::move(stack.back());
  }

 private:
  std::unexpected<Error> err(const std::string& fault) {
    return fail("error parsing glob '" + std::string(g_) + "': " + fault);
  }

  // Handles one or two stars; a third is met by the next call.
  Status star(std::vector<Token>& cur, bool in_alternates) {
    pos_ += 1;
    if (pos_ >= g_.size() || g_[pos_] != '*') {
      cur.push_back({Token::Star});
      return {};
    }
    pos_ += 1;  // "**"
    if (!cur.empty() && (cur.back().kind == Token::RecursivePrefix || cur.back().kind == Token::RecursiveMiddle)) {
      // "**/**": the second adds nothing but what follows it.
      if (pos_ >= g_.size()) cur.push_back({Token::MatchAll});
      else if (g_[pos_] == '/') pos_ += 1;
      else if (!o_.lenient_recursive) return err("invalid use of **; must be one path component");
      else cur.push_back({Token::Star});
      return {};
    }
    // More stars behave as one more plain star after the pair.
    bool prev_is_sep = !cur.empty() && cur.back().kind == Token::Literal && cur.back().ch == '/';
    // A branch's first position isn't the glob's start, because text may stand before the group.
    bool at_start = cur.empty() && !in_alternates;
    bool next_end = pos_ >= g_.size();
    bool next_sep = !next_end && g_[pos_] == '/';
    if (!(prev_is_sep || at_start) || !(next_end || next_sep)) {
      if (!o_.lenient_recursive) {
        std::unexpected<Error> e = err("invalid use of **; must be one path component");
        return e;
      }
      cur.push_back({Token::Star});
      cur.push_back({Token::Star});
      return {};
    }
    if (at_start) {
      if (next_end) cur.push_back({Token::MatchAll});
      else {
        cur.push_back({Token::RecursivePrefix});
        pos_ += 1;  // the "/"
      }
      return {};
    }
    // The recursive token tests for this slash itself; keeping the literal too would demand two
    // slashes.
    cur.pop_back();  // the "/" before
    if (next_end) cur.push_back({Token::RecursiveSuffix});
    else {
      cur.push_back({Token::RecursiveMiddle});
      pos_ += 1;
    }
    return {};
  }

  // A backslash has no special meaning in here, even with escapes on: "[\]" is a class holding
  // just the backslash.
  Status char_class(std::vector<Token>& cur) {
    pos_ += 1;
    Token t{Token::Class};
    if (pos_ < g_.size() && (g_[pos_] == '!' || g_[pos_] == '^')) {
      t.negated = true;
      pos_ += 1;
    }
    bool first = true;
    bool closed = false;
    while (pos_ < g_.size()) {
      Decoded d = decode(g_, pos_);
      // A "]" in first place is a member, so "[]a]" matches "]" or "a", and "[!]]" anything but
      // "]".
      if (d.c == ']' && !first) {
        pos_ += 1;
        closed = true;
        break;
      }
      first = false;
      pos_ += d.len;
      char32_t lo = d.c, hi = d.c;
      // A range: "a-z", but "-" before "]" is literal.
      if (pos_ + 1 < g_.size() && g_[pos_] == '-' && g_[pos_ + 1] != ']') {
        pos_ += 1;
        Decoded e = decode(g_, pos_);
        pos_ += e.len;
        hi = e.c;
        if (hi < lo) {
          std::unexpected<Error> x = err("invalid range; '" + utf8(lo) + "' > '" + utf8(hi) + "'");
          return x;
        }
      }
      // A single character is stored as a range with equal ends.
      t.ranges.emplace_back(lo, hi);
    }
    if (!closed) {
      std::unexpected<Error> e = err("unclosed character class; missing ']'");
      return e;
    }
    cur.push_back(std::move(t));
    return {};
  }

  std::string_view g_;
  const GlobOptions& o_;
  size_t pos_ = 0;
};

// Walks the tokens depth-first with `prefix` as the list built so far, which each branch restores
// before the next: "{a,b}{c,d}" yields ac, ad, bc, bd.
void expand(const std::vector<Token>& tokens, size_t i, std::vector<Token>& prefix,
            std::vector<std::vector<Token>>& out) {
  // Bounds the growth, as each group multiplies the number of lists: 10 groups of two give 1024.
  // Once past 4096 lists, no further combinations are added.
  if (out.size() > 4096) return;
  if (i == tokens.size()) {
    out.push_back(prefix);
    return;
  }
  if (tokens[i].kind != Token::Alternates) {
    prefix.push_back(tokens[i]);
    expand(tokens, i + 1, prefix, out);
    prefix.pop_back();
    return;
  }
  for (const auto& alt : tokens[i].alternates) {
    size_t n = prefix.size();
    prefix.insert(prefix.end(), alt.begin(), alt.end());
    expand(tokens, i + 1, prefix, out);
    prefix.resize(n);
  }
}

// Backtracking match of one token list. It holds references to the tokens and options and a view
// of the path, so all three must outlive it.
class Matcher {
 public:
  Matcher(const std::vector<Token>& t, std::string_view s, const GlobOptions& o) : t_(t), s_(s), o_(o) {
    // One cell for each token index and byte position, ends included: 2 tokens and a 3-byte path
    // need 3 x 4 = 12 cells.
    seen_.assign((t.size() + 1) * (s.size() + 1), 0);
  }
  // Tells whether the tokens from `i` on match the path from byte `p` exactly to its end. Each
  // nested call moves one token on, so the recursion depth depends on the glob's length and not
  // the path's.
  bool run(size_t i, size_t p) {
    if (i == t_.size()) return p == s_.size();
    char& memo = seen_[i * (s_.size() + 1) + p];
    if (memo) return false;  // already failed from here
    bool ok = step(i, p);
    // Only failures are recorded, because a success returns straight up through all callers.
    if (!ok) memo = 1;
    return ok;
  }

 private:
  // This is what stops "?", "*" and classes, negated ones too, at a "/" under `literal_separator`.
  bool sep_ok(char32_t c) const { return !(o_.literal_separator && c == '/'); }
  bool step(size_t i, size_t p) {
    const Token& tk = t_[i];
    switch (tk.kind) {
      case Token::Literal: {
        if (p >= s_.size()) return false;
        Decoded d = decode(s_, p);
        bool eq = o_.case_insensitive ? fold(d.c) == fold(tk.ch) : d.c == tk.ch;
        return eq && run(i + 1, p + d.len);
      }
      case Token::Any: {
        if (p >= s_.size()) return false;
        Decoded d = decode(s_, p);
        return sep_ok(d.c) && run(i + 1, p + d.len);
      }
      case Token::Star: {
        size_t q = p;
        for (;;) {
          // Tries the shortest run first, the empty one included, so "a*" matches "a". The end
          // test must come after this attempt.
          if (run(i + 1, q)) return true;
          if (q >= s_.size()) return false;
          Decoded d = decode(s_, q);
          if (!sep_ok(d.c)) return false;
          q += d.len;
        }
      }
      case Token::Class: {
        if (p >= s_.size()) return false;
        Decoded d = decode(s_, p);
        if (!sep_ok(d.c)) return false;
        bool in = false;
        for (const auto& [lo, hi] : tk.ranges) {
          if (d.c >= lo && d.c <= hi) in = true;
          else if (o_.case_insensitive) {
            // The range ends aren't folded, so the character is tried in its folded, upper and
            // lower forms: "q" fits "[A-Z]" through "Q".
            char32_t alts[] = {fold(d.c), static_cast<char32_t>(u_toupper(static_cast<UChar32>(d.c))),
                               static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.c)))};
            for (char32_t a : alts)
              if (a >= lo && a <= hi) in = true;
          }
          if (in) break;
        }
        return in != tk.negated && run(i + 1, p + d.len);
      }
      case Token::MatchAll:
        // The parser emits this only at the glob's end, so no token is left to check.
        return true;
      case Token::RecursivePrefix: {
        if (run(i + 1, p)) return true;
        for (size_t q = p; q < s_.size(); ++q)
          if (s_[q] == '/' && run(i + 1, q + 1)) return true;
        return false;
      }
      case Token::RecursiveSuffix:
        return p < s_.size() && s_[p] == '/';
      case Token::RecursiveMiddle: {
        if (p >= s_.size() || s_[p] != '/') return false;
        for (size_t q = p; q < s_.size(); ++q)
          if (s_[q] == '/' && run(i + 1, q + 1)) return true;
        return false;
      }
      case Token::Alternates:
        return false;  // expanded at compile time
    }
    return false;
  }
  const std::vector<Token>& t_;
  std::string_view s_;
  const GlobOptions& o_;
  std::vector<char> seen_;
};
}  // namespace

Result<Glob> Glob::compile(std::string_view glob, const GlobOptions& options) {
  Parser parser(glob, options);
  auto tokens = TRY(parser.parse());
  auto alternatives = std::make_shared<std::vector<std::vector<Token>>>();
  std::vector<Token> prefix;
  expand(tokens, 0, prefix, *alternatives);
  Glob g;
  g.text_ = std::string(glob);
  g.options_ = options;
  // Held as shared constant data, so copies of a Glob use the same token lists.
  g.alternatives_ = std::move(alternatives);
  return g;
}

bool Glob::matches(std::string_view path) const {
  for (const auto& tokens : *alternatives_) {
    // Each list needs its own matcher, since recorded failures are tied to that list's token
    // indexes.
    Matcher m(tokens, path, options_);
    if (m.run(0, 0)) return true;
  }
  return false;
}

}  // namespace qm::search
