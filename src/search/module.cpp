/*
 * Exposes the search to the command framework: three commands whose handlers read typed arguments,
 * and a start hook that subscribes the index to file changes. The search command starts the work
 * and answers with a batch id; hits then reach the app as "search-results-batch" events from the
 * search's own thread, and the cancel command stops that search by the same id.
 */
#include "search/module.h"

#include <sys/stat.h>

#include "common/events/emit.h"
#include "common/filesystem/files_changed.h"
#include "framework/json.h"
#include "platform/fs_at.h"
#include "search/search.h"
#include "search/search_walk.h"

namespace qm::search {
namespace {

using fw::Arg;
using fw::Args;
using fw::CommandContext;
using fw::json;
using K = fw::CommandKind;

const Arg<std::string> kRoot{"root"};
const Arg<std::string> kQuery{"query"};
const Arg<bool> kCaseSensitive{"caseSensitive"};
const Arg<bool> kWholeWord{"wholeWord"};
const Arg<bool> kUseRegex{"useRegex"};
const Arg<std::optional<std::string>> kIncludePattern{"includePattern"};
const Arg<std::optional<std::string>> kExcludePattern{"excludePattern"};
const Arg<std::optional<uint64_t>> kContextLines{"contextLines"};
const Arg<std::optional<std::string>> kBatchId{"batchId"};
// Reads the same key as kBatchId but as a required string: a cancel without an id has nothing to
// act on, while a search may leave it out and get one made.
const Arg<std::string> kCancelBatchId{"batchId"};

// A path holding a NUL is refused first, since the system call would stop reading at that byte and
// test a different, shorter path.
bool is_folder(const std::string& path) {
  if (platform::has_nul(path)) return false;
  auto st = platform::stat_at(AT_FDCWD, path, true);
  return st && S_ISDIR(st->st_mode);
}

Result<json> refresh_index_cmd(CommandContext&, const Args& a) {
  const std::string& root = a[kRoot];
  if (!is_folder(root)) return fail("Not a directory: " + root);
  return json(walk_search_files(root)->size());
}

Result<json> search_files_cmd(CommandContext& ctx, const Args& a) {
  SearchRequest r{.root = a[kRoot],
                  .query = a[kQuery],
                  .case_sensitive = a[kCaseSensitive],
                  .whole_word = a[kWholeWord],
                  .use_regex = a[kUseRegex],
                  .include_pattern = a[kIncludePattern],
                  .exclude_pattern = a[kExcludePattern],
                  .context_lines = a[kContextLines].value_or(0),
                  .batch_id = a[kBatchId]};
  // Copied out of ctx because the sink below runs on the search thread, which goes on after this
  // handler has returned.
  fw::App app = ctx.app;
  auto id = TRY(start_search(r, [app](json payload) {
    (void)events::emit_safe_to_main(app, "search-results-batch", std::move(payload));
  }));
  return json(std::move(id));
}

}  // namespace

fw::Module search_module() {
  return {
      .name = "search",
      .commands =
          {
              {"fs_refresh_search_index", K::Pooled, {kRoot}, refresh_index_cmd},
              {"fs_search_cancel", K::Synchronous, {kCancelBatchId},
               [](CommandContext&, const Args& a) -> Result<json> {
                 cancel_search(a[kCancelBatchId]);
                 return json(nullptr);
               }},
              {"fs_search_files", K::InTask,
               {kRoot, kQuery, kCaseSensitive, kWholeWord, kUseRegex, kIncludePattern, kExcludePattern, kContextLines,
                kBatchId},
               search_files_cmd},
          },
      .on_start = [](const fw::StartInputs&) { files::subscribe_files_changed(refresh_search_index); },
  };
}

}  // namespace qm::search
