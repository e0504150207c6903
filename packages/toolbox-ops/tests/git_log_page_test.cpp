// git.log_page v2 against real repositories built by the installed git.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "git_support.hpp"

namespace zorv::git {
namespace {

using testing::kGitLogPage;

using nlohmann::json;
using testing::GitTest;


// Each test starts from an initialised repository "r" beneath root_. The base SetUp runs first,
// inside ASSERT_NO_FATAL_FAILURE, so `init` is skipped once the base setup has failed.
class GitLogPage : public GitTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GitTest::SetUp());
    init("r");
  }
  // Every call is pointed at "r". A failed call records a test failure and returns a null json, so
  // later expectations fail instead of reading an error value.
  json page(json input) {
    input["path"] = "r";
    auto out = run_op(kGitLogPage, std::move(input));
    EXPECT_TRUE(out) << testing::show(out);
    return out ? *out : json();
  }
  // `n` commits on the checked-out branch, oldest first, a minute apart.
  std::vector<std::string> history(int n, const std::string& tag = "c") {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      char date[40];
      // Minutes and seconds come from i: i=61 gives 03:01:01 and i=204 gives 03:03:24. Times stay
      // distinct and rising while i is below 3600.
      std::snprintf(date, sizeof date, "2024-01-02T03:%02d:%02d+02:00", (i / 60) % 60, i % 60);
      // The file body changes on every round, so each commit has content that differs from its
      // parent.
      put("r/" + tag + ".txt", std::to_string(i) + "\n");
      ids.push_back(commit("r", tag + std::to_string(i), date));
    }
    return ids;
  }
  static std::vector<std::string> oids(const json& p) {
    std::vector<std::string> out;
    for (const auto& c : p["commits"]) out.push_back(c["oid"]);
    return out;
  }
  // Every commit of a walk, page after page.
  std::vector<std::string> walk(json first, int* pages = nullptr) {
    std::vector<std::string> all;
    json p = page(first);
    int n = 1;
    while (true) {
      for (auto& o : oids(p)) all.push_back(o);
      if (p["next_cursor"].is_null()) break;
      // Only the first page reports tips; every continuation page must return them as null.
      EXPECT_EQ(p["tips"].is_null(), n > 1);
      json next = first;
      next["cursor"] = p["next_cursor"];
      p = page(next);
      ++n;
    }
    if (pages) *pages = n;
    return all;
  }
};

TEST_F(GitLogPage, PagesOfALinearHistoryAndTheirCursor) {
  const auto c = history(3);
  const json first = page({{"limit", 2}});
  // The dump is compared as one string. nlohmann::json keeps object keys sorted, so this pins both
  // the field set and the key order. Commits come newest first, and the cursor "v2:<c2>:2" pairs
  // the starting tip with the number of commits already delivered.
  EXPECT_EQ(first.dump(),
            R"({"commits":[{"author_email":"ada@example.test","author_name":"Ada Author",)"
            R"("authored_at":"2024-01-02T03:00:02+02:00","committed_at":"2024-01-02T03:00:02+02:00","oid":")" +
                c[2] + R"(","parents":[")" + c[1] +
                R"("],"refs":[{"kind":"head","name":"HEAD"},{"kind":"local_branch","name":"main"}],"subject":"c2"},)"
                R"({"author_email":"ada@example.test","author_name":"Ada Author",)"
                R"("authored_at":"2024-01-02T03:00:01+02:00","committed_at":"2024-01-02T03:00:01+02:00","oid":")" +
                c[1] + R"(","parents":[")" + c[0] + R"("],"refs":[],"subject":"c1"}],"head_oid":")" + c[2] +
                R"(","next_cursor":"v2:)" + c[2] + R"(:2","root":")" + root_ + R"(/r","tips":[{"name":"main","oid":")" +
                c[2] + R"("}],"variant":"page"})");

  // Only the root commit is left: it has no parents, and since the walk is finished there is no
  // cursor and no tips. head_oid is still reported.
  const json second = page({{"limit", 2}, {"cursor", first["next_cursor"]}});
  EXPECT_EQ(oids(second), (std::vector<std::string>{c[0]}));
  EXPECT_EQ(second["commits"][0]["parents"], json::array());
  EXPECT_EQ(second["tips"], nullptr);
  EXPECT_EQ(second["next_cursor"], nullptr);
  EXPECT_EQ(second["head_oid"], c[2]);
}

TEST_F(GitLogPage, LimitsAndTheEndOfTheWalk) {
  const auto c = history(4);
  // Exactly a page's worth: no cursor.
  EXPECT_EQ(page({{"limit", 4}})["next_cursor"], nullptr);
  // With 4 commits, a limit of 4 gives no cursor while a limit of 3 does, so a cursor marks
  // commits left over rather than a full page.
  EXPECT_EQ(page({{"limit", 3}})["next_cursor"], "v2:" + c[3] + ":3");
  int pages = 0;
  // A limit of 0 walks the four commits in four pages, which means each page holds one commit.
  EXPECT_EQ(walk({{"limit", 0}}, &pages), (std::vector<std::string>{c[3], c[2], c[1], c[0]}));
  EXPECT_EQ(pages, 4);
  // The limit may change between pages: the cursor counts commits.
  const json one = page({{"limit", 1}});
  // The cursor from a limit-1 page is "v2:<c3>:1". Continuing with a limit of 50 returns the three
  // commits that remain.
  EXPECT_EQ(oids(page({{"limit", 50}, {"cursor", one["next_cursor"]}})), (std::vector<std::string>{c[2], c[1], c[0]}));
  // A negative limit is refused while the input is decoded, before any git command runs.
  EXPECT_EQ(call(kGitLogPage, {{"path", "r"}, {"limit", -1}}),
            "invalid_input: invalid git.log_page input: invalid value: integer `-1`, expected u32");
}

TEST_F(GitLogPage, PagesHoldAtMost200Commits) {
  const auto c = history(205);
  // A limit of 500 is clamped to 200, and the cursor's offset is 200. The next page uses the
  // default limit of 50 and gets the last 5 of the 205 commits.
  const json p = page({{"limit", 500}});
  EXPECT_EQ(p["commits"].size(), 200u);
  EXPECT_EQ(p["next_cursor"], "v2:" + c[204] + ":200");
  EXPECT_EQ(oids(page({{"cursor", p["next_cursor"]}})).size(), 5u);
}

TEST_F(GitLogPage, ContinuationsWalkThePinnedAnchorsWhileRefsMove) {
  const auto base = history(2, "b");
  git("r", {"checkout", "-q", "-b", "topic"});
  const auto topic = history(2, "t");
  git("r", {"checkout", "-q", "main"});
  const auto main = history(1, "m");

  // The tips follow the order of the refs asked for, and the cursor lists their oids in that same
  // order.
  const json first = page({{"refs", {"main", "topic"}}, {"limit", 2}});
  EXPECT_EQ(first["tips"], json::parse(R"([{"name":"main","oid":")" + main[0] + R"("},{"name":"topic","oid":")" +
                                       topic[1] + R"("}])"));
  const std::string cursor = first["next_cursor"];
  EXPECT_EQ(cursor, "v2:" + main[0] + "," + topic[1] + ":2");

  // New history on both refs does not reach the pages already started.
  history(2, "m");
  const json second = page({{"limit", 2}, {"cursor", cursor}});
  EXPECT_EQ(second["next_cursor"], "v2:" + main[0] + "," + topic[1] + ":4");
  std::vector<std::string> all = oids(first);
  for (auto& o : oids(second)) all.push_back(o);
  for (auto& o : oids(page({{"limit", 2}, {"cursor", second["next_cursor"]}}))) all.push_back(o);
  std::vector<std::string> expected{main[0], topic[1], topic[0], base[1], base[0]};
  // The order of commits between the two branches is not pinned, so the lists are compared sorted.
  // Five commits means the shared base appears only once.
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);  // each shared commit once
}

TEST_F(GitLogPage, MalformedAndStaleCursorsExpire) {
  history(2);
  // tips33 holds 33 tips, one over the 32 that a cursor may carry.
  std::string tips33 = "abcd";
  for (int i = 0; i < 32; ++i) tips33 += ",abcd";
  for (const std::string& cursor :
       {std::string("v2:abc:0"), std::string("v2:abcd:-1"), std::string("v2:abcd:"), "v2:" + tips33 + ":0",
        std::string("v1:abcd:0"), std::string(""), "v2:" + std::string(40, 'a') + ":0"}) {
    SCOPED_TRACE(cursor);
    EXPECT_EQ(page({{"cursor", cursor}}).dump(), R"({"variant":"expired_cursor"})");
  }

  // History rewritten and pruned under a walk in progress.
  const json first = page({{"limit", 1}});
  // Main is deleted, its reflog is expired and gc prunes it, so the commits the cursor names no
  // longer exist in the object store.
  git("r", {"checkout", "-q", "--orphan", "fresh"});
  commit("r", "fresh start");
  git("r", {"branch", "-D", "main"});
  git("r", {"reflog", "expire", "--expire=now", "--all"});
  git("r", {"gc", "-q", "--prune=now"});
  EXPECT_EQ(page({{"cursor", first["next_cursor"]}}).dump(), R"({"variant":"expired_cursor"})");
}

TEST_F(GitLogPage, OffsetsBeyondGitsSkipRangeArePastTheEnd) {
  const auto ids = history(3);
  // git would read the larger ones modulo 2^32 or as negative, and start
  // the walk over.
  for (const char* offset : {"2147483647", "2147483648", "4294967297", "18446744073709551615"}) {
    SCOPED_TRACE(offset);
    // With 3 commits, every one of these offsets lies past the end, so each gives an empty page
    // and no cursor.
    EXPECT_EQ(page({{"cursor", "v2:" + ids[2] + ":" + offset}})["commits"], json::array());
    EXPECT_EQ(page({{"cursor", "v2:" + ids[2] + ":" + offset}})["next_cursor"], nullptr);
  }
}

TEST_F(GitLogPage, ExplicitRefsSkipWhatCannotBeARef) {
  const auto c = history(1);
  git("r", {"tag", "-a", "-m", "release", "v1"});
  // Names that cannot be refs are dropped: an empty name, one starting with '-', an unknown name
  // and one holding a NUL. The repeated "main" appears once, kept in first-seen order. The
  // annotated tag's tip is the commit c0.
  const json p = page({{"refs", {"", "-x", "nope", "main", "main", "v1", std::string("ma\0in", 5)}}});
  EXPECT_EQ(p["tips"],
            json::parse(R"([{"name":"main","oid":")" + c[0] + R"("},{"name":"v1","oid":")" + c[0] + R"("}])"));
  EXPECT_EQ(oids(p), (std::vector<std::string>{c[0]}));
  EXPECT_EQ(p["commits"][0]["refs"],
            json::parse(R"([{"kind":"head","name":"HEAD"},{"kind":"local_branch","name":"main"},{"kind":"tag","name":"v1"}])"));

  // An explicit empty list gives no tips and no commits. This differs from leaving refs out, which
  // picks the automatic set.
  const json empty = page({{"refs", json::array()}});
  EXPECT_EQ(empty["tips"], json::array());
  EXPECT_EQ(empty["commits"], json::array());
  EXPECT_EQ(empty["next_cursor"], nullptr);

  // 33 copies of one name are refused, so the cap counts entries before repeats are removed.
  EXPECT_EQ(call(kGitLogPage, {{"path", "r"}, {"refs", std::vector<std::string>(33, "main")}}),
            "invalid_input: refs exceeds the 32-entry cap");
}

TEST_F(GitLogPage, TheAutoSetIsTheBranchItsUpstreamAndTheRemoteDefault) {
  // origin receives main at c1. One more local commit then puts main ahead, so the tips are main
  // at head_oid and origin/main at c1.
  const auto c = history(2);
  init_bare("origin.git");
  git("r", {"remote", "add", "origin", root_ + "/origin.git"});
  git("r", {"push", "-q", "-u", "origin", "main"});
  git("r", {"remote", "set-head", "origin", "main"});
  history(1, "later");
  const json p = page({});
  EXPECT_EQ(p["tips"], json::parse(R"([{"name":"main","oid":")" + p["head_oid"].get<std::string>() +
                                   R"("},{"name":"origin/main","oid":")" + c[1] + R"("}])"));
  // commits[1] is c1, the commit carrying origin/main and origin/HEAD.
  EXPECT_EQ(p["commits"][1]["refs"],
            json::parse(R"([{"kind":"remote_branch","name":"origin/main"},{"kind":"remote_branch","name":"origin/HEAD"}])"));

  // A detached HEAD without upstream or remote default: one tip, "HEAD".
  git("r", {"checkout", "-q", "--detach", c[0]});
  git("r", {"remote", "remove", "origin"});
  const json detached = page({});
  EXPECT_EQ(detached["tips"], json::parse(R"([{"name":"HEAD","oid":")" + c[0] + R"("}])"));
  EXPECT_EQ(detached["commits"][0]["refs"][0], json::parse(R"({"kind":"head","name":"HEAD"})"));
}

TEST_F(GitLogPage, AnUnbornBranchHasAnEmptyFirstPage) {
  // In an unborn repository the page has no commits, no tips and no cursor, and head_oid is null.
  // A path that is not a repository gives not_a_repo instead.
  EXPECT_EQ(page({}).dump(), R"({"commits":[],"head_oid":null,"next_cursor":null,"root":")" + root_ +
                                 R"(/r","tips":[],"variant":"page"})");
  EXPECT_EQ(call(kGitLogPage, {{"path", "elsewhere"}}), R"({"variant":"not_a_repo"})");
}

}  // namespace
}  // namespace zorv::git
