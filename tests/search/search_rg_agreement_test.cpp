// The content search against rg on the same files: for a generated set of
// patterns and options, every hit (path, line, byte column, highlight) must
// be the same. rg reports byte offsets within the line; the search reports a
// 1-based byte column and UTF-16 offsets into its snippet, so rg's offsets are
// turned into those terms here.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "platform/process.h"
#include "support/driver_client.h"
#include "support/rg_json.h"
#include "support/test_support.h"

namespace qm::search {
namespace {
namespace fs = std::filesystem;
using test::ojson;

struct Hit {
  std::string path;
  uint64_t line, col;
  std::string line_text;
  uint64_t start, end;
  auto key() const { return std::tie(path, line, col, line_text, start, end); }
  bool operator<(const Hit& o) const { return key() < o.key(); }
  bool operator==(const Hit& o) const { return key() == o.key(); }
};

std::string show(const Hit& h) {
  return fs::path(h.path).filename().string() + ":" + std::to_string(h.line) + ":" + std::to_string(h.col) + " [" +
         std::to_string(h.start) + "," + std::to_string(h.end) + ") " + h.line_text;
}

uint64_t utf16_units(std::string_view s) {
  uint64_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
  return n;
}
bool boundary(std::string_view s, size_t i) { return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80; }

// A hit as the search shows it, from a match at bytes [s, e) of a line.
Hit expected_hit(const std::string& path, uint64_t line_no, std::string_view line, size_t s, size_t e) {
  size_t j = std::min(e, s + 300);
  while (!boundary(line, j)) ++j;
  size_t k = s <= 48 ? 0 : s - 48;
  while (k > 0 && !boundary(line, k)) --k;
  size_t m = std::min(line.size(), j + 200);
  while (!boundary(line, m)) ++m;
  std::string prefix = k > 0 ? "\xE2\x80\xA6" : "";
  Hit h{path, line_no, s + 1, prefix + std::string(line.substr(k, m - k)), 0, 0};
  h.start = utf16_units(prefix) + utf16_units(line.substr(k, s - k));
  h.end = h.start + utf16_units(line.substr(s, j - s));
  return h;
}

struct Query {
  std::string text;
  bool case_sensitive, whole_word, regex;
};

std::string describe(const Query& q) {
  return "\"" + q.text + "\"" + (q.regex ? " regex" : " literal") + (q.case_sensitive ? "" : " caseless") +
         (q.whole_word ? " whole-word" : "");
}

class SearchAgreesWithRg : public testing::Test {
 protected:
  test::DriverSandbox env;
  test::TempDir work;
  test::TempDir for_rg;  // the same files with "\n" line ends, so rg needs no CRLF mode of its own
  test::DriverClient driver{env.options()};
  std::vector<std::string> files;
  int searches = 0;

  void SetUp() override {
    auto add = [&](const std::string& name, const std::string& text) {
      test::write_text(work / name, text);
      std::string lf = text;
      for (size_t at; (at = lf.find("\r\n")) != std::string::npos;) lf.erase(at, 1);
      test::write_text(for_rg / name, lf);
      files.push_back((for_rg / name).string());
    };
    add("net.txt",
        "server at 192.168.10.20 port 80\n"
        "foo bar foobar barfoo foofoo\n"
        "abab ab ab abababab\n"
        "1-2-3 10-20-30-40\n"
        "aaaaaaaaaaaa aaaaaaaaaaaaa\n"
        "Foo FOO foo fOo\n"
        "a.b a+b axb (x) [y] {z} $var ^caret back\\slash a|b\n"
        "colour color line\n"
        "trailing words  \n"
        "the_quick_brown fox_jumps\n");
    add("unicode.txt",
        "caf\xC3\xA9 au lait, na\xC3\xAFve r\xC3\xA9sum\xC3\xA9\n"
        "Stra\xC3\x9F" "e STRASSE strasse\n"
        "\xC3\x9C" "BER \xC3\xBC" "ber \xC3\x9C" "ber\n"
        "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC \xCE\xBB\xCE\xAD\xCE\xBE\xCE\xB5\xCE\xB9\xCF\x82\n"
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E 123 \xD9\xA1\xD9\xA2\xD9\xA3\n"
        "emoji \xF0\x9F\x98\x80 x\xF0\x9F\x98\x80y\n"
        "\xC3\xA9" "foo foo\xC3\xA9 foo\n"
        "Kelvin \xE2\x84\xAA sign and \xC5\xBF long s\n"
        "\xC4\xB0stanbul istanbul\n");
    add("crlf.txt", "first line\r\nsecond line end\r\nthird\r\n");
    add("backtrack.txt", std::string(40, 'a') + "c\naab real match here\n" +
                             "fetch_user_record(42); // TODO: fix this\n#define MAX_SIZE 1024\n");
    // Word boundaries next to letters, marks and symbols outside ASCII.
    add("words.txt",
        "\xC3\xA9 user users used use\n"
        "\xC3\xA9 foo foobar\n"
        "na\xC3\xAFve user_1 caf\xC3\xA9-bar x\xC3\xA9x \xC3\xA9user user\xC3\xA9\n"
        "\xCE\x94" "elta \xCE\xB4\xCE\xAD\xCE\xBB\xCF\x84\xCE\xB1 \xCE\xA9mega \xCE\xB1\xCE\xB2\xCE\xB3 abc\n"
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE5\x8D\x98\xE8\xAA\x9E word \xE5\x8D\x98\xE8\xAA\x9Eword\n"
        "\xC3\xBCn\xC3\xAF\x63\xC3\xB6\x64\xC3\xA9 w\xC3\xB6rds \xC3\x9Fharp stra\xC3\x9F" "e\n"
        "mixed r\xC3\xA9sum\xC3\xA9 resume R\xC3\x89SUM\xC3\x89 e\xCC\x81\x63ole\n"
        "emoji\xF0\x9F\x98\x80word word\xF0\x9F\x98\x80 \xF0\x9F\x98\x80 \xE2\x80\x94use\xE2\x80\x94\n"
        "\xD9\xA1\xD9\xA2 123\xD9\xA3 \xEF\xBC\xA1\xEF\xBC\xA2 user\xE2\x80\x8Dname\n" +
            std::string(1100, 'a') + "\n");
    // Plain text found over a whole file: occurrences that overlap, word
    // edges at a line's ends, a lone "\r", a file's last line without a line
    // break, and more hits in one file than the search keeps.
    add("edges.txt",
        "aaa aa aaaa aa\n"
        "-2- x-2-y -2-2- a- a-a --\n"
        "word\rword wo\rrd\r\n"
        "\xE2\x80\x94use\xE2\x80\x94 \xC3\xA9-2-\xC3\xA9 \xE2\x84\xAA \xC5\xBFs SS\n"
        "last aa");
    std::string many;
    for (int i = 0; i < 70; ++i) many += "hit hit-hit hits\n";
    many += "hit-hit7 x.1.2\n";  // after many lines that hold the text a pattern needs, and do not match
    add("many.txt", many);
    std::string long_line(400, 'x');
    long_line.replace(120, 6, "needle");
    long_line.replace(300, 4, "\xC3\xA9t\xC3\xA9");
    add("long.txt", long_line + "\n");
  }

  // Every query's hits; the searches run at once, each under its own batch id.
  std::vector<std::vector<Hit>> ours(const std::vector<Query>& queries) {
    std::map<std::string, size_t> index_of;
    for (size_t i = 0; i < queries.size(); ++i) {
      const Query& q = queries[i];
      const std::string id = "q" + std::to_string(i);
      index_of[id] = i;
      auto answer = driver.call("fs_search_files", {{"root", work.path().string()},
                                                    {"query", q.text},
                                                    {"caseSensitive", q.case_sensitive},
                                                    {"wholeWord", q.whole_word},
                                                    {"useRegex", q.regex},
                                                    {"batchId", id}});
      EXPECT_EQ(answer["ok"], id) << describe(q) << ": " << answer.dump();
    }
    std::vector<std::vector<Hit>> hits(queries.size());
    std::set<std::string> done;
    auto all_done = driver.wait_for(
        [&](const ojson& l) {
          if (l.contains("event") && l["event"] == "search-results-batch" && l["payload"]["done"] == true)
            done.insert(l["payload"]["batchId"].get<std::string>());
          return done.size() == queries.size();
        },
        std::chrono::seconds(180));
    EXPECT_TRUE(all_done) << done.size() << " of " << queries.size() << " searches ended";
    for (const auto& l : driver.lines()) {
      if (!l.contains("event") || l["event"] != "search-results-batch") continue;
      auto it = index_of.find(l["payload"]["batchId"].get<std::string>());
      if (it == index_of.end()) continue;
      for (const auto& m : l["payload"]["matches"])
        hits[it->second].push_back({m["path"], m["line"], m["col"], m["lineText"], m["matchStart"], m["matchEnd"]});
    }
    for (auto& h : hits) std::sort(h.begin(), h.end());
    return hits;
  }

  std::vector<Hit> rg(const Query& q) {
    std::vector<std::string> args = {"--json", "--no-config", q.case_sensitive ? "-s" : "-i", "-e",
                                     test::rg_pattern(q.text, q.regex, q.whole_word), "--"};
    args.insert(args.end(), files.begin(), files.end());
    auto out = run_process({.program = "rg", .args = args});
    EXPECT_TRUE(out) << describe(q);
    std::vector<Hit> hits;
    if (!out) return hits;
    std::map<std::string, size_t> per_file;  // the search keeps a file's first 100
    for (const auto& m : test::parse_rg_json(out->out)) {
      std::string path = (work / fs::path(m.path).filename()).string();
      if (++per_file[path] > 100) continue;
      hits.push_back(expected_hit(path, m.line, m.line_text, m.start, m.end));
    }
    std::sort(hits.begin(), hits.end());
    return hits;
  }
};

TEST_F(SearchAgreesWithRg, EveryHitOfEveryPattern) {
  if (!find_executable("rg", "/usr/bin:/bin:/usr/local/bin")) GTEST_SKIP() << "rg is not installed";
  const std::vector<std::string> regexes = {
      // groups with counted quantifiers
      "(\\d{1,3}\\.){3}\\d{1,3}", "(foo|bar){2}", "(?:ab){2}", "(\\d+-){2}\\d+", "(a){12}", "(?:a{2}){3,}b?",
      // shapes that make a backtracking engine give up
      "(\\w+\\s?)+$", "(a+)+b", "(a|aa)+c",
      // classes, anchors, boundaries
      "\\d+", "[A-Z][a-z]+", "^\\w+", "\\w+$", "\\bfoo\\b", "foo\\B", "\\b\\w{5}\\b", "[[:upper:]]+", "[^a-z ]+",
      "colou?r|line", "^third", "end$", "\\s+$", "\\bK", "\\w+\\d", "\\W+", "\\S+\\s\\S+", "[\\w.]+",
      // Unicode letters and case
      "(?i)stra\xC3\x9F" "e", "\\p{Greek}+", "[\xCE\xB1-\xCF\x89]+", "\xC3\xBC" "ber|\xC3\x9C" "ber", "\xC5\xBF",
      "\xC4\xB0", "x\xF0\x9F\x98\x80y", "\\w+\xC3\xA9\\b", "\\b\xC3\xA9\\w*",
      // literals with special characters
      "a\\.b", "\\$var", "\\^caret", "back\\\\slash", "\\(x\\)", "\\[y\\]", "\\{z\\}", "a\\|b",
      // code
      "fetch_\\w+_record\\(\\d+\\)", "#define \\w+ \\d+", "TODO|FIXME", "needle", "\xC3\xA9t\xC3\xA9",
      // a literal every match holds, behind alternatives and optional parts
      "x?needle|y", "(?:mat|lin)ch?", "[0-9]{2,}\\.[0-9]+",
      // every shape with a word boundary, on lines with other characters
      "use|used|user|users", "foo\\b|foobar", "\\w+?\\b", "\\b\\w+\\b", "\\B\\w+", "\\w+\\B", "\\b\\w",
      "\\w\\b", "\\Bo\\B", "\\buse", "use\\b", "\\b(?:use|user)s?\\b", "(?:^|\\b)w\\w*", "\\w+\\b$",
      "^\\b\\w+", "\\b\\W+\\b", "\\b[\\p{L}]+\\b", "(?i)\\bR\xC3\xA9SUM\xC3\xA9\\b", "\\b\\d+\\b",
      "\\b.\\b", "x\\b.", "\\bword\\b|\\bw\\w+", "(?:\\b\\w){3}", "\\b\xE5\x8D\x98\xE8\xAA\x9E",
      // class set operations and the forms of the full pattern language
      "[a-z&&[^aeiou]]+", "[\\p{Greek}&&\\p{Ll}]+", "[\\w--\\d]+", "[a-z~~[aeiou]]+", "[\\p{L}--[a-z]]+",
      "(?x) u s e r s?", "(?x)\\w+ \\s \\d+", "\\p{Alphabetic}+", "\\p{sc=Greek}+", "\\p{Script=Han}+",
      "\\p{gc=Nd}+", "(?u:\\w)+", "(?-u:\\w)+", "a{1001}", "a{1001,}", "\\u{E9}", "\\u00E9\\w", "\\U0001F600",
      "\\x{1F600}\\w+", "\\p{Emoji}", "\\pL{3}", "(?i:\xC3\x9F)", "(?U)a+", "(?s:.)o", "(?P<word>\\w+)@?",
      "\\PL+", "[^\\p{L}\\s]+",
      // text every match holds, on lines that mostly hold it without a match
      "hit-hit\\d", "\\w\\.\\d\\.\\d", "(?:hit-){2,}", "\\bhits?\\b-h",
  };
  const std::vector<std::string> literals = {"foo",   "a.b",  "(x)",    "$var", "back\\slash", "caf\xC3\xA9",
                                             "\xC3\x9C" "BER", "\xF0\x9F\x98\x80", "a|b", "192.168", "Stra\xC3\x9F" "e",
                                             "k",     "s",    "line",   " ",  "use", "user", "\xC3\xA9",
                                             "word", "r\xC3\xA9sum\xC3\xA9", "\xE5\x8D\x98\xE8\xAA\x9E",
                                             "aa", "-2-", "a-", "--", "ab ab", "\xE2\x80\x94use", "K", "ss", "S",
                                             "hit", "rd", "word\rword"};
  // rg stops early on a line when a pattern that begins with \b has matched
  // twice (it finds "a.b a+b" and "axb (x" but not ") [y" after them);
  // SearchScan.BoundariesAfterTheFirstMatchOfALine holds the full answer.
  const std::set<std::string> rg_stops_early = {"\\S+\\s\\S+"};
  // The same engine fault loses a match that starts where the previous one
  // ended whenever the pattern looks at the character before it ("1-2-3"
  // with \b.\b); rg also takes "\b\w" to hold inside "ÜBER".
  // SearchScan.MatchesThatStartWhereThePreviousEnded holds these answers.
  const std::set<std::string> rg_misreads = {"\\b\\w", "\\Bo\\B", "\\b.\\b"};
  std::vector<Query> queries;
  for (const auto& r : regexes)
    for (auto [cs, ww] : {std::pair{true, false}, {false, false}, {true, true}})
      if ((!ww || !rg_stops_early.count(r)) && !rg_misreads.count(r)) queries.push_back({r, cs, ww, true});
  for (const auto& l : literals)
    for (auto [cs, ww] : {std::pair{true, false}, {false, false}, {true, true}, {false, true}})
      queries.push_back({l, cs, ww, false});

  std::vector<std::vector<Hit>> expected(queries.size());
  {
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
      workers.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < queries.size();) expected[i] = rg(queries[i]);
      });
    for (auto& w : workers) w.join();
  }
  auto found = ours(queries);
  size_t with_hits = 0;
  for (size_t i = 0; i < queries.size(); ++i) {
    const Query& q = queries[i];
    const auto& got = found[i];
    if (!expected[i].empty()) ++with_hits;
    if (got == expected[i]) continue;
    std::string diff;
    std::set<Hit> a(got.begin(), got.end()), b(expected[i].begin(), expected[i].end());
    for (const auto& h : a)
      if (!b.count(h)) diff += "\n  only ours: " + show(h);
    for (const auto& h : b)
      if (!a.count(h)) diff += "\n  only rg:   " + show(h);
    ADD_FAILURE() << describe(q) << diff;
  }
  EXPECT_GT(with_hits, queries.size() * 3 / 4) << "too few patterns find anything";
}

// The forms rg refuses are refused here too, with the frame around the engine's words.
TEST_F(SearchAgreesWithRg, RefusedPatterns) {
  for (const std::string bad : {"\\cAbc", "(a)\\1", "a(?=b)", "(ab", "a{2,1}", "[z-a]"}) {
    auto answer = driver.call("fs_search_files", {{"root", work.path().string()},
                                                  {"query", bad},
                                                  {"caseSensitive", true},
                                                  {"wholeWord", false},
                                                  {"useRegex", true}});
    ASSERT_TRUE(answer.contains("error")) << bad << ": " << answer.dump();
    std::string error = answer["error"];
    EXPECT_TRUE(error.starts_with("regex parse error:\n    (?mR)" + bad + "\n    ")) << error;
    EXPECT_NE(error.find("\nerror: "), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace qm::search
