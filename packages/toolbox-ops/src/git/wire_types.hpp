#pragma once
// The values several git operations report, each with one JSON form, and
// the two outcomes every git result carries besides its own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/wire.hpp"

namespace zorv::git {

// What happened to a path on one side of the index.
enum class GitChangeKindV1 { Modified, TypeChanged, Added, Deleted, Renamed, Copied, Unmerged, Untracked };
const wire::StringEnum<GitChangeKindV1>& describe(wire::tag_t<GitChangeKindV1>);

// The checked-out branch's upstream; the counts come from local refs and
// are absent when git could not resolve the upstream ref.
struct GitUpstreamV1 {
  std::string name;
  std::optional<uint32_t> ahead;
  std::optional<uint32_t> behind;
  bool operator==(const GitUpstreamV1&) const = default;
};
const wire::Record<GitUpstreamV1>& describe(wire::tag_t<GitUpstreamV1>);

// A multi-step flow the checkout is in the middle of.
enum class GitInProgressV1 { Merge, Rebase, CherryPick, Revert, Bisect };
const wire::StringEnum<GitInProgressV1>& describe(wire::tag_t<GitInProgressV1>);

// What a decoration ref is, from its full ref path.
enum class GitRefKindV2 { Head, LocalBranch, RemoteBranch, Tag };
const wire::StringEnum<GitRefKindV2>& describe(wire::tag_t<GitRefKindV2>);

struct GitRefV2 {
  std::string name;
  GitRefKindV2 kind = GitRefKindV2::Head;
  bool operator==(const GitRefV2&) const = default;
};
const wire::Record<GitRefV2>& describe(wire::tag_t<GitRefV2>);

// One commit of a history page.
struct GitCommitV2 {
  std::string oid;
  std::vector<std::string> parents;
  std::string author_name;
  std::string author_email;
  std::string authored_at;
  std::string committed_at;
  std::string subject;
  std::vector<GitRefV2> refs;
  bool operator==(const GitCommitV2&) const = default;
};
const wire::Record<GitCommitV2>& describe(wire::tag_t<GitCommitV2>);

// One resolved anchor of a history walk.
struct GitTipV2 {
  std::string name;
  std::string oid;
  bool operator==(const GitTipV2&) const = default;
};
const wire::Record<GitTipV2>& describe(wire::tag_t<GitTipV2>);

// The continuation cursor of a history page: none when no more commits
// follow, else "v2:<tips joined by ','>:<offset + page_count>", the sum
// saturating.
std::optional<std::string> format_cursor_v2(bool more, uint64_t page_count, const std::vector<std::string>& tips,
                                            uint64_t offset);

// ---------------------------------------------------------------- shared outcomes

struct GitNotARepoV1 {
  bool operator==(const GitNotARepoV1&) const = default;
};
struct GitUnavailableV1 {
  bool operator==(const GitUnavailableV1&) const = default;
};

// Outcomes of the operations that work on the checked-out branch.
struct GitDetachedHeadV1 {
  bool operator==(const GitDetachedHeadV1&) const = default;
};
struct GitUnbornBranchV1 {
  bool operator==(const GitUnbornBranchV1&) const = default;
};

inline const wire::Lines kNotARepoDoc = {"`path` is not inside a git work tree (or does not exist)."};
inline const wire::Lines kGitUnavailableDoc = {"No usable git binary on this device (including the macOS",
                                               "Command Line Tools shim with no CLT installed)."};

// A git result union closed by the two shared outcomes, in this order.
template <class U>
wire::Union<U> with_repo_outcomes(wire::Union<U>&& u) {
  return std::move(u)
      .template unit<GitNotARepoV1>("not_a_repo", "NotARepo", "GitNotARepoV1", kNotARepoDoc)
      .template unit<GitUnavailableV1>("git_unavailable", "GitUnavailable", "GitUnavailableV1", kGitUnavailableDoc);
}

// The description every git input gives its `path`.
inline const wire::Lines kRepoPathDoc = {"Path of a directory inside the repository, relative to the",
                                         "operation workdir. The repository is discovered from it."};
inline const wire::Lines kRootDoc = {"Absolute path of the work-tree root."};
inline const wire::Lines kGitStderrDoc = {"git's own error text, whitespace-trimmed."};
inline const wire::Lines kUnbornBranchDoc = {"The checked-out branch has no commits yet."};

}  // namespace zorv::git
