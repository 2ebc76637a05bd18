// Caller identification over a made-up process table: headers, labels, agent
// names, script agents, the walk, the identity cache and the activity table.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "integrations/agent_recognition.h"
#include "support/gateway_doubles.h"
#include "support/test_support.h"
#include "plugins/gateway/neighbours.h"
#include "plugins/gateway/plugin_callers.h"

namespace qm::plugins {
using fw::sorted_json;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using integrations::agent_display_name;
using integrations::agent_from_client_label;
using integrations::agent_name_matches;
using integrations::caller_agent_packages;
using integrations::caller_agents;
using integrations::identify_agent_cli;

// A pid header is read as decimal digits with at most one leading plus and must fit 32 bits:
// 4294967295 is the largest accepted, 4294967296 gives nothing. A lone sign, a leading space or
// trailing letters refuse the whole text rather than yielding the digits that can be read.
TEST(CallerTables, PidHeader) {
  EXPECT_EQ(parse_pid_header("+123"), 123u);
  EXPECT_EQ(parse_pid_header("4294967295"), 4294967295u);
  for (std::string_view bad : {"-1", "12a", "4294967296", "", "+", "-", " 1"})
    EXPECT_FALSE(parse_pid_header(bad)) << bad;
  // No header at all gives the same answer as an unreadable one.
  EXPECT_FALSE(parse_pid_header(std::nullopt));
}

// Labels are free text sent by a client, so the cases pin how loosely they are read. Case and
// version don't matter for "Pi/0.9.1", yet "pipx/1.0" is not taken for pi. "my-ampcode" gives amp
// while a bare "amp" gives nothing, and a label naming two agents, "cursor copilot", settles on
// cursor.
TEST(CallerTables, ClientLabels) {
  struct Case {
    std::string_view label;
    // Empty means the label names no known agent.
    std::optional<std::string> agent;
  };
  const Case cases[] = {{"Pi/0.9.1", "pi"},          {"pi", "pi"},
                        {"pipx/1.0", std::nullopt},  {"claude-code/2.0.1", "claude"},
                        {"Factory CLI/1.0", "droid"}, {"augment-agent/0.5", "auggie"},
                        {"cursor copilot", "cursor"}, {"my-ampcode", "amp"},
                        {"amp", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(agent_from_client_label(c.label), c.agent) << c.label;
}

// A process name may carry ".exe", a "-cli" ending or a platform ending after the agent's id, in
// either case. The ending has to be a known one: "codex-aarch64" matches but "codex-aarc" doesn't,
// and "claude-desktop.exe" is another program, not the claude agent.
TEST(CallerTables, AgentNames) {
  struct Case {
    std::string_view name, id;
    bool match;
  };
  const Case cases[] = {{"codex.exe", "codex", true},
                        {"CODEX.EXE", "codex", true},
                        {"gemini-cli", "gemini", true},
                        {"kiro-cli.exe", "kiro", true},
                        {"codex-x86_64-pc-windows-msvc.exe", "codex", true},
                        {"codex-aarch64", "codex", true},
                        {"codex-aarc", "codex", false},
                        {"cursor-agent", "cursor", true},
                        {"claude-desktop.exe", "claude", false},
                        {"pi-coding-agent.exe", "pi", false},
                        {"claudex", "claude", false}};
  for (const auto& c : cases) EXPECT_EQ(agent_name_matches(c.name, c.id), c.match) << c.name;
  EXPECT_EQ(agent_display_name("droid"), "Droid");
  // An id outside the agent table has no display name, so the caller must handle an empty answer.
  EXPECT_FALSE(agent_display_name("bash"));
}

// When the program is a script runtime, the agent is found from the script argument, so options
// must be skipped correctly. In "node --require hook.js <script>", hook.js belongs to the option
// and the next word is the script. After -e or --eval=1 the code is inline, so a later path is
// plain data and names no agent.
TEST(CallerTables, AgentProcesses) {
  using Args = std::vector<std::string>;
  const auto packages = caller_agent_packages();
  const std::string codex_script = "/usr/lib/node_modules/@openai/codex/bin/codex.js";
  struct Case {
    std::string_view name, exe;
    Args args;
    std::optional<std::string> agent;
  };
  // "run" is a subcommand for bun, so "bun run ./claude" gives claude; for node it is the script
  // itself, so ./claude after it is ignored. It is skipped once: in "bun run run" the second word
  // is the script. python3 is not treated as a runtime for these packages, even with the codex
  // script as its argument.
  const Case cases[] = {
      {"node", "/usr/bin/node", {"node", "--require", "hook.js", codex_script}, "codex"},
      {"node", "/usr/bin/node", {"node", "-e", codex_script}, std::nullopt},
      {"node", "/usr/bin/node", {"node", "--eval=1", codex_script}, std::nullopt},
      {"node.exe", "C:\\node.exe", {"node", "C:\\x\\node_modules\\@OpenAI\\Codex\\bin\\codex.js"}, "codex"},
      {"bun", "/usr/bin/bun", {"bun", "run", "./claude"}, "claude"},
      {"node", "/usr/bin/node", {"node", "run", "./claude"}, std::nullopt},
      {"bun", "/usr/bin/bun", {"bun", "run", "run"}, std::nullopt},
      {"node", "/usr/bin/node", {"node", "--title", "x", "/opt/gemini-cli"}, "gemini"},
      {"node", "/usr/bin/node", {"node", "/opt/tool/index.js"}, std::nullopt},
      {"node", "/usr/bin/node", {"node", "/x/@openai/codex.js"}, std::nullopt},  // the package ends at the file
      {"node", "/usr/bin/node", {"node"}, std::nullopt},
      {"python3", "/usr/bin/python3", {"python3", codex_script}, std::nullopt},
      {"sh", "/home/u/bin/codex", {"codex"}, "codex"},  // renamed: the executable's name counts
      {"codex-x86_64-un", "", {}, "codex"},             // the kernel's cut name
  };
  for (const auto& c : cases) EXPECT_EQ(identify_agent_cli(c.name, c.exe, c.args, packages), c.agent) << c.name;
}

// Script agents are found through the agent CLI catalogue itself, in its own
// order: a script under both packages' folders is the agent whose row comes
// first there, and every caller agent with a package in the catalogue is found.
TEST(CallerTables, ScriptAgentsComeFromTheCatalogue) {
  using Args = std::vector<std::string>;
  // Grok's folder is the outer one and comes first in the path, so a search by position would
  // answer grok. The answer amp shows that the catalogue's row order decides.
  EXPECT_EQ(identify_agent_cli("node", "/usr/bin/node",
                               Args{"node", "/x/@xai-official/grok/node_modules/@sourcegraph/amp/dist/main.js"}),
            "amp");
  for (const auto& row : caller_agent_packages()) {
    // A row without a package has no script path to build, but it still counts in the size check
    // below.
    if (row.npm_package.empty()) continue;
    std::string script = "/usr/lib/node_modules/" + row.npm_package + "/dist/main.js";
    // The packages argument is left out here, so the lookup uses its own default table instead of
    // one handed in by the test.
    EXPECT_EQ(identify_agent_cli("node", "/usr/bin/node", Args{"node", script}), row.id) << script;
  }
  // One row for each caller agent: an agent added to one table but not the other fails here.
  EXPECT_EQ(caller_agent_packages().size(), caller_agents().size());
}

// Hyphenated, bare, braced and urn forms are accepted, in either case. The refused ones are near
// misses: a last group of 11 digits instead of 12, and an x standing where the first hyphen
// belongs.
TEST(CallerTables, UuidForms) {
  for (std::string_view ok : {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5BD9CB469FA16570867728950E",
                              "{0f8fad5b-d9cb-469f-a165-70867728950e}", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"})
    EXPECT_TRUE(is_uuid_text(ok)) << ok;
  for (std::string_view bad : {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5bxd9cb-469f-a165-70867728950e"})
    EXPECT_FALSE(is_uuid_text(bad)) << bad;
}

// A process table and session registry made up by each test.
struct World {
  // Keyed by pid. Each value holds name, executable, arguments, parent pid and start time, in that
  // order; the walk compares start times to tell a real parent from a reused pid.
  std::map<uint32_t, CallerProcess> processes;
  // Processes that are a terminal's own, by pid, with the session id each belongs to.
  std::map<uint32_t, std::string> session_pids;
  // Kept apart from session_pids so a test can end a session while an identity naming it is still
  // cached.
  std::set<std::string> live;
  // Moves when a test adds to it, so expiry can be checked to the exact second without sleeping.
  Clock::time_point now = Clock::time_point() + 1000h;
  // Counts process lookups, which lets a test prove that a call looked at no process.
  int reads = 0;

  // The callbacks hold this World by pointer, so it must outlive the registry and stay where it
  // is. In return, later changes to the tables or the clock are seen by a registry already built.
  CallerEnvironment env() {
    return {.read_process = [this](uint32_t pid) -> std::optional<CallerProcess> {
              ++reads;
              auto it = processes.find(pid);
              // A pid missing from the table stands for a process that has ended.
              if (it == processes.end()) return std::nullopt;
              return it->second;
            },
            .session_for_pid = [this](uint32_t pid) -> std::optional<std::string> {
              auto it = session_pids.find(pid);
              if (it == session_pids.end()) return std::nullopt;
              return it->second;
            },
            .session_live = [this](const std::string& id) { return live.contains(id); },
            .now = [this] { return now; },
            .home = [] { return std::optional<std::filesystem::path>("/home/u"); }};
  }
  // shell (100, terminal t1) -> codex (200) -> node bridge (300)
  void agent_in_terminal() {
    // Start times rise from parent to child (10, 20, 30). Keep that order when adding processes,
    // or the walk takes the parent for a reused pid and stops.
    processes[100] = {"bash", "/bin/bash", {"bash"}, 1, 10};
    processes[200] = {"codex", "/usr/bin/codex", {"codex"}, 100, 20};
    processes[300] = {"node", "/usr/bin/node", {"node", "/x/mcp-bridge.cjs"}, 200, 30};
    session_pids[100] = "t1";
    // t2 is live but owns no process, so it can serve as a terminal the caller does not belong to.
    live = {"t1", "t2"};
  }
};

TEST(CallerWalk, FindsTheTerminalAndTheNearestAgent) {
  World w;
  w.agent_in_terminal();
  CallerRegistry r(w.env());
  // From 300 the walk goes up to 200, which gives the agent, and on to 100, which gives the
  // terminal.
  EXPECT_EQ(r.walk_process_tree(300), (CallerIdentity{"t1", "codex"}));
  // The caller itself is never matched: a codex process calling directly has no agent.
  EXPECT_EQ(r.walk_process_tree(200), (CallerIdentity{"t1", std::nullopt}));
  // No verified process: no terminal at all, whatever sessions are live.
  EXPECT_EQ(r.walk_process_tree(std::nullopt), CallerIdentity{});
  // A process outside every terminal has none either.
  w.processes[400] = {"sh", "/bin/sh", {"sh"}, 1, 40};
  // Its parent, pid 1, is not in the table, so the walk ends there with nothing found.
  EXPECT_EQ(r.walk_process_tree(400), CallerIdentity{});
}

TEST(CallerWalk, StopsAtAReusedParentOrAfter32) {
  World w;
  w.agent_in_terminal();
  w.processes[100].start = 25;  // the shell's pid now names a process younger than codex
  CallerRegistry r(w.env());
  // Codex started at 20, before the bridge at 30, so that step holds and the agent is kept. The
  // next parent started at 25, after codex, so the walk stops before reading its terminal.
  EXPECT_EQ(r.walk_process_tree(300), (CallerIdentity{std::nullopt, "codex"}));

  World deep;
  // Each process is the child of the pid below it, and all start at 1: an equal start time does
  // not count as a reused parent.
  for (uint32_t pid = 1000; pid < 1040; ++pid) deep.processes[pid] = {"sh", "/bin/sh", {"sh"}, pid - 1, 1};
  deep.session_pids[1000] = "far";
  deep.session_pids[1008] = "near";
  CallerRegistry d(deep.env());
  EXPECT_EQ(d.walk_process_tree(1039).terminal, "near");  // 32 processes: 1039 down to 1008
  deep.session_pids.erase(1008);
  // The remaining terminal belongs to pid 1000, the 40th process counted from 1039, which is past
  // the limit.
  EXPECT_EQ(d.walk_process_tree(1039).terminal, std::nullopt);
}

TEST(CallerCache, LivesThirtySecondsFromComputation) {
  World w;
  w.agent_in_terminal();
  CallerRegistry r(w.env());
  EXPECT_EQ(r.resolve_caller_identity(std::nullopt, 300), (CallerIdentity{"t1", "codex"}));
  // The process table changes under the cached entry, so the agent in each later answer tells
  // whether it came from the cache or from a new walk.
  w.processes[200].name = "bash";
  w.processes[200].exe = "/bin/bash";
  w.now += 29s;
  EXPECT_EQ(r.resolve_caller_identity(std::nullopt, 300).agent, "codex");  // cached
  // Exactly 30 seconds after the first answer the entry has expired. The read at 29 seconds did
  // not extend it.
  w.now += 1s;
  EXPECT_EQ(r.resolve_caller_identity(std::nullopt, 300).agent, std::nullopt);  // walked again

  // A label changes the agent, never the terminal; a cached terminal that ended is not used.
  EXPECT_EQ(r.resolve_caller_identity("claude-code/2", 300), (CallerIdentity{"t1", "claude"}));
  // The clock stands still here, so the entry is still fresh and its age can't explain the lost
  // terminal. The pid table is cleared too, so a new walk would not find t1 again.
  w.live.erase("t1");
  w.session_pids.clear();
  EXPECT_EQ(r.resolve_caller_identity(std::nullopt, 300), (CallerIdentity{std::nullopt, std::nullopt}));
  // Without a pid nothing is cached or walked.
  w.reads = 0;
  EXPECT_EQ(r.resolve_caller_identity("Pi/1", std::nullopt), (CallerIdentity{std::nullopt, "pi"}));
  EXPECT_EQ(w.reads, 0);
}

// An MCP initialize request cut down to the part the activity table reads, the client's name.
sorted_json initialize(std::string name) {
  return {{"method", "initialize"}, {"params", {{"clientInfo", {{"name", std::move(name)}}}}}};
}
// A tools/list result with no tools in it still counts as having listed them.
const sorted_json kListed = {{"tools", sorted_json::array()}};

TEST(ClientActivity, RecordsListsAndForgets) {
  World w;
  w.agent_in_terminal();
  CallerRegistry r(w.env());
  CallerIdentity id{"t1", "codex"};
  const std::string reg = "0f8fad5b-d9cb-469f-a165-70867728950e";

  // The name is 100 characters long and comes back cut to 80 below.
  r.record_client_activity(id, 300, reg, initialize(std::string(100, 'n')), sorted_json::object(), "i:0");
  EXPECT_TRUE(r.list_discovered_clients("i:0").empty());  // never listed tools yet
  r.record_client_activity(id, 300, reg, {{"method", "tools/list"}}, kListed, "i:0");
  w.now += 5s;
  auto list = r.list_discovered_clients("i:0");
  ASSERT_EQ(list.size(), 1u);
  // A client is known by its terminal and pid together.
  EXPECT_EQ(list[0].id, "t1:300");
  EXPECT_EQ(list[0].name, std::string(80, 'n'));
  EXPECT_EQ(list[0].registration, reg);
  EXPECT_EQ(list[0].agent, "codex");
  // Whole seconds since the client's last recorded request, not a time of day.
  EXPECT_EQ(list[0].last_seen, 5u);
  // Synced means the client last listed its tools under the revision being asked about: it did so
  // at "i:0", so asking with "i:1" gives false.
  EXPECT_TRUE(list[0].synced);
  EXPECT_FALSE(r.list_discovered_clients("i:1")[0].synced);
  // The whole text is compared, so the order and spelling of the keys count as well as the values.
  EXPECT_EQ(discovered_client_json(list[0]).dump(),
            R"({"id":"t1:300","name":")" + std::string(80, 'n') +
                R"(","registration":")" + reg + R"(","agent":"codex","lastSeen":5,"synced":true})");

  // The bridge ends, or its pid names a later process: gone from the list, kept in the table.
  w.processes[300].start = 31;
  // The entry was recorded for a process started at 30, and the pid now shows 31.
  EXPECT_TRUE(r.list_discovered_clients("i:0").empty());
  EXPECT_EQ(r.activity_count(), 1u);

  // Nothing without a pid or a terminal, for an error result, or for a blank name.
  r.record_client_activity(id, std::nullopt, std::nullopt, initialize("x"), sorted_json::object(), "i:0");
  r.record_client_activity({std::nullopt, "codex"}, 301, std::nullopt, initialize("x"), sorted_json::object(), "i:0");
  r.record_client_activity(id, 302, std::nullopt, initialize("x"), {{"error", 1}}, "i:0");
  // Control characters and blanks alone leave no name, so nothing is recorded.
  r.record_client_activity(id, 303, std::nullopt, initialize("\x01\t \x7f"), sorted_json::object(), "i:0");
  r.record_client_activity(id, 304, "not-a-uuid", initialize("\x01ok"), sorted_json::object(), "i:0");
  // The first client and pid 304. A registration that is no UUID does not keep its client out, and
  // a name with a control character in front still counts.
  EXPECT_EQ(r.activity_count(), 2u);
}

TEST(ClientActivity, EvictsTheLeastRecentlySeenAt1024) {
  World w;
  w.agent_in_terminal();
  CallerRegistry r(w.env());
  CallerIdentity id{"t1", std::nullopt};
  for (uint32_t pid = 1; pid <= 1024; ++pid) {
    // The process must exist, or its client would be missing from the list for that reason and the
    // eviction checks below would prove nothing.
    w.processes[pid] = {"node", "", {}, 0, 1};
    r.record_client_activity(id, pid, std::nullopt, initialize("c"), sorted_json::object(), "r");
    r.record_client_activity(id, pid, std::nullopt, {{"method", "tools/list"}}, kListed, "r");
    // Gives each client its own last-seen time, so which one is oldest is never a tie.
    w.now += 1ms;
  }
  // Touch the oldest so the second oldest goes first.
  r.record_client_activity(id, 1, std::nullopt, {{"method", "ping"}}, sorted_json::object(), "r");
  EXPECT_EQ(r.activity_count(), 1024u);
  // The table is full, but pid 5 already has a row, so this replaces it and evicts nobody.
  r.record_client_activity(id, 5, std::nullopt, initialize("again"), sorted_json::object(), "r");  // existing key
  EXPECT_EQ(r.activity_count(), 1024u);
  w.processes[2000] = {"node", "", {}, 0, 1};
  // A new key in a full table pushes one out. Pid 1 was just touched by the ping, so pid 2 is now
  // the oldest and goes.
  r.record_client_activity(id, 2000, std::nullopt, initialize("new"), sorted_json::object(), "r");
  EXPECT_EQ(r.activity_count(), 1024u);
  std::set<std::string> ids;
  // Clients that have not listed tools are absent here, so a missing id can mean evicted, as for
  // 2, or not listed again, as for 5.
  for (const auto& c : r.list_discovered_clients("r")) ids.insert(c.id);
  EXPECT_TRUE(ids.contains("t1:1"));
  EXPECT_FALSE(ids.contains("t1:2"));
  EXPECT_FALSE(ids.contains("t1:5"));  // a new initialize clears its listing
}

// There are two ways to be allowed files: the calling process was started with a registration that
// is on the list, or it has no registration and runs under an agent, in the same terminal, whose
// configuration holds the bridge. Each refusal below breaks one condition of one way.
TEST(ClientFiles, RegistrationOrAConnectedAgent) {
  World w;
  w.agent_in_terminal();
  CallerRegistry r(w.env());
  GatewayNeighbours n = test::quiet_neighbours();
  const std::string reg = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The lambdas set here capture locals by reference, so reg and dirs must live as long as n is
  // used.
  n.list_mcp_clients = [&](const std::filesystem::path&, const std::string& bridge) -> Result<std::vector<RegisteredClient>> {
    EXPECT_EQ(bridge, "/data/mcp-bridge.cjs");
    return std::vector<RegisteredClient>{{reg, true}, {"other", false}};
  };
  test::TempDir dirs;
  // This folder exists and "nowhere" does not, so of the two codex targets below just the second
  // looks installed.
  std::filesystem::create_directories(dirs / "codex-home");
  n.agent_config_targets = [&](const std::filesystem::path& home) {
    EXPECT_EQ(home, "/home/u");
    ConfigFormat toml;
    toml.toml = true;
    return std::vector<AgentConfigTarget>{{"codex", {dirs / "nowhere"}, "/a", toml},
                                          {"codex", {dirs / "codex-home"}, "/b", toml}};
  };
  // Returns the path as the file's text, which lets the check below tell which target was read:
  // "/b" counts as registered, "/a" does not.
  n.read_config_text = [](const std::filesystem::path& p) -> Result<std::string> { return p.string(); };
  n.check_agent_registration = [](const AgentConfigTarget&, std::string_view text, const std::string&) {
    return AgentRegistration{text == "/b", std::nullopt};
  };
  // A registration counts only for the bridge started with it.
  EXPECT_FALSE(r.client_may_use_files(n, "/data", 300, "t1", reg));
  // The same call as the one refused above. What changed is the process's own command line, which
  // now names the registration.
  w.processes[300].args = {"node", "/x/mcp-bridge.cjs", "--client", reg};
  EXPECT_TRUE(r.client_may_use_files(n, "/data", 300, "t1", reg));
  EXPECT_FALSE(r.client_may_use_files(n, "/data", 200, "t1", reg));           // another process naming it
  EXPECT_FALSE(r.client_may_use_files(n, "/data", std::nullopt, "t1", reg));  // no verified process
  w.processes[300].args = {"node", "/x/mcp-bridge.cjs", "--client", "other"};
  EXPECT_FALSE(r.client_may_use_files(n, "/data", 300, "t1", "other"));  // named, but not registered
  // Takes the registration off the command line again, so the following calls are decided by the
  // agent alone.
  w.processes[300].args = {"node", "/x/mcp-bridge.cjs"};
  EXPECT_TRUE(r.client_may_use_files(n, "/data", 300, "t1", std::nullopt));   // codex, configured
  EXPECT_FALSE(r.client_may_use_files(n, "/data", 300, "t2", std::nullopt));  // another terminal's agent
  EXPECT_FALSE(r.client_may_use_files(n, "/data", std::nullopt, "t1", std::nullopt));
  n.check_agent_registration = [](const AgentConfigTarget&, std::string_view, const std::string&) {
    // The entry is present but carries a reason it can't be used, and that reason outweighs its
    // presence: the call allowed above is now refused.
    return AgentRegistration{true, "disabled"};
  };
  EXPECT_FALSE(r.client_may_use_files(n, "/data", 300, "t1", std::nullopt));
}

}  // namespace
}  // namespace qm::plugins
