// The frame cache and its "test-frame" answers. The cache is process-wide, so
// every case uses session ids of its own and reads only what it stored.
#include <gtest/gtest.h>

#include "core/uuid.h"
#include "testing/test_frame_cache.h"

namespace qm::testing {
namespace {

// Wraps filler in the start marker FF D8 and the end marker FF D9. A size below 4 makes the
// markers overlap, and below 2 the index size - 2 wraps around. jpeg(10, 'a') is two marker bytes,
// six 'a' and two marker bytes, so another fill gives a different picture of the same size.
std::string jpeg(size_t size, char fill = 'x') {
  std::string bytes(size, fill);
  bytes[0] = '\xFF';
  bytes[1] = '\xD8';
  bytes[size - 2] = '\xFF';
  bytes[size - 1] = '\xD9';
  return bytes;
}

fw::SchemeResponse get(const std::string& uri, const std::string& method = "GET") {
  return serve_test_frame({.method = method, .uri = uri, .webview = "main", .headers = {}, .body = {}});
}

TEST(FrameCache, AcceptsOnlyCompleteJpegsOfTheAllowedSize) {
  EXPECT_TRUE(is_accepted_jpeg(std::string("\xFF\xD8\xFF\xD9", 4)));
  EXPECT_FALSE(is_accepted_jpeg(std::string("\xFF\xD8", 2)));
  // The start is right, but the last two bytes are D8 D9, so the end marker does not match.
  EXPECT_FALSE(is_accepted_jpeg(std::string("\xFF\xD8\xD9", 3)));
  EXPECT_TRUE(is_accepted_jpeg(jpeg(kMaxFrameBytes)));
  // Both markers are in place here, so the size alone refuses it.
  EXPECT_FALSE(is_accepted_jpeg(jpeg(kMaxFrameBytes + 1)));
  std::string no_end = jpeg(16);
  no_end.back() = 'x';
  EXPECT_FALSE(is_accepted_jpeg(no_end));
  // Storing applies the same check and answers no id for refused bytes.
  EXPECT_FALSE(cache_frame("s-refused", "p", no_end));
}

TEST(FrameCache, APageKeepsOneEntryWhoseIdStaysAndBytesChange) {
  auto first = cache_frame("s-page", "p1", jpeg(10, 'a'));
  ASSERT_TRUE(first);
  auto second = cache_frame("s-page", "p1", jpeg(10, 'b'));
  // Session and page together name the entry: the second store answers the first id, and the bytes
  // under it are replaced.
  EXPECT_EQ(second, first);
  EXPECT_EQ(*find_frame(*first), jpeg(10, 'b'));
  auto other_session = cache_frame("s-page-2", "p1", jpeg(10, 'c'));
  ASSERT_TRUE(other_session);
  EXPECT_NE(*other_session, *first);
  EXPECT_EQ(first->size(), 36u);
  EXPECT_EQ(parse_uuid(*first), *first);
}

TEST(FrameCache, FreezingCopiesTheBytesUnderANewId) {
  auto live = cache_frame("s-freeze", "p", jpeg(10, 'a'));
  ASSERT_TRUE(live);
  auto frozen = snapshot_frame(*live);
  ASSERT_TRUE(frozen);
  EXPECT_NE(*frozen, *live);
  // Overwriting the live entry after the snapshot shows whether the two share bytes: the live id
  // now holds 'b' and the frozen one must still hold 'a'.
  ASSERT_EQ(cache_frame("s-freeze", "p", jpeg(10, 'b')), live);
  EXPECT_EQ(*find_frame(*frozen), jpeg(10, 'a'));
  auto again = snapshot_frame(*frozen);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *frozen);
  // An id that names no entry cannot be frozen.
  EXPECT_FALSE(snapshot_frame(uuid_v4()));
}

TEST(FrameCache, ServesByPathOnlyForGetAndTheExactId) {
  auto id = cache_frame("s-serve", "p", jpeg(12, 'z'));
  ASSERT_TRUE(id);
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "image/jpeg"}, {"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
  // A query after the id and a doubled slash before it are both ignored in the lookup.
  for (const std::string& uri : {"test-frame://localhost/" + *id, "test-frame://localhost/" + *id + "?t=17",
                                 "test-frame://localhost//" + *id}) {
    auto r = get(uri);
    EXPECT_EQ(r.status, 200) << uri;
    EXPECT_EQ(r.body, jpeg(12, 'z'));
    EXPECT_EQ(r.headers, headers);
  }
  // The id is matched with its case, so the same digits in capitals find nothing.
  std::string upper = *id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string method, uri;
  } refused[] = {{"GET", "test-frame://localhost/" + upper},
                 {"POST", "test-frame://localhost/" + *id},
                 {"HEAD", "test-frame://localhost/" + *id},
                 {"PUT", "test-frame://localhost/" + *id},
                 {"GET", "test-frame://localhost/frames/1.png"},
                 {"GET", "test-frame://localhost/" + uuid_v4()},
                 {"GET", "test-frame://localhost/"}};
  // Each refusal looks the same, a wrong method included: 404, an empty body and the same three
  // headers as a hit.
  for (const auto& c : refused) {
    auto r = get(c.uri, c.method);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.uri;
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.headers, headers);
  }
}

// Eviction cases last in this file: they push everything before them out.
TEST(FrameCache, KeepsAtMost128Entries) {
  auto first = cache_frame("s-count", "page-0", jpeg(8));
  ASSERT_TRUE(first);
  // With page-0 this makes 129 stores under different pages, one more than fits, so the oldest
  // entry has to go.
  for (int i = 1; i <= 128; ++i) ASSERT_TRUE(cache_frame("s-count", "page-" + std::to_string(i), jpeg(8)));
  EXPECT_EQ(frame_cache_stats().entries, 128u);
  EXPECT_FALSE(find_frame(*first));
  EXPECT_EQ(get("test-frame://localhost/" + *first).status, 404);
}

TEST(FrameCache, KeepsAtMost32MiB) {
  std::vector<std::string> ids;
  // 25 pictures take 32,500,000 bytes and fit in 33,554,432; the 26th would make 33,800,000. Older
  // small entries go first but free too little, so the first large one goes too.
  for (int i = 0; i < 26; ++i) {
    auto id = cache_frame("s-bytes", "page-" + std::to_string(i), jpeg(1300000));
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  auto stats = frame_cache_stats();
  EXPECT_EQ(stats.entries, 25u);
  EXPECT_EQ(stats.bytes, 32500000u);
  EXPECT_FALSE(find_frame(ids.front()));
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_TRUE(find_frame(ids[i]));
}

}  // namespace
}  // namespace qm::testing
