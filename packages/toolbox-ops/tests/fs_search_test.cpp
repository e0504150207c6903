/*
 * Tests for fs.search. The fixture's search fills in a default root and entry budget, and found
 * reduces each reply to its matched paths and truncated flag. The tests fix the result order
 * (shallower depths first, byte order within a depth) and show how max_entries stops the walk and
 * sets truncated. They also cover pruning by name, the hidden and gitignore switches, how links
 * are typed, which input check fails first, unreadable directories, the thread count leaving the
 * answer unchanged, cancellation, and the catalogue schema.
 */
#include "search/fs_search.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fs_ops_support.hpp"

namespace zorv::search {
namespace {

using json = nlohmann::json;
using fs::testing::call;
using fs::testing::SearchOpsTest;
using Paths = std::vector<std::string>;

class FsSearch : public SearchOpsTest {
 protected:

  // Defaults are added only when the key is absent, so a case can still supply its own root or
  // budget. A missing max_entries can only be tested by calling run directly.
  std::string search(json input) const {
    if (!input.contains("path")) input["path"] = ".";
    if (!input.contains("max_entries")) input["max_entries"] = 1000;
    return run<FsSearchOperationV1>(input);
  }
  // The paths found and the truncation flag, or the error text.
  json found(const json& input) const {
    const std::string out = search(input);
    // A reply that does not start with '{' is an error text such as invalid_input. It is returned
    // as a JSON string so it still compares against a case's expectation.
    if (out.empty() || out[0] != '{') return out;
    const json r = json::parse(out);
    // The not_found, not_a_directory and permission_denied variants come back whole. For entries,
    // the file types are dropped and the paths are kept in reply order.
    if (r["variant"] != "entries") return r;
    Paths paths;
    for (const auto& e : r["entries"]) paths.push_back(e["path"]);
    return {{"paths", paths}, {"truncated", r["truncated"]}};
  }
  static json hits(Paths paths, bool truncated = false) { return {{"paths", paths}, {"truncated", truncated}}; }

};

TEST_F(FsSearch, ShallowFirstThenByteOrder) {
  for (const char* f : {"b.txt", "B.txt", "a/z.txt", "a/b/c.txt", "ab", "ab.txt", "a/b/ab.txt"}) put(f, "");
  // Order for *.txt: depth 1 gives B.txt, ab.txt, b.txt, with the capital first because byte order
  // puts 'B' before 'a'. Then comes a/z.txt at depth 2, then a/b/ab.txt and a/b/c.txt at depth 3.
  // The pattern is matched against each entry's own name.
  const std::pair<json, json> cases[] = {
      {{{"pattern", "*.txt"}}, hits({"B.txt", "ab.txt", "b.txt", "a/z.txt", "a/b/ab.txt", "a/b/c.txt"})},
      {{{"pattern", "ab*"}}, hits({"ab", "ab.txt", "a/b/ab.txt"})},
      // A matching directory is returned, and its contents searched below.
      {{{"pattern", "?"}}, hits({"a", "a/b"})},
      {{{"pattern", "*"}, {"max_entries", 100}},
       hits({"B.txt", "a", "ab", "ab.txt", "b.txt", "a/b", "a/z.txt", "a/b/ab.txt", "a/b/c.txt"})},
      {{{"pattern", "nothing"}}, hits({})},
      {{{"path", "a"}, {"pattern", "*.txt"}}, hits({"a/z.txt", "a/b/ab.txt", "a/b/c.txt"})},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(found(input), expected) << input;
  // With an absolute root the reported paths are absolute too. From a/b only c.txt matches c*.
  EXPECT_EQ(call<FsSearchOperationV1>({{"path", root_ + "/a/b"}, {"pattern", "c*"}, {"max_entries", 5}}, root_ + "/a/b/x"),
            json({{"entries", {{{"file_type", "file"}, {"path", root_ + "/a/b/c.txt"}}}}, {"truncated", false},
                  {"variant", "entries"}})
                .dump());
}

TEST_F(FsSearch, TheBudgetStopsTheWalkAndSetsTruncated) {
  for (int i = 0; i < 5; ++i) put('f' + std::to_string(i), "");
  put("d1/g", "");
  put("d1/h", "");
  put("d1/deeper/k", "");
  // Two of the five at depth 1; which two is up to the walk.
  const json two = found({{"pattern", "f*"}, {"max_entries", 2}});
  EXPECT_EQ(two["paths"].size(), 2u);
  EXPECT_EQ(two["truncated"], true);
  // Exactly the budget in the whole tree is complete.
  EXPECT_EQ(found({{"pattern", "f*"}, {"max_entries", 5}}), hits({"f0", "f1", "f2", "f3", "f4"}));
  // Exactly the budget at depth 1 and more below: the depth-1 matches, and
  // the walk learnt that there was more.
  EXPECT_EQ(found({{"pattern", "[fd]*"}, {"max_entries", 6}}), hits({"d1", "f0", "f1", "f2", "f3", "f4"}, true));
  // The budget counts across depths. g and h at depth 2 fill a budget of two while k waits at
  // depth 3, so truncated is set. With a budget of three every match fits, and truncated stays
  // false even though the budget is used exactly.
  EXPECT_EQ(found({{"pattern", "[ghk]"}, {"max_entries", 2}}), hits({"d1/g", "d1/h"}, true));
  EXPECT_EQ(found({{"pattern", "[ghk]"}, {"max_entries", 3}}), hits({"d1/g", "d1/h", "d1/deeper/k"}));
}

TEST_F(FsSearch, PruneHiddenAndIgnoreSwitches) {
  put(".git/HEAD", "");
  put(".gitignore", "build/\n");
  put(".env", "");
  put("build/out/app", "");
  put("node_modules/x/package.json", "");
  put("src/node_modules/y", "");
  put("src/node/z", "");
  put("src/Node_Modules/w", "");
  struct Case {
    json input;
    json expected;
  };
  // Prune names are compared whole and case-sensitively. Pruning node_modules leaves
  // src/Node_Modules searched, pruning node leaves node_modules searched, and a pruned directory
  // is itself left out of the results. With the defaults, hidden names are skipped and the
  // .gitignore excludes build/.
  const Case cases[] = {
      {{{"pattern", "node*"}, {"prune", {"node_modules"}}}, hits({"src/node"})},
      {{{"pattern", "*"}, {"prune", {"node_modules", "src"}}}, hits({})},
      {{{"pattern", "[wyz]"}, {"prune", {"node"}}}, hits({"src/Node_Modules/w", "src/node_modules/y"})},
      {{{"pattern", "app"}}, hits({})},
      {{{"pattern", "app"}, {"respect_gitignore", false}}, hits({"build/out/app"})},
      {{{"pattern", ".*"}}, hits({})},
      {{{"pattern", ".*"}, {"respect_gitignore", false}}, hits({})},
      {{{"pattern", ".*"}, {"include_hidden", true}}, hits({".env", ".git", ".gitignore"})},
      {{{"pattern", "HEAD"}, {"include_hidden", true}}, hits({".git/HEAD"})},
      {{{"pattern", "HEAD"}, {"include_hidden", true}, {"prune", {".git"}}}, hits({})},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.input), c.expected) << c.input;
  // A root whose own name is pruned is still searched.
  EXPECT_EQ(found({{"path", "node_modules"}, {"pattern", "*.json"}, {"prune", {"node_modules"}}}),
            hits({"node_modules/x/package.json"}));
  // A hidden root is searched; its hidden children are not.
  put(".config/a.toml", "");
  put(".config/.b", "");
  // The hidden-name rule applies only below the root, so .config is walked while .config/.b is
  // left out.
  EXPECT_EQ(found({{"path", ".config"}, {"pattern", "*"}}), hits({".config/a.toml"}));
}

TEST_F(FsSearch, LinksAreMatchedByNameAndTypedByTarget) {
  put("dir/inner.txt", "");
  link("dir", "x.txt");
  link("missing", "gone.txt");
  put("plain.txt", "");
  // gone.txt points nowhere and gets a null file_type. x.txt takes the directory type from its
  // target but is not walked into: inner.txt appears only under dir.
  EXPECT_EQ(search({{"pattern", "*.txt"}}),
            json({{"entries",
                   {{{"file_type", nullptr}, {"path", "gone.txt"}},
                    {{"file_type", "file"}, {"path", "plain.txt"}},
                    {{"file_type", "directory"}, {"path", "x.txt"}},
                    {{"file_type", "file"}, {"path", "dir/inner.txt"}}}},
                  {"truncated", false},
                  {"variant", "entries"}})
                .dump());
  // A name that is not UTF-8 is matched and shown with U+FFFD.
  put("bad\xff.txt", "");
  EXPECT_EQ(found({{"pattern", "bad*"}}), hits({"bad\xEF\xBF\xBD.txt"}));
}

TEST_F(FsSearch, ChecksRunInOrderRootPatternBudget) {
  put("file", "");
  // Each case breaks the checks from some point on, and the earliest broken check decides the
  // reply. A missing root gives not_found even with a bad pattern and a zero budget. The last case
  // gives the input as a positional array.
  const std::pair<json, std::string> cases[] = {
      {{{"path", "nothing"}, {"pattern", "***"}, {"max_entries", 0}},
       json{{"path", root_ + "/nothing"}, {"variant", "not_found"}}.dump()},
      {{{"path", "file"}, {"pattern", "*"}, {"max_entries", 1}},
       json{{"path", root_ + "/file"}, {"variant", "not_a_directory"}}.dump()},
      {{{"path", "."}, {"pattern", "***"}, {"max_entries", 0}},
       "invalid_input: invalid glob pattern \"***\": Pattern syntax error near position 2: wildcards are either "
       "regular `*` or recursive `**`"},
      {{{"path", "."}, {"pattern", "*"}, {"max_entries", 0}}, "invalid_input: max_entries must be >= 1"},
      {{{"path", "."}, {"pattern", "*"}}, "invalid_input: invalid fs.search input: missing field `max_entries`"},
      {{{"path", "."}, {"pattern", "*"}, {"max_entries", 1}, {"prune", nullptr}},
       "invalid_input: invalid fs.search input: invalid type: null, expected a sequence"},
      {json::array({".", "file", true, false, json::array(), 5}), R"({"entries":[{"file_type":"file","path":"file"}],"truncated":false,"variant":"entries"})"},
  };
  for (const auto& [input, expected] : cases) {
    // Only the start of the reply, as long as the expected text, is compared.
    EXPECT_EQ(run<FsSearchOperationV1>(input).substr(0, expected.size()), expected) << input;
  }
}

TEST_F(FsSearch, UnreadableRootIsRefusedAndUnreadableSubdirectoriesAreSkipped) {
  put("shut/x", "");
  put("open/inner/x", "");
  put("open/x", "");
  ::chmod(at("shut").c_str(), 0);
  ::chmod(at("open/inner").c_str(), 0);
  // The modes were set before switching users. as_nobody yields nothing when no unprivileged user
  // exists, and the test is then skipped.
  const auto got = fs::testing::as_nobody([&] {
    // The capture sits inside the lambda, so only warnings from these two searches are appended
    // after the replies.
    zorv::testing::LogCapture log;
    std::string out = search({{"path", "shut"}, {"pattern", "*"}}) + "\n" + search({{"path", "open"}, {"pattern", "x"}});
    for (const auto& l : log.lines) out += "\n" + l;
    return out;
  });
  if (!got) GTEST_SKIP() << fs::testing::kNoUnprivilegedUser;
  // The unreadable root is refused with permission_denied. The unreadable open/inner is skipped:
  // open/x is still returned, truncated stays false, and the skip is reported only by the single
  // warning.
  const std::string expected =
      json{{"path", root_ + "/shut"}, {"variant", "permission_denied"}}.dump() + "\n" +
      R"({"entries":[{"file_type":"file","path":"open/x"}],"truncated":false,"variant":"entries"})" +
      "\nWARN zorv_toolbox_ops::operations::fs fs.search: skipped 1 unreadable entries under " + root_ +
      "/open; the result is partial";
  EXPECT_EQ(*got, expected);
}

TEST_F(FsSearch, SameAnswerWhateverTheThreadCount) {
  for (int i = 0; i < 30; ++i) {
    const std::string d = 'd' + std::to_string(i % 7) + "/e" + std::to_string(i % 3);
    put(d + "/m" + std::to_string(i) + ".rs", "");
    put(d + "/n" + std::to_string(i), "");
  }
  put(".gitignore", "n1*\n");
  dir(".git");
  // The 30 indices give 21 distinct d/e pairs, 14 of them outside the pruned e2. 20 indices land
  // outside e2 with two files each, and the .gitignore drops 8 n1* names, giving 7 + 14 + 32. That
  // count means the gitignore is respected and hidden entries are left out.
  FsSearchInputV1 in{".", "*", true, false, {"e2"}, 10000};
  auto ctx = fs::testing::context(root_);
  auto one = FsSearchOperationV1::run_with(in, ctx, 1);
  ASSERT_TRUE(one.ok());
  for (unsigned threads : {2u, 8u}) {
    auto many = FsSearchOperationV1::run_with(in, ctx, threads);
    ASSERT_TRUE(many.ok());
    // The encoded results must match byte for byte, so neither entry order nor truncated may
    // depend on how the work is split across threads.
    EXPECT_EQ(wire::encode(*many), wire::encode(*one)) << threads;
  }
  EXPECT_EQ(std::get<FsSearchEntries>(*one).entries.size(), 7u + 14u + 32u);
}

TEST_F(FsSearch, CancellationDiscardsTheMatches) {
  put("a/b", "");
  auto ctx = fs::testing::context(root_);
  ctx.cancel.cancel();
  auto out = FsSearchOperationV1::run(FsSearchInputV1{".", "*", true, false, {}, 10}, ctx);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message, "fs.search was cancelled while it was running");
}

TEST_F(FsSearch, CatalogueRowAndSchema) {
  // Catalogue index 3 must stay fs.search. The schema requires max_entries with a minimum of 1 and
  // gives prune an empty default.
  EXPECT_EQ(fs::testing::catalogue_row(3), "fs.search v1: FsSearchInputV1 -> FsSearchResultV1");
  const auto schema = fs::testing::schema_at(3);
  EXPECT_EQ(fs::testing::variant_shapes(schema.result),
            (Paths{"entries: variant entries truncated", "not_found [FsPathNotFoundV1]: variant path",
                   "not_a_directory [FsPathNotADirectoryV1]: variant path",
                   "permission_denied [FsSearchPermissionDeniedV1]: variant path"}));
  EXPECT_EQ(schema.input["required"], json::array({"path", "pattern", "max_entries"}));
  EXPECT_EQ(schema.input["properties"]["max_entries"]["minimum"], 1);
  EXPECT_EQ(schema.input["properties"]["prune"]["default"], json::array());
  EXPECT_TRUE(schema.result.at("$defs").contains("FsSearchEntryV1"));
}

}  // namespace
}  // namespace zorv::search
