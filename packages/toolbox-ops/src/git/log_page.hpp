#pragma once
// git.log_page v2: the history of a set of refs in pages, newest first in
// topological order, continued by a cursor that pins the walk's anchor
// commits.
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

inline constexpr uint32_t kDefaultLogLimit = 50;
inline constexpr uint32_t kMaxLogLimit = 200;
inline constexpr size_t kMaxLogRefs = 32;

struct GitLogPageInputV2 {
  std::string path;
  uint32_t limit = kDefaultLogLimit;
  std::optional<std::string> cursor;
  std::optional<std::vector<std::string>> refs;
};
const wire::Record<GitLogPageInputV2>& describe(wire::tag_t<GitLogPageInputV2>);

struct GitLogPageV2 {
  std::string root;
  std::optional<std::string> head_oid;
  std::optional<std::vector<GitTipV2>> tips;
  std::vector<GitCommitV2> commits;
  std::optional<std::string> next_cursor;
};
const wire::Record<GitLogPageV2>& describe(wire::tag_t<GitLogPageV2>);

struct GitLogPageExpiredCursorV1 {
  bool operator==(const GitLogPageExpiredCursorV1&) const = default;
};

struct GitLogPageResultV2
    : std::variant<GitLogPageV2, GitLogPageExpiredCursorV1, GitNotARepoV1, GitUnavailableV1> {
  using Base = std::variant<GitLogPageV2, GitLogPageExpiredCursorV1, GitNotARepoV1, GitUnavailableV1>;
  using Base::Base;
  GitLogPageResultV2() : Base(GitNotARepoV1{}) {}
};
const wire::Union<GitLogPageResultV2>& describe(wire::tag_t<GitLogPageResultV2>);

// Appends `tip` unless a tip of the same name is already there.
void push_tip(std::vector<GitTipV2>& tips, GitTipV2 tip);

// A full ref without its "refs/heads/", "refs/remotes/" or "refs/tags/".
std::string_view short_ref(std::string_view full);

boost::asio::awaitable<Result<GitLogPageResultV2, ops::OperationError>> log_page(GitLogPageInputV2 in,
                                                                                 ops::OperationContext ctx);

struct GitLogPageOperationV2 {
  static constexpr std::string_view name = "git.log_page";
  static constexpr uint32_t version = 2;
  static constexpr bool needs_gateway_http = false;
  using Input = GitLogPageInputV2;
  using Output = GitLogPageResultV2;
  static boost::asio::awaitable<Result<Output, ops::OperationError>> run(Input in, ops::OperationContext ctx) {
    return log_page(std::move(in), std::move(ctx));
  }
};

std::unique_ptr<ops::Operation> make_git_log_page_operation();

}  // namespace zorv::git
