#pragma once
// git.pull: the checked-out branch brought up to its configured upstream,
// by fast-forward only. The upstream branch is fetched into a temporary ref
// of the pull's own (deleted again on every path), two ancestry tests
// decide whether there is anything to do, and the branch moves only by
// `merge --ff-only` after a check that nothing moved meanwhile; so the
// repository is never left in the middle of a merge.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "git/wire_types.hpp"
#include "operations/operation.hpp"

namespace zorv::git {

struct GitPullInputV1 {
  std::string path;
};
const wire::Record<GitPullInputV1>& describe(wire::tag_t<GitPullInputV1>);

struct GitPullPulledV1 {
  std::string root;
  std::string branch;
  std::string remote;
  std::string from_oid;
  std::string to_oid;
  bool operator==(const GitPullPulledV1&) const = default;
};
const wire::Record<GitPullPulledV1>& describe(wire::tag_t<GitPullPulledV1>);

// Three outcomes that name the branch and its remote and nothing else.
struct GitPullUpToDateV1 {
  std::string root;
  std::string branch;
  std::string remote;
  bool operator==(const GitPullUpToDateV1&) const = default;
};
struct GitPullDivergedV1 {
  std::string root;
  std::string branch;
  std::string remote;
  bool operator==(const GitPullDivergedV1&) const = default;
};
struct GitPullUpstreamGoneV1 {
  std::string root;
  std::string branch;
  std::string remote;
  bool operator==(const GitPullUpstreamGoneV1&) const = default;
};
const wire::Record<GitPullUpToDateV1>& describe(wire::tag_t<GitPullUpToDateV1>);
const wire::Record<GitPullDivergedV1>& describe(wire::tag_t<GitPullDivergedV1>);
const wire::Record<GitPullUpstreamGoneV1>& describe(wire::tag_t<GitPullUpstreamGoneV1>);

struct GitPullFetchFailedV1 {
  std::string root;
  std::string remote;
  int32_t exit_code = 0;
  std::string stderr_text;
  bool operator==(const GitPullFetchFailedV1&) const = default;
};
const wire::Record<GitPullFetchFailedV1>& describe(wire::tag_t<GitPullFetchFailedV1>);

struct GitPullFailedV1 {
  std::string root;
  std::string branch;
  std::string remote;
  int32_t exit_code = 0;
  std::string stderr_text;
  bool operator==(const GitPullFailedV1&) const = default;
};
const wire::Record<GitPullFailedV1>& describe(wire::tag_t<GitPullFailedV1>);

struct GitPullNoUpstreamV1 {
  std::string root;
  std::string branch;
  bool operator==(const GitPullNoUpstreamV1&) const = default;
};
const wire::Record<GitPullNoUpstreamV1>& describe(wire::tag_t<GitPullNoUpstreamV1>);

using GitPullOutcomes =
    std::variant<GitPullPulledV1, GitPullUpToDateV1, GitPullDivergedV1, GitPullUpstreamGoneV1, GitPullFetchFailedV1,
                 GitPullFailedV1, GitPullNoUpstreamV1, GitDetachedHeadV1, GitUnbornBranchV1, GitNotARepoV1,
                 GitUnavailableV1>;
struct GitPullResultV1 : GitPullOutcomes {
  using Base = GitPullOutcomes;
  using Base::Base;
  GitPullResultV1() : Base(GitNotARepoV1{}) {}
};
const wire::Union<GitPullResultV1>& describe(wire::tag_t<GitPullResultV1>);

// Whether `ancestor` is an ancestor of (or equal to) `descendant`.
boost::asio::awaitable<Result<bool, ops::OperationError>> is_ancestor(const ops::OperationContext& ctx,
                                                                      std::string root, std::string ancestor,
                                                                      std::string descendant);

// The next temporary ref a pull fetches into, "refs/zorv/pull/{pid}-{n}":
// distinct for every pull of this process, and the pid keeps processes
// sharing a repository apart.
std::string next_pull_ref();

boost::asio::awaitable<Result<GitPullResultV1, ops::OperationError>> pull(std::string path,
                                                                          ops::OperationContext ctx);

struct GitPullOperation {
  static constexpr std::string_view name = "git.pull";
  static constexpr uint32_t version = 1;
  static constexpr bool needs_gateway_http = false;
  using Input = GitPullInputV1;
  using Output = GitPullResultV1;
  static boost::asio::awaitable<Result<Output, ops::OperationError>> run(Input in, ops::OperationContext ctx) {
    return pull(std::move(in.path), std::move(ctx));
  }
};

std::unique_ptr<ops::Operation> make_git_pull_operation();

}  // namespace zorv::git
