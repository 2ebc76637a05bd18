#include <gtest/gtest.h>

#include "core/base64.h"

#include <random>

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

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bit by bit, as RFC 4648 describes it: the fast paths are checked against this.
std::string reference_encode(std::string_view bytes) {
  std::string out;
  unsigned bits = 0, value = 0;
  for (unsigned char c : bytes) {
    value = (value << 8) | c;
    bits += 8;
    while (bits >= 6) out += kAlphabet[(value >> (bits -= 6)) & 63];
  }
  if (bits > 0) out += kAlphabet[(value << (6 - bits)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

std::string random_bytes(std::mt19937& rng, size_t len) {
  std::string s(len, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

}  // namespace

// Lengths on both sides of every wide step (24 bytes in, 32 characters out)
// and long texts, with random bytes: encoding matches the reference, and
// decoding gives the bytes back.
TEST(Base64, WideStepsMatchTheReferenceAtEveryLength) {
  std::mt19937 rng(7);
  std::vector<size_t> lengths;
  for (size_t len = 0; len <= 200; ++len) lengths.push_back(len);
  for (size_t len : {4095, 4096, 4097, 49152, 65536}) lengths.push_back(len);
  for (size_t len : lengths) {
    const std::string plain = random_bytes(rng, len);
    const std::string expected = reference_encode(plain);
    ASSERT_EQ(base64_encode(plain), expected) << len;
    std::string appended = "prefix";
    base64_encode_append(appended, plain.data(), plain.size());
    ASSERT_EQ(appended, "prefix" + expected) << len;
    auto back = base64_decode(expected);
    ASSERT_TRUE(back) << len;
    ASSERT_EQ(*back, plain) << len;
    // The wide steps alone write exactly the characters of the bytes they take.
    std::string wide(expected.size(), '?');
    const size_t taken = base64_encode_bulk(wide.data(), reinterpret_cast<const unsigned char*>(plain.data()), len);
    ASSERT_EQ(taken % 24, 0u) << len;
    ASSERT_LE(taken, len) << len;
    ASSERT_EQ(wide.substr(0, taken / 3 * 4), expected.substr(0, taken / 3 * 4)) << len;
    ASSERT_EQ(wide.find_first_not_of('?', taken / 3 * 4), std::string::npos) << len;
  }
}

// Every character value at every position of a text long enough for the wide
// steps: only the 64 letters of the alphabet decode, wherever they stand.
TEST(Base64, EveryByteValueAtEveryPositionIsCheckedOnDecode) {
  std::mt19937 rng(11);
  const std::string plain = random_bytes(rng, 120);  // 160 characters: four wide steps and the tail
  const std::string text = reference_encode(plain);
  for (size_t at = 0; at + 4 < text.size(); ++at) {
    for (int value = 0; value < 256; ++value) {
      std::string changed = text;
      changed[at] = static_cast<char>(value);
      auto decoded = base64_decode(changed);
      if (kAlphabet.find(static_cast<char>(value)) == std::string_view::npos) {
        ASSERT_FALSE(decoded) << "byte " << value << " at " << at;
        continue;
      }
      // Decoded right, the bytes encode back to the changed text exactly.
      ASSERT_TRUE(decoded) << "byte " << value << " at " << at;
      ASSERT_EQ(reference_encode(*decoded), changed) << "byte " << value << " at " << at;
    }
  }
}

}  // namespace qm
