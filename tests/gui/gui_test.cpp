// Real windows under Xvfb: the program's start-up on the GTK host, driven by a
// script in the window "main" (quillmere-gui-probe). One run of the program
// serves every check below; it runs in a private D-Bus session without a tray.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/driver_client.h"
#include "support/http_fixtures.h"
#include "support/test_support.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;

constexpr const char* kNavUrl = "https://example.com/quillmere-nav-test?a=1&b=two";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Serves "/frame.html" (and the other pages given by path) and a plain page
// for any other path on 127.0.0.1 (an ephemeral port), one connection at a
// time, until stopped. Every request line is kept.
class LoopbackPageServer {
 public:
  explicit LoopbackPageServer(std::string page, std::map<std::string, std::string> pages = {})
      : page_(std::move(page)), pages_(std::move(pages)) {}
  int port() const { return listener_.port(); }
  int requests() const { return requests_.load(); }
  std::vector<std::string> request_lines() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }

 private:
  void serve(int c) {
    std::string request = read_head_within(c, std::chrono::seconds(30));
    ++requests_;
    {
      std::lock_guard lock(lines_mutex_);
      lines_.push_back(request.substr(0, request.find("\r\n")));
    }
    std::string path = request.substr(0, request.find_first_of("? ", 4));
    const std::string* body = request.starts_with("GET /frame.html ") ? &page_ : &plain_;
    for (const auto& [p, text] : pages_)
      if (path == "GET " + p) body = &text;
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                           std::to_string(body->size()) + "\r\nConnection: close\r\n\r\n" + *body;
    (void)!::send(c, response.data(), response.size(), MSG_NOSIGNAL);
  }
  std::string page_;
  std::map<std::string, std::string> pages_;
  std::string plain_ = "<!doctype html><p>plain</p>";
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
  std::atomic<int> requests_{0};
  LoopbackListener listener_{[this](int c) { serve(c); }};
};

class GuiProbe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run under xvfb-run";
    dir_ = new TempDir();
    // The fake opener appends its arguments, one per line, after their count.
    test::write_executable(*dir_ / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> \"$QM_OPENED\"\n", fs::perms::owner_all);

    server_ = new LoopbackPageServer(read_text(fs::path(QUILLMERE_SOURCE_DIR) / "tests/gui/frame.html"));
    std::string script = read_text(fs::path(QUILLMERE_SOURCE_DIR) / "tests/gui/bridge_probe.js");
    script = replace_all(script, "@FRAME_URL@", "http://127.0.0.1:" + std::to_string(server_->port()) + "/frame.html");
    const std::string loopback = "http://127.0.0.1:" + std::to_string(server_->port());
    top_url_ = new std::string(loopback + "/top.html");
    script = replace_all(script, "@TOP_URL@", *top_url_);
    script = replace_all(script, "@NAV_URL@", kNavUrl);
    write_text(*dir_ / "probe.js", script);

    DriverClient probe(gui_probe_options(dir_->path(), *dir_ / "probe.js",
                                         {{"PATH", (*dir_ / "bin").string() + ":" + std::getenv("PATH")},
                                          {"QM_OPENED", (*dir_ / "opened.txt").string()}}));
    auto line = probe.wait_for([](const ojson& l) { return l.contains("probe"); }, std::chrono::seconds(90));
    // The script's last step asked for the loopback page: once that address has
    // reached the browser (the refusal is made), ask where the page is.
    if (line) {
      const std::string expected = std::string("1\n") + kNavUrl + "\n1\n" + *top_url_ + "\n";
      fs::path opened = *dir_ / "opened.txt";
      opened_in_time_ =
          wait_until([&] { return fs::exists(opened) && read_text(opened) == expected; }, std::chrono::seconds(20));
      probe.send_line("return location.href;");
      auto href = probe.wait_for([](const ojson& l) { return l.contains("probe") && l["probe"].is_string(); },
                                 std::chrono::seconds(20));
      href_after_ = new ojson(href ? (*href)["probe"] : ojson());
    }
    exit_code_ = probe.finish(std::chrono::seconds(30));
    stderr_ = new std::string(probe.stderr_text());
    result_ = new ojson(line ? (*line)["probe"] : ojson());
    ASSERT_TRUE(line) << "no probe result; stderr:\n" << *stderr_;
  }
  static void TearDownTestSuite() {
    delete result_;
    delete stderr_;
    delete top_url_;
    delete href_after_;
    delete server_;
    delete dir_;
  }
  const ojson& result() { return *result_; }

  static TempDir* dir_;
  static LoopbackPageServer* server_;
  static ojson* result_;
  static std::string* stderr_;
  static std::string* top_url_;
  static ojson* href_after_;
  static bool opened_in_time_;
  static int exit_code_;
};
TempDir* GuiProbe::dir_ = nullptr;
LoopbackPageServer* GuiProbe::server_ = nullptr;
ojson* GuiProbe::result_ = nullptr;
std::string* GuiProbe::stderr_ = nullptr;
std::string* GuiProbe::top_url_ = nullptr;
ojson* GuiProbe::href_after_ = nullptr;
bool GuiProbe::opened_in_time_ = false;
int GuiProbe::exit_code_ = -1;

TEST_F(GuiProbe, PageInvokesThroughTheBridge) {
  ASSERT_TRUE(result().is_object()) << result().dump();
  EXPECT_EQ(result()["hasBridge"], true);
  EXPECT_EQ(result()["version"], ojson({{"ok", "0.4.3"}}));
  EXPECT_EQ(result()["isDebug"], ojson({{"ok", false}}));
  EXPECT_EQ(result()["unknown"], ojson({{"error", "Command no_such_command not found"}}));
  EXPECT_EQ(result()["badArgs"], ojson({{"error", "command plugin:dialog|message missing required key message"}}));
  // A lone surrogate reads as U+FFFD (an unknown terminal answers null); an array is not the arguments' shape.
  EXPECT_EQ(result()["loneSurrogate"], ojson({{"ok", nullptr}}));
  EXPECT_EQ(result()["arrayArgs"], ojson({{"error", "command pty_write missing required key sessionId"}}));
  EXPECT_EQ(result()["dockBadHandle"], ojson({{"error", "Invalid window."}}));
  EXPECT_EQ(stderr_->find("this page may not use"), std::string::npos);
  // The placeholder page asked for the version itself when it loaded.
  EXPECT_EQ(result()["pageText"], "version 0.4.3");
  EXPECT_EQ(exit_code_, 0);
}

TEST_F(GuiProbe, PageHearsTheEventsItListensTo) {
  EXPECT_EQ(result()["emitOwn"].contains("ok"), true) << result()["emitOwn"].dump();
  // Key order inside a page's object is the script engine's business: compare unordered.
  EXPECT_EQ(nlohmann::json::parse(result()["heard"].dump()),
            nlohmann::json::parse(R"([{"from":"top","n":1},{"from":"top","n":2}])"));
}

TEST_F(GuiProbe, LoopbackFrameCannotInvokeOrListen) {
  const ojson& frame = result()["frame"];
  ASSERT_TRUE(frame.is_object()) << result().dump();
  EXPECT_EQ(frame["bridge"], "undefined");
  // Whatever the frame could reach of the message handler was refused, and its
  // event never arrived (the top frame heard only its own two).
  if (frame["handler"] != "undefined") {
    EXPECT_TRUE(frame["invoke"].get<std::string>().starts_with("refused: ")) << frame.dump();
    EXPECT_TRUE(frame["listen"].get<std::string>().starts_with("refused: ")) << frame.dump();
    EXPECT_NE(stderr_->find("[bridge] refused a message in main: the bridge message carries a wrong key"),
              std::string::npos)
        << *stderr_;
  }
  EXPECT_EQ(result()["heard"].size(), 2u);
  EXPECT_GE(server_->requests(), 1);
}

TEST_F(GuiProbe, OutsideAddressesAreRefusedAndHandedToTheBrowser) {
  EXPECT_EQ(result()["afterNavigation"], ojson({{"ok", "0.4.3"}}));
  EXPECT_EQ(result()["finalHref"], "quillmere://localhost/index.html");
  // The outside https address was refused before any request was made; the
  // loopback one (a frame might have asked for it) at its response. Each
  // reached the opener as its one argument, and the page stayed.
  fs::path opened = *dir_ / "opened.txt";
  EXPECT_TRUE(opened_in_time_) << (fs::exists(opened) ? read_text(opened) : "nothing opened");
  ASSERT_TRUE(href_after_);
  EXPECT_EQ(*href_after_, "quillmere://localhost/index.html");
}

TEST_F(GuiProbe, TestFrameSchemeAnswersWithoutAHandler) { EXPECT_EQ(result()["testFrame"], "error"); }

TEST_F(GuiProbe, PagesCarryTheContentSecurityPolicy) {
  EXPECT_EQ(result()["policy"],
            "default-src 'self'; connect-src ipc: http://ipc.localhost; "
            "img-src 'self' asset: data: blob: https: test-frame: http://test-frame.localhost; "
            "style-src 'self' 'unsafe-inline'; script-src 'self' 'wasm-unsafe-eval'; font-src 'self' asset: data:; "
            "frame-src 'self' data: blob: http://127.0.0.1:* http://localhost:* http://*.localhost:*; "
            "media-src 'self' data: blob:; worker-src 'self' blob:; object-src 'none'; base-uri 'self'; "
            "form-action 'none'");
}

TEST_F(GuiProbe, WithoutATrayTheWindowsStayShown) {
  const ojson& enter = result()["backgroundEnter"];
  ASSERT_TRUE(enter.contains("error")) << enter.dump();
  EXPECT_NE(enter["error"].get<std::string>().find("No system tray is available"), std::string::npos);
  EXPECT_EQ(result()["visibleAfterBackground"], "visible");
}

// The probe under a stand-in tray on a private session bus, with its control fifo.
DriverClient::Options tray_probe_options(const TempDir& dir, const fs::path& fifo,
                                         std::vector<std::pair<std::string, std::optional<std::string>>> extra = {}) {
  return session_bus_options(dir.path(),
                             {std::string(QUILLMERE_BUILD_DIR) + "/quillmere-fake-tray", fifo.string(),
                              std::string(QUILLMERE_BUILD_DIR) + "/quillmere-gui-probe",
                              std::string(QUILLMERE_SOURCE_DIR) + "/tests/gui/tray_probe.js"},
                             std::move(extra));
}

// Background mode with a stand-in tray on the session bus: the tray icon and
// its menu are real (AppIndicator over D-Bus); the stand-in clicks the entries.
TEST(GuiTray, EnterShowsTheTrayItsEntriesBringBackOrQuit) {
  ASSERT_TRUE(std::getenv("DISPLAY")) << "run under xvfb-run";
  TempDir dir;
  const fs::path fifo = dir / "tray-control";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  DriverClient probe(tray_probe_options(dir, fifo));
  int control = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(control, 0);
  auto tray = [&](const std::string& command) {
    std::string line = command + "\n";
    ASSERT_EQ(::write(control, line.data(), line.size()), ssize_t(line.size()));
  };
  auto probe_answer = [&](size_t nth) {
    // The nth probe line (counting from 1), whatever came between.
    return probe.wait_for(
        [nth, seen = size_t(0)](const ojson& l) mutable { return l.contains("probe") && ++seen == nth; },
        std::chrono::seconds(30));
  };
  auto tray_line = [&](const std::string& kind, size_t nth) {
    return probe.wait_for(
        [kind, nth, seen = size_t(0)](const ojson& l) mutable {
          return l.value("tray", "") == kind && ++seen == nth;
        },
        std::chrono::seconds(30));
  };
  const ojson labels = {"Open Quillmere", "<separator>", "Quit Quillmere"};

  auto entered = probe_answer(1);
  ASSERT_TRUE(entered) << probe.stderr_text();
  EXPECT_EQ((*entered)["probe"], ojson({{"ok", nullptr}}));
  auto registered = tray_line("registered", 1);
  ASSERT_TRUE(registered) << probe.stderr_text();
  EXPECT_EQ((*registered)["labels"], labels);
  probe.send_line("return await window.visibility('hidden');");
  auto hidden = probe_answer(2);
  ASSERT_TRUE(hidden);
  EXPECT_EQ((*hidden)["probe"], "hidden");

  // "Open Quillmere" brings the page back and removes the tray icon: entering
  // again registers a new one (an existing icon would have been kept).
  tray("click Open Quillmere");
  probe.send_line("return await window.visibility('visible');");
  auto shown = probe_answer(3);
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["probe"], "visible");
  probe.send_line("return await window.__QUILLMERE__.invoke('app_background_enter');");
  auto again = probe_answer(4);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["probe"], nullptr);
  ASSERT_TRUE(tray_line("registered", 2));

  // "Quit Quillmere": the page hears it and acknowledges.
  tray("click Quit Quillmere");
  probe.send_line("return await Promise.race([window.quitSeen.then(() => 'heard'), "
                  "new Promise((r) => setTimeout(() => r('not heard'), 10000))]);");
  auto quit = probe_answer(5);
  ASSERT_TRUE(quit);
  EXPECT_EQ((*quit)["probe"], "heard");
  ::close(control);
  EXPECT_EQ(probe.finish(std::chrono::seconds(30)), 0);
}

// A tray host that refuses the first icon (not ready yet): a fresh icon is
// offered after a while and taken, so the tray still shows.
TEST(GuiTray, AnIconTheTrayRefusedIsOfferedAgain) {
  ASSERT_TRUE(std::getenv("DISPLAY")) << "run under xvfb-run";
  TempDir dir;
  const fs::path fifo = dir / "tray-control";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  DriverClient probe(tray_probe_options(dir, fifo, {{"QM_FAKE_TRAY_REFUSE", "1"}}));
  auto entered = probe.wait_for([](const ojson& l) { return l.contains("probe"); }, std::chrono::seconds(30));
  ASSERT_TRUE(entered) << probe.stderr_text();
  EXPECT_EQ((*entered)["probe"], ojson({{"ok", nullptr}}));
  ASSERT_TRUE(probe.wait_for([](const ojson& l) { return l.value("tray", "") == "refused"; }, std::chrono::seconds(30)));
  auto registered =
      probe.wait_for([](const ojson& l) { return l.value("tray", "") == "registered"; }, std::chrono::seconds(30));
  ASSERT_TRUE(registered) << probe.stderr_text();
  EXPECT_EQ((*registered)["labels"], ojson({"Open Quillmere", "<separator>", "Quit Quillmere"}));
  EXPECT_NE(probe.stderr_text().find("[tray] the tray did not take the icon in time; trying again"), std::string::npos);
  EXPECT_EQ(probe.finish(std::chrono::seconds(30)), 0);
}

// The browser preview over the main page: a loopback page loads in it (two
// load events), has no bridge, opens nothing, leaves for no other scheme and
// cannot reach the frame cache, which the main page can.
TEST(GuiPreview, ALoopbackPageLoadsWithoutReachingTheProgram) {
  ASSERT_TRUE(std::getenv("DISPLAY")) << "run under xvfb-run";
  TempDir dir;
  test::write_executable(dir / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$QM_OPENED\"\n", fs::perms::owner_all);
  LoopbackPageServer server("<!doctype html>",
                            {{"/preview.html", read_text(fs::path(QUILLMERE_SOURCE_DIR) / "tests/gui/preview.html")}});
  const std::string page = "http://127.0.0.1:" + std::to_string(server.port()) + "/preview.html";
  write_text(dir / "probe.js", replace_all(read_text(fs::path(QUILLMERE_SOURCE_DIR) / "tests/gui/preview_probe.js"),
                                           "@PREVIEW_URL@", page));

  DriverClient probe(gui_probe_options(dir.path(), dir / "probe.js",
                                       {{"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")},
                                        {"QM_OPENED", (dir / "opened.txt").string()},
                                        {"QM_PROBE_JPEG", std::string(QUILLMERE_SOURCE_DIR) + "/tests/gui/frame.jpg"}}));
  auto line = probe.wait_for([](const ojson& l) { return l.contains("probe"); }, std::chrono::seconds(90));
  ASSERT_TRUE(line) << probe.stderr_text();
  const ojson& result = (*line)["probe"];
  EXPECT_EQ(result["mainImage"], "load") << result.dump();
  EXPECT_EQ(result["open"], ojson({{"ok", nullptr}})) << result.dump();
  ASSERT_EQ(result["loads"].size(), 2u) << result.dump();
  const std::string loaded = page + "?frame=";
  EXPECT_EQ(result["loads"][0]["loading"], true);
  EXPECT_TRUE(result["loads"][0]["url"].get<std::string>().starts_with(loaded)) << result.dump();
  EXPECT_EQ(result["loads"][1]["loading"], false);
  EXPECT_EQ(result["loads"][1]["url"], result["loads"][0]["url"]);

  // The preview's own report reaches its server.
  std::string report;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& l : server.request_lines())
          if (l.starts_with("GET /report?data=")) report = l.substr(17, l.rfind(' ') - 17);
        return !report.empty();
      },
      std::chrono::seconds(30)))
      << probe.stderr_text();
  std::string decoded;
  for (size_t i = 0; i < report.size(); ++i) {
    if (report[i] == '%' && i + 2 < report.size()) {
      decoded.push_back(static_cast<char>(std::stoi(report.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      decoded.push_back(report[i]);
    }
  }
  ojson seen = ojson::parse(decoded);
  SCOPED_TRACE(decoded);
  EXPECT_EQ(seen["bridge"], "undefined");
  EXPECT_EQ(seen["handler"], "undefined");
  EXPECT_EQ(seen["frameImage"], "error");
  EXPECT_EQ(seen["opened"], "null");
  EXPECT_EQ(seen["stayed"], true);
  for (const auto& l : server.request_lines()) EXPECT_EQ(l.find("popup"), std::string::npos) << l;
  EXPECT_FALSE(fs::exists(dir / "opened.txt")) << read_text(dir / "opened.txt");

  probe.send_line("return location.href;");
  EXPECT_EQ(probe.finish(std::chrono::seconds(30)), 0);
}

// A refused address is never requested: a navigation of the previewed page to
// an address with credentials is judged before its request is sent.
TEST(GuiPreview, RefusedAddressesAreNeverRequested) {
  ASSERT_TRUE(std::getenv("DISPLAY")) << "run under xvfb-run";
  TempDir dir;
  const std::string start_page = R"(<!doctype html><title>start</title><script>
  (async () => {
    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    await sleep(300);
    location.href = 'http://user:pw@' + location.host + '/cred?from=page';
    await sleep(3000);
    fetch('/done?at=' + encodeURIComponent(location.href));
  })();
</script>)";
  LoopbackHttpServer server([&](const SeenRequest& r) {
    if (r.path.starts_with("/start")) return Reply{200, start_page, "text/html"};
    return Reply{200, "<!doctype html><title>other</title>", "text/html"};
  });
  write_text(dir / "probe.js", replace_all(read_text(fs::path(QUILLMERE_SOURCE_DIR) / "tests/gui/preview_probe.js"),
                                           "@PREVIEW_URL@", server.base_url() + "/start"));
  DriverClient probe(gui_probe_options(
      dir.path(), dir / "probe.js", {{"QM_PROBE_JPEG", std::string(QUILLMERE_SOURCE_DIR) + "/tests/gui/frame.jpg"}}));
  auto line = probe.wait_for([](const ojson& l) { return l.contains("probe"); }, std::chrono::seconds(90));
  ASSERT_TRUE(line) << probe.stderr_text();
  ASSERT_EQ((*line)["probe"]["open"], ojson({{"ok", nullptr}})) << line->dump();

  auto paths = [&](std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& r : server.seen())
      if (r.path.starts_with(prefix)) out.push_back(r.path);
    return out;
  };
  // The page stays where it was and says so; a followed refusal would not.
  ASSERT_TRUE(wait_until([&] { return !paths("/done").empty() || !paths("/cred").empty(); }, std::chrono::seconds(60)))
      << probe.stderr_text();
  EXPECT_EQ(paths("/cred"), std::vector<std::string>{});
  ASSERT_EQ(paths("/done").size(), 1u);
  EXPECT_NE(paths("/done")[0].find("%2Fstart"), std::string::npos) << paths("/done")[0];

  probe.send_line("return location.href;");
  EXPECT_EQ(probe.finish(std::chrono::seconds(30)), 0);
}

// Redirects are judged before the request they lead to is sent: one to an
// address with a user name or a password (absolute, scheme-relative, to
// another site, or as the second hop) is never requested and shows nothing, for the page itself and for
// the page's own fetches; a redirect to a plain address is followed.
TEST(GuiPreview, RefusedRedirectTargetsAreNeverRequested) {
  ASSERT_TRUE(std::getenv("DISPLAY")) << "run under xvfb-run";
  TempDir dir;
  std::string host;  // 127.0.0.1:<port>, known once the server listens
  const std::map<std::string, std::string> targets = {
      {"/go/both", "http://user:pw@@HOST@/cred/both"},
      {"/go/user", "http://user@@HOST@/cred/user"},
      {"/go/password", "http://:pw@@HOST@/cred/password"},
      {"/go/relative", "//user:pw@@HOST@/cred/relative"},
      {"/go/cross-site", "http://user:pw@localhost:@PORT@/cred/cross-site"},
      {"/go/chain", "/go/both"},
      {"/go/fetch", "http://user:pw@@HOST@/cred/fetch"},
      {"/go/ok", "/ok"},
  };
  const std::string ok_page = R"(<!doctype html><title>ok</title><script>
  fetch('/go/fetch').then(() => 'followed', () => 'refused').then((how) => fetch('/note?fetch=' + how));
</script>)";
  std::mutex host_mutex;
  LoopbackHttpServer server([&](const SeenRequest& r) {
    auto target = targets.find(r.path);
    if (target != targets.end()) {
      std::lock_guard lock(host_mutex);
      const std::string port = host.substr(host.find(':') + 1);
      return Reply{302, "", "text/plain",
                   {{"Location", replace_all(replace_all(target->second, "@HOST@", host), "@PORT@", port)}}};
    }
    if (r.path == "/ok") return Reply{200, ok_page, "text/html"};
    return Reply{200, "<!doctype html><title>other</title>", "text/html"};
  });
  {
    std::lock_guard lock(host_mutex);
    host = "127.0.0.1:" + std::to_string(server.port());
  }
  const std::string base = server.base_url();
  ojson steps = ojson::array();
  for (const char* path : {"/start", "/go/both", "/go/user", "/go/password", "/go/relative", "/go/cross-site", "/go/chain",
                           "/go/ok"})
    steps.push_back(base + path);
  write_text(dir / "probe.js", replace_all(read_text(fs::path(QUILLMERE_SOURCE_DIR) / "tests/gui/preview_redirect_probe.js"),
                                           "@STEPS@", steps.dump()));
  DriverClient probe(gui_probe_options(dir.path(), dir / "probe.js"));
  auto line = probe.wait_for([](const ojson& l) { return l.contains("probe"); }, std::chrono::seconds(240));
  ASSERT_TRUE(line) << probe.stderr_text();
  const ojson& result = (*line)["probe"];
  SCOPED_TRACE(result.dump());
  EXPECT_FALSE(result.contains("error"));
  for (const auto& answer : result["answers"]) EXPECT_EQ(answer, ojson({{"ok", nullptr}}));

  // The page's own fetch through a refused redirect fails; the page says so.
  auto paths = [&](std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& r : server.seen())
      if (r.path.starts_with(prefix)) out.push_back(r.path);
    return out;
  };
  ASSERT_TRUE(wait_until([&] { return !paths("/note").empty(); }, std::chrono::seconds(60))) << probe.stderr_text();
  EXPECT_EQ(paths("/note"), std::vector<std::string>{"/note?fetch=refused"});
  EXPECT_EQ(paths("/cred"), std::vector<std::string>{});
  EXPECT_EQ(paths("/ok").size(), 1u);

  // No page of a refused target is ever shown; the plain redirect's page is.
  for (const auto& load : result["loads"]) {
    const std::string url = load["url"].get<std::string>();
    EXPECT_EQ(url.find("/cred"), std::string::npos) << url;
    EXPECT_EQ(url.find('@'), std::string::npos) << url;
  }
  ASSERT_FALSE(result["loads"].empty());
  EXPECT_EQ(result["loads"].back()["loading"], false);
  EXPECT_EQ(result["loads"].back()["url"], base + "/ok");

  probe.send_line("return location.href;");
  EXPECT_EQ(probe.finish(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace qm::test
