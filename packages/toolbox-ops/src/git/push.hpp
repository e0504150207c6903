/*
 * Declares the wire types and the entry point of git.push. The caller's input record and one
 * record per push outcome are joined with the shared repository outcomes (detached head, unborn
 * branch, not a repository, git unavailable) in the result variant. Each type has a describe
 * overload that returns its wire schema. GitPushOperation carries the operation's name and
 * version, and its run forwards straight to push. make_git_push_operation wraps it as an
 * ops::Operation.
 */
#pragma once
// git.push: the checked-out branch published to a remote. With an upstream
// a plain `git push`, so the repository's own push configuration decides
// what moves; without one nothing is pushed unless the caller asks to
// publish the branch (`push -u <remote> HEAD`). Never a force push.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "git/wire_types.hpp"
#include "operations/operation.hpp"

namespace zorv::git {

struct GitPushInputV1 {
  std::string path;
  // Defaults to false, so a branch without an upstream produces the no-upstream outcome instead of
  // being published unless the caller opts in.
  bool set_upstream = false;
};
const wire::Record<GitPushInputV1>& describe(wire::tag_t<GitPushInputV1>);

struct GitPushPushedV1 {
  std::string root;
  std::string branch;
  std::string remote;
  bool operator==(const GitPushPushedV1&) const = default;
};
const wire::Record<GitPushPushedV1>& describe(wire::tag_t<GitPushPushedV1>);

struct GitPushRejectedV1 {
  std::string root;
  std::string branch;
  std::string remote;
  std::string stderr_text;
  bool operator==(const GitPushRejectedV1&) const = default;
};
const wire::Record<GitPushRejectedV1>& describe(wire::tag_t<GitPushRejectedV1>);

struct GitPushFailedV1 {
  std::string root;
  std::string branch;
  std::string remote;
  // Carries git's exit status alongside stderr. A rejected push carries only the stderr text.
  int32_t exit_code = 0;
  std::string stderr_text;
  bool operator==(const GitPushFailedV1&) const = default;
};
const wire::Record<GitPushFailedV1>& describe(wire::tag_t<GitPushFailedV1>);

struct GitPushNoUpstreamV1 {
  std::string root;
  std::string branch;
  std::optional<std::string> remote;
  bool operator==(const GitPushNoUpstreamV1&) const = default;
};
const wire::Record<GitPushNoUpstreamV1>& describe(wire::tag_t<GitPushNoUpstreamV1>);

struct GitPushNoRemoteV1 {
  std::string root;
  std::string branch;
  bool operator==(const GitPushNoRemoteV1&) const = default;
};
const wire::Record<GitPushNoRemoteV1>& describe(wire::tag_t<GitPushNoRemoteV1>);

using GitPushOutcomes = std::variant<GitPushPushedV1, GitPushRejectedV1, GitPushFailedV1, GitPushNoUpstreamV1,
                                     GitPushNoRemoteV1, GitDetachedHeadV1, GitUnbornBranchV1, GitNotARepoV1,
                                     GitUnavailableV1>;
struct GitPushResultV1 : GitPushOutcomes {
  using Base = GitPushOutcomes;
  using Base::Base;
  // Default construction picks GitNotARepoV1 instead of the variant's first alternative, so a
  // default-built result never reads as a successful push.
  GitPushResultV1() : Base(GitNotARepoV1{}) {}
};
const wire::Union<GitPushResultV1>& describe(wire::tag_t<GitPushResultV1>);

boost::asio::awaitable<Result<GitPushResultV1, ops::OperationError>> push(GitPushInputV1 in,
                                                                          ops::OperationContext ctx);

struct GitPushOperation {
  static constexpr std::string_view name = "git.push";
  static constexpr uint32_t version = 1;
  static constexpr bool needs_gateway_http = false;
  using Input = GitPushInputV1;
  using Output = GitPushResultV1;
  // Both arguments are moved into push, and the awaitable it returns is handed back unchanged for
  // the framework to await.
  static boost::asio::awaitable<Result<Output, ops::OperationError>> run(Input in, ops::OperationContext ctx) {
    return push(std::move(in), std::move(ctx));
  }
};

std::unique_ptr<ops::Operation> make_git_push_operation();

}  // namespace zorv::git
