// The catalogue rows of the git operations and the shapes their schema
// documents take.
#include <gtest/gtest.h>

#include "fs_ops_support.hpp"
#include "git/wire_types.hpp"
#include "git_support.hpp"

namespace zorv::git {
namespace {

using nlohmann::json;
using zorv::fs::testing::catalogue_row;
using zorv::fs::testing::schema_at;
using zorv::fs::testing::variant_shapes;

// Each catalogue row reads as "name version: input type -> result type". None of these four
// operations needs the gateway's HTTP.
TEST(GitSchemas, CatalogueRows) {
  EXPECT_EQ(catalogue_row(testing::kGitState), "git.state v1: GitStateInputV1 -> GitStateResultV1");
  EXPECT_EQ(catalogue_row(testing::kGitCommitInfo),
            "git.commit_info v1: GitCommitInfoInputV1 -> GitCommitInfoResultV1");
  EXPECT_EQ(catalogue_row(testing::kGitShowFile), "git.show_file v1: GitShowFileInputV1 -> GitShowFileResultV1");
  EXPECT_EQ(catalogue_row(testing::kGitRefs), "git.refs v1: GitRefsInputV1 -> GitRefsResultV1");
  for (size_t i : {testing::kGitState, testing::kGitCommitInfo, testing::kGitShowFile, testing::kGitRefs}) {
    EXPECT_FALSE(ops::catalogue()[i].make()->needs_gateway_http()) << i;
  }
}

// Each result schema is a oneOf: the operation's own success variant first, then not_a_repo and
// git_unavailable. That fixes indexes 1 and 2 for the descriptions checked below.
TEST(GitSchemas, ResultVariantsEndWithTheSharedOutcomes) {
  const std::vector<std::string> shared = {"not_a_repo [GitNotARepoV1]: variant",
                                           "git_unavailable [GitUnavailableV1]: variant"};
  auto with_shared = [&](std::string first) {
    std::vector<std::string> v{std::move(first)};
    v.insert(v.end(), shared.begin(), shared.end());
    return v;
  };
  EXPECT_EQ(variant_shapes(schema_at(testing::kGitState).result),
            with_shared("state: variant root staged_count unstaged_count untracked_count"));
  EXPECT_EQ(variant_shapes(schema_at(testing::kGitRefs).result), with_shared("refs: variant root refs truncated"));
  EXPECT_EQ(variant_shapes(schema_at(testing::kGitCommitInfo).result),
            with_shared("commit_info: variant root commits unknown omitted"));
  EXPECT_EQ(variant_shapes(schema_at(testing::kGitShowFile).result), with_shared("files: variant root entries"));
  const json state = schema_at(testing::kGitState).result;
  EXPECT_EQ(state["oneOf"][1]["description"], "`path` is not inside a git work tree (or does not exist).");
  EXPECT_EQ(state["oneOf"][2]["description"],
            "No usable git binary on this device (including the macOS\nCommand Line Tools shim with no CLT installed).");
  // Both nullable encodings appear: an anyOf with null around a reference, and a type array for a
  // plain string.
  EXPECT_EQ(state["oneOf"][0]["properties"]["upstream"],
            json::parse(R"({"anyOf":[{"$ref":"#/$defs/GitUpstreamV1"},{"type":"null"}]})"));
  EXPECT_EQ(state["oneOf"][0]["properties"]["head_oid"]["type"], json::parse(R"(["string","null"])"));
}

TEST(GitSchemas, SharedDefinitions) {
  const json state = schema_at(testing::kGitState).result;
  // ahead is a nullable uint32, and name is the only required field of an upstream.
  EXPECT_EQ(state["$defs"]["GitUpstreamV1"]["properties"]["ahead"],
            json::parse(R"({"format":"uint32","minimum":0,"type":["integer","null"]})"));
  EXPECT_EQ(state["$defs"]["GitUpstreamV1"]["required"], json::array({"name"}));
  EXPECT_EQ(state["$defs"]["GitInProgressV1"]["enum"],
            json::array({"merge", "rebase", "cherry_pick", "revert", "bisect"}));

  const json commit = wire::root_schema<GitCommitV2>();
  // A ref kind is either one of three plain strings or the constant "head", which carries its own
  // description.
  EXPECT_EQ(commit["$defs"]["GitRefKindV2"]["oneOf"],
            json::parse(R"([{"enum":["local_branch","remote_branch","tag"],"type":"string"},)"
                        R"({"const":"head","description":"The `HEAD` marker at this commit (attached or detached).",)"
                        R"("type":"string"}])"));
  EXPECT_EQ(commit["properties"]["refs"], json::parse(R"({"description":"Decorations at this commit, in git's order )"
                                                      R"((`HEAD` first).","items":{"$ref":"#/$defs/GitRefV2"},)"
                                                      R"("type":"array"})"));
  const json kinds = wire::root_schema<GitChangeKindV1>();
  EXPECT_EQ(kinds["enum"], json::array({"modified", "type_changed", "added", "deleted", "renamed", "copied",
                                         "unmerged", "untracked"}));
}

TEST(GitSchemas, InputLimits) {
  const json refs = schema_at(testing::kGitRefs).input;
  // refs takes a limit from 1 to 1000 that defaults to 500, and path is its only required field.
  // commit_info takes 1 to 200 oids, and show_file at most 100 files.
  EXPECT_EQ(refs["properties"]["limit"],
            json::parse(R"({"default":500,"description":"Most refs to return.","format":"uint32","maximum":1000,)"
                        R"("minimum":1,"type":"integer"})"));
  EXPECT_EQ(refs["required"], json::array({"path"}));
  const json info = schema_at(testing::kGitCommitInfo).input;
  EXPECT_EQ(info["properties"]["oids"]["minItems"], 1);
  EXPECT_EQ(info["properties"]["oids"]["maxItems"], 200);
  const json show = schema_at(testing::kGitShowFile).input;
  EXPECT_EQ(show["properties"]["files"]["items"], json::parse(R"({"$ref":"#/$defs/GitShowFileSpecV1"})"));
  EXPECT_EQ(show["properties"]["files"]["maxItems"], 100);
  // The default content budget is 4194304 bytes, that is 4 × 1024 × 1024, and a file spec's oid
  // defaults to HEAD.
  EXPECT_EQ(show["properties"]["content_budget_bytes"]["default"], 4194304);
  EXPECT_EQ(show["$defs"]["GitShowFileSpecV1"]["properties"]["oid"]["default"], "HEAD");
  const json entries = schema_at(testing::kGitShowFile).result["$defs"]["GitShowFileEntryV1"];
  std::vector<std::string> titles;
  // The titles are collected in schema order, so the check also fixes the order of the six entry
  // alternatives.
  for (const auto& alt : entries["oneOf"]) titles.push_back(alt["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"GitShowFileFileV1", "GitShowFileUnknownCommitV1",
                                              "GitShowFileNotFoundV1", "GitShowFileBinaryV1", "GitShowFileTooLargeV1",
                                              "GitShowFileOmittedV1"}));
}

}  // namespace
}  // namespace zorv::git
