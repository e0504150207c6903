/*
 * Declares the `git.diff` v1 wire types: the input, one entry per touched path, the diff body, and
 * the unknown-rev alternative. GitDiffResultV1 joins them with the shared repository outcomes.
 * GitDiffOperation exposes `diff()` under the operation's name and version, and
 * make_git_diff_operation wraps it as a runnable operation.
 */
#pragma once
// git.diff v1: the tree changes between two commits, one entry per path
// with its kind, line counts and, within a byte budget, its patch.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "git/wire_types.hpp"
#include "git/working_tree.hpp"
#include "operations/operation.hpp"

namespace zorv::git {

struct GitDiffInputV1 {
  std::string path;
  std::string to;
  std::optional<std::string> from;
  std::optional<std::vector<std::string>> paths;
  // Bytes of patch text a call may include; diff() clamps it to kPatchBudgetCeiling, and zero
  // means no patches at all.
  uint64_t patch_budget_bytes = kDefaultPatchBudget;
};
const wire::Record<GitDiffInputV1>& describe(wire::tag_t<GitDiffInputV1>);

struct GitDiffEntryV1 {
  std::string path;
  std::optional<std::string> orig_path;
  GitChangeKindV1 kind = GitChangeKindV1::Modified;
  // Both counts are absent together for binary content or when the entry's numstat record lay past
  // the capture cap.
  std::optional<uint32_t> additions;
  std::optional<uint32_t> deletions;
  // Set from the numstat record alone: true when additions could not be read.
  bool binary = false;
  std::optional<std::string> patch;
  bool patch_omitted = false;
  bool operator==(const GitDiffEntryV1&) const = default;
};
const wire::Record<GitDiffEntryV1>& describe(wire::tag_t<GitDiffEntryV1>);

// Tells the caller which input field held the rev that resolved to no commit.
enum class GitDiffSideV1 { From, To };
const wire::StringEnum<GitDiffSideV1>& describe(wire::tag_t<GitDiffSideV1>);

struct GitDiffDiffV1 {
  std::string root;
  std::optional<std::string> from_oid;
  std::string to_oid;
  std::vector<GitDiffEntryV1> entries;
  // Set only when the listing was cut, either by the capture cap or by kMaxDiffEntries; it then
  // equals entries.size().
  std::optional<uint32_t> truncated_at;
};
const wire::Record<GitDiffDiffV1>& describe(wire::tag_t<GitDiffDiffV1>);

struct GitDiffUnknownRevV1 {
  GitDiffSideV1 which = GitDiffSideV1::To;
};
const wire::Record<GitDiffUnknownRevV1>& describe(wire::tag_t<GitDiffUnknownRevV1>);

struct GitDiffResultV1 : std::variant<GitDiffDiffV1, GitDiffUnknownRevV1, GitNotARepoV1, GitUnavailableV1> {
  using Base = std::variant<GitDiffDiffV1, GitDiffUnknownRevV1, GitNotARepoV1, GitUnavailableV1>;
  using Base::Base;
  // A default-constructed result holds GitNotARepoV1, not an empty diff.
  GitDiffResultV1() : Base(GitNotARepoV1{}) {}
};
const wire::Union<GitDiffResultV1>& describe(wire::tag_t<GitDiffResultV1>);

boost::asio::awaitable<Result<GitDiffResultV1, ops::OperationError>> diff(GitDiffInputV1 in,
                                                                          ops::OperationContext ctx);

struct GitDiffOperation {
  static constexpr std::string_view name = "git.diff";
  static constexpr uint32_t version = 1;
  static constexpr bool needs_gateway_http = false;
  using Input = GitDiffInputV1;
  using Output = GitDiffResultV1;
  static boost::asio::awaitable<Result<Output, ops::OperationError>> run(Input in, ops::OperationContext ctx) {
    return diff(std::move(in), std::move(ctx));
  }
};

std::unique_ptr<ops::Operation> make_git_diff_operation();

}  // namespace zorv::git
