/*
 * Runs the fs.grep operation end to end. Most tests go through its two versioned operation
 * classes. The thread and budget tests call grep_search and cut_to_budget directly. Each test
 * builds a tree under root_ with the fixture's put, link and dir helpers and runs a JSON input
 * through v1, v2 or grep. It then compares the dumped JSON answer as a whole string, so key order
 * and exact text both matter. The thread-limit, link-swap and cancellation tests also share state
 * with the running search: a thread-start limit, a log capture and a cancellation token.
 */
#include "search/fs_grep.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "containment_support.hpp"
#include "fs_ops_support.hpp"
#include "runtime/threads.hpp"
#include "search/grep.hpp"
#include "search_support.hpp"
#include "test_support.hpp"

namespace zorv::search {
namespace {

using json = nlohmann::json;
using fs::testing::FsOpsTest;

// Builds the expected success answer. nlohmann::json's default object keeps its keys sorted, so
// dump() always writes output, truncated, variant in that order. The string comparisons below
// depend on that order.
json matches(const std::string& output, bool truncated = false) {
  return json{{"output", output}, {"truncated", truncated}, {"variant", "matches"}};
}
// The no-match answer carries only its variant tag: no output and no truncated field.
const std::string kNoMatches = json{{"variant", "no_matches"}}.dump();

// Fixture with shorthand runners: v1 and v2 feed one JSON input to the matching operation version
// and return the answer text.
class FsGrep : public FsOpsTest {
 protected:
  std::string v1(const json& input) const { return run<FsGrepOperationV1>(input); }
  std::string v2(const json& input) const { return run<FsGrepOperationV2>(input); }
  // Version 2 with context 0 by default. update() overwrites or adds keys from extra, so a test
  // passes only what it varies. For example, {"path","docs"} moves the root to docs.
  std::string grep(const std::string& pattern, json extra = json::object()) const {
    json in{{"pattern", pattern}, {"context", 0}};
    in.update(extra);
    return v2(in);
  }
  // The search itself with a chosen thread count and budget, as the text
  // the operation would return (or the outcome's name).
  std::string search(GrepOptions opt, unsigned threads, const std::string& at = "") const {
    opt.threads = threads;
    rt::CancellationToken token;
    // An empty at searches root_ itself; otherwise the subpath is joined with "/". The second
    // argument stays root_ whichever subpath is searched.
    auto out = grep_search(at.empty() ? root_ : root_ + "/" + at, root_, opt, token);
    if (!out) return "error: " + out.error();
    if (out->kind == GrepSearchOutcome::Kind::NoMatches) return "no matches";
    if (out->kind == GrepSearchOutcome::Kind::Cancelled) return "cancelled";
    std::string text = std::move(out->text);
    // The budget cut is applied after the search, to the joined text. The prefix records whether
    // cut_to_budget shortened it, so callers compare the truncation flag together with the text.
    bool cut = cut_to_budget(text, opt.output_budget);
    return (cut ? "truncated:" : "whole:") + text;
  }
};

// Each directory's entries are visited sorted by name, and a directory is entered at its own
// position. Directory a sorts before a.txt because it is a prefix of it, so a/z.txt is printed
// first. A byte sort of whole paths would instead put a.txt first, since '.' sorts below '/'.
TEST_F(FsGrep, SearchesTheTreeInNameOrderWithPathsRelativeToTheWorkdir) {
  put("b.txt", "needle b\n");
  put("a.txt", "needle a\n");
  put("a/z.txt", "x\nneedle z\n");
  put("docs/notes.txt", "one\ntwo\nfirst needle\n");
  put("nothing.txt", "hay\n");
  EXPECT_EQ(grep("needle"),
            matches("a/z.txt:2:needle z\na.txt:1:needle a\nb.txt:1:needle b\ndocs/notes.txt:3:first needle\n").dump());
  EXPECT_EQ(grep("needle", {{"path", "docs"}}), matches("docs/notes.txt:3:first needle\n").dump());
  EXPECT_EQ(grep("needle", {{"output_mode", "files_with_matches"}}),
            matches("a/z.txt\na.txt\nb.txt\ndocs/notes.txt\n").dump());
  // Count mode counts matching lines per file. In docs/notes.txt, "one" and "first needle" contain
  // an e but "two" does not, which gives 2; a/z.txt has only "needle z", which gives 1.
  EXPECT_EQ(grep("e", {{"output_mode", "count"}}),
            matches("a/z.txt:1\na.txt:1\nb.txt:1\ndocs/notes.txt:2\n").dump());
  EXPECT_EQ(grep("NEEDLE"), kNoMatches);
  // head_limit caps the emitted lines, here to the first two in walk order. The search is case
  // sensitive unless ignore_case is set.
  EXPECT_EQ(grep("NEEDLE", {{"ignore_case", true}, {"head_limit", 2}}),
            matches("a/z.txt:2:needle z\na.txt:1:needle a\n").dump());
  // head_limit 0 still reports a match, with empty output. When nothing matches at all, the
  // no_matches answer wins, as the next line shows.
  EXPECT_EQ(grep("needle", {{"head_limit", 0}}), matches("").dump());
  EXPECT_EQ(grep("absent", {{"head_limit", 0}}), kNoMatches);
}

// By default, .git, .env, .hidden and the .gitignore'd ignored/ and *.log entries are all left
// out, so only README.md and src/notes.txt match.
TEST_F(FsGrep, IgnoreRulesHiddenEntriesAndTheFilePattern) {
  put(".git/HEAD", "ref: hit\n");
  put(".gitignore", "ignored/\n*.log\n");
  put(".env", "hit=1\n");
  put("ignored/deep.txt", "hit\n");
  put("app.log", "hit\n");
  put("src/notes.txt", "hit\n");
  put("README.md", "hit\n");
  put(".hidden/inner.txt", "hit\n");
  const struct {
    json extra;
    const char* files;  // files_with_matches output
  } cases[] = {
      {json::object(), "README.md\nsrc/notes.txt\n"},
      {{{"respect_gitignore", false}},
       ".env\n.git/HEAD\n.hidden/inner.txt\nREADME.md\napp.log\nignored/deep.txt\nsrc/notes.txt\n"},
      // A whitelisting glob beats the hidden rule and the ignore files, but a
      // hidden or ignored directory is still never entered.
      {{{"file_pattern", ".env"}}, ".env\n"},
      {{{"file_pattern", "*.txt"}}, "src/notes.txt\n"},
      {{{"file_pattern", "*.log"}}, "app.log\n"},
      {{{"file_pattern", "!*.md"}}, "src/notes.txt\n"},
      {{{"file_pattern", "src/*.txt"}}, "src/notes.txt\n"},
      {{{"file_pattern", ""}}, "README.md\nsrc/notes.txt\n"},
      {{{"file_pattern", "# a comment"}}, "README.md\nsrc/notes.txt\n"},
  };
  // Every case is run in files_with_matches mode. Empty and "#"-led file patterns act as no
  // pattern, "!*.md" excludes README.md, and "*.txt" cannot reach files inside ignored or hidden
  // directories.
  for (const auto& c : cases) {
    json extra = c.extra;
    extra["output_mode"] = "files_with_matches";
    EXPECT_EQ(grep("hit", extra), matches(c.files).dump()) << c.extra.dump();
  }
  // A root that is a file is searched whatever its name and the rules say.
  EXPECT_EQ(grep("hit", {{"path", "app.log"}, {"file_pattern", "*.md"}}), matches("app.log:1:hit\n").dump());
  // A hidden file named as the root is searched as well.
  EXPECT_EQ(grep("hit", {{"path", ".hidden/inner.txt"}}), matches(".hidden/inner.txt:1:hit\n").dump());
}

// A missing root wins over a broken pattern. Among the two patterns, the regex is checked first,
// and the file pattern is still checked when the root is a plain file.
TEST_F(FsGrep, FailuresAndTheirOrder) {
  put("a.txt", "x\n");
  const std::string missing = root_ + "/missing";
  // A missing root beats a bad pattern; version 1 drops the path.
  EXPECT_EQ(v2({{"pattern", "("}, {"context", 0}, {"path", "missing"}}),
            json({{"path", missing}, {"variant", "not_found"}}).dump());
  // Version 1's not_found carries no path, unlike version 2's.
  EXPECT_EQ(v1({{"pattern", "("}, {"context", 0}, {"path", "missing"}}), json({{"variant", "not_found"}}).dump());
  link("nowhere", "dangling");
  // A dangling link as root is reported as not found.
  EXPECT_EQ(v1({{"pattern", "x"}, {"context", 0}, {"path", "dangling"}}), json({{"variant", "not_found"}}).dump());
  // The pattern is compiled before the file pattern.
  EXPECT_EQ(grep("(", {{"file_pattern", "[a"}}).rfind("invalid_input: Invalid regex pattern: ", 0), 0u);
  EXPECT_EQ(grep("x", {{"file_pattern", "[a"}}).rfind("invalid_input: Invalid file pattern: ", 0), 0u);
  EXPECT_EQ(grep("x", {{"file_pattern", "[a"}, {"path", "a.txt"}}).rfind("invalid_input: Invalid file pattern: ", 0),
            0u);
}

TEST_F(FsGrep, PathsOutsideTheWorkdirAreAbsoluteAndTildeIsHome) {
  put("home/x/f.txt", "hit\n");
  put("work/.keep", "");
  // The workdir is root_/work, so a path outside it is reported as an absolute path.
  const std::string in = fs::testing::call<FsGrepOperationV2>({{"pattern", "hit"}, {"context", 0}, {"path", root_ + "/home"}},
                                                 root_ + "/work");
  EXPECT_EQ(in, matches(root_ + "/home/x/f.txt:1:hit\n").dump());
  // The third argument supplies the home directory that "~" expands to.
  const std::string home = fs::testing::call<FsGrepOperationV2>({{"pattern", "hit"}, {"context", 0}, {"path", "~/x"}},
                                                   root_ + "/work", root_ + "/home");
  EXPECT_EQ(home, matches(root_ + "/home/x/f.txt:1:hit\n").dump());
}

// Input decoding through v1. context must fit an unsigned 32-bit value: 4294967295 is accepted,
// while 4294967296, -1, 1.5 and null are refused. Null counts as absent for path, file_pattern and
// head_limit but not for the two booleans. output_mode is a string or a single-key map, and the
// array form must have exactly eight elements.
TEST_F(FsGrep, DecodesItsInput) {
  put("a.txt", "x\n");
  const std::string bad = "invalid_input: invalid fs.grep input: ";
  const std::string hit = matches("a.txt:1:x\n").dump();
  const struct {
    json input;
    std::string expected;  // a prefix of the answer
  } cases[] = {
      {{{"pattern", "x"}}, bad + "missing field `context`"},
      {json::object(), bad + "missing field `pattern`"},
      {{{"pattern", "x"}, {"context", 0}}, hit},
      {{{"pattern", "x"}, {"context", 0}, {"max_count", 1}}, hit},
      {{{"pattern", "x"}, {"context", 4294967295u}}, hit},
      {{{"pattern", "x"}, {"context", -1}}, bad},
      {{{"pattern", "x"}, {"context", 4294967296u}}, bad},
      {{{"pattern", "x"}, {"context", 1.5}}, bad},
      {{{"pattern", "x"}, {"context", nullptr}}, bad},
      {{{"pattern", "x"}, {"context", 0}, {"ignore_case", nullptr}}, bad},
      {{{"pattern", "x"}, {"context", 0}, {"respect_gitignore", nullptr}}, bad},
      {{{"pattern", "x"}, {"context", 0}, {"path", nullptr}, {"file_pattern", nullptr}, {"head_limit", nullptr}}, hit},
      {{{"pattern", "x"}, {"context", 0}, {"head_limit", 0}}, matches("").dump()},
      {{{"pattern", "x"}, {"context", 0}, {"output_mode", nullptr}}, bad + "invalid type: null, expected string or map"},
      {{{"pattern", "x"}, {"context", 0}, {"output_mode", {{"count", nullptr}}}}, matches("a.txt:1\n").dump()},
      {{{"pattern", "x"}, {"context", 0}, {"output_mode", {{"count", 1}}}}, bad},
      {{{"pattern", "x"}, {"context", 0}, {"output_mode", json::object()}},
       bad + "invalid value: map, expected map with a single key"},
      {{{"pattern", "x"}, {"context", 0}, {"output_mode", {{"count", nullptr}, {"content", nullptr}}}},
       bad + "invalid value: map, expected map with a single key"},
      {{{"pattern", "x"}, {"context", 0}, {"output_mode", "lines"}},
       bad + "unknown variant `lines`, expected one of `content`, `files_with_matches`, `count`"},
      {json::array({"x", nullptr, 0, false, nullptr, true, "count", nullptr}), matches("a.txt:1\n").dump()},
      {json::array({"x", nullptr, 0, false, nullptr, true, "count"}), bad},
      {json::array({"x", nullptr, 0, false, nullptr, true, "count", nullptr, 1}), bad},
      {"x", bad + "invalid type: string \"x\", expected struct FsGrepInputV1"},
  };
  // Only a prefix of each answer is compared, so case messages can stay short.
  for (const auto& c : cases) {
    const std::string out = v1(c.input);
    EXPECT_EQ(out.substr(0, c.expected.size()), c.expected) << c.input.dump() << " gave " << out;
  }
  // The nine-element array is refused with a message that mentions fewer elements.
  EXPECT_NE(v1(json::array({"x", nullptr, 0, false, nullptr, true, "count", nullptr, 1})).find("fewer elements in array"),
            std::string::npos);
}

// Operation catalogue rows 14 and 15 share one input type, and only the result type differs
// between the versions.
TEST_F(FsGrep, SitsAtItsCatalogueRowsWithItsSchemas) {
  EXPECT_EQ(fs::testing::catalogue_row(14), "fs.grep v1: FsGrepInputV1 -> FsGrepResultV1");
  EXPECT_EQ(fs::testing::catalogue_row(15), "fs.grep v2: FsGrepInputV1 -> FsGrepResultV2");
  const auto v1s = fs::testing::schema_at(14);
  const auto v2s = fs::testing::schema_at(15);
  const json& props = v1s.input["properties"];
  EXPECT_EQ(v1s.input["description"], "Input for the `fs.grep` operation.");
  EXPECT_EQ(v1s.input["required"], json::array({"pattern", "context"}));
  EXPECT_EQ(props["pattern"]["description"], "Regex to search for.");
  EXPECT_EQ(props["file_pattern"]["description"], "Glob applied to file basenames.");
  EXPECT_EQ(props["ignore_case"]["default"], false);
  EXPECT_FALSE(props["ignore_case"].contains("description"));
  EXPECT_EQ(props["respect_gitignore"]["default"], true);
  EXPECT_EQ(props["output_mode"]["default"], "content");
  EXPECT_EQ(props["head_limit"]["minimum"], 1);
  const json& mode = v1s.input["$defs"]["FsGrepOutputModeV1"];
  EXPECT_EQ(mode["type"], "string");
  EXPECT_EQ(mode["enum"], json::array({"content", "files_with_matches", "count"}));
  EXPECT_TRUE(mode.contains("description"));
  // Version 2's result names each variant's type, and its not_found gains a path field.
  EXPECT_EQ(fs::testing::variant_shapes(v1s.result),
            (std::vector<std::string>{"matches: variant output truncated", "no_matches: variant", "not_found: variant"}));
  EXPECT_EQ(fs::testing::variant_shapes(v2s.result),
            (std::vector<std::string>{"matches [FsGrepMatchesV1]: variant output truncated",
                                      "no_matches [FsGrepNoMatchesV1]: variant",
                                      "not_found [FsPathNotFoundV1]: variant path"}));
  EXPECT_EQ(v1s.result["description"], "Result of `fs.grep` — a union tagged by `variant`.");
}

// The text joined from several threads is the one a single thread makes,
// also when the budget stops the walk inside a file.
TEST_F(FsGrep, ManyThreadsGiveTheTextOfOne) {
  for (int d = 0; d < 12; ++d) {
    for (int f = 0; f < 25; ++f) {
      std::string text;
      for (int l = 1; l <= 40; ++l) text += (l % 7 == (f + d) % 7 ? "match é " : "filler ") + std::to_string(l) + "\n";
      put('d' + std::to_string(d) + "/f" + std::to_string(f) + ".txt", text);
    }
  }
  // The explicit length of 13 keeps the NUL at byte 6, which a plain C-string constructor would
  // stop at.
  put("bin.dat", std::string("match\n\0match\n", 13));
  // Texts large enough that files searched ahead of their turn wait for it.
  std::string many;
  for (int l = 0; l < 4000; ++l) many += "match " + std::to_string(l) + "\n";
  // Six files of 4000 matching lines each in d5.
  for (int f = 0; f < 6; ++f) put("d5/big" + std::to_string(f) + ".txt", many);
  for (GrepMode mode : {GrepMode::Content, GrepMode::FilesWithMatches, GrepMode::Count}) {
    // The budgets run from the full one down to 1, which truncates almost at once. Each budget is
    // crossed with each output mode.
    for (uint64_t budget : {uint64_t{kGrepOutputBudget}, uint64_t{300000}, uint64_t{5000}, uint64_t{1}}) {
      GrepOptions opt;
      opt.pattern = "match";
      opt.context = 2;
      opt.output_mode = mode;
      opt.output_budget = budget;
      const std::string one = search(opt, 1);
      // The single-thread text must be a real result, not an error, no matches or cancelled.
      // Otherwise the equality checks below would compare failures.
      ASSERT_NE(one.rfind("whole:", 0) == 0 || one.rfind("truncated:", 0) == 0, false) << one;
      // Two and eight threads must reproduce the single-thread text and truncation flag exactly.
      for (unsigned threads : {2u, 8u}) {
        EXPECT_EQ(search(opt, threads), one) << "threads " << threads << " budget " << budget;
      }
    }
  }
}

// Under a limit on threads, some of the search's threads may start and the
// next be refused: the search goes on with those that started, or on the
// walk's thread alone when none did, and says so once in the log.
TEST_F(FsGrep, ThreadsThatCannotStartLeaveTheTextAsItIs) {
  std::string text;
  // 3000 lines per file with every third line matching, spread over 40 files in d0 to d3.
  for (int l = 0; l < 3000; ++l) text += (l % 3 == 0 ? "match " : "filler ") + std::to_string(l) + "\n";
  for (int f = 0; f < 40; ++f) put('d' + std::to_string(f % 4) + "/f" + std::to_string(f) + ".txt", text);
  GrepOptions opt;
  opt.pattern = "match";
  const std::string one = search(opt, 1);
  ASSERT_TRUE(one.starts_with("whole:")) << one.substr(0, 100);
  // limit_thread_starts lets only that many thread starts succeed, and -1 lifts the limit. It is
  // lifted before the checks so the unlimited search at the end of each round can start all eight
  // threads.
  for (long starts : {0L, 1L, 3L}) {
    std::vector<std::string> warned;
    {
      zorv::testing::LogCapture logs;
      rt::detail::limit_thread_starts(starts);
      const std::string limited = search(opt, 8);
      rt::detail::limit_thread_starts(-1);
      EXPECT_EQ(limited, one) << "threads started " << starts;
      // The capture is read under its mutex, since search threads may still be logging.
      std::lock_guard lock(logs.mutex);
      warned = logs.lines;
    }
    // Exactly one warning, with started equal to the limit and wanted equal to the eight requested
    // threads.
    EXPECT_EQ(warned, (std::vector<std::string>{
                          "WARN zorv_toolbox_ops::runtime::threads Cannot start every thread; the work goes on with "
                          "those that started what=fs.grep started=" + std::to_string(starts) +
                          " wanted=8 error=Resource temporarily unavailable (os error 11)"}));
    // A whole start clears the way for the next warning.
    EXPECT_EQ(search(opt, 8), one);
  }
}

// A directory on the way to a listed file may be swapped for a link to a
// directory outside between the listing and the file's open: the file is
// then passed over, never read through the link, whether the walk's thread
// or the search threads open it.
TEST_F(FsGrep, ADirectorySwappedForALinkAfterTheListingIsNeverGoneThrough) {
  // Each file under tree/sub has a twin under outside marked SECRET, so any read through the link
  // shows up in the text.
  for (int f = 0; f < 40; ++f) {
    put("tree/sub/f" + std::to_string(f) + ".txt", "needle inside\n");
    put("outside/f" + std::to_string(f) + ".txt", "needle SECRET\n");
  }
  GrepOptions opt;
  opt.pattern = "needle";
  int leaked = 0;
  uint64_t flips = 0;
  {
    // The flipper is scoped so that it stops before flips are read and the expectations run.
    zorv::testing::Flipper flipper(at("tree/sub"), at("outside"));
    zorv::testing::for_a_while(
        200, std::chrono::milliseconds(6000),
        [&](int i) {
          // Searches alternate between one thread and four, so files are opened both by the walk's
          // thread and by search threads while swaps happen.
          const std::string text = search(opt, i % 2 == 0 ? 1 : 4, "tree");
          leaked += text.find("SECRET") != std::string::npos;
        },
        [&] { return flipper.flips() > 0; });
    flips = flipper.flips();
  }
  // At least one swap must have happened. Without one, the leak check would pass without testing
  // anything.
  EXPECT_GT(flips, 0u);
  EXPECT_EQ(leaked, 0);
}

TEST_F(FsGrep, TheOutputIsCutAtACharacterBoundary) {
  // Each line is 103 bytes: 2 for "é", 100 'x' and the newline. The file runs past the budget by
  // at least 1000 bytes.
  std::string line = "é" + std::string(100, 'x') + "\n";
  std::string text;
  while (text.size() < kGrepOutputBudget + 1000) text += line;
  put("big.txt", text);
  auto out = json::parse(grep("x", {{"output_mode", "content"}}));
  const std::string output = out["output"];
  EXPECT_TRUE(out["truncated"]);
  // A UTF-8 character is at most 4 bytes, so a boundary cut drops at most 3 bytes. That keeps the
  // output within budget but above budget - 4.
  EXPECT_LE(output.size(), kGrepOutputBudget);
  EXPECT_GT(output.size(), kGrepOutputBudget - 4);
  EXPECT_EQ(output.rfind("big.txt:1:é", 0), 0u);
  // head_limit comes first: a short output is whole.
  auto limited = json::parse(grep("x", {{"head_limit", 1}}));
  // With head_limit 1, only the first line is emitted, which is well under the budget, so
  // truncated stays false.
  EXPECT_EQ(limited, matches("big.txt:1:" + line));
}

TEST_F(FsGrep, UnreadableEntriesAreCountedAndWarnedAbout) {
  put("open/a.txt", "hit\n");
  put("closed/c.txt", "hit\n");
  // locked.txt is created with mode 0 and the closed directory is set to mode 0. Running as an
  // unprivileged user makes both unreadable, and together they give the count of 2 in the warning.
  put("locked.txt", "hit\n", 0);
  dir("closed", 0);
  auto out = zorv::testing::as_nobody([&] {
    zorv::testing::LogCapture log;
    std::string text = grep("hit");
    for (const auto& line : log.lines) text += "\n" + line;
    return text;
  });
  // as_nobody returns nothing when no unprivileged user is available, and the test is then
  // skipped.
  if (!out) GTEST_SKIP() << zorv::testing::kNoUnprivilegedUser;
  EXPECT_EQ(*out, matches("open/a.txt:1:hit\n").dump() +
                      "\nWARN zorv_toolbox_ops::operations::fs fs.grep: skipped 2 unreadable entries under " + root_ +
                      "; the result is partial");
}

TEST_F(FsGrep, CancellationDiscardsEverythingPromptly) {
  // 2 GB to search, as hard links to one 4 MB file: seconds of work even
  // for a fast machine, so that an answer within the bound below can only
  // come from the cancel.
  std::string text;
  // 200000 lines of 20 bytes make a 4000000-byte file. The 499 extra hard links bring the tree to
  // 500 such files, about 2 GB.
  for (int i = 0; i < 200000; ++i) text += "a line that matches\n";
  put("f0.txt", text);
  for (int f = 1; f < 500; ++f) {
    ASSERT_EQ(::link((root_ + "/f0.txt").c_str(), (root_ + "/f" + std::to_string(f) + ".txt").c_str()), 0);
  }
  for (GrepMode mode : {GrepMode::Content, GrepMode::Count}) {
    auto ctx = fs::testing::context(root_);
    FsGrepInputV1 in;
    in.pattern = "matches";
    in.output_mode = mode;
    // Set on the runner thread and read only after join, which orders the write before the read.
    std::optional<Result<GrepOutcome, ops::OperationError>> result;
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread runner([&] { result.emplace(grep_path(in, ctx)); });
    // The cancel may land before grep_path has even started. Only the time from cancel to join is
    // bounded.
    ctx.cancel.cancel();
    cancelled_at = std::chrono::steady_clock::now();
    runner.join();
    const auto took = std::chrono::steady_clock::now() - cancelled_at;
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().code, ops::ErrorCode::Cancelled);
    EXPECT_EQ(result->error().message, "fs.grep was cancelled while it was running");
    EXPECT_LT(took, std::chrono::seconds(2));  // room for a busy machine
  }
}

// Latin-1 text: every mode finds it, files and counts included, with the
// file shown as content mode shows it and nothing reported as skipped.
TEST_F(FsGrep, LinesThatAreNotUtf8AreFoundInEveryMode) {
  put("latin1.txt", "Copyright \xA9 1999\nplain\nCopyright \xA9 2004\ncaf\xE9\n");
  put("caf\xE9.txt", "Copyright\n");
  put("utf8.txt", "Copyright \xC2\xA9\n");
  // A file name that is not valid UTF-8 is shown with U+FFFD in place of the bad byte, in every
  // mode.
  const std::string cafe = "caf\uFFFD.txt";
  const struct {
    const char* mode;
    std::string output;
  } cases[] = {
      {"content", cafe + ":1:Copyright\nlatin1.txt:1:Copyright \uFFFD 1999\nlatin1.txt:3:Copyright \uFFFD 2004\n"
                  "utf8.txt:1:Copyright \xC2\xA9\n"},
      {"files_with_matches", cafe + "\nlatin1.txt\nutf8.txt\n"},
      {"count", cafe + ":1\nlatin1.txt:2\nutf8.txt:1\n"},
  };
  for (const auto& c : cases) {
    zorv::testing::LogCapture log;
    EXPECT_EQ(grep("Copyright", {{"output_mode", c.mode}}), matches(c.output).dump()) << c.mode;
    // No log lines means nothing was reported as skipped or unreadable.
    EXPECT_EQ(log.lines, std::vector<std::string>{}) << c.mode;
  }
  // A pattern that could match the byte itself is refused, never run to
  // miss it; the line is found by what is text in it.
  EXPECT_EQ(grep("caf(?-u:.)"), "invalid_input: Invalid regex pattern: pattern can match invalid UTF-8");
  EXPECT_EQ(grep("^caf", {{"path", "latin1.txt"}}), matches("latin1.txt:4:caf\uFFFD\n").dump());
}

// A cancellation while a pattern crawls through one large file ends the
// call within the file.
TEST_F(FsGrep, CancellationEndsASlowFilePromptly) {
  // 2 << 20 is 2097152 bytes of text chosen to keep kSlowPattern busy.
  put("slow.txt", testing::slow_text(size_t{2} << 20));
  // The process's user CPU time, taken from getrusage.
  auto cpu = [] {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return std::chrono::seconds(ru.ru_utime.tv_sec) + std::chrono::microseconds(ru.ru_utime.tv_usec);
  };
  auto ctx = fs::testing::context(root_);
  FsGrepInputV1 in;
  in.pattern = testing::kSlowPattern;
  std::optional<Result<GrepOutcome, ops::OperationError>> result;
  const auto cpu_before = cpu();
  std::thread runner([&] { result.emplace(grep_path(in, ctx)); });
  // Under way once the search has burnt a fair share of a second.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits for 300 ms of CPU burnt since the start rather than wall time, so the cancel lands while
  // matching is running. The wait gives up after 60 seconds.
  while (cpu() - cpu_before < std::chrono::milliseconds(300) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto fired = std::chrono::steady_clock::now();
  ctx.cancel.cancel();
  runner.join();
  const auto took = std::chrono::steady_clock::now() - fired;
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().message, "fs.grep was cancelled while it was running");
  // The looser 5-second bound covers ending the search in the middle of a file.
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace zorv::search
