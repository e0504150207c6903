// Searching one file for fs.grep: reading, encodings, binary files, the
// three renderings and the output budget.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "search/grep_file.hpp"
#include "search_support.hpp"
#include "test_support.hpp"

namespace zorv::search {
namespace {

using testing::kSlowPattern;
using testing::slow_text;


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

// A matching line that is not UTF-8 (a Latin-1 "\xA9", say) counts like
// any other: the file is listed and every such line counted.
TEST_F(SearchGrepFile, FilesAndCountsTakeLinesThatAreNotUtf8) {
  GrepFileOptions files;
  files.mode = GrepMode::FilesWithMatches;
  GrepFileOptions count;
  count.mode = GrepMode::Count;
  const struct {
    GrepFileOptions opt;
    const char* text;
    const char* output;
  } cases[] = {
      {files, "x\nb\nb\n", "d/f.txt\n"},
      {files, "x\n", ""},
      {files, "b\xA9\nb\n", "d/f.txt\n"},
      {count, "b\nx\nb\nb\n", "d/f.txt:3\n"},
      {count, "x\n", ""},
      {count, "b\nb\nb\xFF\nb\n", "d/f.txt:4\n"},
      {count, "\xA9" "b\n\xE9\nb\xE9\n", "d/f.txt:2\n"},
  };
  for (const auto& c : cases) {
    auto r = run("b", c.text, c.opt);
    EXPECT_EQ(r.output, c.output) << c.text;
    EXPECT_FALSE(r.failed) << c.text;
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

// The limit holds to the byte, whether the long line ends with "\n", ends
// the file, or lies beyond several reads; it counts the text as searched.
TEST_F(SearchGrepFile, ALineOverTheLimitMakesTheFileUnreadable) {
  const size_t kLimit = 700000;  // more than two reads
  auto utf16le = [](const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
      out += c;
      out += '\0';
    }
    return out;
  };
  const std::string at_limit(kLimit, 'a'), over(kLimit + 1, 'a');
  const struct {
    std::string text;
    bool failed;
    const char* output;  // a prefix of it
  } cases[] = {
      {"x\n" + at_limit + "\nx\n", false, "d/f.txt:1:x\nd/f.txt:3:x\n"},
      {"x\n" + over + "\nx\n", true, "d/f.txt:1:x\n"},  // what came before stays
      {"x\n" + at_limit, false, "d/f.txt:1:x\n"},
      {"x\n" + over, true, "d/f.txt:1:x\n"},
      {at_limit + "x\n", true, ""},
      {utf16le("x\n" + at_limit + "\nx\n"), false, "d/f.txt:1:x\nd/f.txt:3:x\n"},
      {utf16le("x\n" + over + "\nx\n"), true, "d/f.txt:1:x\n"},
  };
  GrepFileOptions opt;
  opt.max_line_bytes = kLimit;
  for (const auto& c : cases) {
    auto r = run("^x$", c.text, opt);
    EXPECT_EQ(r.failed, c.failed) << c.text.size();
    EXPECT_EQ(r.output, c.output) << c.text.size();
  }
}

// A line just over the real limit: refused without holding much more than
// the limit in memory (the search runs in a child process whose peak is
// measured).
TEST_F(SearchGrepFile, ALineJustOverTheRealLimitCostsAboutTheLimit) {
  const std::string path = at("long.txt");
  {
    std::ofstream out(path, std::ios::binary);
    out << "x\n";
    const std::string block(size_t{1} << 20, 'a');
    for (size_t i = 0; i < (kGrepMaxLineBytes >> 20); ++i) out << block;
    out << "a\nx\n";
  }
  auto re = LineRegex::compile("^x$", false);
  ASSERT_TRUE(re.ok());
  auto peak_kib = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
    }
    return 0ull;
  };
  const auto code = zorv::testing::exit_code_as_nobody(
      [&] {
        const unsigned long long before = peak_kib();
        FileSearcher searcher(*re, GrepFileOptions{}, nullptr);
        const FileSearch r = searcher.search(path, "long.txt");
        const unsigned long long grown_mib = (peak_kib() - before) >> 10;
        if (!r.failed || r.output != "long.txt:1:x\n") return 1;
        // A sanitizer's allocator has a peak of its own.
        if (testing::kAddressSanitizer) return 0;
        return grown_mib <= (kGrepMaxLineBytes >> 20) + 32 ? 0 : 2;
      },
      zorv::testing::IfNotRoot::kRunAsIs);
  ASSERT_TRUE(code.has_value());
  if (*code == zorv::testing::kCannotBecomeNobody) GTEST_SKIP() << zorv::testing::kNoUnprivilegedUser;
  EXPECT_EQ(*code, 0) << "1: not refused as expected; 2: the peak grew well past the limit";
}

TEST_F(SearchGrepFile, CancellationEndsTheFile) {
  cancelled = true;
  GrepFileOptions count;
  count.mode = GrepMode::Count;
  EXPECT_TRUE(run("line", numbered(5), count).cancelled);
  EXPECT_TRUE(run("line", numbered(5)).cancelled);
}

// A pattern that takes seconds per megabyte: a cancellation that fires while
// the file is searched is seen within it, not once the file is done.
TEST_F(SearchGrepFile, CancellationIsSeenWithinASlowFile) {
  const std::string path = put("slow.txt", slow_text(size_t{2} << 20));
  auto re = LineRegex::compile(kSlowPattern, false);
  ASSERT_TRUE(re.ok()) << re.error();
  std::atomic<bool> asked{false}, cancel{false};
  FileSearcher searcher(*re, GrepFileOptions{}, [&] {
    asked = true;
    asked.notify_all();
    return cancel.load();
  });
  FileSearch result;
  std::thread runner([&] { result = searcher.search(path, "slow.txt"); });
  // The first look at the cancellation comes from within the file.
  asked.wait(false);
  const auto fired = std::chrono::steady_clock::now();
  cancel = true;
  runner.join();
  EXPECT_TRUE(result.cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - fired, std::chrono::seconds(5));
}

// One long line of a pattern that takes many seconds on it: a cancellation
// that fires while the engine is inside the line is seen within it.
TEST_F(SearchGrepFile, CancellationIsSeenWithinOneLongLine) {
  const std::string path = put("long.txt", testing::slow_line(size_t{2} << 20) + "\n");
  auto re = LineRegex::compile(testing::kSlowLinePattern, false);
  ASSERT_TRUE(re.ok()) << re.error();
  std::atomic<bool> cancel{false};
  FileSearcher searcher(*re, GrepFileOptions{}, [&] { return cancel.load(); });
  FileSearch result;
  std::thread runner([&] { result = searcher.search(path, "long.txt"); });
  // Reading the file takes milliseconds; the line then holds the engine for
  // a minute or more, unless the machine is so slow that the cancellation
  // comes while it is still reading, which ends the file as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto fired = std::chrono::steady_clock::now();
  cancel = true;
  runner.join();
  EXPECT_TRUE(result.cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - fired, std::chrono::seconds(10));
}

// What the walk listed as a regular file may be something else by the time
// it is searched. It is passed over, promptly and without a failure; a link
// is followed only where the caller says so (the walk's root).
TEST_F(SearchGrepFile, WhatIsNoLongerARegularFileIsPassedOver) {
  put("outside.txt", "needle\n");
  ASSERT_EQ(::symlink(at("outside.txt").c_str(), at("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0755), 0);
  struct Case {
    const char* name;
    bool follow;
    std::string output;
  };
  const Case cases[] = {
      {"link", false, ""},
      {"link", true, "link:1:needle\n"},
      {"fifo", false, ""},
      {"fifo", true, ""},
      {"dir", false, ""},
  };
  auto re = LineRegex::compile("needle", false);
  ASSERT_TRUE(re.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.follow ? " followed" : ""));
    FileSearcher searcher(*re, {}, nullptr);
    std::atomic<bool> done{false};
    FileSearch r;
    std::thread runner([&] {
      r = searcher.search(at(c.name), c.name, {}, nullptr, -1, c.follow);
      done = true;
      done.notify_all();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!done) {
      ADD_FAILURE() << "still waiting in the search";
      // A writer that comes and goes lets an open of the FIFO end.
      const int w = ::open(at(c.name).c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
    runner.join();
    EXPECT_FALSE(r.failed) << r.error;
    EXPECT_EQ(r.output, c.output);
  }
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
