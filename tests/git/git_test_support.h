#pragma once
// Real repositories in temporary folders for the git tests, and a fake "git"
// placed first on PATH where a test must see or shape each run.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/unicode_text.h"
#include "framework/json.h"
#include "git/git_history.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace qm::git {
namespace fs = std::filesystem;
}

namespace qm::git::test {

using qm::test::read_text;
using qm::test::TempDir;
using qm::test::write_text;

// A fixed identity for commits, and no system configuration.
inline void use_test_identity() {
  for (const char* who : {"GIT_AUTHOR", "GIT_COMMITTER"}) {
    ::setenv((std::string(who) + "_NAME").c_str(), "Test Person", 1);
    ::setenv((std::string(who) + "_EMAIL").c_str(), "test@example.invalid", 1);
  }
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
}

inline std::string real_git() {
  static const std::string path = find_executable("git", ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin").value_or("/usr/bin/git");
  return path;
}

// Runs git (the real one) in `dir` and answers stdout; a failure fails the test.
inline std::string git_in(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", dir.string()});
  auto r = run_process({.program = real_git(), .args = args});
  EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error().message);
  return r ? r->out : std::string();
}

// A log page as it was answered when each commit was a value written by the
// JSON library: the reference for the page written as text, byte for byte.
inline std::string log_page_as_value(std::string_view raw_output) {
  const std::string text = to_lossy_utf8(raw_output);
  auto texts = [](const std::vector<std::string_view>& list) {
    fw::json out = fw::json::array();
    for (auto s : list) out.push_back(std::string(s));
    return out;
  };
  fw::json page = fw::json::array();
  for (const auto& e : parse_log_output(text)) {
    fw::json o = fw::json::object();
    o["hash"] = std::string(e.hash);
    o["author"] = std::string(e.author);
    o["email"] = std::string(e.email);
    o["time"] = std::string(e.time);
    o["subject"] = std::string(e.subject);
    o["parents"] = texts(e.parents);
    o["refs"] = texts(e.refs);
    o["at"] = e.at;
    page.push_back(std::move(o));
  }
  return fw::dump_json(page);
}

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  qm::test::write_text(path, text);
}

// A program that leaves `marker` behind and then does what git expects of it.
inline fs::path attacker_program(const TempDir& dir, const fs::path& marker, const std::string& then = "") {
  const fs::path script = dir / "attacker.sh";
  write_file(script, "#!/bin/sh\ntouch '" + marker.string() + "'\n" + then + "\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

struct TestRepo {
  TempDir dir;
  fs::path top = dir.path();
  explicit TestRepo(bool with_commit = true) {
    use_test_identity();
    git({"init", "-q", "-b", "main"});
    if (with_commit) {
      write("README.md", "hello\n");
      git({"add", "README.md"});
      git({"commit", "-q", "-m", "first"});
    }
  }
  std::string git(std::vector<std::string> args) const { return git_in(top, std::move(args)); }
  void write(const std::string& rel, const std::string& text) const { write_file(top / rel, text); }
};

// A "git" first on PATH that runs `prelude` (sh, with the arguments in "$@")
// and then the real git, until the end of scope.
struct WrappedGit {
  TempDir bin;
  std::optional<qm::test::ScopedEnv> path;
  explicit WrappedGit(const std::string& prelude) {
    write_file(bin / "git", "#!/bin/sh\n" + prelude + "\nexec '" + real_git() + "' \"$@\"\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    path.emplace("PATH", bin.path().string() + ":" + (::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin"));
  }
};

// Opens the FIFO for writing once someone reads it; -1 when `given_up` says stop first.
inline int writer_once_read(const fs::path& fifo, const std::function<bool()>& given_up) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline && !given_up()) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

}  // namespace qm::git::test
