#include <gtest/gtest.h>

#include "core/base64.h"

namespace qm {

TEST(Base64, RoundTripsEveryTailLength) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff\x10", 3), "AP8Q"}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    auto back = base64_decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(*back, plain);
  }
}

TEST(Base64, RejectsMalformedText) {
  for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "=Zm9", "Zg==Zg=="}) EXPECT_FALSE(base64_decode(bad)) << bad;
  // A bad character anywhere in a long text, not only in its last group.
  std::string text = base64_encode(std::string(3000, 'x'));
  for (size_t at : {size_t{0}, size_t{1}, text.size() / 2, text.size() - 5}) {
    std::string bad = text;
    bad[at] = at % 2 ? '=' : '*';
    EXPECT_FALSE(base64_decode(bad)) << at;
  }
}

// Every length up to a few hundred bytes: a decoder that grows its string by
// more than it asked for gives itself away on one of them.
TEST(Base64, RoundTripsEveryLengthExactly) {
  for (size_t len = 0; len < 400; ++len) {
    std::string plain(len, '\0');
    for (size_t i = 0; i < len; ++i) plain[i] = static_cast<char>('a' + i % 26);
    auto back = base64_decode(base64_encode(plain));
    ASSERT_TRUE(back) << len;
    ASSERT_EQ(*back, plain) << len;
  }
}

TEST(Base64, RoundTripsEveryByteInLongText) {
  std::string plain;
  for (int i = 0; i < 3 * 4096 + 2; ++i) plain += static_cast<char>((i * 7) & 0xff);
  for (size_t len : {plain.size(), plain.size() - 1, plain.size() - 2}) {
    auto back = base64_decode(base64_encode(plain.substr(0, len)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, plain.substr(0, len));
  }
}

}  // namespace qm
