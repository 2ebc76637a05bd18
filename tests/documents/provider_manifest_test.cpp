/*
 * Builds manifest text in memory and checks what the provider manifest reader answers, down to the
 * exact wording of each refusal. The two helpers form the path: one turns a single changed member
 * into JSON text, the other reads that text and reduces the result to a message or "<ok>". Tables
 * and boundary cases run through them, while tests of normalised values keep the parsed manifest
 * and compare its fields or its serialised form. The name segment rule is called directly, without
 * a manifest. No files or shared state are involved, so the tests can run in any order.
 */
#include "documents/provider_manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "framework/json.h"

namespace qm::documents {
namespace {

// A valid manifest with one member replaced (or removed, with "<absent>").
std::string manifest_with(const std::string& key, const std::string& value) {
  // Nested braces follow the JSON library's list rules: a list made only of pairs that start with
  // a string becomes an object, other lists become arrays. That is why "fileTypes" needs one more
  // level of braces, giving an array with one object, and why {"view"} is a one-element array.
  nlohmann::ordered_json m = {
      {"protocol", "quillmere.document-provider/1"},
      {"id", "com.example.viewer"},
      {"name", "Viewer"},
      {"version", "1.2.3"},
      {"entry", "index.html"},
      {"fileTypes", {{{"label", "Sheet"}, {"extensions", {"xlsx"}}}}},
      {"capabilities", {"view"}},
  };
  // An empty key asks for the valid manifest unchanged. Callers use that as the base for size and
  // encoding cases.
  std::string text = m.dump();
  if (key.empty()) return text;
  // The old member has to go before the new one is appended, or the text would hold the same key
  // twice. Erasing a key that is not there, such as "permissions", does nothing.
  m.erase(key);
  text = m.dump();
  if (value == "<absent>") return text;
  // Drops the closing brace so the new member can be appended as raw text. With "maxBytes" and 1e6
  // the text ends in ,"maxBytes":1e6}, so the reader sees the number spelled just as the case
  // wrote it. The leading comma is right because at most one of the base members was erased and
  // others remain.
  text.pop_back();
  return text + ",\"" + key + "\":" + value + "}";
}

// Success becomes "<ok>", so accepted and refused input can sit in one table and be compared as
// plain strings.
std::string error_of(const std::string& text) {
  auto r = read_provider_manifest(text);
  return r ? std::string("<ok>") : r.error().message;
}

// Each row changes one member of an otherwise valid manifest, so the expected message belongs to
// that member alone.
TEST(ProviderManifest, RefusalsNameTheFirstRuleBroken) {
  struct Case {
    // The value is raw JSON, so a string needs its own escaped quotes, and "<absent>" removes the
    // member instead.
    std::string key, value, message;
  };
  // Many rows sit in pairs on either side of a limit: 33554432 is 32 * 1024 * 1024 and passes,
  // 33554433 does not. 1e6 is refused although it is a whole number, because of how it is written.
  // Extensions lose leading dots and upper case before they are compared, so "..XLSX" repeats
  // "xlsx" and "MD" is reported as ".md", while capabilities are case-sensitive and "View" is
  // unknown. "app.quillmere.sheet" passes here because only the "quillmere." prefix is refused at
  // this level.
  const Case cases[] = {
      {"name", "\"  Viewer  \"", "<ok>"},
      {"name", "\"   \"", "Manifest field \"name\" must be text of at most 64 characters."},
      {"name", "\"a\\tb\"", "Manifest field \"name\" must be text of at most 64 characters."},
      {"name", "<absent>", "Manifest field \"name\" is required."},
      {"protocol", "<absent>", "Manifest field \"protocol\" is required."},
      {"protocol", "\"x/2\"",
       "Unsupported provider protocol \"x/2\". This Quillmere supports \"quillmere.document-provider/1\"."},
      {"id", "\"com.Example.viewer\"", "Provider id must be lowercase reverse-DNS, such as \"com.example.viewer\"."},
      {"id", "\"viewer\"", "Provider id must be lowercase reverse-DNS, such as \"com.example.viewer\"."},
      {"id", "\"com..viewer\"", "Provider id must be lowercase reverse-DNS, such as \"com.example.viewer\"."},
      {"id", "\"com.-x\"", "Provider id must be lowercase reverse-DNS, such as \"com.example.viewer\"."},
      {"id", "\"quillmere.tools\"", "Provider ids starting with \"quillmere.\" are reserved."},
      {"id", "\"app.quillmere.sheet\"", "<ok>"},
      {"version", "\"1.2.3-\"", "<ok>"},
      {"version", "\"10.0.0+build5\"", "<ok>"},
      {"version", "\"1.2\"", "Provider version must look like 1.2.3."},
      {"version", "\"1.2.3.4\"", "Provider version must look like 1.2.3."},
      {"version", "\"1.2.3 beta\"", "Provider version must look like 1.2.3."},
      {"permissions", "[]", "<ok>"},
      {"permissions", "null", "This Quillmere grants no provider permissions; \"permissions\" must be empty."},
      {"permissions", "[\"net\"]", "This Quillmere grants no provider permissions; \"permissions\" must be empty."},
      {"maxBytes", "33554432", "<ok>"},
      {"maxBytes", "0", "maxBytes must be a whole number of bytes up to 32 MiB."},
      {"maxBytes", "33554433", "maxBytes must be a whole number of bytes up to 32 MiB."},
      {"maxBytes", "1.5", "maxBytes must be a whole number of bytes up to 32 MiB."},
      {"maxBytes", "1e6", "maxBytes must be a whole number of bytes up to 32 MiB."},
      {"maxBytes", "\"1024\"", "maxBytes must be a whole number of bytes up to 32 MiB."},
      {"entry", "\"app/index.html\"", "<ok>"},
      {"entry", "\".html\"", "\"entry\" must be a relative .html path inside the provider folder."},
      {"entry", "\"index.HTML\"", "\"entry\" must be a relative .html path inside the provider folder."},
      {"entry", "\"/index.html\"", "\"entry\" must be a relative .html path inside the provider folder."},
      {"entry", "\"app//index.html\"", "\"entry\" must be a relative .html path inside the provider folder."},
      {"entry", "\"./index.html\"", "\"entry\" must be a relative .html path inside the provider folder."},
      {"entry", "\"app\\\\index.html\"", "\"entry\" must be a relative .html path inside the provider folder."},
      {"capabilities", "[\"edit\"]", "\"capabilities\" must include \"view\"."},
      {"capabilities", "[\"view\",\"View\"]",
       "Capability \"View\" is not supported. Providers may declare \"view\" and \"edit\"."},
      {"capabilities", "\"view\"", "\"capabilities\" must be a list of at most 16 strings."},
      {"fileTypes", "[]", "\"fileTypes\" must list between 1 and 16 file types."},
      {"fileTypes", "[5]", "Each file type must be an object."},
      {"fileTypes", "[{\"label\":\"A\",\"extensions\":[\"x y\"]}]", "\"x y\" is not a valid file extension."},
      {"fileTypes", "[{\"label\":\"A\",\"extensions\":[\".\"]}]", "\".\" is not a valid file extension."},
      {"fileTypes", "[{\"label\":\"A\",\"extensions\":[\"MD\"]}]",
       "\".md\" files are edited as text in Quillmere and cannot be taken over by a provider."},
      {"fileTypes", "[{\"label\":\"A\",\"extensions\":[\"xlsx\"]},{\"label\":\"B\",\"extensions\":[\"..XLSX\"]}]",
       "Extension \"xlsx\" is declared twice."},
      {"fileTypes", "[{\"label\":\"A\",\"extensions\":[]}]", "Each file type needs at least one extension."},
      {"fileTypes", "[{\"label\":\"A\",\"extensions\":[\"a\"],\"mimeTypes\":[\"text/csv; q=1\"]}]",
       "\"text/csv; q=1\" is not a valid MIME type."},
      {"fileTypes", "[{\"label\":\"A\",\"extensions\":[\"a\"],\"mimeTypes\":[\"text/\"]}]",
       "\"text/\" is not a valid MIME type."},
      {"fileTypes", "[{\"label\":\"A\",\"extensions\":[\"a\"],\"template\":\"\"}]",
       "Manifest field \"template\" must be text of at most 200 characters."},
      {"fileTypes", "[{\"label\":\"A\",\"extensions\":[\"a\"],\"template\":\"../x\"}]",
       "\"template\" must be a relative path inside the provider folder."},
      {"fileTypes", "[{\"label\":\"A\",\"extensions\":[\"a\"],\"Icon\":1}]", "Unsupported file type field \"Icon\"."},
      {"operations", "[{\"name\":\"a--b\",\"description\":\"d\"},{\"name\":\"a1\",\"description\":\"d\"}]", "<ok>"},
      {"operations", "[{\"name\":\"1a\",\"description\":\"d\"}]",
       "Operation names must be lowercase words joined by hyphens, such as \"set-field\"."},
      {"operations", "[{\"name\":\"a-\",\"description\":\"d\"}]",
       "Operation names must be lowercase words joined by hyphens, such as \"set-field\"."},
      {"operations", "[{\"name\":\"Set-field\",\"description\":\"d\"}]",
       "Operation names must be lowercase words joined by hyphens, such as \"set-field\"."},
      {"operations", "[{\"name\":\"a\",\"description\":\"d\"},{\"name\":\"a\",\"description\":\"d\"}]",
       "Operation \"a\" is declared twice."},
      {"operations", "[{\"name\":\"a\",\"description\":\" \"}]",
       "Operation \"a\" needs a description of at most 300 characters."},
      {"operations", "[{\"name\":\"a\",\"description\":\"d\",\"inputSchema\":{\"type\":\"array\"}}]",
       "Operation \"a\" needs an object \"inputSchema\" of at most 8 KiB."},
  };
  // A non-fatal check lets the remaining rows run after a mismatch, and the key and value printed
  // with it identify the row.
  for (const auto& c : cases) EXPECT_EQ(error_of(manifest_with(c.key, c.value)), c.message) << c.key << " " << c.value;
}

// Covers refusals that concern the text as a whole: its size, its syntax, its outermost type and
// unknown members.
TEST(ProviderManifest, ChecksBeforeTheFields) {
  // Unknown members are reported first, in byte order (upper case first), even with "id" missing.
  EXPECT_EQ(error_of("{\"alpha\":1,\"Zeta\":2}"), "Unsupported manifest field \"Zeta\".");
  // An empty array is valid JSON, so this reaches the type check and not the syntax error.
  EXPECT_EQ(error_of("[]"), "quillmere-provider.json must be a JSON object.");
  // The text after the byte order mark is the valid base manifest, so the mark alone causes the
  // refusal. Only the start of the message is compared, which leaves the parser's own detail free
  // to vary.
  EXPECT_TRUE(error_of("\xEF\xBB\xBF" + manifest_with("", "")).starts_with("quillmere-provider.json is not valid JSON: "));
  EXPECT_TRUE(error_of("{\"id\":1,}").starts_with("quillmere-provider.json is not valid JSON: "));

  // Grows the valid manifest to exactly the size limit by opening a "description" and padding it.
  std::string exact = manifest_with("", "");
  exact.pop_back();
  exact += ",\"description\":\"";
  // The 2 reserves room for the closing quote and brace. If 200 bytes were already there and the
  // limit were 65536, the padding would be 65334 characters.
  exact += std::string(kMaxManifestBytes - exact.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), kMaxManifestBytes);
  // A complaint about the description shows that a text of exactly the limit got past the size
  // check and was parsed.
  EXPECT_EQ(error_of(exact), "Manifest field \"description\" must be text of at most 280 characters.");
  // A trailing space changes nothing in the JSON, so this isolates the one byte too many.
  EXPECT_EQ(error_of(exact + " "), "quillmere-provider.json is larger than 64 KiB.");
}

TEST(ProviderManifest, ExtensionLimitsAndNormalisedForm) {
  // Produces count file types with per_type extensions each. Numbering by t * 16 + e keeps the
  // extensions distinct while per_type is at most 16: type 0 can end at e15 and type 1 starts at
  // e16. A repeated one would be refused as a duplicate before proving anything about the limit.
  auto types = [](int count, int per_type) {
    std::string out = "[";
    for (int t = 0; t < count; ++t) {
      out += std::string(t ? "," : "") + "{\"label\":\"T\",\"extensions\":[";
      for (int e = 0; e < per_type; ++e) out += std::string(e ? "," : "") + "\"e" + std::to_string(t * 16 + e) + "\"";
      out += "]}";
    }
    return out + "]";
  };
  // 16 * 2 = 32 extensions meets the limit on types and the limit on extensions at once.
  EXPECT_EQ(error_of(manifest_with("fileTypes", types(16, 2))), "<ok>");
  // 11 * 3 = 33 extensions goes one over, while 11 types stays within the 16 allowed, so only the
  // total can be at fault.
  EXPECT_EQ(error_of(manifest_with("fileTypes", types(11, 3))), "A provider may declare at most 32 extensions.");

  auto m = read_provider_manifest(manifest_with(
      "fileTypes", "[{\"label\":\" Sheet \",\"extensions\":[\".XLSX\"],\"mimeTypes\":[\"Text/CSV\"],\"template\":\"b.xlsx\"},"
                   "{\"label\":\"Plain\",\"extensions\":[\"abc\"]}]"));
  ASSERT_TRUE(m) << m.error().message;
  auto j = serialize_provider_manifest(*m);
  // Comparing the dumped text pins the member order as well as the values. Absent members differ
  // in form: "description" becomes null, "mimeTypes" an empty list, "maxBytes" 16777216 (16 MiB),
  // and "template" is left out. The protocol is not written back.
  EXPECT_EQ(j.dump(),
            "{\"id\":\"com.example.viewer\",\"name\":\"Viewer\",\"version\":\"1.2.3\",\"description\":null,"
            "\"entry\":\"index.html\",\"fileTypes\":[{\"label\":\"Sheet\",\"extensions\":[\"xlsx\"],\"mimeTypes\":"
            "[\"text/csv\"],\"template\":\"b.xlsx\"},{\"label\":\"Plain\",\"extensions\":[\"abc\"],\"mimeTypes\":[]}],"
            "\"capabilities\":[\"view\"],\"maxBytes\":16777216,\"operations\":[]}");
}

TEST(ProviderManifest, CapabilitiesCollapseAndSchemasDefault) {
  auto m = read_provider_manifest(manifest_with("capabilities", "[\"edit\",\"view\",\"view\"]"));
  ASSERT_TRUE(m);
  // The result has a fixed order with "view" first and no repeats, whatever order the manifest
  // used.
  EXPECT_EQ(m->capabilities, (std::vector<std::string>{"view", "edit"}));

  auto op = read_provider_manifest(manifest_with("operations", "[{\"name\":\"set-field\",\"description\":\" Sets \"}]"));
  ASSERT_TRUE(op);
  EXPECT_EQ(serialize_provider_manifest(*op)["operations"].dump(),
            "[{\"name\":\"set-field\",\"description\":\"Sets\",\"inputSchema\":{\"type\":\"object\"}}]");

  // The fixed text is 22 characters before the padding and 2 after it, hence 8192 - 24.
  std::string big = "{\"type\":\"object\",\"x\":\"" + std::string(8192 - 24, 'a') + "\"}";
  ASSERT_EQ(big.size(), 8192u);
  EXPECT_EQ(error_of(manifest_with("operations", "[{\"name\":\"a\",\"description\":\"d\",\"inputSchema\":" + big + "}]")),
            "<ok>");
  // Index 22 is the first character of the padding, so the schema stays valid JSON and grows to
  // 8193 bytes.
  big.insert(22, "a");
  EXPECT_EQ(error_of(manifest_with("operations", "[{\"name\":\"a\",\"description\":\"d\",\"inputSchema\":" + big + "}]")),
            "Operation \"a\" needs an object \"inputSchema\" of at most 8 KiB.");
}

TEST(ProviderManifest, NameSegments) {
  // Bytes outside ASCII and inner spaces are allowed.
  for (const char* ok : {"a", "index.html", "résumé", "a b"}) EXPECT_TRUE(is_safe_name_segment(ok)) << ok;
  // A leading dot is refused even for an ordinary name such as ".git", as are separators,
  // wildcards, quotes and control characters.
  for (const char* bad : {"", ".git", "..", "a:b", "a\\b", "a*", "a?", "a|b", "a<b", "a\"b", "a\x01"})
    EXPECT_FALSE(is_safe_name_segment(bad)) << bad;
  // 128 is the longest length accepted.
  EXPECT_FALSE(is_safe_name_segment(std::string(129, 'a')));
  EXPECT_TRUE(is_safe_name_segment(std::string(128, 'a')));
}

}  // namespace
}  // namespace qm::documents
