#pragma once
// git.state: one look at the repository holding a directory: where its
// work tree is, what is checked out, the upstream, how many paths changed
// and what flow is under way. One discovery and one status pass.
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

struct GitStateInputV1 {
  std::string path;
};
const wire::Record<GitStateInputV1>& describe(wire::tag_t<GitStateInputV1>);

struct GitStateV1 {
  std::string root;
  std::optional<std::string> head_oid;
  std::optional<std::string> branch;
  std::optional<GitUpstreamV1> upstream;
  uint32_t staged_count = 0;
  uint32_t unstaged_count = 0;
  uint32_t untracked_count = 0;
  std::optional<GitInProgressV1> in_progress;
};
const wire::Record<GitStateV1>& describe(wire::tag_t<GitStateV1>);

struct GitStateResultV1 : std::variant<GitStateV1, GitNotARepoV1, GitUnavailableV1> {
  using Base = std::variant<GitStateV1, GitNotARepoV1, GitUnavailableV1>;
  using Base::Base;
  GitStateResultV1() : Base(GitStateV1{}) {}
};
const wire::Union<GitStateResultV1>& describe(wire::tag_t<GitStateResultV1>);

struct GitStateOperation {
  static constexpr std::string_view name = "git.state";
  static constexpr uint32_t version = 1;
  static constexpr bool needs_gateway_http = false;
  using Input = GitStateInputV1;
  using Output = GitStateResultV1;
  static boost::asio::awaitable<Result<Output, ops::OperationError>> run(Input in, ops::OperationContext ctx);
};

std::unique_ptr<ops::Operation> make_git_state_operation();

}  // namespace zorv::git
