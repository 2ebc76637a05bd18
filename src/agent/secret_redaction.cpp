/*
 * Turns addresses and command lines into text that can be displayed, by testing names, prefixes
 * and token shapes. redact_command_args cuts the arguments into words and hands those that begin
 * with a web scheme to redact_url; both rest on the same name and prefix tests. The functions keep
 * no state between calls, but within one call a secret label makes the word after it masked, so
 * words must be handled in order.
 */
#include "agent/secret_redaction.h"

#include <array>
#include <utility>

#include "core/text.h"
#include "core/unicode_text.h"

namespace qm::agent {
namespace {

// Empty pieces are kept, so joining with the same separator restores the text: "a//b" gives "a",
// "" and "b". The views point into the argument, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool is_auth_scheme_word(std::string_view word) {
  std::string lower = ascii_lower(word);
  return lower == "basic" || lower == "bearer";
}

// Case-insensitive: a scheme typed in capitals must not keep its password.
bool starts_with_url_scheme(std::string_view word) {
  std::string head = ascii_lower(word.substr(0, 8));
  return (head.starts_with("http://") && word.size() >= 7) || (head.starts_with("https://") && word.size() >= 8);
}

}  // namespace

bool is_secret_name(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kWords = {"key",  "token", "secret", "password",
                                                            "passwd", "auth", "bearer", "credential"};
  std::string lower = ascii_lower(name);
  for (auto w : kWords)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

bool has_token_prefix(std::string_view value) {
  // Published credential prefixes with the least length a real one has.
  static constexpr std::array<std::pair<std::string_view, size_t>, 10> kPrefixes = {{
      {"sk-", 10},          // OpenAI and Anthropic secret keys
      {"sk_", 10},          // Stripe secret keys
      {"ghp_", 11},         // GitHub classic personal access tokens
      {"gho_", 11},         // GitHub OAuth access tokens
      {"ghs_", 11},         // GitHub app installation tokens
      {"github_pat_", 18},  // GitHub fine-grained personal access tokens
      {"xox", 10},          // Slack tokens
      {"ctx7sk", 14},       // Context7 API keys
      {"AKIA", 11},         // AWS access key IDs
      {"glpat-", 13},       // GitLab personal access tokens
  }};
  // The least length includes the prefix: "sk-abcdef" has 9 bytes and does not match, one more
  // byte makes it match.
  for (const auto& [prefix, min] : kPrefixes)
    if (value.starts_with(prefix) && value.size() >= min) return true;
  return false;
}

bool looks_like_opaque_token(std::string_view value) {
  if (value.size() < 20) return false;
  bool digit = false, letter = false;
  for (char c : value) {
    if (c >= '0' && c <= '9') digit = true;
    else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letter = true;
    else if (c != '-' && c != '_') return false;
  }
  return digit && letter;
}

std::string redact_url(std::string_view text) {
  std::string_view base = text, query;
  // The first '?' starts the query; later ones stay part of it.
  if (size_t q = text.find('?'); q != std::string_view::npos) {
    base = text.substr(0, q);
    query = text.substr(q + 1);
  }
  std::string out;
  if (size_t sep = base.find("://"); sep != std::string_view::npos) {
    std::string rest(base.substr(sep + 3));
    size_t at = rest.find('@');
    // An '@' before the first slash ends user information, so "user:pw@host/x" keeps "@host/x"
    // behind the mask. Without a slash, find gives npos, which is greater than any position, and
    // the test still holds. An '@' further on belongs to the path.
    if (at != std::string::npos && rest.find('/') > at) rest = kSecretMask + rest.substr(at);
    auto segments = split(rest, '/');
    std::string joined;
    for (size_t i = 0; i < segments.size(); ++i) {
      if (i > 0) joined += '/';
      // Segment 0 is the host and is left out of the token tests, so a long host name stays
      // readable.
      if (i > 0 && (looks_like_opaque_token(segments[i]) || has_token_prefix(segments[i]))) joined += kSecretMask;
      else joined += segments[i];
    }
    out = std::string(base.substr(0, sep)) + "://" + joined;
  } else {
    out = std::string(base);
  }
  // A lone '?' at the end has an empty query and is dropped.
  if (!query.empty()) {
    out += '?';
    auto parts = split(query, '&');
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += '&';
      std::string_view part = parts[i];
      size_t eq = part.find('=');
      // Either side can give a secret away: "api_key=abc" is masked for its name, "x=ghp_1234567"
      // for its value.
      if (eq != std::string_view::npos &&
          (is_secret_name(part.substr(0, eq)) || has_token_prefix(part.substr(eq + 1)))) {
        out += std::string(part.substr(0, eq)) + "=" + kSecretMask;
      } else {
        out += part;
      }
    }
  }
  return out;
}

std::vector<std::string> redact_command_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  // Declared outside both loops so that it carries over from one argument to the next: "--token"
  // and "abc" may be separate arguments.
  bool value_pending = false;
  for (const auto& text : args) {
    for (std::string_view word : split_unicode_white_space(text)) {
      if (value_pending) {
        // The scheme word is shown and the wait goes on: in "Authorization: Bearer abc" the mask
        // falls on "abc", not on "Bearer".
        if (is_auth_scheme_word(word)) {
          out.emplace_back(word);
        } else {
          out.emplace_back(kSecretMask);
          value_pending = false;
        }
        continue;
      }
      // Must come before the '=' test, which could take an address up to its first '=' as one
      // secret name and hide the rest of the query.
      if (starts_with_url_scheme(word)) {
        out.push_back(redact_url(word));
        continue;
      }
      if (size_t eq = word.find('='); eq != std::string_view::npos) {
        if (is_secret_name(word.substr(0, eq))) {
          out.push_back(std::string(word.substr(0, eq)) + "=" + kSecretMask);
          continue;
        }
      }
      if (word.ends_with(':')) {
        std::string_view label = word.substr(0, word.size() - 1);
        if (is_secret_name(label) || (word.starts_with('-') && is_secret_name(word))) {
          out.emplace_back(word);
          value_pending = true;
          continue;
        }
      }
      // The dash is required here: a plain word such as "keyboard" contains "key" and must not
      // mask its neighbour.
      if (word.starts_with('-') && is_secret_name(word)) {
        out.emplace_back(word);
        value_pending = true;
        continue;
      }
      if (is_auth_scheme_word(word)) {
        out.emplace_back(word);
        value_pending = true;
        continue;
      }
      out.emplace_back(has_token_prefix(word) ? std::string(kSecretMask) : std::string(word));
    }
  }
  return out;
}

}  // namespace qm::agent
