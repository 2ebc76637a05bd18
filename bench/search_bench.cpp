// The file index and the content search against the usual command-line tools.
//
//   search_bench --corpus DIR   makes DIR once (about 90,000 files; its folder
//                               "search" holds 20,000 files of 0.5-1 GB of
//                               source-like UTF-8) and reuses it later
//   search_bench --tree DIR     measures a real tree; the search folder is its
//                               largest subfolder of at most 20,000 files
//   --threads N                 the reference tools' threads (default: N below)
//   --runs R                    runs per side (default 11)
//   --only KIND                 measure only this kind of pattern (repeatable)
//
// With N = min(CPUs this process may run on, 12), warm cache, runs alternating
// between the sides and the median of 11:
//   index:  walk_search_files on a stale cache vs `fdfind --type f --size -2mi`
//   search: through the page's own path: fs_search_files sent to a
//           quillmere-driver child (its worker pool sized by the CPUs it may
//           run on), timed to the final "search-results-batch" event, vs `rg`
//           with the same pattern. Each run first writes a file through
//           fs_write_file ("write_s"), which makes the index stale: "walk_s"
//           is the first search after it (the index walked again), "ours_s"
//           a second search on the fresh index. Kinds
//           of pattern: a common identifier, a caseless word, a whole word, a
//           whole word dense as a part of other words (both cases), a
//           regular expression with a class and a counted group, Unicode
//           classes with word boundaries, and a literal without hits. Each
//           kind takes the first of its candidates that has between 1 and
//           5,000 hits and at most 100 in any file (the search's own caps).
// The bench fails when the sides disagree: file counts (fd's list filtered by
// the index's own skip rules) and every hit (path, line, byte column, from
// `rg --json`). The last line is one JSON object with the figures; ratios are
// ours / reference.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "common/filesystem/path_text.h"
#include "framework/json.h"
#include "platform/proc_info.h"
#include "platform/process.h"
#include "search/search.h"
#include "search/search_walk.h"
#include "support/driver_client.h"
#include "support/rg_json.h"
#include "support/test_support.h"

namespace {
namespace fs = std::filesystem;
using namespace qm;
using Clock = std::chrono::steady_clock;

int g_runs = 11;
constexpr size_t kSearchFiles = 20'000;
constexpr size_t kOtherFiles = 70'000;

[[noreturn]] void die(const std::string& why) {
  std::cerr << "search_bench: " << why << "\n";
  std::exit(1);
}

// ---- the corpus -------------------------------------------------------------

struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

const char* kWords[] = {"value",  "count",   "buffer", "index",   "node",    "list",   "size",    "data",
                        "result", "error",   "config", "handle",  "state",   "update", "render",  "parse",
                        "token",  "stream",  "reader", "writer",  "manager", "context", "request", "response",
                        "client", "server",  "message", "event",  "queue",   "cache",  "table",   "entry",
                        "offset", "length",  "width",  "height",  "color",   "style",  "layout",  "window",
                        "path",   "folder",  "file",   "name",    "kind",    "flag",   "mode",    "option",
                        "limit",  "timeout", "retry",  "worker",  "thread",  "lock",   "signal",  "child",
                        "parent", "tree",    "graph",  "edge",    "vertex",  "weight", "score",   "rank"};
const char* kTypes[] = {"int", "auto", "size_t", "let", "var", "const char*", "uint64_t", "double", "bool"};
const char* kNotes[] = {"caf\xC3\xA9", "na\xC3\xAFve", "\xE2\x86\x92 next", "\xC3\xBC" "ber", "r\xC3\xA9sum\xC3\xA9",
                        "\xE6\x97\xA5\xE6\x9C\xAC", "\xCE\xBB calculus", "\xF0\x9F\x9A\x80"};
const char* kExts[] = {"c", "h", "rs", "py", "ts", "go", "java", "txt", "cpp", "md"};

std::string ident(Rng& r) {
  std::string s = kWords[r.below(std::size(kWords))];
  int parts = 1 + static_cast<int>(r.below(3));
  for (int i = 1; i < parts; ++i) s += std::string("_") + kWords[r.below(std::size(kWords))];
  return s;
}

std::string line(Rng& r) {
  switch (r.below(8)) {
    case 0: return "    " + std::string(kTypes[r.below(std::size(kTypes))]) + " " + ident(r) + " = " + ident(r) + "(" + ident(r) + ", " + std::to_string(r.below(1000)) + ");";
    case 1: return "    if (" + ident(r) + " > " + std::to_string(r.below(100)) + ") {";
    case 2: return "        return " + ident(r) + "." + ident(r) + "();";
    case 3: return "    // " + ident(r) + " " + kWords[r.below(std::size(kWords))] + " " + kNotes[r.below(std::size(kNotes))] + " " + ident(r);
    case 4: return "    }";
    case 5: return "";
    case 6: return "    " + ident(r) + "->" + ident(r) + "[" + std::to_string(r.below(64)) + "] = " + ident(r) + ";";
    default: return "fn " + ident(r) + "(" + ident(r) + ": " + kTypes[r.below(std::size(kTypes))] + ") -> " + ident(r) + " {";
  }
}

// The lines that the patterns find, injected at known places.
const char* kInjected[] = {
    "    quillmere_needle_token(42);",          // the literal
    "    // ZebraCrossing here",                 // caseless: three spellings
    "    // zebracrossing there",
    "    // ZEBRACROSSING everywhere",
    "    frobnicate(value);",                    // a whole word
    "    frobnicated = refrobnicate + 1;",       // not whole words
    "    auto r = fetch_user_record(42);",       // regex with a literal
    "    auto q = fetch_order_record(7);",
};

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) die("cannot write " + p.string());
}

void make_corpus(const fs::path& dir) {
  auto started = Clock::now();
  std::vector<std::string> pool;
  Rng r{0x9E3779B97F4A7C15ull};
  for (int i = 0; i < 65536; ++i) pool.push_back(line(r) + "\n");
  std::string blob;
  for (auto& l : pool) blob += l;

  // Which search files get which injected line: about 2,500 of each kind, at most 3 per file.
  std::vector<std::vector<int>> inject(kSearchFiles);
  for (int kind = 0; kind < static_cast<int>(std::size(kInjected)); ++kind) {
    int count = kind >= 1 && kind <= 3 ? 900 : 1500;
    for (int i = 0; i < count; ++i) {
      size_t f = r.below(kSearchFiles);
      if (inject[f].size() < 3) inject[f].push_back(kind);
    }
  }

  const size_t threads = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<size_t> next{0};
  auto work = [&](uint64_t seed) {
    Rng rng{seed};
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= kSearchFiles + kOtherFiles) return;
      fs::path p;
      size_t size;
      if (i < kSearchFiles) {
        p = dir / "search" / ("pkg" + std::to_string(i % 40)) / ("mod" + std::to_string(i / 40 % 25)) /
            ("file" + std::to_string(i) + "." + kExts[i % std::size(kExts)]);
        size = 4096 + rng.below(76 * 1024);  // about 42 KB on average: 0.8 GB in all
      } else {
        size_t k = i - kSearchFiles;
        p = dir / "other" / ("lib" + std::to_string(k % 50)) / ("part" + std::to_string(k / 50 % 40)) /
            ("unit" + std::to_string(k) + "." + kExts[k % std::size(kExts)]);
        size = 256 + rng.below(2048);
      }
      std::string text;
      text.reserve(size + 256);
      while (text.size() < size) {
        size_t from = rng.below(blob.size() - 4096);
        from = blob.find('\n', from) + 1;
        size_t len = std::min(size - text.size(), static_cast<size_t>(512 + rng.below(2048)));
        size_t end = blob.find('\n', from + len);
        text.append(blob, from, end + 1 - from);
      }
      if (i < kSearchFiles)
        for (int kind : inject[i]) {
          size_t at = text.find('\n', rng.below(text.size())) ;
          at = at == std::string::npos ? text.size() : at + 1;
          text.insert(at, std::string(kInjected[kind]) + "\n");
        }
      fs::create_directories(p.parent_path());
      write_file(p, text);
    }
  };
  std::vector<std::thread> pool_threads;
  for (size_t t = 0; t < threads; ++t) pool_threads.emplace_back(work, 0x1234567ull + t * 7919);
  for (auto& t : pool_threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - started).count();
  std::cerr << "corpus made in " << secs << " s\n";
}

// ---- running the sides --------------------------------------------------------

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

ProcessOutput run_tool(const std::string& program, const std::vector<std::string>& args) {
  auto out = run_process({.program = program, .args = args});
  if (!out) die(program + ": " + out.error().message);
  return std::move(*out);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// fd's list with the index's own rules applied (dot files, skipped names,
// extensions, depth), so a real tree compares like with like.
size_t fd_count_by_index_rules(const std::string& tree, size_t threads) {
  auto out = run_tool("fdfind", {"--type", "f", "--size", "-2mi", "--hidden", "--threads", std::to_string(threads),
                                 ".", tree});
  const std::string& list = out.out;
  size_t n = 0, pos = 0;
  while (pos < list.size()) {
    size_t nl = list.find('\n', pos);
    if (nl == std::string::npos) nl = list.size();
    std::string path = list.substr(pos, nl - pos);
    pos = nl + 1;
    auto rel = files::relative_below(path, tree);
    if (!rel) continue;
    auto parts = files::path_components(*rel);
    if (parts.empty() || parts.size() > static_cast<size_t>(search::kIndexMaxDepth)) continue;
    bool skipped = false;
    for (size_t i = 0; i + 1 < parts.size(); ++i)
      if (search::is_skipped_dir_name(parts[i])) skipped = true;
    if (skipped || search::is_skipped_file(path)) continue;
    ++n;
  }
  return n;
}

using HitKey = std::tuple<std::string, uint64_t, uint64_t>;  // path, line, byte column (1-based)

// The driver the searches are sent to (its sandbox gives it a private home).
test::DriverClient* g_driver = nullptr;
int g_searches = 0;

struct OurRun {
  std::vector<HitKey> hits;
  double search_s = 0;  // fs_search_files to its final event
  double walk_s = 0;    // the first search after the write (the index walked again)
  double write_s = 0;   // fs_write_file itself
};

// One search through the driver to its final event: its hits and seconds.
std::vector<HitKey> driver_search(const std::string& root, const std::string& query, bool caseless, bool word,
                                  bool regex, double* seconds) {
  using test::ojson;
  const std::string id = "bench" + std::to_string(++g_searches);
  auto t = Clock::now();
  auto answer = g_driver->call("fs_search_files",
                               {{"root", root}, {"query", query}, {"caseSensitive", !caseless}, {"wholeWord", word},
                                {"useRegex", regex}, {"batchId", id}},
                               "main", std::chrono::seconds(300));
  if (answer.value("ok", ojson()) != id) die("fs_search_files: " + answer.dump());
  auto done = g_driver->wait_for(
      [&](const ojson& l) {
        return l.contains("event") && l["event"] == "search-results-batch" && l["payload"]["batchId"] == id &&
               l["payload"]["done"] == true;
      },
      std::chrono::seconds(600));
  *seconds = seconds_since(t);
  if (!done) die("no final batch for \"" + query + "\"");
  std::vector<HitKey> hits;
  for (const auto& l : g_driver->lines()) {
    if (!l.contains("event") || l["event"] != "search-results-batch" || l["payload"]["batchId"] != id) continue;
    for (const auto& m : l["payload"]["matches"])
      hits.emplace_back(m["path"].get<std::string>(), m["line"].get<uint64_t>(), m["col"].get<uint64_t>());
  }
  return hits;
}

// A file written through the file commands marks the index stale, so the
// first search walks again (as after any change the page makes); the second
// one finds the index fresh.
OurRun run_our_search(const std::string& root, const std::string& query, bool caseless, bool word, bool regex,
                      const std::string& scratch) {
  OurRun run;
  auto t = Clock::now();
  auto wrote = g_driver->call("fs_write_file", {{"path", scratch}, {"content", "x"}}, "main", std::chrono::seconds(60));
  if (!wrote.contains("ok")) die("fs_write_file: " + wrote.dump());
  run.write_s = seconds_since(t);
  (void)driver_search(root, query, caseless, word, regex, &run.walk_s);
  run.hits = driver_search(root, query, caseless, word, regex, &run.search_s);
  return run;
}

std::vector<std::string> rg_args(size_t threads, const std::string& query, bool caseless, bool word, bool regex) {
  return {"--threads", std::to_string(threads), "--no-config", "--line-number", "--column", "--no-heading",
          "--color",   "never",                 "--crlf",      "--max-filesize", std::to_string(search::kSearchFileLimit),
          caseless ? "-i" : "-s", "-e",
          test::rg_pattern(query, regex, word)};
}

// rg's hits, from its JSON output; `most_in_a_file` gets the largest count of one file.
// Only files of the search's index count (it leaves out folders such as
// "Windows" and files past its caps).
std::vector<HitKey> rg_hits(const std::string& dir, size_t threads, const std::string& query, bool caseless, bool word,
                            bool regex, size_t* most_in_a_file) {
  static const std::set<std::string> indexed = [&] {
    search::mark_search_index_stale();
    auto list = search::walk_search_files(dir);
    return std::set<std::string>(list->begin(), list->end());
  }();
  auto args = rg_args(threads, query, caseless, word, regex);
  args.insert(args.begin(), "--json");
  args.push_back("--");
  args.push_back(dir);
  auto out = run_process({.program = "rg", .args = args});
  if (!out) die("rg: " + out.error().message);
  std::vector<HitKey> hits;
  std::map<std::string, size_t> per_file;
  for (const auto& m : test::parse_rg_json(out->out)) {
    if (!indexed.count(m.path)) continue;
    hits.emplace_back(m.path, m.line, m.start + 1);
    ++per_file[m.path];
  }
  *most_in_a_file = 0;
  for (const auto& [p, n] : per_file) *most_in_a_file = std::max(*most_in_a_file, n);
  return hits;
}

// Dies with the first differences when the two hit lists are not the same.
void compare_hits(const std::string& query, std::vector<HitKey> ours, std::vector<HitKey> ref) {
  std::sort(ours.begin(), ours.end());
  std::sort(ref.begin(), ref.end());
  if (ours == ref) return;
  std::vector<HitKey> only_ours, only_ref;
  std::set_difference(ours.begin(), ours.end(), ref.begin(), ref.end(), std::back_inserter(only_ours));
  std::set_difference(ref.begin(), ref.end(), ours.begin(), ours.end(), std::back_inserter(only_ref));
  for (size_t i = 0; i < std::min<size_t>(only_ours.size(), 5); ++i)
    std::cerr << "  only ours: " << std::get<0>(only_ours[i]) << ":" << std::get<1>(only_ours[i]) << ":"
              << std::get<2>(only_ours[i]) << "\n";
  for (size_t i = 0; i < std::min<size_t>(only_ref.size(), 5); ++i)
    std::cerr << "  only rg:   " << std::get<0>(only_ref[i]) << ":" << std::get<1>(only_ref[i]) << ":"
              << std::get<2>(only_ref[i]) << "\n";
  die("hits differ for \"" + query + "\": ours " + std::to_string(ours.size()) + ", rg " + std::to_string(ref.size()));
}

// The largest subfolder holding at most 20,000 index files (the tree itself when it is small enough).
std::string pick_search_root(const std::string& tree) {
  auto list = search::walk_search_files(tree);
  if (list->size() < search::kIndexKeepFiles) return tree;
  std::string best;
  size_t best_n = 0;
  std::vector<std::string> frontier = {tree};
  while (!frontier.empty()) {
    std::string dir = frontier.back();
    frontier.pop_back();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (!e.is_directory(ec) || e.is_symlink(ec) || search::is_skipped_dir_name(e.path().filename().string())) continue;
      search::mark_search_index_stale();
      size_t n = search::walk_search_files(e.path().string())->size();
      if (n < search::kIndexKeepFiles) {
        if (n > best_n) best_n = n, best = e.path().string();
      } else {
        frontier.push_back(e.path().string());
      }
    }
  }
  if (best.empty()) die("no subfolder of " + tree + " holds at most 20,000 files");
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tree;
  bool corpus = false;
  size_t ref_threads = 0;
  std::set<std::string> only;  // kinds to measure; all when empty
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--corpus") corpus = true, tree = argv[i + 1];
    else if (flag == "--tree") tree = argv[i + 1];
    else if (flag == "--threads") ref_threads = std::stoul(argv[i + 1]);
    else if (flag == "--runs") g_runs = std::max(1, std::stoi(argv[i + 1]));
    else if (flag == "--only") only.insert(argv[i + 1]);
  }
  if (tree.empty()) die("usage: search_bench --corpus DIR | --tree DIR");
  tree = fs::absolute(tree).lexically_normal().string();
  while (tree.size() > 1 && tree.back() == '/') tree.pop_back();
  if (corpus && !fs::exists(fs::path(tree) / "search")) make_corpus(tree);

  const size_t threads = ref_threads ? ref_threads : std::min<size_t>(usable_cpu_count(), 12);
  const std::string search_root = corpus ? tree + "/search" : pick_search_root(tree);
  std::cerr << "tree " << tree << ", search root " << search_root << ", " << threads << " reference threads, "
            << usable_cpu_count() << " CPUs\n";
  test::DriverSandbox sandbox;
  test::DriverClient driver(sandbox.options());
  g_driver = &driver;

  // ---- index
  std::vector<std::string> fd_args = {"--type", "f", "--size", "-2mi", "--threads", std::to_string(threads), ".", tree};
  search::mark_search_index_stale();
  (void)search::walk_search_files(tree);  // warm the cache
  (void)run_tool("fdfind", fd_args);
  std::vector<double> ours_index, ref_index;
  size_t ours_count = 0;
  for (int run = 0; run < g_runs; ++run) {
    auto ours = [&] {
      search::mark_search_index_stale();
      auto t = Clock::now();
      (void)search::walk_search_files(tree);
      ours_index.push_back(seconds_since(t));
      ours_count = search::last_walk_collected();
    };
    auto ref = [&] {
      auto t = Clock::now();
      (void)run_tool("fdfind", fd_args);
      ref_index.push_back(seconds_since(t));
    };
    if (run % 2 == 0) ours(), ref();
    else ref(), ours();
  }
  size_t fd_count = fd_count_by_index_rules(tree, threads);
  std::cerr << "index: ours " << ours_count << " files, fd " << fd_count << "\n";
  if (ours_count != fd_count) die("file counts differ");

  // ---- search
  struct Pattern {
    std::string name;
    std::vector<std::string> candidates;
    bool caseless, word, regex;
  };
  const std::vector<Pattern> patterns =
      corpus ? std::vector<Pattern>{
                   {"identifier", {"quillmere_needle_token"}, false, false, false},
                   {"caseless word", {"ZebraCrossing"}, true, false, false},
                   {"whole word", {"frobnicate"}, false, true, false},
                   {"dense whole word", {"frobnicate"}, false, true, false},
                   {"dense caseless whole word", {"FROBNICATE"}, true, true, false},
                   {"class and counted group", {"fetch_[a-z]+_record\\((\\d{1,2}){1,2}\\)"}, false, false, true},
                   {"unicode boundary", {"\\b\\w+\xC3\xA9\\b \\w+ \\w+_record\\b"}, false, false, true},
                   {"no hit", {"xylophone_quartz_void"}, false, false, false},
               }
             : std::vector<Pattern>{
                   {"identifier", {"pthread_mutex_t", "uint32_t", "size_t", "errno", "malloc", "main"}, false, false,
                    false},
                   {"caseless word", {"deprecated", "copyright", "license", "warning", "todo"}, true, false, false},
                   {"whole word", {"inline", "count", "len", "buf", "data", "self"}, false, true, false},
                   {"dense whole word", {"str", "buf", "len", "ptr"}, false, true, false},
                   {"dense caseless whole word", {"BUF", "STR", "LEN"}, true, true, false},
                   {"class and counted group",
                    {"(0x[0-9a-fA-F]{2}){4}", "[A-Z]{2,}(_[A-Z0-9]+){3}", "(\\d{1,3}\\.){3}\\d{1,3}", "[a-z]+(_[a-z]+){2}"},
                    false, false, true},
                   {"unicode boundary",
                    {"\\b\\w+[^\\x00-\\x7F]\\w*\\b", "\\b\\p{Lu}\\p{Ll}+ \\p{Lu}\\p{Ll}+ \\p{Lu}\\p{Ll}+ \\p{Lu}\\p{Ll}+\\b",
                     "\\b\\p{Greek}+\\b"},
                    false, false, true},
                   {"unicode words", {"\\b\\p{Lu}\\p{Ll}+ \\p{Lu}\\p{Ll}+ \\p{Lu}\\p{Ll}+ \\p{Lu}\\p{Ll}+\\b", "\\w+ \\w+ (?i:\xC3\xA9)"},
                    false, false, true},
                   {"no hit", {"xylophone_quartz_void"}, false, false, false},
               };
  fw::json search_figures = fw::json::array();
  double worst = 0;
  for (const auto& p : patterns) {
    if (!only.empty() && !only.count(p.name)) continue;
    std::string query;
    std::vector<HitKey> expected;
    for (const auto& candidate : p.candidates) {
      size_t most = 0;
      auto hits = rg_hits(search_root, threads, candidate, p.caseless, p.word, p.regex, &most);
      query = candidate;
      expected = std::move(hits);
      bool fits = expected.size() <= 5000 && most <= 100;
      if (fits && (!expected.empty() || p.name == "no hit")) break;
      std::cerr << p.name << ": \"" << candidate << "\" has " << expected.size() << " hits, " << most
                << " in one file; next candidate\n";
    }
    auto args = rg_args(threads, query, p.caseless, p.word, p.regex);
    args.push_back("--");
    args.push_back(search_root);
    const std::string scratch = (sandbox.root / "scratch.txt").string();
    (void)run_our_search(search_root, query, p.caseless, p.word, p.regex, scratch);
    (void)run_tool("rg", args);
    std::vector<double> ours_s, walk_s, write_s, ref_s;
    std::vector<HitKey> hits;
    for (int run = 0; run < g_runs; ++run) {
      auto ours = [&] {
        OurRun r = run_our_search(search_root, query, p.caseless, p.word, p.regex, scratch);
        ours_s.push_back(r.search_s);
        walk_s.push_back(r.walk_s);
        write_s.push_back(r.write_s);
        hits = std::move(r.hits);
      };
      auto ref = [&] {
        auto t = Clock::now();
        (void)run_tool("rg", args);
        ref_s.push_back(seconds_since(t));
      };
      if (run % 2 == 0) ours(), ref();
      else ref(), ours();
    }
    std::cerr << p.name << " \"" << query << "\": ours " << hits.size() << " hits, rg " << expected.size() << "; "
              << median(ours_s) << " s (" << median(walk_s) << " s with the walk, after a write of " << median(write_s)
              << " s) vs " << median(ref_s) << " s\n";
    compare_hits(query, hits, expected);
    double ratio = median(ours_s) / median(ref_s);
    worst = std::max(worst, ratio);
    fw::json f = fw::json::object();
    f["kind"] = p.name;
    f["pattern"] = query;
    f["hits"] = hits.size();
    f["ours_s"] = median(ours_s);
    f["walk_s"] = median(walk_s);
    f["write_s"] = median(write_s);
    f["ref_s"] = median(ref_s);
    f["ratio"] = ratio;
    f["walk_ratio"] = median(walk_s) / median(ref_s);
    search_figures.push_back(std::move(f));
  }

  fw::json out = fw::json::object();
  out["threads"] = threads;
  out["tree"] = tree;
  out["search_root"] = search_root;
  fw::json index = fw::json::object();
  index["ours_s"] = median(ours_index);
  index["ref_s"] = median(ref_index);
  out["index"] = std::move(index);
  out["search"] = std::move(search_figures);
  out["index_ratio"] = median(ours_index) / median(ref_index);
  out["search_ratio"] = worst;
  std::cout << out.dump() << std::endl;
  return 0;
}
