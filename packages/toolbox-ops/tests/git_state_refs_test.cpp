// git.state and git.refs against real repositories.
#include "git/refs.hpp"
#include "git_support.hpp"

namespace zorv::git {
namespace {

using nlohmann::json;
using testing::GitTest;
using testing::kGitRefs;
using testing::kGitState;
using testing::ScopedPath;

class GitState : public GitTest {
 protected:
  std::string state(const std::string& path) { return call(kGitState, {{"path", path}}); }
};

// A is staged as "two" and then edited to "three", so it counts once on each side. The untracked
// file u and the file under the untracked dir give untracked_count 2. With no remote, upstream is
// null.
TEST_F(GitState, CountsEachSideOfTheIndex) {
  init("r");
  put("r/a", "one\n");
  put("r/b", "b\n");
  // The commit covers a and b, so the renames and edits below are measured against a HEAD that has
  // both.
  const std::string head = commit("r", "first");
  put("r/a", "two\n");
  git("r", {"add", "a"});
  put("r/a", "three\n");  // staged, then edited again
  put("r/u", "untracked\n");
  put("r/dir/v", "untracked too\n");
  // The expected text relies on the dump's key order, which is alphabetical here. root is the
  // scratch directory plus "/r" because run_op runs with root_ as the workdir.
  EXPECT_EQ(state("r"), R"({"branch":"main","head_oid":")" + head + R"(","in_progress":null,"root":")" + root_ +
                            R"(/r","staged_count":1,"unstaged_count":1,"untracked_count":2,"upstream":null,)"
                            R"("variant":"state"})");
  // A staged rename counts once on the staged side.
  git("r", {"mv", "b", "c"});
  // Worked number: staged_count was 1 (a). The rename adds one entry, not a delete and an add, so
  // the count becomes 2.
  EXPECT_EQ(json::parse(state("r"))["staged_count"], 2);
}

TEST_F(GitState, UnbornDetachedAndNoRepository) {
  init("r");
  // On an unborn branch the branch name is still known, while head_oid is null and every count is
  // 0.
  EXPECT_EQ(state("r"), R"({"branch":"main","head_oid":null,"in_progress":null,"root":")" + root_ +
                            R"(/r","staged_count":0,"unstaged_count":0,"untracked_count":0,"upstream":null,)"
                            R"("variant":"state"})");
  put("r/f", "x\n");
  const std::string head = commit("r", "first");
  // Once detached, branch becomes null but head_oid still names the commit.
  git("r", {"checkout", "-q", "--detach"});
  auto detached = json::parse(state("r"));
  EXPECT_EQ(detached["branch"], nullptr);
  EXPECT_EQ(detached["head_oid"], head);

  dir("plain");
  EXPECT_EQ(state("plain"), R"({"variant":"not_a_repo"})");
  // A plain directory and a path that does not exist both give not_a_repo rather than an error.
  EXPECT_EQ(state("missing/dir"), R"({"variant":"not_a_repo"})");
  // PATH is set to a directory with no git in it. A real repository then reports git_unavailable,
  // so this variant comes before any repository check.
  ScopedPath no_git(root_ + "/plain");
  EXPECT_EQ(state("r"), R"({"variant":"git_unavailable"})");
}

TEST_F(GitState, ConflictedMergeCountsAsUnstagedAndShowsTheMerge) {
  // In the merge, main and other both changed f.
  conflicted_merge("r");
  auto s = json::parse(state("r"));
  // The conflicted f counts as unstaged only, and in_progress names the merge.
  EXPECT_EQ(s["unstaged_count"], 1);
  EXPECT_EQ(s["staged_count"], 0);
  EXPECT_EQ(s["in_progress"], "merge");
}

TEST_F(GitState, UpstreamCountsAndAGoneUpstream) {
  init_bare("remote.git");
  init("seed");
  put("seed/f", "1\n");
  commit("seed", "one");
  // The seed's main is pushed so that the clone below gets origin/main as its upstream.
  git("seed", {"push", "-q", root_ + "/remote.git", "main"});
  // An empty dir runs git in the scratch directory itself, where the clone is created as r.
  git("", {"clone", "-q", root_ + "/remote.git", "r"});
  put("r/g", "2\n");
  commit("r", "two");
  // One local commit not on origin/main, worked: ahead 1, behind 0.
  EXPECT_EQ(json::parse(state("r"))["upstream"], json::parse(R"({"ahead":1,"behind":0,"name":"origin/main"})"));
  // Deleting the remote-tracking ref keeps the configured upstream name, but ahead and behind
  // become null because there is nothing left to compare with.
  git("r", {"update-ref", "-d", "refs/remotes/origin/main"});
  EXPECT_EQ(json::parse(state("r"))["upstream"],
            json::parse(R"({"ahead":null,"behind":null,"name":"origin/main"})"));
}

TEST_F(GitState, InputForms) {
  init("r");
  const std::string nothing = "invalid git.state input: ";
  // An array input is read by position, so an empty array is rejected for its length.
  EXPECT_EQ(call(kGitState, json::array()),
            "invalid_input: " + nothing + "invalid length 0, expected struct GitStateInputV1 with 1 element");
  // A one-element array is accepted in place of the path field.
  EXPECT_EQ(json::parse(call(kGitState, json::array({"r"})))["variant"], "state");
  // Unknown fields are ignored.
  EXPECT_EQ(json::parse(call(kGitState, {{"path", "r"}, {"extra", 1}}))["variant"], "state");
  EXPECT_EQ(call(kGitState, json::object()), "invalid_input: " + nothing + "missing field `path`");
  // A token that is already cancelled makes the operation stop before it runs git.
  rt::CancellationToken fired;
  fired.cancel();
  EXPECT_EQ(testing::show(run_op(kGitState, {{"path", "r"}}, fired)),
            "cancelled: git.state was cancelled before it started");
}

class GitRefs : public GitTest {};

// Entries are ordered newest first by committed_at. For the annotated tag this is its tagger date,
// while its oid is the commit it points at.
TEST_F(GitRefs, BranchesRemotesAndTagsNewestFirst) {
  init_bare("remote.git");
  init("seed");
  const std::string c1 = commit("seed", "one", "2024-01-01T00:00:00+00:00");
  git("seed", {"push", "-q", root_ + "/remote.git", "main"});
  git("", {"clone", "-q", root_ + "/remote.git", "r"});
  // The +01:00 offset comes back exactly as written in committed_at.
  const std::string c2 = commit("r", "two", "2024-03-01T00:00:00+01:00");
  git("r", {"branch", "feature", c1});
  // An annotated tag on the older commit, tagged later than everything.
  git("r", {"tag", "-a", "-m", "release", "v1", c1}, {{"GIT_COMMITTER_DATE", "2024-05-01T00:00:00+02:00"}});
  const std::string tag_object = rev("r", "v1");
  // A lightweight tag on a tree has no commit behind it and is absent from the expected list.
  git("r", {"tag", "treetag", "HEAD^{tree}"});
  const std::string want =
      R"({"head_branch":"main","refs":[)"
      R"({"committed_at":"2024-05-01T00:00:00+02:00","kind":"tag","name":"v1","oid":")" + c1 + R"("},)"
      R"({"committed_at":"2024-03-01T00:00:00+01:00","kind":"local_branch","name":"main","oid":")" + c2 + R"("},)"
      R"({"committed_at":"2024-01-01T00:00:00+00:00","kind":"local_branch","name":"feature","oid":")" + c1 + R"("},)"
      R"({"committed_at":"2024-01-01T00:00:00+00:00","kind":"remote_branch","name":"origin/main","oid":")" + c1 +
      R"("}],"root":")" + root_ + R"(/r","truncated":false,"variant":"refs"})";
  EXPECT_EQ(call(kGitRefs, {{"path", "r"}}), want);
  // The listed oid of v1 is c1, which differs from the tag object's own id.
  EXPECT_NE(tag_object, c1);

  // The limit: 0 means 1; exactly the limit is complete; one more is cut.
  auto limited = [&](json limit) { return json::parse(call(kGitRefs, {{"path", "r"}, {"limit", limit}})); };
  // Four refs are listable. A limit of 0 is treated as 1, so one entry comes back and it is marked
  // truncated.
  EXPECT_EQ(limited(0)["refs"].size(), 1u);
  EXPECT_EQ(limited(0)["truncated"], true);
  EXPECT_EQ(limited(4)["refs"].size(), 4u);
  EXPECT_EQ(limited(4)["truncated"], false);
  EXPECT_EQ(limited(3)["truncated"], true);
  EXPECT_EQ(limited(5000)["refs"].size(), 4u);
  // Each of these is rejected: a negative number, a fraction, null, a string, and 2^32, which is
  // one past the uint32 range.
  for (json bad : {json(-1), json(1.5), json(nullptr), json("5"), json(4294967296)}) {
    EXPECT_TRUE(call(kGitRefs, {{"path", "r"}, {"limit", bad}}).starts_with("invalid_input: invalid git.refs input: "))
        << bad.dump();
  }

  git("r", {"checkout", "-q", "--detach"});
  EXPECT_EQ(json::parse(call(kGitRefs, {{"path", "r"}}))["head_branch"], nullptr);
}

// An unborn repository still has a head_branch, but its refs list is empty and not truncated.
TEST_F(GitRefs, UnbornAndOutsideARepository) {
  init("r");
  EXPECT_EQ(call(kGitRefs, {{"path", "r"}}),
            R"({"head_branch":"main","refs":[],"root":")" + root_ + R"(/r","truncated":false,"variant":"refs"})");
  dir("plain");
  EXPECT_EQ(call(kGitRefs, {{"path", "plain"}}), R"({"variant":"not_a_repo"})");
}

TEST_F(GitRefs, TagsOfTagsAreListedWithTheCommitAtTheEndOfTheChain) {
  init("r");
  const std::string c1 = commit("r", "one", "2024-01-01T00:00:00+00:00");
  // tag_at creates an annotated tag whose message is its own name, and GIT_COMMITTER_DATE sets its
  // tagger date.
  auto tag_at = [&](const std::string& name, const std::string& target, const std::string& date) {
    git("r", {"tag", "-a", "-m", name, name, target}, {{"GIT_COMMITTER_DATE", date}});
  };
  tag_at("v1", c1, "2024-02-01T00:00:00+00:00");
  tag_at("v1-again", "v1", "2024-03-01T00:00:00+00:00");   // tag -> tag -> commit
  tag_at("v1-deep", "v1-again", "2024-04-01T00:00:00+00:00");  // three levels
  tag_at("tree", "HEAD^{tree}", "2024-05-01T00:00:00+00:00");
  tag_at("tree-again", "tree", "2024-06-01T00:00:00+00:00");  // ends at a tree: not listed
  // A chain that ends at a missing object is left out, and the rest listed.
  put("bad-tag", "object 0123456789012345678901234567890123456789\ntype commit\ntag bad\n"
                 "tagger t <t@example.com> 0 +0000\n\nbad\n");
  // --literally writes the tag object without checking it, so its target does not have to exist.
  std::string missing_end = git("r", {"hash-object", "-t", "tag", "-w", "--literally", at("bad-tag")});
  // The trailing newline is stripped from hash-object's output so the id can be used as a tag
  // target.
  missing_end.erase(missing_end.find_last_not_of('\n') + 1);
  tag_at("broken", missing_end, "2024-07-01T00:00:00+00:00");
  // Every listed tag carries c1, the commit at the end of its chain, together with its own tagger
  // date.
  auto entry = [&](const char* name, const char* date) {
    return json{{"committed_at", date}, {"kind", "tag"}, {"name", name}, {"oid", c1}};
  };
  // There are seven refs but only four are listable: tree, tree-again and broken drop out. The
  // rest are ordered newest first: April, March, February, then main in January.
  const json all = json::array({entry("v1-deep", "2024-04-01T00:00:00+00:00"),
                                entry("v1-again", "2024-03-01T00:00:00+00:00"), entry("v1", "2024-02-01T00:00:00+00:00"),
                                {{"committed_at", "2024-01-01T00:00:00+00:00"}, {"kind", "local_branch"},
                                 {"name", "main"}, {"oid", c1}}});
  auto listed = [&](uint32_t limit) { return json::parse(call(kGitRefs, {{"path", "r"}, {"limit", limit}})); };
  EXPECT_EQ(listed(500)["refs"], all);
  EXPECT_EQ(listed(500)["truncated"], false);
  // The chains that end elsewhere take no place under the limit.
  EXPECT_EQ(listed(2)["refs"], json::array({all[0], all[1]}));
  EXPECT_EQ(listed(2)["truncated"], true);
  // Worked number: with seven refs but exactly four listable, a limit of 4 is not truncated.
  EXPECT_EQ(listed(4)["truncated"], false);

  // A tag that names the missing object itself: git cannot look behind it
  // while listing, and it alone is left out.
  git("r", {"update-ref", "refs/tags/direct", missing_end});
  EXPECT_EQ(listed(500)["refs"], all);
  EXPECT_EQ(listed(2)["refs"], json::array({all[0], all[1]}));
}

// This test feeds list_refs hand-built lines of the form name NUL oid NUL date. Each result is
// printed as short-name=oid@date, followed by truncated, complete or the error.
TEST(GitRefsListing, Lines) {
  using namespace std::string_literals;
  auto listed = [](std::string_view text, uint32_t limit, bool capped, const PeeledTags& peeled = {}) {
    auto r = list_refs(read_ref_lines(text, capped), limit, peeled);
    if (!r) return "error: " + r.error();
    std::string s;
    for (const auto& e : r->refs) s += e.name + "=" + e.oid + "@" + e.committed_at + " ";
    return s + (r->truncated ? "truncated" : "complete");
  };
  // The s suffix keeps the embedded NULs, which a plain literal would cut off.
  const std::string a = "refs/heads/a\0o1\0d1"s;
  const std::string b = "refs/remotes/o/b\0o2\0d2"s;
  const std::string odd = "refs/other/x\0o3\0d3"s;
  const std::string nested = "refs/tags/n^{}\0t1\0d4"s;  // a tag of the tag t1
  const std::string to_tree = "refs/tags/m^{}\0t2\0d5"s;
  // peeled maps a tag object to the commit at the end of its chain. nullopt means the chain ends
  // at something that is not a commit.
  const PeeledTags peeled{{"t1", "c1"}, {"t2", std::nullopt}};
  struct Case {
    std::string text;
    uint32_t limit;
    bool capped;
    std::string want;
  };
  const Case cases[] = {
      {"", 10, false, "complete"},
      {"\n\n" + a + "\r\n\n" + b, 10, false, "a=o1@d1 o/b=o2@d2 complete"},
      {a + "\n" + odd + "\n", 10, false, "a=o1@d1 refs/other/x=o3@d3 complete"},
      {a + "\n" + b + "\n", 1, false, "a=o1@d1 truncated"},
      {a + "\nrefs/heads/c\0o4"s, 10, true, "a=o1@d1 truncated"},
      {a + "\n", 10, true, "a=o1@d1 truncated"},
      // The cap cut the last line inside its date.
      {a + "\n" + b.substr(0, b.size() - 1), 10, true, "a=o1@d1 truncated"},
      {a + "\nrefs/heads/c\0o4\n"s, 10, false, "error: unexpected git for-each-ref output shape"},
      {"refs/heads/c\0o\0d\0x\n"s, 10, false, "error: unexpected git for-each-ref output shape"},
      // A malformed line after the limit is never reached.
      {a + "\n" + b + "\nrefs/heads/c\0o4\n"s, 1, false, "a=o1@d1 truncated"},
      {to_tree + "\n" + nested + "\n" + a + "\n", 10, false, "n=c1@d4 a=o1@d1 complete"},
      {to_tree + "\n" + nested + "\n" + a + "\n", 1, false, "n=c1@d4 truncated"},
      {to_tree + "\n" + a + "\n", 1, false, "a=o1@d1 complete"},
  };
  for (const auto& c : cases) EXPECT_EQ(listed(c.text, c.limit, c.capped, peeled), c.want) << c.text;
  // Unpeeled, a tag of a tag is not listed at all.
  EXPECT_EQ(listed(nested + "\n" + a, 10, false), "a=o1@d1 complete");
  // parse_refs, which takes text, limit and capped without a peeled map, agrees with the case
  // above.
  EXPECT_EQ(parse_refs(nested + "\n" + a, 10, false)->refs.size(), 1u);
}

}  // namespace
}  // namespace zorv::git

namespace zorv::git {
namespace {

// What each operation makes of git output it cannot use, with a stand-in git
// whose answers the case chooses per command.
TEST_F(GitState, GitFailuresBecomeTheirMessages) {
  const std::string discover = "rev-parse) printf '%s\\n%s\\n' \"$2\" \"$2/.git\" ;;\n";
  // Here rev-parse answers discovery only when its fourth argument is --show-toplevel. Any other
  // revision resolves to 1234abcd.
  const std::string resolves = "rev-parse) if [ \"$4\" = --show-toplevel ]; then printf '%s\\n%s\\n' \"$2\" \"$2/.git\";"
                               " else echo 1234abcd; fi ;;\n";
  struct Case {
    std::string commands;  // arms of a `case "$3"`
    size_t op;
    json input;
    std::string want;
  };
  const json show_input = {{"path", "."}, {"files", json::array({json{{"file", "f"}}})}};
  const Case cases[] = {
      {"rev-parse) printf '/only/a/root' ;;\n", kGitState, {{"path", "."}},
       "io_error: git rev-parse returned an unexpected shape"},
      {discover + "status) echo '  no status here ' >&2; exit 128 ;;\n", kGitState, {{"path", "."}},
       "io_error: git status failed: no status here"},
      {discover + "status) printf '1 bad\\0' ;;\n", kGitState, {{"path", "."}},
       "io_error: unparsable git status output: malformed status entry: bad"},
      {discover + "status) printf '# branch.head main\\0' ;;\n", kGitState, {{"path", "."}},
       R"({"branch":"main","head_oid":null,"in_progress":null,"root":")" + root_ +
           R"(/.","staged_count":0,"unstaged_count":0,"untracked_count":0,"upstream":null,"variant":"state"})"},
      {discover + "for-each-ref) echo ' bad ref ' >&2; exit 1 ;;\n", kGitRefs, {{"path", "."}},
       "io_error: git for-each-ref failed: bad ref"},
      {discover + "for-each-ref) printf 'refs/heads/x\\0only two\\n' ;;\n", kGitRefs, {{"path", "."}},
       "io_error: unexpected git for-each-ref output shape"},
      {resolves + "ls-tree) exit 128 ;;\n", testing::kGitShowFile, show_input, "io_error: git ls-tree failed"},
      {resolves + "ls-tree) head -c 16385 /dev/zero ;;\n", testing::kGitShowFile, show_input,
       "io_error: git ls-tree failed"},
      {resolves + "ls-tree) printf '100644 blob 99\\tf\\0' ;;\ncat-file) exit 128 ;;\n", testing::kGitShowFile,
       show_input, "io_error: git cat-file failed for a listed blob: 1234abcd:f"},
      {"rev-parse) kill -KILL $$ ;;\n", kGitState, {{"path", "."}}, "io_error: git was terminated by a signal"},
  };
  for (const auto& c : cases) {
    // Each case's arms are wrapped in a case on "$3", the argument the arms match on.
    fake_git("case \"$3\" in\n" + c.commands + "esac\n");
    ScopedPath path(fake_path());
    EXPECT_EQ(call(c.op, c.input), c.want) << c.commands;
  }
}

}  // namespace
}  // namespace zorv::git
