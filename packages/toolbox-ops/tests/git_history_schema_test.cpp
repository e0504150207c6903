// The catalogue rows of git.working_tree, git.diff and git.log_page and the
// shapes of their schema documents.
#include <gtest/gtest.h>

#include "fs_ops_support.hpp"
#include "git_support.hpp"

namespace zorv::git {
namespace {

using testing::kGitDiff;
using testing::kGitLogPage;
using testing::kGitWorkingTree;

using nlohmann::json;
using zorv::fs::testing::catalogue_row;
using zorv::fs::testing::schema_at;
using zorv::fs::testing::variant_shapes;


// A catalogue row reads "name vN: Input -> Result". Each result lists its own variants first, then
// the two shared ones, not_a_repo and git_unavailable, in that order.
TEST(GitHistorySchemas, CatalogueRowsAndVariants) {
  EXPECT_EQ(catalogue_row(kGitWorkingTree),
            "git.working_tree v1: GitWorkingTreeInputV1 -> GitWorkingTreeResultV1");
  EXPECT_EQ(catalogue_row(kGitLogPage), "git.log_page v2: GitLogPageInputV2 -> GitLogPageResultV2");
  EXPECT_EQ(catalogue_row(kGitDiff), "git.diff v1: GitDiffInputV1 -> GitDiffResultV1");
  const std::string shared[] = {"not_a_repo [GitNotARepoV1]: variant", "git_unavailable [GitUnavailableV1]: variant"};
  // `own` is taken by value and the shared variants are appended to it. For the working tree, the
  // expected list is working_tree, not_a_repo, git_unavailable.
  auto shapes = [&](std::vector<std::string> own) {
    own.insert(own.end(), std::begin(shared), std::end(shared));
    return own;
  };
  EXPECT_EQ(variant_shapes(schema_at(kGitWorkingTree).result),
            shapes({"working_tree [GitWorkingTreeTreeV1]: variant root entries"}));
  // The diff and page variants show no bracketed type name, unlike the others, and unknown_rev
  // lists only the `which` property.
  EXPECT_EQ(variant_shapes(schema_at(kGitDiff).result),
            shapes({"diff: variant root to_oid entries", "unknown_rev: variant which"}));
  EXPECT_EQ(variant_shapes(schema_at(kGitLogPage).result),
            shapes({"page: variant root commits", "expired_cursor [GitLogPageExpiredCursorV1]: variant"}));
}

TEST(GitHistorySchemas, InputsDeclareTheirLimitsAndDefaults) {
  // The working-tree and diff inputs share three settings: a 512-path cap, a paths type of
  // array-or-null, and a default patch budget of 262144 bytes (256 × 1024).
  for (size_t i : {kGitWorkingTree, kGitDiff}) {
    const json in = schema_at(i).input;
    EXPECT_EQ(in["properties"]["paths"]["maxItems"], 512) << i;
    EXPECT_EQ(in["properties"]["paths"]["type"], json::parse(R"(["array","null"])")) << i;
    EXPECT_EQ(in["properties"]["patch_budget_bytes"]["default"], 262144) << i;
  }
  EXPECT_EQ(schema_at(kGitWorkingTree).input["required"], json::array({"path"}));
  // The diff input also requires `to`, while the working-tree input requires only `path`.
  EXPECT_EQ(schema_at(kGitDiff).input["required"], json::parse(R"(["path","to"])"));
  // The description is compared byte for byte, newlines and markup included, so any change to the
  // doc text of that input field must change this string too.
  EXPECT_EQ(schema_at(kGitWorkingTree).input["properties"]["paths"]["description"],
            "Restrict entries (and their patches) to these repo-root-relative\npaths — the re-scope handle after "
            "`patch_omitted`. Absent means\nthe whole tree. Paths are matched literally, never as globs.\nAt most 512 "
            "paths (they ride the git argv). Re-scoping a\nrenamed entry needs **both** its `path` and `orig_path`: "
            "a\npathspec that excludes the rename source loses the pairing and\nreports the entry as an add.");

  const json log = schema_at(kGitLogPage).input;
  // The whole `limit` object is compared, so adding any keyword breaks the test. Its maximum of
  // 200 is the page cap that the log-page tests reach with 205 commits.
  EXPECT_EQ(log["properties"]["limit"],
            json::parse(R"({"default":50,"description":"Page size, in commits.","format":"uint32","maximum":200,)"
                        R"("minimum":1,"type":"integer"})"));
  // The 32-entry refs cap matches the cap on tips that a cursor may carry.
  EXPECT_EQ(log["properties"]["refs"]["maxItems"], 32);
  EXPECT_EQ(log["required"], json::array({"path"}));
}

TEST(GitHistorySchemas, ResultMembersReferToTheSharedDefinitions) {
  const json tree = schema_at(kGitWorkingTree).result;
  // `oneOf[0]` is the working_tree variant, by the variant order checked above. Its entries refer
  // to the shared entry definition and do not inline it.
  EXPECT_EQ(tree["oneOf"][0]["properties"]["entries"],
            json::parse(R"({"items":{"$ref":"#/$defs/GitWorkingTreeEntryV1"},"type":"array"})"));
  // `staged` is written as anyOf of a reference and null, not as a nullable type, because a `$ref`
  // cannot carry a type list.
  EXPECT_EQ(tree["$defs"]["GitWorkingTreeEntryV1"]["properties"]["staged"],
            json::parse(R"({"anyOf":[{"$ref":"#/$defs/GitChangeKindV1"},{"type":"null"}],)"
                        R"("description":"Staged (index vs HEAD) change; `None` when nothing is staged."})"));

  const json diff = schema_at(kGitDiff).result;
  EXPECT_EQ(diff["$defs"]["GitDiffEntryV1"]["properties"]["kind"], json::parse(R"({"$ref":"#/$defs/GitChangeKindV1"})"));
  EXPECT_EQ(diff["$defs"]["GitDiffSideV1"]["enum"], json::parse(R"(["from","to"])"));

  const json page = schema_at(kGitLogPage).result["oneOf"][0]["properties"];
  // `tips` is nullable because continuation pages return null tips, while first pages return a
  // list.
  EXPECT_EQ(page["tips"]["type"], json::parse(R"(["array","null"])"));
  EXPECT_EQ(page["tips"]["items"], json::parse(R"({"$ref":"#/$defs/GitTipV2"})"));
  EXPECT_EQ(page["commits"], json::parse(R"({"items":{"$ref":"#/$defs/GitCommitV2"},"type":"array"})"));
}

}  // namespace
}  // namespace zorv::git
