#pragma once
// git.fetch: the remote-tracking refs of one remote brought up to date. The
// first git operation that changes the repository: refs under
// refs/remotes/ and FETCH_HEAD, never the working tree or the index.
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

struct GitFetchInputV1 {
  std::string path;
  std::optional<std::string> remote;
  bool prune = false;
};
const wire::Record<GitFetchInputV1>& describe(wire::tag_t<GitFetchInputV1>);

struct GitFetchFetchedV1 {
  std::string root;
  std::string remote;
  bool operator==(const GitFetchFetchedV1&) const = default;
};
const wire::Record<GitFetchFetchedV1>& describe(wire::tag_t<GitFetchFetchedV1>);

struct GitFetchFailedV1 {
  std::string root;
  std::string remote;
  int32_t exit_code = 0;
  std::string stderr_text;
  bool operator==(const GitFetchFailedV1&) const = default;
};
const wire::Record<GitFetchFailedV1>& describe(wire::tag_t<GitFetchFailedV1>);

struct GitFetchNoRemoteV1 {
  std::string root;
  bool operator==(const GitFetchNoRemoteV1&) const = default;
};
const wire::Record<GitFetchNoRemoteV1>& describe(wire::tag_t<GitFetchNoRemoteV1>);

struct GitFetchResultV1
    : std::variant<GitFetchFetchedV1, GitFetchFailedV1, GitFetchNoRemoteV1, GitNotARepoV1, GitUnavailableV1> {
  using Base = std::variant<GitFetchFetchedV1, GitFetchFailedV1, GitFetchNoRemoteV1, GitNotARepoV1, GitUnavailableV1>;
  using Base::Base;
  GitFetchResultV1() : Base(GitNotARepoV1{}) {}
};
const wire::Union<GitFetchResultV1>& describe(wire::tag_t<GitFetchResultV1>);

// A remote name that may go onto git's command line: not empty, not
// starting with "-" (git would read it as an option) and without NUL.
bool valid_remote_name(std::string_view name);
// invalid_input "remote is not a valid remote name".
ops::OperationError invalid_remote_name();

boost::asio::awaitable<Result<GitFetchResultV1, ops::OperationError>> fetch(GitFetchInputV1 in,
                                                                            ops::OperationContext ctx);

struct GitFetchOperation {
  static constexpr std::string_view name = "git.fetch";
  static constexpr uint32_t version = 1;
  static constexpr bool needs_gateway_http = false;
  using Input = GitFetchInputV1;
  using Output = GitFetchResultV1;
  static boost::asio::awaitable<Result<Output, ops::OperationError>> run(Input in, ops::OperationContext ctx) {
    return fetch(std::move(in), std::move(ctx));
  }
};

std::unique_ptr<ops::Operation> make_git_fetch_operation();

}  // namespace zorv::git
