// git.commit_info and git.show_file against real repositories.
#include <unistd.h>

#include "git/commit_info.hpp"
#include "git/show_file.hpp"
#include "git_support.hpp"

namespace zorv::git {
namespace {

using namespace std::string_literals;
using nlohmann::json;
using testing::GitTest;
using testing::kGitCommitInfo;
using testing::kGitShowFile;

class GitCommitInfo : public GitTest {
 protected:
  std::string info(const std::string& path, json oids) {
    return call(kGitCommitInfo, {{"path", path}, {"oids", std::move(oids)}});
  }
};

// "plain" is only a directory, so a case that passes the id checks ends in not_a_repo; that result
// shows the ids were accepted before any repository lookup.
TEST_F(GitCommitInfo, IdsAreCheckedBeforeTheRepositoryIsLookedFor) {
  dir("plain");
  const std::string hex40(40, 'a');
  struct Case {
    json oids;
    std::string want;
  };
  // Bounds traced from the cases: 0 and 201 entries fail while 200 pass; 3 hex digits ("abc") and
  // 65 fail while 4 ("abcd") and 64 pass; upper case is accepted; one "HEAD" or one non-hex letter
  // among good ids fails the whole list; a non-string element fails earlier, in decoding.
  const Case cases[] = {
      {json::array(), "invalid_input: oids must hold 1 to 200 entries"},
      {json(std::vector<std::string>(201, "abcd")), "invalid_input: oids must hold 1 to 200 entries"},
      {json::array({"abc"}), "invalid_input: oids must be hex commit ids"},
      {json::array({std::string(65, 'a')}), "invalid_input: oids must be hex commit ids"},
      {json::array({"abcd", "HEAD"}), "invalid_input: oids must be hex commit ids"},
      {json::array({"abcg"}), "invalid_input: oids must be hex commit ids"},
      {json::array({"ABCD", hex40, std::string(64, 'F')}), R"({"variant":"not_a_repo"})"},
      {json(std::vector<std::string>(200, "abcd")), R"({"variant":"not_a_repo"})"},
      {json::array({1}), "invalid_input: invalid git.commit_info input: invalid type: integer `1`, expected a string"},
  };
  // Dumping c.oids into the failure message names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(info("plain", c.oids), c.want) << c.oids.dump();
}

TEST_F(GitCommitInfo, RecordsInInputOrderWithUnknownsEchoed) {
  init("r");
  put("r/f", "1\n");
  const std::string root_commit = commit("r", "root subject\n\nbody line\n\n\n");
  // Build a history with a real merge: side and main each gain a commit, then a --no-ff merge
  // gives HEAD two parents.
  git("r", {"checkout", "-q", "-b", "side"});
  put("r/g", "2\n");
  const std::string side = commit("r", "side", "2024-02-03T04:05:06-05:00");
  git("r", {"checkout", "-q", "main"});
  put("r/h", "3\n");
  const std::string ours = commit("r", "ours");
  git("r", {"merge", "-q", "--no-ff", "-m", "merge side", "side"});
  const std::string merge = rev("r", "HEAD");

  // Five ids go in: the root, its 7-digit prefix, two unknowns and the merge. Three records come
  // back in input order, and both unknowns are echoed exactly as given, case and all, not folded
  // together.
  auto got = json::parse(info("r", {root_commit, root_commit.substr(0, 7), "deadbeef", merge, "DEADBEEF"}));
  EXPECT_EQ(got["variant"], "commit_info");
  EXPECT_EQ(got["root"], root_ + "/r");
  EXPECT_EQ(got["unknown"], json::array({"deadbeef", "DEADBEEF"}));
  // omitted stays empty when the whole log output was captured.
  EXPECT_EQ(got["omitted"], json::array());
  ASSERT_EQ(got["commits"].size(), 3u);
  EXPECT_EQ(got["commits"][0].dump(),
            R"({"author_email":"ada@example.test","author_name":"Ada Author","authored_at":"2024-01-02T03:04:05+02:00",)"
            R"("committed_at":"2024-01-02T03:04:05+02:00","message":"root subject\n\nbody line\n","message_truncated":false,)"
            R"("oid":")" + root_commit + R"(","parents":[],"subject":"root subject"})");
  // The prefix resolves to the root commit, so its record equals the full id's record, oid
  // included.
  EXPECT_EQ(got["commits"][1], got["commits"][0]);
  // Parents keep git's order: main's tip "ours" first, then the merged "side".
  EXPECT_EQ(got["commits"][2]["parents"], json::array({ours, side}));

  // The authored time keeps the offset it was written with rather than being converted.
  EXPECT_EQ(json::parse(info("r", {side}))["commits"][0]["authored_at"], "2024-02-03T04:05:06-05:00");
  // With no known id the reply is still a commit_info body with empty lists, not an error.
  EXPECT_EQ(info("r", {"deadbeef"}),
            R"({"commits":[],"omitted":[],"root":")" + root_ + R"(/r","unknown":["deadbeef"],"variant":"commit_info"})");
  // A tree id is no commit.
  EXPECT_EQ(json::parse(info("r", {rev("r", "HEAD^{tree}")}))["unknown"].size(), 1u);
}

TEST_F(GitCommitInfo, WhatTheLogRunLeavesOut) {
  // Ids resolve to themselves; the log answers as the case file says.
  fake_git(
      "case \"$3\" in\n"
      "  rev-parse) if [ \"$4\" = --show-toplevel ]; then printf '%s\\n%s\\n' \"$2\" \"$2/.git\";"
      " else echo \"${6%^*}\"; fi ;;\n"
      "  log) case $(cat \"$2/case\") in\n"
      "    big) printf 'aaaa\\000\\000n\\000e\\000a\\000c\\000s\\000'; head -c 17000000 /dev/zero | tr '\\0' m;"
      " printf '\\000bbbb\\000\\000n\\000e\\000a\\000c\\000s\\000m\\000' ;;\n"
      "    cutauthor) printf 'aaaa\\000\\000n\\000e\\000a\\000c\\000s\\000m\\000bbbb\\000\\000';"
      " head -c 17000000 /dev/zero | tr '\\0' n ;;\n"
      "    empty) ;;\n"
      "    fail) echo '  boom ' >&2; exit 1 ;;\n"
      "  esac ;;\n"
      "esac\n");
  testing::ScopedPath path(fake_path());
  // Writes the case name into ./case, which the script reads as "$2/case", $2 being the directory
  // it also prints as the toplevel.
  auto run = [&](const std::string& which) {
    put("case", which);
    return info(".", {"aaaa", "bbbb"});
  };
  // In "big" the first message is 17000000 bytes, more than the capture keeps, so the output is
  // cut inside aaaa's message and bbbb's record is never reached.
  auto big = json::parse(run("big"));
  ASSERT_EQ(big["commits"].size(), 1u) << big.dump().substr(0, 300);
  EXPECT_EQ(big["commits"][0]["oid"], "aaaa");
  EXPECT_EQ(big["commits"][0]["message_truncated"], true);
  // Before the message come 16 bytes: "aaaa", the empty parents field and five one-letter fields,
  // each with its NUL; 16777216 captured bytes less those 16 leave the message length.
  EXPECT_EQ(big["commits"][0]["message"].get<std::string>().size(), 16777216u - 16);
  // bbbb lay past the cut, so it is listed as omitted, not as unknown.
  EXPECT_EQ(big["omitted"], json::array({"bbbb"}));
  // "cutauthor" ends aaaa's record whole and cuts bbbb inside a field after its oid: aaaa is
  // unmarked and bbbb is omitted.
  auto cut = json::parse(run("cutauthor"));
  EXPECT_EQ(cut["commits"][0]["message_truncated"], false);
  EXPECT_EQ(cut["omitted"], json::array({"bbbb"}));
  // Empty log output for ids that resolved is a shape error, not an empty result.
  EXPECT_EQ(run("empty"), "io_error: unexpected git log output shape");
  // git's stderr "  boom " reaches the message trimmed to "boom".
  EXPECT_EQ(run("fail"), "io_error: git log failed: boom");
}

TEST(GitCommitInfoParser, FieldGroups) {
  // One record as the parser reads it: oid, space-separated parents, five one-letter fields and
  // the message, each closed by a NUL.
  auto rec = [](const std::string& oid, const std::string& message) {
    return oid + "\0p1 p2\0n\0e\0a\0c\0s\0"s + message + "\0"s;
  };
  const std::string two = rec("o1", "m1\n") + rec("o2", "m2\n\n");
  struct Case {
    std::string text;
    bool truncated;
    std::string want;  // oid:message[:T] per record
  };
  // Traces: empty text yields no records whatever the flag; two ends in "m2\n\n\0", so dropping 3
  // bytes leaves "m2", which comes back marked T because truncated is true; a record that ends in
  // its NUL is never marked, even when truncated is true.
  const Case cases[] = {
      {"", false, ""},
      {"", true, ""},
      {two, false, "o1:m1\n o2:m2\n\n "},
      // Cut inside the second message: its prefix, marked.
      {two.substr(0, two.size() - 3), true, "o1:m1\n o2:m2:T "},
      // Cut inside the second author field: the second is dropped.
      {rec("o1", "m1") + "o2\0p\0Ad"s, true, "o1:m1 "},
      // Cut just behind a whole record.
      {rec("o1", "m1"), true, "o1:m1 "},
      {"o1\0\0n\0e\0a\0c\0s\0m\0"s, false, "o1:m "},
  };
  for (const auto& c : cases) {
    std::string got;
    for (const auto& r : parse_commit_info(c.text, c.truncated)) {
      got += r.oid + ":" + r.message + (r.message_truncated ? ":T" : "") + " ";
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
  // The parents field is split at spaces.
  auto parsed = parse_commit_info(rec("o1", "m"), false);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].parents, (std::vector<std::string>{"p1", "p2"}));
  // An empty parents field gives an empty list, not one empty string.
  EXPECT_TRUE(parse_commit_info("o\0\0n\0e\0a\0c\0s\0m\0"s, false)[0].parents.empty());
}

class GitShowFile : public GitTest {
 protected:
  // The budget key is sent only when given, so a nullopt budget leaves the op's default in force.
  std::string show(json files, std::optional<uint64_t> budget = std::nullopt, const std::string& path = "r") {
    json in{{"path", path}, {"files", std::move(files)}};
    if (budget) in["content_budget_bytes"] = *budget;
    return call(kGitShowFile, std::move(in));
  }
  // The entries' variants, or the error.
  std::string variants(json files, std::optional<uint64_t> budget = std::nullopt) {
    std::string out = show(std::move(files), budget);
    // A reply not starting with "{" is an error string, returned unchanged so a case can expect it
    // directly.
    if (!out.starts_with("{")) return out;
    std::string s;
    const json parsed = json::parse(out);
    for (const auto& e : parsed["entries"]) s += e["variant"].get<std::string>() + " ";
    return s;
  }
  // Specs carry only the file, so each one reads at the default commit.
  static json specs(std::initializer_list<std::string> files) {
    json a = json::array();
    for (const auto& f : files) a.push_back(json{{"file", f}});
    return a;
  }
};

// The file names give their sizes in bytes, except the named edge cases.
TEST_F(GitShowFile, BudgetSizeAndBinaryRules) {
  init("r");
  put("r/900", std::string(900, 'a'));
  put("r/200", std::string(200, 'b'));
  put("r/100", std::string(100, 'c'));
  put("r/empty", "");
  put("r/limit", std::string(1048576, 'd'));
  put("r/over", std::string(1048577, 'e'));
  put("r/bin", std::string(199, 'f') + "\0"s);
  put("r/bigbin", std::string(1048577, '\0'));
  commit("r", "files");
  struct Case {
    std::initializer_list<std::string> files;
    std::optional<uint64_t> budget;
    std::string want;
  };
  // Traces: with budget 1000, 900 is served, 900+200=1100 would pass it, so 200 is omitted, and
  // 900+100=1000 still fits; 1048576 bytes are served while one more is too_large under any
  // budget; bigbin holds only NULs yet is too_large, so size is judged before binary content.
  const Case cases[] = {
      {{"900", "200", "100"}, 1000, "file omitted file "},
      // Once something was served, only what keeps the total within the
      // budget is: even an empty file, when the total is past it already.
      {{"900", "200", "100", "empty"}, 0, "file omitted omitted omitted "},
      {{"empty", "900", "empty"}, 0, "file omitted file "},
      {{"limit", "over"}, std::nullopt, "file too_large "},
      {{"limit", "900"}, 10, "file omitted "},
      {{"bin", "bigbin", "100"}, 0, "binary too_large file "},
      // Repeats are read again and count again.
      {{"100", "100", "100"}, 250, "file file omitted "},
      // Above the ceiling is the ceiling: 4 MiB less than 5 files of 1 MiB.
      {{"limit", "limit", "limit", "limit", "limit"}, 1ull << 40, "file file file file omitted "},
  };
  // The failure message names the expected variants.
  for (const auto& c : cases) EXPECT_EQ(variants(specs(c.files), c.budget), c.want) << c.want;
}

TEST_F(GitShowFile, EntriesCarryTheResolvedCommitAndText) {
  init("r");
  put("r/a.txt", "first\n");
  put("r/*.txt", "star\n");
  put("r/bad", "x\xffy");
  put("r/dir/inner", "in\n");
  // The link's entry serves the link target text "dir/inner", not the file it points to.
  ASSERT_EQ(::symlink("dir/inner", at("r/link").c_str()), 0);
  const std::string c1 = commit("r", "one");
  put("r/a.txt", "second\n");
  const std::string c2 = commit("r", "two");
  // A spec is an object with an optional oid or a two-element array [file, oid]; here the array
  // uses a 4-digit prefix of c1.
  const json files = json::array({
      {{"file", "a.txt"}},
      {{"file", "a.txt"}, {"oid", c1}},
      json::array({"a.txt", c1.substr(0, 4)}),
      {{"file", "*.txt"}},
      {{"file", "bad"}},
      {{"file", "link"}},
      {{"file", "dir"}},
      {{"file", "dir/"}},
      {{"file", ""}},
      {{"file", "missing"}},
      {{"file", "a.txt"}, {"oid", "deadbeef"}},
  });
  // Every served entry names the full resolved commit: c2 by default, c1 for both c1 forms.
  // "*.txt" is read literally, the 0xff byte becomes U+FFFD, directories, "dir/", "" and missing
  // paths are not_found, and an unknown oid fails only its own entry.
  EXPECT_EQ(show(files), R"({"entries":[)"
                         R"({"content":"second\n","oid":")" + c2 + R"(","variant":"file"},)"
                         R"({"content":"first\n","oid":")" + c1 + R"(","variant":"file"},)"
                         R"({"content":"first\n","oid":")" + c1 + R"(","variant":"file"},)"
                         R"({"content":"star\n","oid":")" + c2 + R"(","variant":"file"},)"
                         R"({"content":"x)" "\xEF\xBF\xBD" R"(y","oid":")" + c2 + R"(","variant":"file"},)"
                         R"({"content":"dir/inner","oid":")" + c2 + R"(","variant":"file"},)"
                         R"({"variant":"not_found"},{"variant":"not_found"},{"variant":"not_found"},)"
                         R"({"variant":"not_found"},{"variant":"unknown_commit"}],"root":")" +
                         root_ + R"(/r","variant":"files"})");
}

TEST_F(GitShowFile, SubmodulesUnbornHeadAndPathsOutsideTheTree) {
  init("r");
  // Before the first commit HEAD does not resolve, so each entry is unknown_commit while the call
  // still succeeds.
  EXPECT_EQ(variants(specs({"a", "b"})), "unknown_commit unknown_commit ");
  put("r/a", "a\n");
  const std::string c = commit("r", "one");
  // A mode 160000 index entry adds a gitlink, which is no blob, so "sub" is not_found while "a" is
  // still served.
  git("r", {"update-index", "--add", "--cacheinfo", "160000," + c + ",sub"});
  git("r", {"commit", "-q", "-m", "gitlink"});
  EXPECT_EQ(variants(specs({"sub", "a"})), "not_found file ");
  // A path git refuses to look up fails the whole call.
  EXPECT_EQ(variants(specs({"a", "/etc/passwd"})), "io_error: git ls-tree failed");
}

TEST_F(GitShowFile, RequestChecksComeFirst) {
  // "plain" is no repository, so a request that passes every check ends in not_a_repo.
  dir("plain");
  json many = json::array();
  for (int i = 0; i < 101; ++i) many.push_back({{"file", "f"}});
  const std::string in = "invalid_input: invalid git.show_file input: ";
  struct Case {
    json files;
    std::string want;
  };
  // Traces: 0 and 101 specs fail; oid must be exactly "HEAD", so "head", "HEAD^" and branch names
  // fail; hex ids need 4 to 64 digits, upper case allowed; an array spec may hold 1 or 2 elements,
  // and unknown object keys are ignored.
  const Case cases[] = {
      {json::array(), "invalid_input: files must hold 1 to 100 entries"},
      {many, "invalid_input: files must hold 1 to 100 entries"},
      {json::array({{{"file", "f"}, {"oid", "head"}}}), "invalid_input: oid must be HEAD or a hex object id"},
      {json::array({{{"file", "f"}, {"oid", "HEAD^"}}}), "invalid_input: oid must be HEAD or a hex object id"},
      {json::array({{{"file", "f"}, {"oid", "main"}}}), "invalid_input: oid must be HEAD or a hex object id"},
      {json::array({{{"file", "f"}, {"oid", "abc"}}}), "invalid_input: oid must be HEAD or a hex object id"},
      {json::array({{{"file", "f"}, {"oid", std::string(65, 'a')}}}),
       "invalid_input: oid must be HEAD or a hex object id"},
      // The first failing spec decides, the oid before the file.
      {json::array({{{"file", "a\0b"s}, {"oid", "abc"}}}), "invalid_input: oid must be HEAD or a hex object id"},
      {json::array({{{"file", "a\0b"s}}, {{"file", "f"}, {"oid", "x"}}}), "invalid_input: file must not contain NUL"},
      {json::array({{{"file", "f"}, {"oid", "ABCD"}}}), R"({"variant":"not_a_repo"})"},
      // How the specs decode.
      {json("f"), in + "invalid type: string \"f\", expected a sequence"},
      {json::array({1}), in + "invalid type: integer `1`, expected struct GitShowFileSpecV1"},
      {json::array({json::array()}), in + "invalid length 0, expected struct GitShowFileSpecV1 with 2 elements"},
      {json::array({json::array({"f", "HEAD", "x"})}), in + "invalid length 3, expected fewer elements in array"},
      {json::array({{{"oid", "HEAD"}}}), in + "missing field `file`"},
      {json::array({{{"file", "f"}, {"oid", nullptr}}}), in + "invalid type: null, expected a string"},
      {json::array({json::array({"f"})}), R"({"variant":"not_a_repo"})"},
      {json::array({{{"file", "f"}, {"other", 1}}}), R"({"variant":"not_a_repo"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(kGitShowFile, {{"path", "plain"}, {"files", c.files}}), c.want) << c.files.dump();
  }
  // A budget sent as null is rejected, unlike an absent one.
  EXPECT_EQ(call(kGitShowFile, {{"path", "plain"}, {"files", specs({"f"})}, {"content_budget_bytes", nullptr}}),
            in + "invalid type: null, expected u64");
}

TEST(GitShowFileListing, FindsABlobAtExactlyThePath) {
  const std::string blob = "100644 blob 1111\ta b";
  const std::string tree = "040000 tree 2222\ta b";
  struct Case {
    std::string listing;
    bool found;
  };
  // Traces: only a blob whose path equals "a b" counts, so a tree, a gitlink or "a b/c" do not; a
  // record without a tab is skipped and the record after it still read, even without a closing
  // NUL; a non-ASCII byte in the type field fails; empty text finds nothing.
  const Case cases[] = {
      {blob + "\0"s, true},
      {tree + "\0"s, false},
      {tree + "\0"s + blob + "\0"s, true},
      {"160000 commit 3333\ta b\0"s, false},
      {"100644 blob 1111\ta b/c\0"s, false},
      {"no tab here\0"s + blob, true},
      {"100644 blob\xff 1111\ta b\0"s, false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lists_blob(c.listing, "a b"), c.found) << c.listing;
}

}  // namespace
}  // namespace zorv::git
