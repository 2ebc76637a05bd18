// The document server through the real start-up and the gateway's socket, and
// the agents' requests, tickets and saving through the driver.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/base64.h"
#include "core/sha256.h"
#include "support/driver_client.h"

namespace qm::documents {
namespace {

using qm::test::DriverClient;
using qm::test::DriverSandbox;
using qm::test::ojson;
using qm::test::read_text;
using qm::test::write_text;
namespace fs = std::filesystem;

// The socket is opened to the given port, so the Host header alone decides which origin the
// gateway sees; a test can name a wrong key or port and still reach it. The raw answer comes back,
// status line and headers included. Content-Length: 0 lets a POST go out without a body.
std::string get(uint16_t port, const std::string& host, const std::string& target, const std::string& method = "GET") {
  return qm::test::http_exchange(port, method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\n\r\n");
}

using qm::test::err;
using qm::test::ok;

// Matches the answer by the line's own "id" and passes over event lines, so the line given here
// must carry an id that no other request in the test uses. When the deadline passes it returns
// {"error": "no answer"}, which makes the caller's comparison fail with a readable text instead of
// reading an empty result.
ojson send_and_wait(DriverClient& d, ojson line, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  d.send_line(line.dump());
  auto answer = d.wait_for([&](const ojson& l) { return l.contains("id") && l["id"] == line["id"] && !l.contains("event"); },
                           deadline);
  return answer ? *answer : ojson{{"error", "no answer"}};
}

TEST(DocumentServerDriver, ViewUrlFramePageProviderFilesAndTheGuard) {
  DriverSandbox sandbox;
  DriverClient d(sandbox.options());
  ok(d.call("document_providers_list"));
  // The scope is too long here as well (600 characters), yet the answer names the provider: the
  // provider is checked first.
  EXPECT_EQ(err(d.call("document_view_url", {{"provider", "nope"}, {"scope", std::string(600, 's')}})),
            "This document provider is not installed or approved.");
  // 513 characters are refused and the 512 below are accepted, so 512 is the last allowed length.
  EXPECT_EQ(err(d.call("document_view_url", {{"provider", "app.quillmere.spreadsheet"}, {"scope", std::string(513, 's')}})),
            "Invalid project scope.");
  std::string url = ok(d.call("document_view_url", {{"provider", "app.quillmere.spreadsheet"}, {"scope", std::string(512, 's')}}));
  url = ok(d.call("document_view_url", {{"provider", "app.quillmere.spreadsheet"}, {"scope", "project-1"}}));
  std::smatch m;
  // The first group is the key, 32 lower-case hex digits, and the second the port. The hosts below
  // are built from both, so a mismatch ends the test here.
  ASSERT_TRUE(std::regex_match(url, m, std::regex("http://d-([0-9a-f]{32})\\.localhost:([0-9]+)/_quillmere/frame\\.html\\?entry=index\\.html")))
      << url;
  std::string key = m[1];
  uint16_t port = static_cast<uint16_t>(std::stoi(m[2]));
  // One key names two origins: "d-" for the frame page and "v-" for the provider's own files.
  std::string frame_host = "d-" + key + ".localhost:" + std::string(m[2]);
  std::string provider_host = "v-" + key + ".localhost:" + std::string(m[2]);

  std::string frame = get(port, frame_host, "/_quillmere/frame.html?entry=index.html");
  EXPECT_TRUE(frame.starts_with("HTTP/1.1 200 OK\r\n")) << frame;
  EXPECT_NE(frame.find("Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; frame-src http://" +
                       provider_host + "; frame-ancestors quillmere://localhost;"),
            std::string::npos)
      << frame;
  std::string entry = get(port, provider_host, "/");
  EXPECT_TRUE(entry.starts_with("HTTP/1.1 200 OK\r\n")) << entry.substr(0, 300);
  // A browser checks the whole chain of ancestors, so the provider's page must allow the frame's
  // host that holds it and also the application page round that.
  EXPECT_NE(entry.find("; frame-ancestors http://" + frame_host + " quillmere://localhost\r\n"), std::string::npos);
  auto head = entry.find("<head>");
  ASSERT_NE(head, std::string::npos);
  // The 50 characters are "<head>" (6) and the script tag (44). The guard stands first in the
  // head, so it runs before the scripts that follow it.
  EXPECT_EQ(entry.substr(head, 50), "<head><script src=\"/_quillmere/guard.js\"></script>");
  EXPECT_TRUE(get(port, provider_host, "/_quillmere/document-sdk.js").starts_with("HTTP/1.1 200 OK\r\n"));

  // Each refusal below is compared as a whole, so a header or a body that told the reasons apart
  // would fail the test.
  const std::string bare404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n\r\n";
  std::string upper = key;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(get(port, provider_host, "/../x"), bare404);
  EXPECT_EQ(get(port, provider_host, "/.env"), bare404);
  EXPECT_EQ(get(port, provider_host, "/", "POST"), bare404);
  EXPECT_EQ(get(port, "v-" + upper + ".localhost:" + std::string(m[2]), "/"), bare404);
  // The connection goes to the real port; only the port in the Host header is wrong, and that is
  // enough for a 404.
  EXPECT_EQ(get(port, "v-" + key + ".localhost:1", "/"), bare404);
  EXPECT_EQ(get(port, "v-0123456789abcdef0123456789abcdef.localhost:" + std::string(m[2]), "/"), bare404);

  // An edited installed file is not served.
  fs::path main_js = sandbox.folder / "document-providers" / "app.quillmere.spreadsheet" / "main.js";
  // Served once before the edit, so the 404 after it comes from the changed bytes.
  EXPECT_TRUE(get(port, provider_host, "/main.js").starts_with("HTTP/1.1 200 OK"));
  write_text(main_js, read_text(main_js) + "\n// changed");
  EXPECT_EQ(get(port, provider_host, "/main.js"), bare404);

  // Pages of document origins may not run application commands.
  EXPECT_EQ(err(d.call("document_providers_list", ojson::object(), "main", std::chrono::seconds(10), "http://" + provider_host)),
            "Application commands are unavailable in plugin views");
}

TEST(DocumentServerDriver, OpenRequestTicketReadAckAndOperationLimit) {
  DriverSandbox sandbox;
  DriverClient d(sandbox.options());
  // Sent without waiting: the answer repeats "openedIn" and "operations" from the acknowledgement
  // below, so it cannot come before that.
  d.send_line(ojson({{"id", "open-1"}, {"driver", "document-open"}, {"project", "p1"}, {"terminal", "t1"},
                     {"path", "/w/Budget.xlsx"}, {"bytes_base64", base64_encode("hello")}})
                  .dump());
  auto event = d.wait_event("document-open-request");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["window"], "main");
  ojson payload = (*event)["payload"];
  EXPECT_EQ(payload["name"], "Budget.xlsx");
  // Five is the length of the decoded "hello", not of its base64 form, which has eight characters.
  EXPECT_EQ(payload["size"], 5);
  std::string ticket = payload["ticket"];
  auto read = d.call("document_ticket_read", {{"ticket", ticket}}, "detached-doc-tab1");
  EXPECT_EQ(read["binary"], true) << read.dump();
  EXPECT_EQ(read["ok"], base64_encode("hello"));
  EXPECT_EQ(err(d.call("document_ticket_read", {{"ticket", ticket}}, "settings")),
            "Only Quillmere document windows can do this.");
  EXPECT_EQ(ok(d.call("document_ticket_ack", {{"ticket", ticket}, {"openedIn", "editor"}, {"operations", {"setCells"}}})),
            nullptr);
  auto opened = d.wait_for([](const ojson& l) { return l.contains("id") && l["id"] == "open-1"; });
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["ok"], ojson::parse(R"({"path":"/w/Budget.xlsx","sha256":")" + sha256_hex("hello") +
                                          R"(","size":5,"openedIn":"editor","operations":["setCells"]})"));

  // Sixteen operations wait; the seventeenth is refused at once.
  for (int i = 0; i < 16; ++i)
    d.send_line(ojson({{"id", "op-" + std::to_string(i)}, {"driver", "document-operation"}, {"project", "p"}, {"terminal", "t"},
                       {"path", "/w/a.xlsx"}, {"operation", "readRange"}, {"arguments", {{"range", "A1"}}}, {"save", false}})
                    .dump());
  // The ids are taken from the event payloads, as document_request_complete is called with them.
  // The predicate collects while it waits, and the set counts an id once even if it is shown
  // twice. All sixteen must be pending before the next request goes out.
  std::set<std::string> ids;
  ASSERT_TRUE(d.wait_for([&](const ojson& l) {
    if (l.contains("event") && l["event"] == "document-operation-request") ids.insert(l["payload"]["id"].get<std::string>());
    return ids.size() == 16;
  }));
  auto refused = send_and_wait(d, {{"id", "op-17"}, {"driver", "document-operation"}, {"project", "p"}, {"terminal", "t"},
                                   {"path", "/w/a.xlsx"}, {"operation", "readRange"}, {"arguments", ojson::object()}, {"save", false}});
  EXPECT_EQ(refused["error"], "Too many document requests are waiting. Try again shortly.");
  for (const auto& id : ids) ok(d.call("document_request_complete", {{"id", id}, {"result", {{"cells", 1}}}}));
  auto last = d.wait_for([](const ojson& l) { return l.contains("id") && l["id"] == "op-15" && !l.contains("event"); });
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["ok"], ojson({{"cells", 1}}));
}

TEST(DocumentServerDriver, SaveAndSnapshotWithBytes) {
  DriverSandbox sandbox;
  DriverClient d(sandbox.options());
  fs::path doc = sandbox.root / "w" / "a b.txt";
  fs::create_directories(doc.parent_path());
  write_text(doc, "old");
  // 0604 is not what a new file gets under a usual umask, so finding it after the save shows that
  // the mode was carried over.
  ASSERT_EQ(::chmod(doc.c_str(), 0604), 0);
  auto snapshot = d.call("document_read_snapshot", {{"path", doc.string()}, {"maxBytes", 10}});
  EXPECT_EQ(snapshot["ok"], base64_encode("old"));
  EXPECT_EQ(snapshot["binary"], true);

  std::string encoded_path = doc.string();
  encoded_path.replace(encoded_path.find(' '), 1, "%20");
  // The counter gives each save its own id, which send_and_wait needs to match the answer. The
  // path travels percent-encoded because it holds a space. The two header names are written in
  // different case, and both are found.
  auto save = [&](const std::string& window, const std::string& version, const std::string& bytes) {
    static int n = 0;
    return send_and_wait(d, {{"id", "save-" + std::to_string(++n)}, {"cmd", "document_save"}, {"window", window},
                             {"headers", {{"X-Document-Path", encoded_path}, {"x-document-version", version}}},
                             {"body_base64", base64_encode(bytes)}});
  };
  // The answer is the hash of the new bytes, which is the version the next save must name: "old",
  // then "new", then "newer".
  EXPECT_EQ(save("main", sha256_hex("old"), "new")["ok"], sha256_hex("new"));
  EXPECT_EQ(read_text(doc), "new");
  struct stat st{};
  ASSERT_EQ(::stat(doc.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  EXPECT_EQ(save("detached-doc-x", sha256_hex("new"), "newer")["ok"], sha256_hex("newer"));
  // The version is right here, so it is the window that is refused.
  EXPECT_EQ(save("settings", sha256_hex("newer"), "x")["error"], "Only Quillmere document windows can do this.");
  EXPECT_EQ(save("main", sha256_hex("old"), "x")["error"],
            "The file changed on disk since it was opened. Reload it before saving; your edits were not written.");
  EXPECT_EQ(err(d.call("document_save", ojson::object())), "Missing document path.");
  size_t backups = static_cast<size_t>(std::distance(fs::directory_iterator(sandbox.folder / "document-backups"),
                                                     fs::directory_iterator()));
  // Two saves went through, and each left one backup of what it replaced; the refused ones left
  // none.
  EXPECT_EQ(backups, 2u);

  fs::path fifo = sandbox.root / "w" / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(err(d.call("document_read_snapshot", {{"path", fifo.string()}, {"maxBytes", 10}})),
            "This is a special file, not a document.");
  write_text(sandbox.root / "two", "ab");
  // A limit of 0 counts as 1 byte, so two bytes are too many, and the message rounds the limit up
  // to 1 MiB.
  EXPECT_EQ(err(d.call("document_read_snapshot", {{"path", (sandbox.root / "two").string()}, {"maxBytes", 0}})),
            "The document is too large to open (1 MiB maximum).");
}

}  // namespace
}  // namespace qm::documents
