/*
 * These table tests pin down which parts of URLs and command lines are replaced by the mask, and
 * which names and values count as secret. Two kinds of evidence lead to masking: a telling name
 * next to a value, and the look of the value itself. The URL and argument tests show the combined
 * result, while the last test checks the separate predicates near their limits.
 */
#include "agent/secret_redaction.h"

#include <gtest/gtest.h>

namespace qm::agent {
namespace {

const std::string M = kSecretMask;

TEST(SecretRedaction, Urls) {
  // The place of a value decides. A long opaque path segment is masked, but the same kind of text
  // in the host stays, and so does one in a path without a scheme. User info counts just before
  // the first slash, so "a/b@c" is kept. An empty query loses its question mark.
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:pw@host.example/path", "https://" + M + "@host.example/path"},
      {"HTTPS://user:pw@host", "HTTPS://" + M + "@host"},
      {"https://host/abcdefghij0123456789abcdefghij0123456789/x", "https://host/" + M + "/x"},
      {"https://abcdefghij0123456789abcdefghij.example/", "https://abcdefghij0123456789abcdefghij.example/"},
      {"https://h/p?api_key=abc&q=1&t=ghp_123456789", "https://h/p?api_key=" + M + "&q=1&t=" + M},
      {"https://h/p?Token=x&plain", "https://h/p?Token=" + M + "&plain"},
      {"https://h/p?", "https://h/p"},
      {"host/abcdefghij0123456789abcdefghij?key=1", "host/abcdefghij0123456789abcdefghij?key=" + M},
      {"https://h/a/b@c", "https://h/a/b@c"},
      {"https://h/sk-1234567890", "https://h/" + M},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_url(in), out) << in;
}

TEST(SecretRedaction, CommandArgs) {
  using V = std::vector<std::string>;
  // One argument can hold several words, so "curl -H" comes back as two entries. A masked flag
  // hides the next argument even if that looks like a flag, as with "--verbose". After "bearer"
  // the mask moves on to the word behind it.
  const std::pair<V, V> cases[] = {
      {{"npx", "server", "--api-key", "abc123"}, {"npx", "server", "--api-key", M}},
      {{"server", "--api-key=abc123"}, {"server", "--api-key=" + M}},
      {{"curl -H", "Authorization: Bearer tok"}, {"curl", "-H", "Authorization:", "Bearer", M}},
      {{"--token", "--verbose"}, {"--token", M}},
      {{"ghp_abcdefgh12"}, {M}},
      {{"abcdefghij0123456789abcdefghij0123456789"}, {"abcdefghij0123456789abcdefghij0123456789"}},
      {{"--monkey", "banana"}, {"--monkey", M}},
      {{"--auth", "bearer", "xyz"}, {"--auth", "bearer", M}},
      {{"https://u:p@h/x"}, {"https://" + M + "@h/x"}},
      {{"HTTPS://u:p@h/x"}, {"HTTPS://" + M + "@h/x"}},
      {{"run", "--port", "80"}, {"run", "--port", "80"}},
      {{"password:", "x"}, {"password:", M}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_command_args(in), out) << in[0];
}

TEST(SecretRedaction, Predicates) {
  EXPECT_TRUE(is_secret_name("X-Api-KEY"));
  // Names match by substring: "author" contains "auth", just as "--monkey" above contains "key".
  EXPECT_TRUE(is_secret_name("author"));
  EXPECT_FALSE(is_secret_name("port"));
  // Length after the prefix matters: "sk-" with seven characters passes and with six fails, and
  // likewise for "github_pat_" and "glpat-". "AKIA" must be in upper case.
  const std::pair<std::string, bool> tokens[] = {
      {"sk-123456", false}, {"sk-1234567", true}, {"sk_1234567", true}, {"ghp_1234567", true},
      {"gho_123456", false}, {"ghs_1234567", true}, {"github_pat_1234567", true}, {"github_pat_123456", false},
      {"xoxb-12345", true}, {"ctx7sk-1234567", true}, {"AKIA1234567", true}, {"akia1234567", false},
      {"glpat-1234567", true}, {"glpat-123456", false}};
  for (const auto& [t, yes] : tokens) EXPECT_EQ(has_token_prefix(t), yes) << t;
  // Letters and digits must both occur: 26 letters alone or 22 digits alone fail. A dot also rules
  // a value out, although that last example is longer than this one.
  EXPECT_TRUE(looks_like_opaque_token("abc-def_ghi-0123456789"));
  EXPECT_FALSE(looks_like_opaque_token("abcdefghijklmnopqrstuvwxyz"));
  EXPECT_FALSE(looks_like_opaque_token("0123456789012345678901"));
  EXPECT_FALSE(looks_like_opaque_token("abc.def0123456789abcdef"));
}

}  // namespace
}  // namespace qm::agent
