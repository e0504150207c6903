#pragma once
// git.commit_info: the metadata and full message of a batch of named
// commits, with the ids that name no commit echoed back and the ones the
// capture cap swallowed listed for a smaller batch.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "git/wire_types.hpp"
#include "operations/operation.hpp"

namespace zorv::git {

struct GitCommitInfoInputV1 {
  std::string path;
  std::vector<std::string> oids;
};
const wire::Record<GitCommitInfoInputV1>& describe(wire::tag_t<GitCommitInfoInputV1>);

struct GitCommitInfoV1 {
  std::string oid;
  std::vector<std::string> parents;
  std::string author_name;
  std::string author_email;
  std::string authored_at;
  std::string committed_at;
  std::string subject;
  std::string message;
  bool message_truncated = false;
  bool operator==(const GitCommitInfoV1&) const = default;
};
const wire::Record<GitCommitInfoV1>& describe(wire::tag_t<GitCommitInfoV1>);

struct GitCommitInfoListV1 {
  std::string root;
  std::vector<GitCommitInfoV1> commits;
  std::vector<std::string> unknown;
  std::vector<std::string> omitted;
};
const wire::Record<GitCommitInfoListV1>& describe(wire::tag_t<GitCommitInfoListV1>);

struct GitCommitInfoResultV1 : std::variant<GitCommitInfoListV1, GitNotARepoV1, GitUnavailableV1> {
  using Base = std::variant<GitCommitInfoListV1, GitNotARepoV1, GitUnavailableV1>;
  using Base::Base;
  GitCommitInfoResultV1() : Base(GitCommitInfoListV1{}) {}
};
const wire::Union<GitCommitInfoResultV1>& describe(wire::tag_t<GitCommitInfoResultV1>);

// The format of the log run whose output parse_commit_info reads: eight
// fields, each ended by a NUL.
inline constexpr std::string_view kCommitInfoFormat = "%H%x00%P%x00%an%x00%ae%x00%aI%x00%cI%x00%s%x00%B";

// The records of that output (lossy text), in output order. `truncated`:
// the capture cap cut it; then only the last record can be marked
// message_truncated, when the cut fell inside its message.
std::vector<GitCommitInfoV1> parse_commit_info(std::string_view text, bool truncated);

struct GitCommitInfoOperation {
  static constexpr std::string_view name = "git.commit_info";
  static constexpr uint32_t version = 1;
  static constexpr bool needs_gateway_http = false;
  using Input = GitCommitInfoInputV1;
  using Output = GitCommitInfoResultV1;
  static boost::asio::awaitable<Result<Output, ops::OperationError>> run(Input in, ops::OperationContext ctx);
};

std::unique_ptr<ops::Operation> make_git_commit_info_operation();

}  // namespace zorv::git
