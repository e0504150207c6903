// Searching one file for fs.grep: reading, encodings, binary files, the
// three renderings and the output budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "search/grep_file.hpp"
#include "test_support.hpp"

namespace zorv::search {
namespace {

class SearchGrepFile : public zorv::testing::ScratchDir {
 protected:
  FileSearch run(const std::string& pattern, const std::string& content, GrepFileOptions opt = {},
                 bool ignore_case = false) {
    auto re = LineRegex::compile(pattern, ignore_case);
    EXPECT_TRUE(re.ok()) << pattern;
    FileSearcher searcher(*re, opt, [this] { return cancelled.load(); });
    return searcher.search(put("f.txt", content), "d/f.txt");
  }
  std::string content(const std::string& pattern, const std::string& text, uint32_t context = 0) {
    GrepFileOptions opt;
    opt.context = context;
    return run(pattern, text, opt).output;
  }
  std::atomic<bool> cancelled{false};
};

std::string numbered(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line" + std::to_string(i) + "\n";
  return s;
}

TEST_F(SearchGrepFile, PrintsMatchesWithContextGroupsAndSeparators) {
  const struct {
    const char* pattern;
    uint32_t context;
    const char* expected;
  } cases[] = {
      {"^line(2|10)$", 1,
       "d/f.txt-1-line1\nd/f.txt:2:line2\nd/f.txt-3-line3\n--\n"
       "d/f.txt-9-line9\nd/f.txt:10:line10\nd/f.txt-11-line11\n"},
      // Adjacent groups join; a line in another match's context prints once,
      // as a match.
      {"^line(2|4)$", 1, "d/f.txt-1-line1\nd/f.txt:2:line2\nd/f.txt-3-line3\nd/f.txt:4:line4\nd/f.txt-5-line5\n"},
      {"^line(2|3)$", 1, "d/f.txt-1-line1\nd/f.txt:2:line2\nd/f.txt:3:line3\nd/f.txt-4-line4\n"},
      // Without context there is no separator.
      {"^line(2|10)$", 0, "d/f.txt:2:line2\nd/f.txt:10:line10\n"},
      // Context is clipped at both ends of the file.
      {"^line(1|12)$", 2, "d/f.txt:1:line1\nd/f.txt-2-line2\nd/f.txt-3-line3\n--\n"
                          "d/f.txt-10-line10\nd/f.txt-11-line11\nd/f.txt:12:line12\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(content(c.pattern, numbered(12), c.context), c.expected) << c.pattern;
}

TEST_F(SearchGrepFile, KeepsTheLineBytesAndEndsTheLastLine) {
  EXPECT_EQ(content("b", "a\r\nb\r\nc"), "d/f.txt:2:b\r\n");
  EXPECT_EQ(content("c", "a\nb\nc"), "d/f.txt:3:c\n");
  EXPECT_EQ(content("", "x\n\ny\n"), "d/f.txt:1:x\nd/f.txt:2:\nd/f.txt:3:y\n");
  EXPECT_EQ(content("", ""), "");
}

// Context lines before a match that lie in an earlier read of the file are
// still there when the match comes.
TEST_F(SearchGrepFile, ContextReachesAcrossReads) {
  std::string text;
  for (int i = 1; i <= 100000; ++i) text += "filler line " + std::to_string(i) + "\n";
  text += "the needle\n";
  auto out = content("needle", text, 3);
  EXPECT_EQ(out, "d/f.txt-99998-filler line 99998\nd/f.txt-99999-filler line 99999\n"
                 "d/f.txt-100000-filler line 100000\nd/f.txt:100001:the needle\n");
  // A context larger than the file keeps every line until the match.
  auto all = content("needle", text, UINT32_MAX);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 100001);
  EXPECT_EQ(all.rfind("d/f.txt-1-filler line 1\nd/f.txt-2-", 0), 0u);
}

TEST_F(SearchGrepFile, StopsAtTheFirstNul) {
  // The partial line before the NUL is searched; nothing after it.
  EXPECT_EQ(content("b", std::string("a\nb\0b\nb\n", 8)),
            "d/f.txt:2:b\nd/f.txt: WARNING: stopped searching binary file after match (found \"\\0\" byte around "
            "offset 3)\n");
  EXPECT_EQ(content("x", std::string("\0x\n", 3)), "");
  EXPECT_EQ(content("y", std::string("a\n\0y\n", 5)), "");
  std::string late = numbered(4) + std::string(1, '\0');
  EXPECT_EQ(content("line1$", late),
            "d/f.txt:1:line1\nd/f.txt: WARNING: stopped searching binary file after match (found \"\\0\" byte around "
            "offset 24)\n");
}

TEST_F(SearchGrepFile, TranscodesUtf16AndStripsTheUtf8Mark) {
  auto utf16 = [](const std::u16string& s, bool be) {
    std::string out = be ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t u : s) {
      char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
      out += be ? hi : lo;
      out += be ? lo : hi;
    }
    return out;
  };
  EXPECT_EQ(content("caf", utf16(u"x\ncafé\n", false)), "d/f.txt:2:café\n");
  EXPECT_EQ(content("caf", utf16(u"x\ncafé\n", true)), "d/f.txt:2:café\n");
  // An unpaired surrogate and an odd last byte become U+FFFD.
  EXPECT_EQ(content("a", utf16(u"a\xD800z", false) + "q"), "d/f.txt:1:a\uFFFDz\uFFFD\n");
  EXPECT_EQ(content("^a", "\xEF\xBB\xBF" "abc\n"), "d/f.txt:1:abc\n");
  // Without a mark the bytes are searched as they are.
  EXPECT_EQ(content("b", "a\xFF" "b\n"), "d/f.txt:1:a\xFF" "b\n");
}

TEST_F(SearchGrepFile, FilesAndCountsNeedUtf8MatchingLines) {
  GrepFileOptions files;
  files.mode = GrepMode::FilesWithMatches;
  GrepFileOptions count;
  count.mode = GrepMode::Count;
  const struct {
    GrepFileOptions opt;
    const char* text;
    const char* output;
    bool failed;
  } cases[] = {
      {files, "x\nb\nb\n", "d/f.txt\n", false},
      {files, "x\n", "", false},
      {files, "b\xFF\nb\n", "", true},
      {files, "b\nb\xFF\n", "d/f.txt\n", false},  // the search stops at the first match
      {count, "b\nx\nb\nb\n", "d/f.txt:3\n", false},
      {count, "x\n", "", false},
      {count, "b\nb\nb\xFF\nb\n", "d/f.txt:2\n", true},
      {count, "x\xFF\nb\n", "d/f.txt:1\n", false},  // only matching lines must be UTF-8
  };
  for (const auto& c : cases) {
    auto r = run("b", c.text, c.opt);
    EXPECT_EQ(r.output, c.output) << c.text;
    EXPECT_EQ(r.failed, c.failed) << c.text;
  }
}

TEST_F(SearchGrepFile, RefusesWritesOnceOverTheBudget) {
  GrepFileOptions opt;
  opt.output_budget = 40;
  auto r = run("", numbered(20), opt);
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.error, "grep output budget exhausted");
  // Two lines take 32 bytes; the third line's head carries the text past 40
  // and its line is refused: the text may end inside a line.
  EXPECT_EQ(r.output, "d/f.txt:1:line1\nd/f.txt:2:line2\nd/f.txt:3:");
}

TEST_F(SearchGrepFile, ALineOverTheLimitMakesTheFileUnreadable) {
  GrepFileOptions opt;
  opt.max_line_bytes = 1 << 20;
  auto r = run("x", "x\n" + std::string(3 << 20, 'a') + "\nx\n", opt);
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.output, "d/f.txt:1:x\n");  // what came before stays
  opt.max_line_bytes = 4 << 20;
  EXPECT_FALSE(run("x", "x\n" + std::string(3 << 20, 'a') + "\nx\n", opt).failed);
}

TEST_F(SearchGrepFile, CancellationEndsTheFile) {
  cancelled = true;
  GrepFileOptions count;
  count.mode = GrepMode::Count;
  EXPECT_TRUE(run("line", numbered(5), count).cancelled);
  EXPECT_TRUE(run("line", numbered(5)).cancelled);
}

TEST_F(SearchGrepFile, AMissingFileFails) {
  auto re = LineRegex::compile("x", false);
  FileSearcher searcher(*re, {}, nullptr);
  auto r = searcher.search(root_ + "/missing", "missing");
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.output, "");
}

TEST(SearchGrepFinish, HeadLimitAndBudgetCut) {
  EXPECT_EQ(first_lines("a\nb\nc\n", 2), "a\nb\n");
  EXPECT_EQ(first_lines("a\nb\nc", 5), "a\nb\nc");
  EXPECT_EQ(first_lines("a\nb\nc", 3), "a\nb\nc");
  EXPECT_EQ(first_lines("a\nb\n", 0), "");

  std::string exact(kGrepOutputBudget, 'x');
  EXPECT_FALSE(cut_to_budget(exact, kGrepOutputBudget));
  EXPECT_EQ(exact.size(), kGrepOutputBudget);
  std::string over = exact + "y";
  EXPECT_TRUE(cut_to_budget(over, kGrepOutputBudget));
  EXPECT_EQ(over.size(), kGrepOutputBudget);
  // A character straddling the limit is dropped whole.
  std::string straddle(kGrepOutputBudget - 1, 'x');
  straddle += "é";
  EXPECT_TRUE(cut_to_budget(straddle, kGrepOutputBudget));
  EXPECT_EQ(straddle.size(), kGrepOutputBudget - 1);
}

}  // namespace
}  // namespace zorv::search
