// The main of every test executable. Before any test runs, HOME, the
// application-data folders and the XDG folders point into one private
// temporary folder, so no test (nor a shell or program it starts) reads or
// writes the real home of whoever runs the tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

class PrivateHome : public testing::Environment {
 public:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-home-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for the test home");
    root_ = std::filesystem::canonical(tmpl);
    auto dir = [&](const char* name) {
      auto p = root_ / name;
      std::filesystem::create_directories(p);
      return p.string();
    };
    ::setenv("HOME", dir("home").c_str(), 1);
    ::unsetenv("USERPROFILE");
    ::setenv("APPDATA", dir("appdata").c_str(), 1);
    ::setenv("LOCALAPPDATA", dir("localappdata").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir("home/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", dir("home/.local/share").c_str(), 1);
    ::setenv("XDG_STATE_HOME", dir("home/.local/state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", dir("home/.cache").c_str(), 1);
    auto run = dir("run");
    std::filesystem::permissions(run, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::filesystem::path root_;
};

}  // namespace

int main(int argc, char** argv) {
  // As in the program's own mains: a write to a pipe whose reader has gone
  // fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleMock(&argc, argv);
  testing::AddGlobalTestEnvironment(new PrivateHome);
  return RUN_ALL_TESTS();
}
