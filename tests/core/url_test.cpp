// The URL parser against the web-platform-tests URL data (fixtures/urltestdata.json):
// every case whose result is an http, https, ws, wss or ftp URL, and every
// case expected to fail whose input or base uses one of those schemes.
#include "core/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

namespace qm {
namespace {

// Takes the scheme without its colon. Having a default port is what marks a scheme as one these
// cases cover.
bool special(std::string_view scheme) { return default_port(scheme).has_value(); }

std::string scheme_of(const std::string& text) {
  // Leading C0 controls and spaces do not count, as the parser strips them.
  size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) <= 0x20) ++i;
  std::smatch m;
  std::string rest = text.substr(i);
  std::string no_tabs;
  for (char c : rest)
    if (c != '\t' && c != '\n' && c != '\r') no_tabs += c;
  if (std::regex_search(no_tabs, m, std::regex("^([A-Za-z][A-Za-z0-9+.\\-]*):"))) {
    std::string s = m[1];
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  return "";
}

// JSON with lone surrogate escapes (the data has some) made readable: each
// becomes U+FFFD, as a browser's USVString conversion does.
std::string replace_lone_surrogates(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    auto is_escape = [&](size_t at, char lo, char hi) {
      if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return false;
      char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[at + 2])));
      char d = static_cast<char>(std::toupper(static_cast<unsigned char>(text[at + 3])));
      return c == 'D' && d >= lo && d <= hi;
    };
    // An escaped backslash is copied as a pair. Otherwise its second half, followed by uD800,
    // would be taken for the start of a surrogate escape.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      out += "\\\\";
      ++i;
      continue;
    }
    if (is_escape(i, '8', 'B')) {
      if (is_escape(i + 6, 'C', 'F')) {
        out += text.substr(i, 12);
        i += 11;
      } else {
        // Only the high surrogate's six bytes are replaced; whatever follows is looked at afresh
        // in the next round.
        out += "\\uFFFD";
        i += 5;
      }
      continue;
    }
    // Low surrogates of a pair were consumed above, so one met here stands alone.
    if (is_escape(i, 'C', 'F')) {
      out += "\\uFFFD";
      i += 5;
      continue;
    }
    out += text[i];
  }
  return out;
}

TEST(Url, WebPlatformTestsCases) {
  std::ifstream in(std::string(QUILLMERE_SOURCE_DIR) + "/tests/core/fixtures/urltestdata.json");
  ASSERT_TRUE(in);
  std::stringstream ss;
  ss << in.rdbuf();
  // The library refuses lone surrogate escapes, so they have to be replaced in the raw text before
  // it is parsed.
  auto data = nlohmann::json::parse(replace_lone_surrogates(ss.str()));
  int ran = 0, failed = 0;
  for (const auto& c : data) {
    // Entries that are not objects hold no case.
    if (!c.is_object()) continue;
    const std::string input = c["input"];
    std::optional<std::string> base_text;
    if (c.contains("base") && c["base"].is_string()) base_text = c["base"].get<std::string>();
    const bool expect_failure = c.value("failure", false);
    const std::string input_scheme = scheme_of(input);
    const std::string base_scheme = base_text ? scheme_of(*base_text) : "";
    // Absolute inputs of a special scheme ignore a base we do not handle.
    const bool input_absolute_special = special(input_scheme);
    if (expect_failure) {
      // An expected failure has no result to judge by, so it is kept if the input names a covered
      // scheme, or names none and would take it from a covered base.
      if (!input_absolute_special && !(input_scheme.empty() && special(base_scheme))) continue;
    } else {
      std::string protocol = c["protocol"];
      // The data writes the protocol with its colon, "http:", which is cut off for the lookup.
      if (!special(protocol.substr(0, protocol.size() - 1))) continue;
      if (!input_absolute_special && !special(base_scheme)) continue;
    }
    std::optional<Url> base;
    if (base_text && special(base_scheme)) {
      auto parsed = parse_url(*base_text);
      ASSERT_TRUE(parsed) << "base " << *base_text;
      base = *parsed;
    }
    ++ran;
    auto url = parse_url(input, base ? &*base : nullptr);
    std::string label = "input " + nlohmann::json(input).dump() + " base " + nlohmann::json(base_text.value_or("")).dump();
    if (expect_failure) {
      // Here a successful parse is the fault. Failures are counted and reported case by case, so
      // one run shows them all.
      if (url) {
        ++failed;
        ADD_FAILURE() << label << " parsed as " << url->href();
      }
      continue;
    }
    if (!url) {
      ++failed;
      ADD_FAILURE() << label << " failed: " << url.error().message;
      continue;
    }
    // The parts are compared one by one as well, since the whole address could agree while its
    // split into host, port or path is wrong.
    bool ok = url->href() == c["href"] && url->host_port() == c["host"] && url->hostname() == c["hostname"] &&
              url->port_text() == c["port"] && url->pathname() == c["pathname"] && url->search() == c["search"] &&
              url->hash() == c["hash"] && url->username == c["username"] && url->password == c["password"];
    if (!ok) {
      ++failed;
      ADD_FAILURE() << label << " gave " << url->href() << " host " << url->host_port() << " path "
                    << url->pathname() << " expected " << c["href"];
    }
  }
  EXPECT_EQ(failed, 0);
  // Guards against a filter or data change that skips nearly everything, which would otherwise
  // pass with no failures.
  EXPECT_GT(ran, 250);
  std::cout << "ran " << ran << " URL cases\n";
}

TEST(Url, OtherSchemesAreRefusedByName) {
  for (const char* text : {"mailto:a@b", "file:///etc/passwd", "foo://host/"}) {
    auto url = parse_url(text);
    ASSERT_FALSE(url) << text;
    // A well-formed scheme that is not handled has its own code, apart from text that has no
    // scheme and no base to supply one.
    EXPECT_EQ(url.error().code, "unsupported-scheme") << text;
  }
  EXPECT_EQ(parse_url("no scheme").error().code, "invalid-url");
}

TEST(Url, AccessorsForRequests) {
  auto url = parse_url("HTTPS://[::1]:8443/a b?x#y");
  ASSERT_TRUE(url);
  // The brackets of an IPv6 address are dropped in the bare host but stay in the origin, where
  // they keep the address apart from the port.
  EXPECT_EQ(url->bare_host(), "::1");
  EXPECT_EQ(url->port_or_default(), 8443);
  EXPECT_EQ(url->origin(), "https://[::1]:8443");
  // No port is written here, so the scheme's default is given.
  EXPECT_EQ(parse_url("wss://x")->port_or_default(), 443);
}

// A redirect's target is read against the address that answered it.
TEST(Url, PlainWebAddresses) {
  auto base = parse_url("http://127.0.0.1:8080/go?x=1");
  ASSERT_TRUE(base);
  struct Case {
    const char* text;
    bool with_base;
    bool plain;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/", false, true},
      {"  HTTPS://Example.COM/a  ", false, true},
      {"http://@example.com/", false, true},  // empty user information is none
      {"http://user:pw@example.com/", false, false},
      {"http://user@example.com/", false, false},
      {"http://:pw@example.com/", false, false},
      {"ftp://example.com/", false, false},
      {"ws://example.com/", false, false},
      {"mailto:a@example.com", false, false},
      {"http://", false, false},
      {"/cred", false, false},
      {"/ok", true, true},
      {"ok?y=2", true, true},
      {"//example.com/x", true, true},
      {"//user:pw@example.com/x", true, false},
      {"//user@127.0.0.1:8080/x", true, false},
      {"https://u:p@127.0.0.1/", true, false},
      {"file:///etc/hostname", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_plain_web_address(c.text, c.with_base ? &*base : nullptr), c.plain) << c.text;
}

}  // namespace
}  // namespace qm
