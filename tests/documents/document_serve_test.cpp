// Document origins and the document server, called directly (the gateway's
// part is covered by the driver test).
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/sha256.h"
#include "documents/document_origins.h"
#include "documents/document_serve.h"
#include "documents/provider_install.h"
#include "documents/provider_store.h"
#include "provider_fixtures.h"

namespace qm::documents {
namespace {

using qm::test::TempDir;
using qm::test::write_text;
namespace fs = std::filesystem;

const std::string kGateway = "http://127.0.0.1:43123";
// Serves both as a salt and as a well-formed key of 32 lower-case hex digits that no test
// registers.
const std::string kHex = "0123456789abcdef0123456789abcdef";

TEST(DocumentOrigins, KeyRegistryAndParsing) {
  clear_origin_registry();
  // The key is SHA-256 over "document" 0 salt 0 provider 0 scope, first 32 hex digits.
  std::string input = std::string("document\0", 9) + kHex + '\0' + "p" + '\0' + "s";
  // The length 9 given above keeps the NUL after "document"; without it the string would end at
  // the first NUL and the hash would differ.
  EXPECT_EQ(document_origin_key(kHex, "p", "s"), sha256_hex(input).substr(0, 32));
  EXPECT_NE(document_origin_key(kHex, "p", "s"), document_origin_key(kHex, "p", "t"));
  EXPECT_NE(document_origin_key(kHex, "p", "s"), document_origin_key(kHex, "q", "s"));

  std::string first = document_origin(kGateway, "p", "scope-0");
  EXPECT_EQ(first, document_origin(kGateway, "p", "scope-0"));
  std::string key0 = first.substr(9, 32);
  EXPECT_EQ(first, "http://d-" + key0 + ".localhost:43123");
  EXPECT_EQ(lookup_origin_provider(key0), "p");
  for (int i = 1; i <= 1024; ++i) document_origin(kGateway, "p", "scope-" + std::to_string(i));
  EXPECT_FALSE(lookup_origin_provider(key0));  // the oldest left for the 1025th
  document_origin(kGateway, "q", "x");
  forget_provider_origins("p");
  // "scope-5" was still registered before the call: the 1024 later scopes pushed out "scope-0",
  // and "q" took the place of the next oldest, "scope-1". Its absence is therefore the work of
  // `forget_provider_origins`.
  EXPECT_FALSE(lookup_origin_provider(document_origin_key(origin_salt(), "p", "scope-5")));
  EXPECT_EQ(lookup_origin_provider(document_origin_key(origin_salt(), "q", "x")), "q");
  clear_origin_registry();

  struct Case {
    std::string host;
    bool ok;
  };
  // A host needs the prefix d- or v-, exactly 32 lower-case hex digits and the gateway's own port.
  // The rows with 31 and 33 digits test both sides of the length.
  const Case hosts[] = {
      {"d-" + kHex + ".localhost:43123", true},
      {"v-" + kHex + ".localhost:43123", true},
      {"d-0123456789ABCDEF0123456789abcdef.localhost:43123", false},
      {"d-" + kHex + ".localhost:43124", false},
      {"d-" + kHex + ".localhost", false},
      {"d-" + kHex.substr(1) + ".localhost:43123", false},
      {"d-" + kHex + "0.localhost:43123", false},
      {"p-" + kHex + ".localhost:43123", false},
  };
  for (const auto& c : hosts) EXPECT_EQ(parse_document_host(kGateway, c.host).has_value(), c.ok) << c.host;
  // Trailing slashes are ignored, but the scheme has to match the gateway's.
  EXPECT_TRUE(is_document_origin(kGateway, "http://v-" + kHex + ".localhost:43123///"));
  EXPECT_FALSE(is_document_origin(kGateway, "https://v-" + kHex + ".localhost:43123"));
  // Slashes stay as path separators. In the next check the two UTF-8 bytes of one letter are
  // escaped one by one, while the unreserved marks stay as they are.
  EXPECT_EQ(percent_encode("docs/view page.html"), "docs/view%20page.html");
  EXPECT_EQ(percent_encode("\xc3\xa9~_.-"), "%C3%A9~_.-");
}

TEST(DocumentServer, TargetsTypesAndGuardTag) {
  // The query and fragment are dropped and %2F becomes a real slash. A plus sign stays a plus, as
  // this is a path and not form data.
  EXPECT_EQ(parse_document_target("/app%2Fmain.js?x#y"), "app/main.js");
  EXPECT_EQ(parse_document_target("/a+b.js"), "a+b.js");
  EXPECT_EQ(parse_document_target("/"), "");
  EXPECT_EQ(parse_document_target("/_quillmere/guard.js"), "_quillmere/guard.js");
  // These are, in turn, targets without a leading slash, broken escapes, segments that start with
  // a dot, empty segments, a NUL, a backslash and a byte that is not valid UTF-8. The checks must
  // see the decoded text, or %00 and %ff would pass.
  for (const char* bad : {"", "x", "/a%zz.js", "/a%4", "/../secret", "/.env", "/dir//file", "/dir/", "/a%00b", "/a\\b",
                          "/%ff"})
    EXPECT_FALSE(parse_document_target(bad)) << bad;
  EXPECT_EQ(mime_type_for_path("data.JSON"), "application/json");
  // The last extension decides, so this is looked up as "gz" and falls back to the general type,
  // as does a name without an extension.
  EXPECT_EQ(mime_type_for_path("archive.tar.gz"), "application/octet-stream");
  EXPECT_EQ(mime_type_for_path("README"), "application/octet-stream");
  EXPECT_EQ(mime_type_for_path("a/b.mjs"), "text/javascript; charset=utf-8");
  const std::string tag = "<script src=\"/_quillmere/guard.js\"></script>";
  EXPECT_EQ(tag.size(), 44u);
  // The tag goes right after the opening head tag, whatever its case or attributes; failing that
  // after the doctype, and failing that at the very front.
  EXPECT_EQ(inject_guard_tag("<html><HEAD lang=x><title>"), "<html><HEAD lang=x>" + tag + "<title>");
  EXPECT_EQ(inject_guard_tag("<!DOCTYPE html><p>"), "<!DOCTYPE html>" + tag + "<p>");
  EXPECT_EQ(inject_guard_tag("<p>hi"), tag + "<p>hi");
  EXPECT_EQ(inject_guard_tag("<header class=a><p>"), "<header class=a>" + tag + "<p>");
}

// Installs a small provider and registers one origin for it, so each test can send requests to a
// working server and then damage the installed files.
struct Served : ::testing::Test {
  TempDir tmp;
  fs::path docs;
  std::string key;
  void SetUp() override {
    clear_origin_registry();
    docs = *documents_dir();
    auto folder = test::make_provider(tmp / "src", "com.example.view");
    fs::create_directories(folder / "app");
    write_text(folder / "app" / "main.js", "export {};");
    // The extra script must be in place before the inspection, because the approval hash from here
    // is what the install is given and has to match the folder's content.
    auto inspected = inspect_user_provider(docs, folder);
    ASSERT_TRUE(inspected) << inspected.error().message;
    ASSERT_TRUE(install_user_provider(docs, folder, inspected->approval_hash));
    // Calling `document_origin` also registers the key. Without that the server could not tell
    // which provider the host belongs to and would answer 404.
    key = document_origin(kGateway, "com.example.view", "project-1").substr(9, 32);
  }
  void TearDown() override {
    (void)remove_installed_provider(docs, "com.example.view");
    // The provider listing and the origin registry outlive a test, so both are emptied to keep the
    // next one from seeing this provider.
    clear_provider_cache();
    clear_origin_registry();
  }
  // The kind picks the host: 'd' for Quillmere's frame page, 'v' for the provider's own files.
  // Both share one key. An empty result means the host is no document host.
  std::optional<DocumentResponse> get(const std::string& target, char kind = 'v', std::string method = "GET") {
    std::string host = std::string(1, kind) + "-" + key + ".localhost:43123";
    return serve_document_request(docs, kGateway, method, target, host);
  }
  // A missing header reads as an empty string, so a comparison with it fails instead of crashing.
  static std::string header(const DocumentResponse& r, const std::string& name) {
    for (const auto& [n, v] : r.headers)
      if (n == name) return v;
    return "";
  }
};

TEST_F(Served, FramePageEntryAndScripts) {
  const std::string frame = "http://d-" + key + ".localhost:43123";
  const std::string provider = "http://v-" + key + ".localhost:43123";
  auto page = get("/_quillmere/frame.html?entry=index.html", 'd');
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, "200 OK");
  EXPECT_EQ(header(*page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(*page, "Content-Security-Policy"),
            "default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; frame-src " + provider +
                "; frame-ancestors quillmere://localhost; base-uri 'none'; form-action 'none'");
  // allow-same-origin lets the framed provider keep its v- origin. That origin differs from the d-
  // origin of this page, so the provider's scripts cannot reach into the page that frames them.
  EXPECT_NE(page->body.find("sandbox=\"allow-scripts allow-same-origin\""), std::string::npos);
  EXPECT_EQ(get("/_quillmere/frame.js", 'd')->status, "200 OK");
  // The frame host does not serve the provider's entry page or the guard script; both belong to
  // the v- host.
  EXPECT_EQ(get("/", 'd')->status, "404 Not Found");
  EXPECT_EQ(get("/_quillmere/guard.js", 'd')->status, "404 Not Found");

  auto entry = get("/");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->status, "200 OK");
  EXPECT_EQ(entry->body, "<!doctype html><script src=\"/_quillmere/guard.js\"></script><title>x</title>");
  std::string policy = header(*entry, "Content-Security-Policy");
  EXPECT_TRUE(policy.starts_with("default-src 'none'; script-src 'self' 'wasm-unsafe-eval';")) << policy;
  // Browsers check frame-ancestors against the whole chain of parents, so both the frame page and
  // the application around it must be named.
  EXPECT_TRUE(policy.ends_with("; frame-ancestors " + frame + " quillmere://localhost")) << policy;
  EXPECT_EQ(header(*entry, "Cross-Origin-Opener-Policy"), "same-origin");
  auto sdk = get("/_quillmere/document-sdk.js");
  EXPECT_NE(sdk->body.find("export function createDocumentClient"), std::string::npos);
  EXPECT_TRUE(header(*sdk, "Content-Security-Policy").ends_with(frame + " quillmere://localhost"));
  EXPECT_EQ(get("/app%2Fmain.js")->body, "export {};");

  // Not ours at all: the gateway's own routes take it.
  EXPECT_FALSE(serve_document_request(docs, kGateway, "GET", "/", "127.0.0.1:43123"));
  EXPECT_FALSE(serve_document_request(docs, kGateway, "GET", "/", std::nullopt));
}

TEST_F(Served, EveryRefusalIsABare404) {
  // Status alone is not enough: a header or body would let the caller tell one reason for refusal
  // from another.
  auto is_404 = [](const std::optional<DocumentResponse>& r) {
    return r && r->status == "404 Not Found" && r->headers.empty() && r->body.empty();
  };
  EXPECT_TRUE(is_404(get("/../x")));
  EXPECT_TRUE(is_404(get("/.env")));
  EXPECT_TRUE(is_404(get("/", 'v', "POST")));
  EXPECT_TRUE(is_404(get("/missing.js")));
  std::string upper = key;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The v- hosts below with an upper-case key, a wrong port or an unregistered key get a 404 and
  // not an empty result, so they do not fall through to the gateway's own routes.
  EXPECT_TRUE(is_404(serve_document_request(docs, kGateway, "GET", "/", "v-" + upper + ".localhost:43123")));
  EXPECT_TRUE(is_404(serve_document_request(docs, kGateway, "GET", "/", "v-" + key + ".localhost:43124")));
  EXPECT_TRUE(is_404(serve_document_request(docs, kGateway, "GET", "/", "v-" + kHex + ".localhost:43123")));
  EXPECT_TRUE(is_404(serve_document_request(std::nullopt, kGateway, "GET", "/", "v-" + key + ".localhost:43123")));

  // A file edited after approval, or put behind a link, is not served.
  fs::path installed = docs / "com.example.view";
  write_text(installed / "app" / "main.js", "export {};");  // same bytes, new file: still served
  EXPECT_EQ(get("/app/main.js")->status, "200 OK");
  // The edit keeps the length at 10 bytes, so a check of the size alone would miss it.
  write_text(installed / "app" / "main.js", "export {}!");
  EXPECT_TRUE(is_404(get("/app/main.js")));
  // Puts the approved bytes back, so that the next refusal can come from the link alone. The
  // link's target lies inside the provider's folder and holds the right content, yet it is still
  // refused.
  write_text(installed / "app" / "main.js", "export {};");
  fs::rename(installed / "app", installed / "real");
  fs::create_directory_symlink("real", installed / "app");
  EXPECT_TRUE(is_404(get("/app/main.js")));
  // This removes the link and not the folder it points to, so the rename can put the real folder
  // back.
  fs::remove(installed / "app");
  fs::rename(installed / "real", installed / "app");
  fs::rename(installed / "index.html", installed / "index.real");
  fs::create_symlink("index.real", installed / "index.html");
  EXPECT_TRUE(is_404(get("/")));
  fs::remove(installed / "index.html");
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here.
  ASSERT_EQ(::mkfifo((installed / "index.html").c_str(), 0600), 0);
  EXPECT_TRUE(is_404(get("/")));  // answered at once, not held by the FIFO
}

// The gateway's accept thread asks for an answer that needs no long read. It
// must be the very answer of the usual way, or none (the usual way then runs).
TEST_F(Served, AnswersAtOnceAreTheUsualOnesOrNone) {
  fs::path installed = docs / "com.example.view";
  struct Case {
    std::string target;
    char kind;
    std::string method;
  };
  const Case cases[] = {
      {"/_quillmere/frame.html?entry=index.html", 'd', "GET"},
      {"/_quillmere/frame.js", 'd', "GET"},
      {"/", 'd', "GET"},
      {"/", 'v', "GET"},
      {"/index.html", 'v', "GET"},
      {"/app%2Fmain.js", 'v', "GET"},
      {"/app/main.js?x#y", 'v', "GET"},
      {"/_quillmere/guard.js", 'v', "GET"},
      {"/_quillmere/document-sdk.js", 'v', "GET"},
      {"/missing.js", 'v', "GET"},
      {"/../x", 'v', "GET"},
      {"/", 'v', "POST"},
  };
  auto host = [&](char kind) { return std::string(1, kind) + "-" + key + ".localhost:43123"; };
  // Two empty answers count as equal, an empty and a full one do not. Headers are compared with
  // their order.
  auto same = [](const std::optional<DocumentResponse>& a, const std::optional<DocumentResponse>& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    return a->status == b->status && a->headers == b->headers && a->body == b->body;
  };
  // Compares both ways for each case. The usual way runs first, because it builds the provider
  // listing that the at-once way needs. Refusals count as answers too: a missing file must give
  // its 404 at once, not an empty result.
  auto sweep = [&](const std::string& when) {
    for (const auto& c : cases) {
      auto usual = serve_document_request(docs, kGateway, c.method, c.target, host(c.kind));
      auto at_once = serve_document_request_at_once(docs, kGateway, c.method, c.target, host(c.kind));
      ASSERT_TRUE(at_once) << when << ": " << c.kind << " " << c.target;
      EXPECT_TRUE(same(at_once, usual)) << when << ": " << c.kind << " " << c.target;
    }
    EXPECT_FALSE(serve_document_request_at_once(docs, kGateway, "GET", "/", "127.0.0.1:43123"));
  };
  sweep("served");
  // The checks hold on the accept thread too: an edited file, a link and a FIFO.
  write_text(installed / "app" / "main.js", "export {}!");
  sweep("edited");
  // Each change is undone before the next, so a sweep sees one kind of damage at a time.
  write_text(installed / "app" / "main.js", "export {};");
  fs::rename(installed / "index.html", installed / "index.real");
  fs::create_symlink("index.real", installed / "index.html");
  sweep("link");
  fs::remove(installed / "index.html");
  ASSERT_EQ(::mkfifo((installed / "index.html").c_str(), 0600), 0);
  sweep("fifo");
  fs::remove(installed / "index.html");
  // The installed folder has to be whole again before the cache is cleared, since the new listing
  // is built from what is on disk.
  fs::rename(installed / "index.real", installed / "index.html");

  // Building the listing reads and hashes every installed file: never at once.
  clear_provider_cache();
  EXPECT_FALSE(serve_document_request_at_once(docs, kGateway, "GET", "/app/main.js", host('v')));
  // Even the frame script, which is no provider file, waits for the listing.
  EXPECT_FALSE(serve_document_request_at_once(docs, kGateway, "GET", "/_quillmere/frame.js", host('d')));
  EXPECT_EQ(serve_document_request(docs, kGateway, "GET", "/app/main.js", host('v'))->body, "export {};");
  sweep("listed again");
}

TEST(DocumentServerAtOnce, LargeFilesWaitForAConnectionThread) {
  clear_origin_registry();
  TempDir tmp;
  fs::path docs = *documents_dir();
  auto folder = test::make_provider(tmp / "src", "com.example.large");
  // 1 << 20 is 1,048,576 bytes, the largest size here that is still answered at once; one byte
  // more has to wait.
  const std::string small((1 << 20), 's'), large((1 << 20) + 1, 'l');
  write_text(folder / "small.bin", small);
  write_text(folder / "large.bin", large);
  auto inspected = inspect_user_provider(docs, folder);
  ASSERT_TRUE(inspected) << inspected.error().message;
  ASSERT_TRUE(install_user_provider(docs, folder, inspected->approval_hash));
  std::string host = "v-" + document_origin(kGateway, "com.example.large", "p").substr(9, 32) + ".localhost:43123";
  // Builds the listing first. Otherwise the at-once calls below would come back empty for lack of
  // a listing, whatever the size of the file.
  ASSERT_EQ(serve_document_request(docs, kGateway, "GET", "/small.bin", host)->body, small);
  auto at_once = serve_document_request_at_once(docs, kGateway, "GET", "/small.bin", host);
  ASSERT_TRUE(at_once);
  EXPECT_EQ(at_once->body, small);
  // Empty here means "ask the usual way", not a refusal: the next call returns the whole file.
  EXPECT_FALSE(serve_document_request_at_once(docs, kGateway, "GET", "/large.bin", host));
  EXPECT_EQ(serve_document_request(docs, kGateway, "GET", "/large.bin", host)->body, large);
  (void)remove_installed_provider(docs, "com.example.large");
  clear_provider_cache();
  clear_origin_registry();
}

}  // namespace
}  // namespace qm::documents
