/*
 * Follows a launch profile from its JSON text to the program and arguments that a terminal starts.
 * The reader tests check both accepted JSON forms and the exact error sentences. The resolve tests
 * look up a small fake agent in a temporary folder that makes up the whole PATH, with the CLI
 * integration steps replaced by simple functions. The last test hands a resolved launch to a real
 * bash and compares what the agent received, byte for byte, with what the profile asked for.
 */
#include "terminal/launch_profile.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace qm::terminal {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using qm::test::ScopedEnv;
using qm::test::TempDir;
using Args = std::vector<std::string>;

// Names and arguments share this one sentence for all their limits, so only the row label tells
// which limit failed.
constexpr const char* kLimits = "Use a profile name and at most 256 valid literal arguments.";

// The "(read)" marker turns an unexpected success into an ordinary mismatch, and error() is not
// touched when there is none.
std::string reader_error(const std::string& text) {
  auto got = read_launch_profile(ordered_json::parse(text));
  return got ? std::string("(read)") : got.error().message;
}

// A profile may be an object with named members or an array in fixed order. An object may leave
// out "shell"; an array must still hold a fifth place, where null means no shell.
TEST(LaunchProfileReader, ReadsBothFormsAndAbsentShell) {
  auto p = read_launch_profile(ordered_json::parse(
      R"({"id":"1","name":"Claude","program":"claude","args":["-x"],"shell":{"path":"/bin/bash","args":["-l"]}})"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->program, "claude");
  ASSERT_TRUE(p->shell.has_value());
  EXPECT_EQ(p->shell->path, "/bin/bash");
  EXPECT_EQ(p->shell->args, Args{"-l"});

  p = read_launch_profile(ordered_json::parse(R"({"id":"1","name":"n","program":"p","args":[]})"));
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->shell.has_value());

  p = read_launch_profile(ordered_json::parse(R"(["1","n","p",["a"],["/bin/zsh",[]]])"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->shell->path, "/bin/zsh");
  p = read_launch_profile(ordered_json::parse(R"(["1","n","p",[],null])"));
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->shell.has_value());
}

TEST(LaunchProfileReader, MessagesForBadProfiles) {
  // Where several things are wrong, the row also fixes which one is reported. An object lacking
  // both "id" and "program" names "id", and a wrong type in "args" is reported before a missing
  // member.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"1","name":"n","program":"p","args":[],"color":"red"})",
       "unknown field `color`, expected one of `id`, `name`, `program`, `args`, `shell`"},
      {R"({"id":"1","name":"n","args":[]})", "missing field `program`"},
      {R"({"name":"n","args":[]})", "missing field `id`"},
      {R"({"id":5,"name":"n","program":"p","args":[]})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"1","name":null,"program":"p","args":[]})", "invalid type: null, expected a string"},
      {R"({"id":"1","name":"n","program":"p","args":"-x"})", "invalid type: string \"-x\", expected a sequence"},
      {R"({"id":"1","name":"n","program":"p","args":[true]})", "invalid type: boolean `true`, expected a string"},
      {R"({"id":"1","name":"n","program":-2.5,"args":[]})", "invalid type: floating point `-2.5`, expected a string"},
      {R"({"id":"1","name":"n","program":"p","args":[],"shell":"/bin/bash"})",
       "invalid type: string \"/bin/bash\", expected struct ShellHost"},
      {R"({"id":"1","name":"n","program":"p","args":[],"shell":{"path":"/bin/bash"}})", "missing field `args`"},
      {R"({"id":"1","name":"n","program":"p","args":[],"shell":{"path":"/bin/sh","args":[],"env":{}}})",
       "unknown field `env`, expected `path` or `args`"},
      {R"("claude")", "invalid type: string \"claude\", expected struct LaunchProfile"},
      {R"(["1","n","p",[]])", "invalid length 4, expected struct LaunchProfile with 5 elements"},
      {R"(["1","n","p",[],null,"x"])", "invalid length 6, expected fewer elements in array"},
      {R"(["1","n","p",[],["/bin/sh"]])", "invalid length 1, expected struct ShellHost with 2 elements"},
      // Members are read in ascending key order, so "args" is judged before "zzz" and the missing "id".
      {R"({"zzz":1,"args":7})", "invalid type: integer `7`, expected a sequence"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(reader_error(text), message) << text;
}

// The integration steps as a plain executable would pass them; JavaScript entries
// run through the node found beside nothing but PATH.
CliProgramSteps plain_steps() {
  // These steps accept everything, so a test can replace a single one and know that a failure
  // comes from there.
  return {
      .resolve_entry_point = [](const std::string& c) -> Result<std::string> { return c; },
      .validate = [](const std::string&) -> Status { return {}; },
      .command = [](const std::string& file) -> Result<ProfileCli> {
        // The script becomes the first argument, ahead of the profile's own: "/opt/pkg/cli.js"
        // with "--x" runs as node, cli.js, "--x".
        if (file.ends_with(".js")) return ProfileCli{"/usr/bin/node", {file}};
        return ProfileCli{file, {}};
      },
  };
}

// With the defaults the profile has no arguments and no shell, so it starts its program directly.
LaunchProfile profile(std::string program, Args args = {}, std::optional<ShellHost> shell = std::nullopt) {
  return {"id-1", "Agent", std::move(program), std::move(args), std::move(shell)};
}

class ResolveProfile : public ::testing::Test {
 protected:
  // The order of these members matters, since they are initialised from top to bottom: bin is
  // built from tmp, and PATH from bin. With PATH holding only that folder, a name such as
  // "no-such-agent" cannot be found elsewhere on the machine.
  TempDir tmp;
  fs::path bin = tmp / "bin";
  ScopedEnv path{"PATH", bin.string()};
  test::ScopedHome home{tmp / "home"};

  void SetUp() override {
    fs::create_directories(bin);
    // The agent writes each argument followed by a NUL byte. An argument can never contain NUL, so
    // empty arguments, blanks and line breaks can all be told apart afterwards.
    make_exe(bin / "agent", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$QM_ARGS_OUT\"\n");
  }
  static void make_exe(const fs::path& p, const std::string& text) { qm::test::write_executable(p, text); }
  Result<ProfileLaunch> resolve(const LaunchProfile& p) { return resolve_profile_launch(p, plain_steps()); }
  std::string error_of(const LaunchProfile& p) {
    auto r = resolve(p);
    return r ? std::string("(resolved)") : r.error().message;
  }
};

TEST_F(ResolveProfile, LimitsOfNameAndArguments) {
  struct Case {
    const char* what;
    LaunchProfile p;
    bool ok;
  };
  auto named = [](std::string name) {
    LaunchProfile p = profile("agent");
    p.name = std::move(name);
    return p;
  };
  // Each euro sign takes three bytes in UTF-8, so 43 of them make 129 bytes. The row fails
  // although it has far fewer than 128 characters, which shows that the limit counts bytes.
  std::string three_byte_43;
  for (int i = 0; i < 43; ++i) three_byte_43 += "\u20ac";
  // The limits themselves are still allowed: 128 bytes for a name, 256 arguments, 16384 bytes for
  // one argument. The string with NUL is given its length of 3, since otherwise it would end at
  // "a" and test nothing.
  const Case cases[] = {
      {"blank name", named(" \u00a0\t"), false},
      {"128-byte name", named(std::string(128, 'n')), true},
      {"129-byte name", named(std::string(129, 'n')), false},
      {"129 bytes of 43 euro signs", named(three_byte_43), false},
      {"name of 127 bytes plus a space", named(std::string(127, 'n') + " "), true},
      {"256 arguments", profile("agent", Args(256, "a")), true},
      {"257 arguments", profile("agent", Args(257, "a")), false},
      {"argument of 16384 bytes", profile("agent", Args{std::string(16384, 'x')}), true},
      {"argument of 16385 bytes", profile("agent", Args{std::string(16385, 'x')}), false},
      {"argument with NUL", profile("agent", Args{"ok", std::string("a\0b", 3)}), false},
      {"empty argument", profile("agent", Args{""}), true},
  };
  for (const Case& c : cases) {
    auto r = resolve(c.p);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    // A row that resolves against expectation has already failed above and carries no error to
    // read.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().message, kLimits) << c.what;
    }
  }
}

TEST_F(ResolveProfile, DirectProfiles) {
  // A name is looked up; an empty argument survives.
  EXPECT_EQ(resolve(profile("agent", {"", "-m"})).value(), (ProfileLaunch{(bin / "agent").string(), {"", "-m"}}));
  // An absolute path is used without a search, also when quoted.
  EXPECT_EQ(resolve(profile("/opt/tools/agent")).value(), (ProfileLaunch{"/opt/tools/agent", {}}));
  // Blanks around the quotes and the quotes themselves are dropped, while the blank inside the
  // path stays.
  EXPECT_EQ(resolve(profile("  \"/opt/my tools/agent\" ")).value(), (ProfileLaunch{"/opt/my tools/agent", {}}));
  // A JavaScript entry runs through its runtime, the script first.
  EXPECT_EQ(resolve(profile("/opt/pkg/cli.js", {"--x"})).value(),
            (ProfileLaunch{"/usr/bin/node", {"/opt/pkg/cli.js", "--x"}}));

  // Comparing the dumped text, not just the values, also fixes that shellPath is written before
  // shellArgs.
  auto json = resolve_terminal_profile(profile("agent", {"a"}), plain_steps()).value();
  EXPECT_EQ(json.dump(), R"({"shellPath":")" + (bin / "agent").string() + R"(","shellArgs":["a"]})");
}

TEST_F(ResolveProfile, FailuresPassThroughUnchanged) {
  EXPECT_EQ(error_of(profile("no-such-agent")), "CLI executable not found. Check the profile path.");
  EXPECT_EQ(error_of(profile("\"/opt/agent")), "Remove incomplete quotes around the path.");
  EXPECT_EQ(error_of(profile("/opt/a\ngent")), "Paths must not contain NUL or line breaks.");

  struct Step {
    const char* sentence;
    CliProgramSteps steps;
  };
  // Each entry has its own set of steps, and exactly one step in each is replaced below. The other
  // two succeed, so the sentence must come from the replaced one and arrive unaltered.
  Step failing[] = {{"CLI package manifest not found.", plain_steps()},
                    {"Selected file is not an executable CLI.", plain_steps()},
                    {"Node.js is required for this CLI installation.", plain_steps()}};
  failing[0].steps.resolve_entry_point = [](const std::string&) -> Result<std::string> {
    return fail("CLI package manifest not found.");
  };
  failing[1].steps.validate = [](const std::string&) -> Status { return fail("Selected file is not an executable CLI."); };
  failing[2].steps.command = [](const std::string&) -> Result<ProfileCli> {
    return fail("Node.js is required for this CLI installation.");
  };
  for (const Step& s : failing) {
    auto r = resolve_profile_launch(profile("agent"), s.steps);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, s.sentence);
  }
}

TEST_F(ResolveProfile, ShellHosts) {
  // Empty files are enough, because resolving a host only looks at it and this test never starts
  // one.
  make_exe(tmp / "shells/bash", "");
  make_exe(tmp / "shells/pwsh", "");
  make_exe(tmp / "shells/fish", "");
  fs::create_directories(tmp / "shells/zsh");  // a folder, not a shell
  const std::string bash = (tmp / "shells/bash").string(), agent = (bin / "agent").string();

  auto launch = resolve(profile("agent", {"a b"}, ShellHost{bash, {"--login", "-i"}})).value();
  EXPECT_EQ(launch.shell_path, bash);
  EXPECT_EQ(launch.shell_args,
            (Args{"--login", "-i", "-c", std::string(kLoginWrapperScript), bash, agent, "a b"}));

  // The single quotes around the host path are removed as well. The result has five arguments: the
  // profile's own "-NoProfile", three fixed ones and the encoded command.
  launch = resolve(profile("agent", {"x"}, ShellHost{"'" + (tmp / "shells/pwsh").string() + "'", {"-NoProfile"}})).value();
  EXPECT_EQ(launch.shell_path, (tmp / "shells/pwsh").string());
  // Guards the range of four taken below, which would run past the end of a shorter list.
  ASSERT_EQ(launch.shell_args.size(), 5u);
  EXPECT_EQ((Args(launch.shell_args.begin(), launch.shell_args.begin() + 4)),
            (Args{"-NoProfile", "-NoLogo", "-NoExit", "-EncodedCommand"}));
  EXPECT_EQ(unwrap_launch(launch.shell_path, launch.shell_args), (ProfileCli{agent, {"x"}}));

  // The file is judged before its name. "gone-bash" is not a supported name, yet the answer is
  // that the shell is gone, while fish exists and is refused by name. A folder called zsh and a
  // host argument containing NUL also give the "gone" sentence.
  const char* unsupported = "Unsupported profile host. Choose Direct, PowerShell, bash, zsh or sh for this platform.";
  const char* gone = "The selected shell is no longer installed.";
  EXPECT_EQ(error_of(profile("agent", {}, ShellHost{(tmp / "shells/fish").string(), {}})), unsupported);
  EXPECT_EQ(error_of(profile("agent", {}, ShellHost{(tmp / "shells/zsh").string(), {}})), gone);
  EXPECT_EQ(error_of(profile("agent", {}, ShellHost{(tmp / "shells/gone-bash").string(), {}})), gone);
  EXPECT_EQ(error_of(profile("agent", {}, ShellHost{bash, {std::string("a\0", 2)}})), gone);
  EXPECT_EQ(error_of(profile("agent", {}, ShellHost{"\"" + bash, {}})), "Remove incomplete quotes around the path.");
  // The program is checked before the shell.
  EXPECT_EQ(error_of(profile("no-such-agent", {}, ShellHost{"/nonexistent/bash", {}})),
            "CLI executable not found. Check the profile path.");
}

// Runs argv with a clean environment and stdin from /dev/null; the interactive
// login shell that the wrapper ends in reads end-of-file and leaves.
int run_with_deadline(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // These arrays only borrow the characters of argv and env, so both lists must stay unchanged
  // until the spawn is done. Each array ends in a null pointer, which is how posix_spawn finds its
  // end.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // No PATH search takes place here, so argv[0] must be a full path. Failure is reported by the
  // return value, not through errno.
  int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // Polls without blocking so that the deadline can take effect. Once waitpid returns the pid, the
  // child has been collected and must not be waited for again.
  bool ended = qm::test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(20));
  if (!ended) {
    // The second, blocking wait collects the killed child, which would otherwise remain as a
    // zombie.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -2;
  }
  // Exit codes are never negative, so the negative results stay free for other endings: -1 not
  // started, -2 out of time, -3 ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

TEST_F(ResolveProfile, RealBashPassesEveryArgumentExactly) {
  if (!fs::exists("/bin/bash")) GTEST_SKIP() << "no /bin/bash";
  // A shell would alter many of these if they were pasted into command text: "$HOME" and "*" would
  // expand, "`id`" would run, and quotes or a trailing backslash would vanish. "-c" and "--login"
  // could be mistaken for options of bash itself.
  const Args args = {"",       "two words", "\"double\" quotes", "it's", "trailing\\", "back\\\\slash",
                     "$HOME",  "*",         "`id`",             "-c",   "--login",   "caf\u00e9 \u65e5\u672c",
                     "a\tb",   " lead"};
  auto launch = resolve(profile("agent", args, ShellHost{"/bin/bash", {}})).value();

  std::vector<std::string> argv = {launch.shell_path};
  argv.insert(argv.end(), launch.shell_args.begin(), launch.shell_args.end());
  const fs::path out = tmp / "args.bin";
  // The agent's folder is not in this PATH, because the launch already carries its full path. The
  // temporary HOME keeps the user's own shell startup files out of the run.
  const int rc = run_with_deadline(argv, {"HOME=" + (tmp / "home").string(), "PATH=/usr/bin:/bin",
                                          "QM_ARGS_OUT=" + out.string(), "TERM=dumb"});
  // Any real exit code passes, as it belongs to the shell that ends the session; the recorded
  // arguments are what counts.
  ASSERT_GE(rc, 0) << "bash did not finish in time";

  std::string bytes = qm::test::read_text(out);
  Args received;
  // The loop moves start itself. For "" and "two words" the first NUL is at 0, giving an empty
  // string and start 1; the next is at 10, giving nine characters and start 11.
  for (size_t start = 0; start < bytes.size();) {
    size_t nul = bytes.find('\0', start);
    // A last piece without NUL means the output was cut short. Going on would also be endless,
    // since npos + 1 wraps round to 0 and the loop would start over.
    ASSERT_NE(nul, std::string::npos);
    received.push_back(bytes.substr(start, nul - start));
    start = nul + 1;
  }
  EXPECT_EQ(received, args);
}

}  // namespace
}  // namespace qm::terminal
