#include "agent/endpoint_rules.h"

#include <gtest/gtest.h>

namespace qm::agent {
namespace {

TEST(EndpointRules, ValidateBaseUrl) {
  struct Case {
    std::string input;
    std::string expected;  // the normalized URL, or the sentence
  };
  const Case cases[] = {
      {" HTTP://LocalHost:8080// ", "http://localhost:8080"},
      {"https://api.example.com/v1/", "https://api.example.com/v1"},
      {"\t https://API.Example.COM:443/v1 \n", "https://api.example.com/v1"},
      {"wss://h/ws", "wss://h/ws"},
      {"http://h/a b", "http://h/a%20b"},
      {"", kInvalidBaseUrl},
      {"  // ", kInvalidBaseUrl},
      {"not a url", kInvalidBaseUrl},
      {"ftp://h/", kBaseUrlScheme},
      {"mailto:someone@example.com", kBaseUrlScheme},
      {"file:///tmp", kBaseUrlScheme},
      {"https://user@h", kBaseUrlExtras},
      {"https://user:pw@h", kBaseUrlExtras},
      {"https://h/v1?", kBaseUrlExtras},
      {"https://h/v1?a=1", kBaseUrlExtras},
      {"https://h/v1#", kBaseUrlExtras},
  };
  for (const auto& c : cases) {
    auto got = validate_base_url(c.input);
    EXPECT_EQ(got ? *got : got.error().message, c.expected) << c.input;
  }
  std::string long_url = "https://h/" + std::string(8192 - 10, 'a');
  ASSERT_EQ(long_url.size(), 8192u);
  EXPECT_TRUE(validate_base_url(long_url));
  EXPECT_EQ(validate_base_url(long_url + "a").error().message, kBaseUrlTooLong);
  EXPECT_EQ(validate_base_url(std::string(8193, '%')).error().message, kBaseUrlTooLong);
}

TEST(EndpointRules, Loopback) {
  for (const char* yes : {"http://localhost", "https://LOCALHOST:1/x", "ws://127.0.0.1", "http://127.255.3.4:9",
                          "http://[::1]:8080/v1", "http://0x7f.1/"})
    EXPECT_TRUE(is_loopback_url(yes)) << yes;
  for (const char* no : {"http://0.0.0.0", "http://[::ffff:127.0.0.1]", "http://localhost.example.com",
                         "http://localhostx", "not a url", " http://10.0.0.1", "http://128.0.0.1"})
    EXPECT_FALSE(is_loopback_url(no)) << no;
}

TEST(EndpointRules, KeyVariable) {
  for (const char* yes : {"OPENAI_API_KEY", "_X", "A1_B2", "Z"}) EXPECT_TRUE(is_valid_key_variable(yes)) << yes;
  for (const char* no : {"", "openai_api_key", "1KEY", "MY-KEY", "KEY ", " KEY", "KÉY"})
    EXPECT_FALSE(is_valid_key_variable(no)) << no;
}

}  // namespace
}  // namespace qm::agent
