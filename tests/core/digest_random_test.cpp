/*
 * Covers SHA-256 digests, random hex text and UUIDs. Digests are compared with fixed values, while
 * random output can be checked only for its shape and for repeats. UUID parsing is tested with
 * accepted spellings that must all give one canonical text, and with near misses that must give
 * none.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/random.h"
#include "core/sha256.h"
#include "core/uuid.h"

namespace qm {
namespace {

TEST(Sha256, KnownVectorsAndPieces) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update("a");
  // An empty piece between two others must leave the digest as it was.
  h.update("");
  h.update("bc");
  EXPECT_EQ(to_hex(h.finish()), sha256_hex("abc"));
}

TEST(Random, HexAndUuidShape) {
  auto hex = random_hex(16);
  ASSERT_TRUE(hex);
  EXPECT_EQ(hex->size(), 32u);
  EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);

  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    // Index 14 holds the version digit and index 19 the variant digit, whose top two bits are 10,
    // leaving 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, ParsesTheUsualFormsIntoTheCanonicalOne) {
  const std::string canonical = "6f9619ff-8b86-4d01-b42d-00cf4fc964ff";
  for (const char* form : {"6f9619ff-8b86-4d01-b42d-00cf4fc964ff", "6F9619FF-8B86-4D01-B42D-00CF4FC964FF",
                           "6f9619ff8b864d01b42d00cf4fc964ff", "{6f9619ff-8b86-4d01-b42d-00cf4fc964ff}",
                           "urn:uuid:6f9619ff-8b86-4d01-b42d-00cf4fc964ff"})
    EXPECT_EQ(parse_uuid(form), canonical) << form;
  // In order: empty, one digit short, an underscore for a hyphen, a non-hex letter, braces without
  // hyphens, and a leading space.
  for (const char* bad : {"", "6f9619ff-8b86-4d01-b42d-00cf4fc964f", "6f9619ff-8b86-4d01-b42d_00cf4fc964ff",
                          "6g9619ff-8b86-4d01-b42d-00cf4fc964ff", "{6f9619ff8b864d01b42d00cf4fc964ff}",
                          " 6f9619ff-8b86-4d01-b42d-00cf4fc964ff"})
    EXPECT_FALSE(parse_uuid(bad)) << bad;
}

}  // namespace
}  // namespace qm
