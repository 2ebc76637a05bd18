// The parsers of the history, remotes and commit-details commands, as tables.
#include <gtest/gtest.h>

#include "core/unicode_text.h"
#include "framework/json.h"
#include "git/git_branches.h"
#include "git/git_commit_details.h"
#include "git/git_history.h"
#include "git/git_remotes.h"
#include "git/git_text.h"
#include "git_test_support.h"

namespace qm::git {
namespace {

using namespace std::string_literals;

// Each row holds raw output and either two counts or one error message. The output is cut at runs
// of white space, newlines included, and whatever follows the second piece is ignored, so "  7\n\n
// 1 extra" reads as 7 and 1. One piece alone is a missing count, not a zero.
TEST(UpstreamCounts, ReadTwoUnsignedCountsWithTheParseSentences) {
  struct Case {
    std::string output;
    uint32_t ahead, behind;
    std::string error;
  };
  // One leading plus sign is accepted, a minus sign is not, and a sign with no digits is an
  // invalid digit. 4294967295 is the largest uint32_t and 4294967296 the first value refused. In
  // "99999999999x" the digits overflow before the x is reached, so the row expects the size error
  // and not the digit error.
  const std::vector<Case> cases = {
      {"2\t3\n", 2, 3, ""},
      {"+0 4294967295", 0, 4294967295u, ""},
      {"  7\n\n 1 extra", 7, 1, ""},
      {"", 0, 0, "Missing upstream count"},
      {"5\n", 0, 0, "Missing upstream count"},
      {"x 1", 0, 0, "invalid digit found in string"},
      {"1 -1", 0, 0, "invalid digit found in string"},
      {"+ 1", 0, 0, "invalid digit found in string"},
      {"- 1", 0, 0, "invalid digit found in string"},
      {"1.5 2", 0, 0, "invalid digit found in string"},
      {"4294967296 0", 0, 0, "number too large to fit in target type"},
      {"99999999999x 0", 0, 0, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto counts = parse_left_right_counts(c.output);
    // An empty error text marks a row that must parse. The ASSERT in each branch comes first
    // because the lines after it read the value or the error, and only one of them exists.
    if (c.error.empty()) {
      ASSERT_TRUE(counts) << c.output << ": " << counts.error().message;
      EXPECT_EQ(*counts, std::pair(c.ahead, c.behind)) << c.output;
    } else {
      ASSERT_FALSE(counts) << c.output;
      EXPECT_EQ(counts.error().message, c.error) << c.output;
    }
  }
  // An empty output in the table reports a missing count, so the sentence for an empty number is
  // checked by calling parse_u32 directly.
  EXPECT_EQ(parse_u32("").error().message, "cannot parse integer from empty string");
}

// The name origin wins wherever it stands in the list; without it the first line is taken, as with
// fork before backup. No remotes at all gives nullopt, which callers must tell apart from a name.
TEST(RemoteListing, PublishRemotePrefersOriginElseTheFirst) {
  EXPECT_EQ(choose_publish_remote("fork\norigin\n"), "origin");
  // Lines may end in CRLF. The carriage return must not become part of the name, or the result
  // would name no remote.
  EXPECT_EQ(choose_publish_remote("fork\r\nbackup\r\n"), "fork");
  EXPECT_EQ(choose_publish_remote("origin2\n"), "origin2");
  EXPECT_EQ(choose_publish_remote(""), std::nullopt);
  // A newline ends a line and does not start another, so "a\n" is one line, while an empty line in
  // the middle is kept as an empty piece. Callers that want no blanks must drop them.
  EXPECT_EQ(split_git_lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(split_git_lines("a\n"), (std::vector<std::string_view>{"a"}));
}

// The record is remote, remote ref, tracking ref and commit with a NUL between them, so a good
// record holds three NULs. The line break after the commit is not part of the hash.
TEST(UpstreamRecord, SplitsInExactlyFourPieces) {
  // The s suffix matters: a plain literal turned into a std::string would end at the first NUL.
  auto full = parse_upstream_record("origin\0refs/heads/main\0refs/remotes/origin/main\0abc123\n"s);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->remote, "origin");
  EXPECT_EQ(full->remote_ref, "refs/heads/main");
  EXPECT_EQ(full->tracking_ref, "refs/remotes/origin/main");
  EXPECT_EQ(full->commit, "abc123");
  // Three leading NULs still make four pieces, the first three empty. A missing upstream therefore
  // parses well and shows as an empty remote, and callers must test for that rather than for a
  // failure.
  auto none = parse_upstream_record("\0\0\0abc123\n"s);  // a branch without upstream
  ASSERT_TRUE(none);
  EXPECT_EQ(none->remote, "");
  EXPECT_EQ(none->commit, "abc123");
  // Git writes "." as the remote when the upstream is a branch of the same repository; the parser
  // passes it through unchanged.
  auto local = parse_upstream_record(".\0refs/heads/main\0refs/heads/main\0abc\n"s);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->remote, ".");
  // These hold no, two, four and six NULs. The last is two whole records in one output, which is
  // refused rather than answered with the first of them.
  for (const std::string& bad : {""s, "origin\0refs/heads/main\0abc"s, "a\0b\0c\0d\0e"s,
                                 "a\0b\0c\0d\na\0b\0c\0d\n"s /* two branches */})
    EXPECT_FALSE(parse_upstream_record(bad)) << bad;
}

// A line is the short name, a space, and the target of a symbolic ref. Ordinary branches have
// nothing after the space, so origin/HEAD is dropped for its filled second part and not for its
// name. Blank lines and carriage returns go too, and the order of the input is kept.
TEST(BranchList, KeepsRealBranchesAndDropsSymbolicRefs) {
  EXPECT_EQ(parse_branch_list("feature/login \nmain \norigin/HEAD refs/remotes/origin/main\r\norigin/feature/login \n"
                              "origin/main \n\n"),
            (std::vector<std::string>{"feature/login", "main", "origin/feature/login", "origin/main"}));
  EXPECT_EQ(parse_branch_list(""), std::vector<std::string>{});
}

// append_json adds to a string the caller owns, so a fresh one is needed here to get the text of
// one entry alone.
std::string json_of(const LogLine& e) {
  std::string out;
  append_json(out, e);
  return out;
}

// Fields come as hash, author, time, subject, parents, refs, commit time in seconds and email,
// whereas the JSON puts the email right after the author and the seconds last. The subject keeps
// its outer spaces and commas, and a ninth field is ignored.
TEST(LogLines, SplitAtUnitSeparatorsWithDefaultsForMissingFields) {
  // The literals are broken up after \x1f because a hex escape swallows every hex digit that
  // follows: "\x1f2" or "\x1fe" would be read as one larger number.
  const std::string line =
      "abc1234\x1fJ\xC3\xBCrgen Doe\x1f" "2 hours ago\x1f subject, with: commas \x1f"
      "p1 p2\x1fHEAD -> main, origin/main, tag: v1.0\x1f" "1700000000\x1fj@example.invalid\x1f" "extra";
  auto e = parse_log_line(line);
  // log_json must give the same text as parsing the line and appending the entry, inside array
  // brackets.
  EXPECT_EQ(log_json(line), "[" + json_of(e) + "]");
  EXPECT_EQ(json_of(e),
            R"({"hash":"abc1234","author":"Jürgen Doe","email":"j@example.invalid","time":"2 hours ago",)"
            R"("subject":" subject, with: commas ","parents":["p1","p2"],"refs":["HEAD -> main","origin/main",)"
            R"("tag: v1.0"],"at":1700000000})");

  // A line that stops early is still an entry: the absent texts are empty, the lists are [] and
  // the time is 0.
  auto bare = parse_log_line("deadbee");
  EXPECT_EQ(json_of(bare),
            R"({"hash":"deadbee","author":"","email":"","time":"","subject":"","parents":[],"refs":[],"at":0})");

  // Outer spaces and one sign are allowed, and both int64_t limits are read exactly. Empty,
  // malformed or too large text gives 0, so a 0 does not tell a bad time from the epoch itself.
  const std::vector<std::pair<std::string, int64_t>> times = {
      {" 12 ", 12}, {"+5", 5}, {"-5", -5}, {"", 0}, {"-", 0}, {"+", 0}, {"12a", 0},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", 0}};
  for (const auto& [text, at] : times)
    EXPECT_EQ(parse_log_line("h\x1f" "a\x1f" "t\x1f" "s\x1f\x1f\x1f" + text + "\x1f" "e").at, at) << text;

  // Each name is trimmed after the split and dropped if nothing is left: four pieces here, two
  // names.
  EXPECT_EQ(split_ref_names(" HEAD -> main ,  , tag: v2, "), (std::vector<std::string_view>{"HEAD -> main", "tag: v2"}));
  EXPECT_EQ(split_ref_names(""), std::vector<std::string_view>{});

  // The output has four lines: the first loses its carriage return, the second is empty and
  // skipped, and the third, two spaces, becomes an entry with that hash.
  auto entries = parse_log_output("a\x1fone\r\n\n  \nb\x1ftwo");
  ASSERT_EQ(entries.size(), 3u);  // a line of spaces is not empty
  EXPECT_EQ(entries[0].author, "one");
  EXPECT_EQ(entries[1].hash, "  ");
  EXPECT_EQ(entries[2].author, "two");
}

// The page written as text against the same page built as values and written
// by the JSON library: every byte JSON escapes, bytes that are not UTF-8, and
// lines of every shape, both from the lossy text the runner answers and raw.
TEST(LogLines, ThePageWrittenAsTextIsTheBytesOfThePageAsValues) {
  // Newline and 0x1f are left out because they would end a line or a field instead of standing in
  // one. The quote, the backslash and the other control characters stay in.
  std::string every_ascii;
  for (int c = 1; c < 0x80; ++c)
    if (c != '\n' && c != 0x1f) every_ascii.push_back(static_cast<char>(c));
  // The sixth row holds the ways UTF-8 can be broken: stray bytes, sequences cut short just before
  // a separator, an overlong form, a surrogate and a value above U+10FFFF. Others have too many
  // fields, mixed line ends or no final newline.
  const std::vector<std::string> outputs = {
      ""s,
      "\n"s,
      "\n\n  \n"s,
      "abc1234\x1fZo\xC3\xAB \"Q\" \\ O'Brien\x1f" "3 days ago\x1f" "a \"quoted\" \\path\\ and\ttab\x1f"
      "p1 p2\x1fHEAD -> main, tag: v\xE2\x80\xA8\x1f" "1700000000\x1f\"e\"@x\n"s,
      "h\x1f" + every_ascii + "\x1ft\x1f" + every_ascii + "\x1f\x1f\x1f-9223372036854775808\x1f" + every_ascii,
      "bad\xff\xfe\x1f\xe2\x82\x1fcut \xe2\x82\x1f\xc0\xaf overlong \xed\xa0\x80 surrogate \xf4\x90\x80\x80 big\x1f"
      "p\xff q\xc2\xa0r\x1f\xff, ok\xe2\x80\x83, \xe2\x80\x83\x1f 12\xff\x1f\xf0\x9f\x98\x80@\xff\r\n"s,
      "one\x1fextra\x1ffields\x1fsubject\x1fwith\x1funit\x1fseparators\x1f5\x1f" "e\x1fmore\x1fstill\r\n"
      "two\r\n\r\nthree\x1fno newline at the end"s,
      "\x01\x02\x1b[31mred\x1b[0m\x7f\x1f\b\f\r\x1f\x1f\x1f\x1f\x1f\x1f\n"s,
  };
  for (const auto& raw : outputs) {
    // The expected page is built once from the raw bytes, and both calls must match it. log_json
    // therefore has to replace broken bytes itself exactly as to_lossy_utf8 does, without
    // swallowing a separator that follows a sequence cut short.
    const std::string expected = test::log_page_as_value(raw);
    EXPECT_EQ(log_json(to_lossy_utf8(raw)), expected) << testing::PrintToString(raw);
    EXPECT_EQ(log_json(raw), expected) << testing::PrintToString(raw);
  }
}

// Each line's fields against the general splitters (every unit separator,
// Unicode white space, ", " with trimming), for lines read one after another,
// so that nothing of one line is left in the next.
TEST(LogLines, EachLineReadsAsTheGeneralSplittersReadIt) {
  // The one-field line follows a full one on purpose. Other rows put control characters, wide
  // Unicode spaces and broken bytes between parents, where a shortcut for plain spaces could part
  // from the general splitter.
  const std::vector<std::string> lines = {
      "h\x1f" "a\x1f" "t\x1f" "s\x1fp1 p2\tp3\x0b\x0cp4\r p5\x1fHEAD -> main, tag: v1\x1f" "17\x1f" "e",
      "h",
      "h\x1f" "a\x1f" "t\x1f" "s\x1f\x1f\x1f\x1f",
      "h\x1f" "a\x1f" "t\x1f" "s\x1f  p1  \x1f , ,x,  \x1f 5 \x1f" "e\x1f" "extra\x1fmore",
      "h\x1f" "a\x1f" "t\x1f" "s\x1fp1\x1cp2\x1dp3\x1ep4\x1fr\x1f" "1\x1f" "e",
      "h\x1f" "a\x1f" "t\x1f" "s\x1fp1\xc2\xa0p2\xe2\x80\x83p3\xe3\x80\x80p4\x1fr\xe2\x80\x83, q\x1f" "1\x1f" "e",
      "h\x1f" "a\x1f" "t\x1f" "s\x1fp1 \xff p2\xc2\x1f\x1f-3\x1f" "e",
      "h\x1f\x1f\x1f\x1f \x1f\x1f\x1f",
  };
  for (const auto& line : lines) {
    auto fields = split_on(line, "\x1f");
    // Short lines are padded to eight fields so that absent ones compare as empty. Taking the
    // larger size keeps the extra fields of a long line, which are then not compared.
    fields.resize(std::max<size_t>(fields.size(), 8));
    const LogLine e = parse_log_line(line);
    EXPECT_EQ(e.hash, fields[0]) << testing::PrintToString(line);
    EXPECT_EQ(e.author, fields[1]) << testing::PrintToString(line);
    EXPECT_EQ(e.time, fields[2]) << testing::PrintToString(line);
    EXPECT_EQ(e.subject, fields[3]) << testing::PrintToString(line);
    EXPECT_EQ(e.parents, split_unicode_white_space(fields[4])) << testing::PrintToString(line);
    EXPECT_EQ(e.refs, split_ref_names(fields[5])) << testing::PrintToString(line);
    // The number is trimmed before it is parsed and a failure counts as 0, so " 5 " gives 5 and an
    // empty field gives 0.
    EXPECT_EQ(e.at, parse_i64(trim_unicode_white_space(fields[6])).value_or(0)) << testing::PrintToString(line);
    EXPECT_EQ(e.email, fields[7]) << testing::PrintToString(line);
  }
  // The same lines as one output: each entry as its line read alone.
  std::string output;
  for (const auto& line : lines) output += line + "\n";
  const auto entries = parse_log_output(output);
  ASSERT_EQ(entries.size(), lines.size());
  // The second entry, just "h", must have no parents and time 0 although the entry before it has
  // five parents and time 17. The size check above keeps both indexes in range.
  for (size_t i = 0; i < lines.size(); ++i) {
    const LogLine alone = parse_log_line(lines[i]);
    EXPECT_EQ(entries[i].parents, alone.parents) << i;
    EXPECT_EQ(entries[i].refs, alone.refs) << i;
    EXPECT_EQ(entries[i].email, alone.email) << i;
    EXPECT_EQ(entries[i].at, alone.at) << i;
  }
}

// A line with unit separators opens a commit; a line without them is a path of the commit opened
// last. Commits come newest first, so the first sight of a path decides and later ones are
// dropped.
TEST(FileHistory, EachPathOnceWithItsNewestCommit) {
  // stray.txt stands before the first commit line and belongs to none, so it is left out. The
  // merge has no paths and yields nothing. " a.txt " is trimmed and then is a repeat of the path
  // under c3. The time "-1" becomes 0 here, while log lines keep negative times.
  const std::string out =
      "stray.txt\n"
      "c3\x1f" "Ann\x1f" "ann@x\x1f" "300\x1fnewest\n"
      "a.txt\n"
      "dir/b.txt\n"
      "\n"
      "m2\x1fMerge\x1fm@x\x1f+200\x1fmerge without files\n"
      "\n"
      "c1\x1f" "Bob\x1f" "bob@x\x1f-1\x1f" "oldest\x1f" "extra\n"
      " a.txt \n"
      "c.txt\n";
  auto entries = parse_file_history(out);
  nlohmann::ordered_json got = nlohmann::ordered_json::array();
  for (const auto& e : entries) got.push_back(to_json(e));
  // An ordered object keeps its keys as inserted, so comparing the dumped text checks the key
  // order too.
  EXPECT_EQ(got.dump(),
            R"([{"path":"a.txt","hash":"c3","author":"Ann","email":"ann@x","at":300,"subject":"newest"},)"
            R"({"path":"dir/b.txt","hash":"c3","author":"Ann","email":"ann@x","at":300,"subject":"newest"},)"
            R"({"path":"c.txt","hash":"c1","author":"Bob","email":"bob@x","at":0,"subject":"oldest"}])");
}

// The two listings describe the same files and are joined by path. For a rename or a copy the new
// path is the key in both.
TEST(CommitFiles, NumstatAndNameStatusJoinRenamesCopiesAndBinaries) {
  // A plain record is added, removed and path with tabs between them. A rename or copy leaves the
  // path empty and gives the old and new paths as two further NUL-ended pieces. Each record is its
  // own literal because a digit straight after \0 would be read as part of the octal escape.
  const std::string numstat =
      "3\t1\tsrc/main.c\0"
      "0\t0\t\0old/name.txt\0new/name.txt\0"
      "-\t-\timage.png\0"
      "5\t0\t\0base.txt\0copy.txt\0"
      "+2\tx\todd.txt\0"
      "broken record\0"s;
  auto counts = parse_numstat(numstat);
  EXPECT_EQ(counts.at("src/main.c"), std::pair(std::optional<uint64_t>(3), std::optional<uint64_t>(1)));
  EXPECT_EQ(counts.at("new/name.txt"), std::pair(std::optional<uint64_t>(0), std::optional<uint64_t>(0)));
  EXPECT_EQ(counts.count("old/name.txt"), 0u);
  // Git writes "-" for both counts of a binary file, which becomes no value rather than 0. Each
  // count is read on its own, so odd.txt keeps its 2 although its other count is unreadable.
  EXPECT_EQ(counts.at("image.png"), std::pair(std::optional<uint64_t>(), std::optional<uint64_t>()));
  EXPECT_EQ(counts.at("odd.txt"), std::pair(std::optional<uint64_t>(2), std::optional<uint64_t>()));

  // R and C are followed by two paths, the other letters by one; reading the wrong number would
  // shift every later record. The similarity score stays in the status text.
  const std::string name_status =
      "M\0src/main.c\0R087\0old/name.txt\0new/name.txt\0A\0image.png\0C075\0base.txt\0copy.txt\0D\0gone.txt\0"s;
  auto files = parse_name_status(name_status, counts);
  nlohmann::ordered_json got = nlohmann::ordered_json::array();
  for (const auto& f : files) got.push_back(to_json(f));
  // image.png has an entry without numbers and shows null, while gone.txt has no entry in the
  // counts and shows 0.
  EXPECT_EQ(got.dump(),
            R"([{"path":"src/main.c","oldPath":null,"status":"M","added":3,"removed":1},)"
            R"({"path":"new/name.txt","oldPath":"old/name.txt","status":"R087","added":0,"removed":0},)"
            R"({"path":"image.png","oldPath":null,"status":"A","added":null,"removed":null},)"
            R"({"path":"copy.txt","oldPath":"base.txt","status":"C075","added":5,"removed":0},)"
            R"({"path":"gone.txt","oldPath":null,"status":"D","added":0,"removed":0}])");

  // A rename cut short keeps what it has and stops.
  auto cut = parse_name_status("R100\0only-old\0"s, {});
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].old_path, "only-old");
  EXPECT_EQ(cut[0].path, "");
  // Unlike a cut rename, a status with no path after it gives no entry.
  EXPECT_TRUE(parse_name_status("M\0"s, {}).empty());
}

// Accepted forms all lead to one https link built from owner, repository and hash; anything else
// gives nullopt, so no link is shown for a remote that is merely similar.
TEST(WebLink, FiveRemoteFormsOfTheHostAndNothingElse) {
  const std::string hash(40, 'a');
  const std::string link = "https://github.com/o/r/commit/" + hash;
  // Outer white space goes first, then the trailing slashes, then ".git", so "r.git//" ends as
  // "r". An ssh URL needs the user git and either no port or 22. The host is compared whole and
  // with its case, and the path must be exactly an owner and a repository.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://github.com/o/r.git", true},
      {"http://github.com/o/r", true},
      {"git@github.com:o/r.git", true},
      {"ssh://git@github.com/o/r.git", true},
      {"ssh://git@github.com:22/o/r", true},
      {"  https://github.com/o/r.git/\n", true},
      {"https://github.com/o/r/", true},
      {"https://github.com/o/r.git//", true},
      {"ssh://git@github.com:2222/o/r.git", false},
      {"ssh://github.com/o/r.git", false},
      {"ssh://me@github.com/o/r.git", false},
      {"https://gitlab.com/o/r.git", false},
      {"https://GitHub.com/o/r.git", false},
      {"https://github.com.evil.example/o/r", false},
      {"https://github.com/o/r/extra", false},
      {"https://github.com/o", false},
      {"https://github.com/../r", false},
      {"https://github.com/o/r%20x", false},
      {"https://github.com//r", false},
      {"/srv/git/o/r.git", false},
  };
  for (const auto& [url, linked] : cases)
    EXPECT_EQ(github_commit_url(url, hash), linked ? std::optional(link) : std::nullopt) << url;
  // Only full hashes are linked, 40 or 64 digits, and their case is kept. One digit short fails,
  // and so does the right length with a letter that is not hex.
  EXPECT_EQ(github_commit_url("git@github.com:o/r.git", std::string(64, 'F')),
            "https://github.com/o/r/commit/" + std::string(64, 'F'));
  EXPECT_EQ(github_commit_url("git@github.com:o/r.git", std::string(39, 'a')), std::nullopt);
  EXPECT_EQ(github_commit_url("git@github.com:o/r.git", std::string(39, 'a') + "g"), std::nullopt);
  // The third argument takes the place of the default host, both in the match and in the link.
  EXPECT_EQ(github_commit_url("git@git.example:o/r.git", hash, "git.example"),
            "https://git.example/o/r/commit/" + hash);
}

// Short hashes are allowed here, unlike in the web link. Names such as HEAD and text with a
// leading dash, which git could read as an option, do not pass.
TEST(CommitHash, FourToSixtyFourHexDigits) {
  for (const std::string& ok : {"abcd"s, "ABCDEF0123"s, std::string(64, 'f')}) EXPECT_TRUE(is_commit_hash(ok)) << ok;
  for (const std::string& bad : {""s, "abc"s, std::string(65, 'a'), "abcg"s, " abcd"s, "-abcd"s, "HEAD"s})
    EXPECT_FALSE(is_commit_hash(bad)) << bad;
}

}  // namespace
}  // namespace qm::git
