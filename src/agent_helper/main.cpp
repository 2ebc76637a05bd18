// quillmere-agent-helper: what agents run from their hooks and status line
// (through the sh stubs the program writes into their folders). It prints
// nothing of its own and always exits 0, so it can never break its host.
#include <csignal>
#include <string>
#include <vector>

#include "agent_helper/session_hook.h"
#include "agent_helper/statusline_relay.h"

int main(int argc, char** argv) {
  // A status line whose reader went away must not kill us mid-write.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 0;
  std::string sub = args.front();
  args.erase(args.begin());
  if (sub == "session-hook") return qm::agent_helper::run_session_hook(args);
  if (sub == "statusline-relay") return qm::agent_helper::run_statusline_relay(args);
  return 0;
}
