#pragma once
// git.working_tree v1: the branch state and every changed path of a work
// tree, with line counts and, within a byte budget, the patches.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "git/wire_types.hpp"
#include "operations/operation.hpp"

namespace zorv::git {

inline constexpr size_t kMaxPathspecs = 512;
inline constexpr uint64_t kDefaultPatchBudget = 262144;
inline constexpr uint64_t kPatchBudgetCeiling = 4194304;
inline constexpr size_t kMaxDiffEntries = 5000;

// Schema texts the diff operations share.
inline const wire::Lines kPatchBudgetDoc = {"Total budget for `patch` text across all entries, in bytes.",
                                            "Entries whose patch does not fit report `patch_omitted`; fetch",
                                            "them by re-scoping with `paths`. Clamped to a 4 MiB ceiling."};
inline const wire::Lines kEntryPathDoc = {"Repo-root-relative path (the destination side of a rename or copy)."};
inline const wire::Lines kBinaryDoc = {"The content is binary: no text patch or line counts exist."};

struct GitWorkingTreeInputV1 {
  std::string path;
  std::optional<std::vector<std::string>> paths;
  uint64_t patch_budget_bytes = kDefaultPatchBudget;
};
const wire::Record<GitWorkingTreeInputV1>& describe(wire::tag_t<GitWorkingTreeInputV1>);

struct GitWorkingTreeEntryV1 {
  std::string path;
  std::optional<std::string> orig_path;
  std::optional<GitChangeKindV1> staged;
  std::optional<GitChangeKindV1> unstaged;
  std::optional<uint32_t> additions;
  std::optional<uint32_t> deletions;
  bool binary = false;
  std::optional<std::string> patch;
  bool patch_omitted = false;
  bool operator==(const GitWorkingTreeEntryV1&) const = default;
};
const wire::Record<GitWorkingTreeEntryV1>& describe(wire::tag_t<GitWorkingTreeEntryV1>);

struct GitWorkingTreeTreeV1 {
  std::string root;
  std::optional<std::string> head_oid;
  std::optional<std::string> branch;
  std::optional<GitUpstreamV1> upstream;
  std::optional<GitInProgressV1> in_progress;
  std::vector<GitWorkingTreeEntryV1> entries;
  std::optional<uint32_t> truncated_at;
};
const wire::Record<GitWorkingTreeTreeV1>& describe(wire::tag_t<GitWorkingTreeTreeV1>);

struct GitWorkingTreeResultV1 : std::variant<GitWorkingTreeTreeV1, GitNotARepoV1, GitUnavailableV1> {
  using Base = std::variant<GitWorkingTreeTreeV1, GitNotARepoV1, GitUnavailableV1>;
  using Base::Base;
  GitWorkingTreeResultV1() : Base(GitNotARepoV1{}) {}
};
const wire::Union<GitWorkingTreeResultV1>& describe(wire::tag_t<GitWorkingTreeResultV1>);

// "paths exceeds the 512-entry cap", or a path git would read short; none
// when the list may go to git.
std::optional<ops::OperationError> check_pathspecs(const std::optional<std::vector<std::string>>& paths);

// Attaches a patch to an entry when it fits the remaining budget, whole or
// not at all; an entry left without one says so, and a later, smaller
// patch may still fit.
template <class Entry>
void offer_patch(Entry& e, std::optional<std::string>& patch, uint64_t& budget) {
  if (!patch || patch->size() > budget) {
    e.patch_omitted = true;
    return;
  }
  budget -= patch->size();
  e.patch = std::move(*patch);
}

boost::asio::awaitable<Result<GitWorkingTreeResultV1, ops::OperationError>> working_tree(GitWorkingTreeInputV1 in,
                                                                                         ops::OperationContext ctx);

struct GitWorkingTreeOperation {
  static constexpr std::string_view name = "git.working_tree";
  static constexpr uint32_t version = 1;
  static constexpr bool needs_gateway_http = false;
  using Input = GitWorkingTreeInputV1;
  using Output = GitWorkingTreeResultV1;
  static boost::asio::awaitable<Result<Output, ops::OperationError>> run(Input in, ops::OperationContext ctx) {
    return working_tree(std::move(in), std::move(ctx));
  }
};

std::unique_ptr<ops::Operation> make_git_working_tree_operation();

}  // namespace zorv::git
