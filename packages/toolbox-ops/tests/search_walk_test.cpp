/*
 * Tests walk and walk_levels on trees built in the scratch directory: entry order, how symlinks
 * are treated at the root and below it, depth limits, filters, unreadable directories and ignore
 * files, cancellation and quitting, descriptor use on deep trees, directories moved mid-walk, and
 * the level-by-level walk across threads. The fixture's run records each entry as a root-relative
 * path with a kind mark, and each error as a root-relative path. run_levels does the same per
 * depth under a mutex and notes any entry that arrives at a depth already reported done.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/cancellation.hpp"
#include "runtime/threads.hpp"
#include "search/walk.hpp"
#include "test_support.hpp"

namespace zorv::search {
namespace {

// Suffix that puts an entry's kind into the expected strings. The return after the switch covers
// values outside the four enumerators.
const char* kind_mark(EntryKind k) {
  switch (k) {
    case EntryKind::File: return "";
    case EntryKind::Dir: return "/";
    case EntryKind::Symlink: return "@";
    case EntryKind::Other: return "?";
  }
  return "";
}

// Counts every name in /proc/self/fd, including "." and ".." and the descriptor opendir itself
// holds, so the result is only meaningful compared with another call. It is 0 when /proc cannot be
// opened.
size_t open_fds() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

class SearchWalk : public zorv::testing::ScratchDir {
 protected:
  struct Outcome {
    std::vector<std::string> entries;  // relative to the root, with a kind mark; the root as "." and its mark
    std::vector<std::string> errors;
    WalkEnd end = WalkEnd::Done;
  };

  // Paths below the root are shown with the root and its slash stripped: root ".../t" and path
  // ".../t/a/b" give "a/b", and the name must equal its last component. For an error, std::min
  // turns an error on the root itself into "".
  Outcome run(const std::string& rel, WalkOptions o) {
    const std::string root = at(rel);
    Outcome out;
    WalkVisitor v;
    v.entry = [&](const WalkEntry& e) {
      const std::string shown = e.depth == 0 ? "." : std::string(e.path.substr(root.size() + 1));
      EXPECT_EQ(e.name, e.depth == 0 ? e.path : shown.substr(shown.rfind('/') + 1));
      out.entries.push_back(shown + kind_mark(e.kind));
      return Flow::Continue;
    };
    v.error = [&](const WalkError& e) {
      out.errors.push_back(e.path.substr(std::min(e.path.size(), root.size() + 1)));
      return Flow::Continue;
    };
    out.end = walk(root, o, v);
    return out;
  }

  // All ignore switches off, so hidden and ignored names are reported too; sorting on by default
  // gives the tests a fixed order.
  static WalkOptions plain(bool sorted = true) {
    WalkOptions o;
    o.switches = IgnoreSwitches::all(false);
    o.sorted = sorted;
    return o;
  }
};

using Strings = std::vector<std::string>;

TEST_F(SearchWalk, SortedDepthFirstWithTheShorterOfACommonPrefixFirst) {
  for (const char* f : {"b.txt", "a.txt", "a-b", "a/z.txt", "a/b/c", "B"}) put(std::string("t/") + f, "");
  // "B" sorts before lowercase letters. "a" is compared as a name, so its whole subtree comes
  // before "a-b" and "a.txt", even though '-' and '.' sort before '/' byte by byte.
  EXPECT_EQ(run("t", plain()).entries, (Strings{"./", "B", "a/", "a/b/", "a/b/c", "a/z.txt", "a-b", "a.txt", "b.txt"}));
  // Unsorted: the same entries, each directory's contents right after it.
  Outcome any = run("t", plain(false));
  // Index of an entry in the unsorted run. Since "a/b" holds only "c", that file must come right
  // after its directory.
  auto pos = [&](const std::string& s) { return std::find(any.entries.begin(), any.entries.end(), s) - any.entries.begin(); };
  EXPECT_EQ(any.entries.size(), 9u);
  EXPECT_EQ(pos("a/b/"), pos("a/b/c") - 1);
}

TEST_F(SearchWalk, TheRootIsFollowedAndNothingBelowIt) {
  put("real/file", "x");
  put("real/sub/inner", "");
  put("elsewhere/deep", "");
  ASSERT_EQ(::symlink(at("elsewhere").c_str(), at("real/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink("missing", at("real/dangling").c_str()), 0);
  ASSERT_EQ(::symlink(at("real").c_str(), at("rootlink").c_str()), 0);
  ASSERT_EQ(::symlink(at("real/file").c_str(), at("filelink").c_str()), 0);
  socket_file("real/sock");
  // Below the root, links are reported as links and not followed (no "deep" from dirlink), and the
  // socket is marked "?". Through rootlink the root itself is followed.
  const Strings inside{"./", "dangling@", "dirlink@", "file", "sock?", "sub/", "sub/inner"};
  EXPECT_EQ(run("real", plain()).entries, inside);
  EXPECT_EQ(run("rootlink", plain()).entries, inside);
  // A root that is a file is reported alone, with its followed type.
  EXPECT_EQ(run("filelink", plain()).entries, (Strings{"."}));
  // A missing root yields one error whose path is the root, shown as "".
  Outcome missing = run("nothing", plain());
  EXPECT_TRUE(missing.entries.empty());
  EXPECT_EQ(missing.errors, (Strings{""}));
}

TEST_F(SearchWalk, MaxDepthBoundsWhatIsReportedAndRead) {
  put("t/a/b/c", "");
  put("t/x", "");
  auto depth = [&](uint32_t d) {
    WalkOptions o = plain();
    o.max_depth = d;
    return run("t", o).entries;
  };
  // max_depth 0 reports only the root; max_depth 2 reaches "a/b/" but not the file "c" below it.
  EXPECT_EQ(depth(0), (Strings{"./"}));
  EXPECT_EQ(depth(1), (Strings{"./", "a/", "x"}));
  EXPECT_EQ(depth(2), (Strings{"./", "a/", "a/b/", "x"}));
}

TEST_F(SearchWalk, FilterDropsAnEntryWithItsSubtree) {
  put("t/node_modules/x", "");
  put("t/a/node_modules/y", "");
  put("t/a/keep", "");
  WalkOptions o = plain();
  o.filter = [](const WalkEntry& e) { return e.name != "node_modules"; };
  // Returning false drops both node_modules directories, and nothing inside either is reported.
  EXPECT_EQ(run("t", o).entries, (Strings{"./", "a/", "a/keep"}));
}

TEST_F(SearchWalk, UnreadableDirectoriesAreErrorItemsAndTheRestIsWalked) {
  put("t/open/a", "");
  put("t/shut/b", "");
  ::chmod(at("t/shut").c_str(), 0);
  const auto got = zorv::testing::as_nobody([&] {
    Outcome o = run("t", plain());
    std::string s;
    for (const auto& e : o.entries) s += e + ",";
    s += "|";
    for (const auto& e : o.errors) s += e + ",";
    return s;
  });
  if (!got) GTEST_SKIP() << zorv::testing::kNoUnprivilegedUser;
  EXPECT_EQ(*got, "./,open/,open/a,shut/,|shut,");
}

TEST_F(SearchWalk, OnlyAnAncestorsUnreadableIgnoreFileIsAnErrorItem) {
  // The root's parent has an unreadable .gitignore, and inner/.ignore is unreadable too. Only one
  // error is expected, and inner/a.log is still listed, so the ancestor's "*.log" is not applied.
  put("repo/.gitignore", "*.log\n", 0);
  put("repo/sub/.gitignore", "*.tmp\n");
  put("repo/sub/inner/.ignore", "x\n", 0);
  put("repo/sub/inner/a.log", "");
  const auto got = zorv::testing::as_nobody([&] {
    WalkOptions o;
    o.sorted = true;
    o.switches = IgnoreSwitches::all(true);
    o.switches.hidden = false;
    Outcome out = run("repo/sub", o);
    std::string s;
    for (const auto& e : out.entries) s += e + ",";
    return s + "|" + std::to_string(out.errors.size());
  });
  if (!got) GTEST_SKIP() << zorv::testing::kNoUnprivilegedUser;
  EXPECT_EQ(*got, "./,.gitignore,inner/,inner/.ignore,inner/a.log,|1");
}

TEST_F(SearchWalk, CancellationIsSeenBeforeTheNextDirectory) {
  put("t/a/x", "");
  put("t/b/y", "");
  rt::CancellationToken token;
  WalkOptions o = plain();
  o.cancel = &token;
  size_t seen = 0;
  WalkVisitor v;
  v.entry = [&](const WalkEntry& e) {
    ++seen;
    if (e.name == "a") token.cancel();
    return Flow::Continue;
  };
  EXPECT_EQ(walk(at("t"), o, v), WalkEnd::Cancelled);
  // Cancelling while "a" is reported stops the walk before it reads "a". A second walk with the
  // token already cancelled reports nothing, not even the root.
  EXPECT_EQ(seen, 2u);  // the root and "a", whose contents are never read
  EXPECT_EQ(walk(at("t"), o, v), WalkEnd::Cancelled);
  EXPECT_EQ(seen, 2u);

  WalkVisitor quit;
  // Quit from the entry callback ends the walk with WalkEnd::Quit.
  quit.entry = [](const WalkEntry& e) { return e.depth == 1 ? Flow::Quit : Flow::Continue; };
  EXPECT_EQ(walk(at("t"), plain(), quit), WalkEnd::Quit);
}

TEST_F(SearchWalk, DeepTreesDoNotHoldADescriptorPerLevel) {
  std::string rel = "t";
  // Root, 150 nested "d" directories and the leaf: 152 entries.
  for (int i = 0; i < 150; ++i) rel += "/d";
  put(rel + "/leaf", "");
  const size_t before = open_fds();
  size_t most = 0, count = 0;
  WalkVisitor v;
  v.entry = [&](const WalkEntry&) {
    ++count;
    most = std::max(most, open_fds());
    return Flow::Continue;
  };
  EXPECT_EQ(walk(at("t"), plain(), v), WalkEnd::Done);
  EXPECT_EQ(count, 152u);
  // Fewer than 60 extra descriptors over a 150-deep descent, and all of them closed once the walk
  // returns.
  EXPECT_LT(most, before + 60);
  EXPECT_EQ(open_fds(), before);
}

// Deep below the directories the walk keeps open, a directory with entries
// left after a subdirectory is opened again to go on with them; each entry
// is reported with its directory open, whatever the depth.
TEST_F(SearchWalk, DeepDirectoriesAreOpenedAgainForTheirLaterEntries) {
  // Sorted, "a" comes before "b" at every level, so each "b" is reached only after the whole
  // deeper subtree. That is 151 files, each checked with fstatat through dir_fd.
  constexpr int kLevels = 150;
  std::string rel = "t";
  for (int i = 0; i < kLevels; ++i) {
    put(rel + "/b", "");
    rel += "/a";
  }
  put(rel + "/b", "");
  size_t files = 0, examined = 0;
  WalkVisitor v;
  v.entry = [&](const WalkEntry& e) {
    if (e.kind != EntryKind::File) return Flow::Continue;
    ++files;
    struct stat st {};
    const std::string name(e.name);
    // Counts only when dir_fd really holds the entry's regular file, which shows the descriptor
    // belongs to the file's own directory.
    if (::fstatat(e.dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) ++examined;
    return Flow::Continue;
  };
  v.error = [](const WalkError& e) {
    ADD_FAILURE() << e.path;
    return Flow::Continue;
  };
  EXPECT_EQ(walk(at("t"), plain(), v), WalkEnd::Done);
  EXPECT_EQ(files, kLevels + 1u);
  EXPECT_EQ(examined, kLevels + 1u);
}

// A directory moved out of the tree while the walk is below it: going back
// up through ".." would lead outside, so the walk goes down again by name
// from above, and each later subdirectory it opens is the tree's own.
TEST_F(SearchWalk, ADirectoryMovedAwayDoesNotLeadOutOfTheTree) {
  // moved is "t" followed by 70 "/a". The deepest "f" sits at depth 102 and, sorted first, is the
  // first "f" seen. The rename happens there, before the walk climbs back to each level's "c".
  constexpr int kLevels = 100;
  constexpr int kMoved = 70;
  // Each level: "a", the next level, then "c" holding "f".
  std::string rel = "t", moved;
  for (int i = 0; i < kLevels; ++i) {
    put(rel + "/c/f", "");
    rel += "/a";
    if (i + 1 == kMoved) moved = rel;
  }
  put(rel + "/c/f", "");
  // Where ".." from the moved directory leads: a decoy in the same shape.
  put("outside/a/c/decoy", "");
  std::vector<std::string> seen;
  WalkVisitor v;
  v.entry = [&](const WalkEntry& e) {
    seen.push_back(std::string(e.name));
    if (e.depth == kLevels + 2) {
      EXPECT_EQ(::rename(at(moved).c_str(), at("outside/a/moved").c_str()), 0);
    }
    return Flow::Continue;
  };
  std::vector<std::string> errors;
  v.error = [&](const WalkError& e) {
    errors.push_back(e.path);
    return Flow::Continue;
  };
  EXPECT_EQ(walk(at("t"), plain(), v), WalkEnd::Done);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "decoy"), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "f"), kLevels + 1);
  EXPECT_EQ(errors, std::vector<std::string>{});
}

// ---------------------------------------------------------------- levels

struct LevelRun {
  // Sets per depth make runs with different thread counts comparable regardless of arrival order.
  std::map<uint32_t, std::set<std::string>> by_depth;
  std::vector<uint32_t> done;
  std::vector<std::string> errors;
  // Set when an entry arrives at a depth that level_done has already reported.
  bool out_of_order = false;
  WalkEnd end = WalkEnd::Done;
};

LevelRun run_levels(const std::string& root, const WalkOptions& o, unsigned threads,
                    std::function<Flow(uint32_t)> level_done = nullptr) {
  LevelRun r;
  std::mutex m;
  LevelVisitor v;
  v.entry = [&](const WalkEntry& e) {
    std::lock_guard lock(m);
    if (!r.done.empty() && e.depth <= r.done.back()) r.out_of_order = true;
    r.by_depth[e.depth].insert(std::string(e.path.substr(root.size() + 1)) + kind_mark(e.kind));
    return Flow::Continue;
  };
  v.error = [&](const WalkError& e) {
    std::lock_guard lock(m);
    r.errors.push_back(e.path);
  };
  // Records each finished level, then defers to the caller's callback, or continues when there is
  // none.
  v.level_done = [&](uint32_t d) {
    r.done.push_back(d);
    return level_done ? level_done(d) : Flow::Continue;
  };
  r.end = walk_levels(root, o, threads, v);
  return r;
}

TEST_F(SearchWalk, LevelsAreTheSameWhateverTheThreadCount) {
  for (int i = 0; i < 20; ++i) {
    put("t/d" + std::to_string(i) + "/f", "");
    put("t/d" + std::to_string(i) + "/e/g", "");
  }
  put("t/.gitignore", "g\n");
  dir("t/.git");
  WalkOptions o;
  o.switches = IgnoreSwitches::all(true);
  const LevelRun one = run_levels(at("t"), o, 1);
  const LevelRun eight = run_levels(at("t"), o, 8);
  EXPECT_EQ(one.by_depth, eight.by_depth);
  EXPECT_FALSE(one.out_of_order || eight.out_of_order);
  // At depth 1 only the 20 "d" directories are counted, so .gitignore and .git are not. Depth 2
  // holds each directory's "f" and "e".
  EXPECT_EQ(eight.done, (std::vector<uint32_t>{1, 2, 3}));  // level 3 holds no directory
  EXPECT_EQ(eight.by_depth.at(1).size(), 20u);
  EXPECT_EQ(eight.by_depth.at(2).size(), 40u);
  EXPECT_EQ(eight.by_depth.count(3), 0u);  // every "g" is ignored

  o.max_depth = 2;
  // max_depth 2 finishes levels 1 and 2 only. Returning Quit after the first level stops the walk
  // there.
  EXPECT_EQ(run_levels(at("t"), o, 4).done, (std::vector<uint32_t>{1, 2}));
  o.max_depth.reset();
  EXPECT_EQ(run_levels(at("t"), o, 4, [](uint32_t) { return Flow::Quit; }).done, (std::vector<uint32_t>{1}));
}

// A level wide enough for several threads, under a limit that lets some
// start and refuses the next: the level is read whole by those that
// started. What one thread throws ends the walk with that exception once
// every thread is joined.
TEST_F(SearchWalk, LevelsAreReadWholeByTheThreadsThatStartAndThrowOnlyOnceJoined) {
  for (int i = 0; i < 300; ++i) put("t/d" + std::to_string(i) + "/f", "");
  const LevelRun all = run_levels(at("t"), plain(), 8);
  ASSERT_EQ(all.by_depth.at(2).size(), 300u);
  for (long starts : {0L, 1L, 2L}) {
    // Allows only 0, 1 or 2 thread starts, then -1 lifts the limit again. The walk must still
    // report every entry and end as Done.
    rt::detail::limit_thread_starts(starts);
    const LevelRun limited = run_levels(at("t"), plain(), 8);
    rt::detail::limit_thread_starts(-1);
    EXPECT_EQ(limited.by_depth, all.by_depth) << starts;
    EXPECT_EQ(limited.end, WalkEnd::Done) << starts;
  }
  std::atomic<int> seen{0};
  LevelVisitor v;
  v.entry = [&](const WalkEntry& e) {
    // The 100th depth-2 entry throws, and walk_levels must let that exception out.
    if (e.depth == 2 && ++seen == 100) throw std::runtime_error("the visitor fails");
    return Flow::Continue;
  };
  EXPECT_THROW(walk_levels(at("t"), plain(), 8, v), std::runtime_error);
}

TEST_F(SearchWalk, LevelsStopOnQuitAndCancellation) {
  for (int i = 0; i < 50; ++i) put("t/d" + std::to_string(i) + "/f", "");
  std::atomic<int> seen{0};
  LevelVisitor v;
  // seen keeps counting across both walks, so any later entry would return Quit. Getting Cancelled
  // shows the cancelled token takes effect before any entry can quit.
  v.entry = [&](const WalkEntry&) { return ++seen >= 3 ? Flow::Quit : Flow::Continue; };
  EXPECT_EQ(walk_levels(at("t"), plain(), 8, v), WalkEnd::Quit);
  rt::CancellationToken token;
  token.cancel();
  WalkOptions o = plain();
  o.cancel = &token;
  EXPECT_EQ(walk_levels(at("t"), o, 8, v), WalkEnd::Cancelled);
  // walk_threads() must lie between 1 and the 8 threads asked for here.
  EXPECT_GE(walk_threads(), 1u);
  EXPECT_LE(walk_threads(), 8u);
}

}  // namespace
}  // namespace zorv::search
