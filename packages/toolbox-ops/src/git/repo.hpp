#pragma once
// What every git operation needs to know about the repository that holds
// its input path, each fact from one small git command. The coroutines take
// their arguments by value (the context apart): they start only when
// awaited, after the caller's temporaries are gone.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "git/parse.hpp"
#include "git/runner.hpp"
#include "git/wire_types.hpp"
#include "operations/context.hpp"
#include "operations/error.hpp"
#include "util/result.hpp"

namespace zorv::git {

// A work tree: both paths exactly as git printed them (raw bytes; they go
// back to git as -C arguments unchanged).
struct Repo {
  std::string root;
  std::string git_dir;
};
struct NotARepo {};

using RepoDiscovery = std::variant<Repo, NotARepo, GitUnavailable>;

// The repository holding `path` ("~" expanded, relative paths joined to the
// workdir). A path holding a NUL is refused before git sees it: the system
// would stop reading it there and look at another directory. A repository
// git refuses because another user owns it is an io_error with git's own
// words and its safe.directory hint, not NotARepo: as "not a repository"
// the user could never tell why, nor how to allow it.
boost::asio::awaitable<Result<RepoDiscovery, ops::OperationError>> discover_repo(std::string path,
                                                                                const ops::OperationContext& ctx);

// The result an operation answers when discovery found no repository or
// no usable git; none when it found a repository.
template <class Out>
std::optional<Out> repo_outcome(const RepoDiscovery& found) {
  if (std::holds_alternative<NotARepo>(found)) return Out(GitNotARepoV1{});
  if (std::holds_alternative<GitUnavailable>(found)) return Out(GitUnavailableV1{});
  return std::nullopt;
}

// The discovery's text for the rev-parse output, split into its two lines.
Result<Repo, ops::OperationError> parse_discovery(std::string_view out);

// One porcelain-v2 status pass, the pathspec limited to `paths` when given.
boost::asio::awaitable<Result<StatusReport, ops::OperationError>> read_status(
    std::string root, const ops::OperationContext& ctx, std::optional<std::vector<std::string>> paths,
    size_t stdout_cap);

// git's standard output as trimmed text when it exits 0, else none.
boost::asio::awaitable<Result<std::optional<std::string>, ops::OperationError>> git_trimmed_stdout(
    std::string root, std::vector<std::string> args, const ops::OperationContext& ctx);

// The checked-out branch: HEAD's target without "refs/heads/". None when
// HEAD is detached or names no branch (git then counts it as on no branch).
// Not git's --short form, which makes "main" "heads/main" once a tag, a
// remote or HEAD shares the name, a branch no configuration knows.
boost::asio::awaitable<Result<std::optional<std::string>, ops::OperationError>> head_branch(
    std::string root, const ops::OperationContext& ctx);

// The full id of the commit `rev` names, or none.
boost::asio::awaitable<Result<std::optional<std::string>, ops::OperationError>> resolve_commit(
    std::string root, std::string rev, const ops::OperationContext& ctx);

// The tip for a ref: `name` with the commit `rev` peels to, or none.
boost::asio::awaitable<Result<std::optional<GitTipV2>, ops::OperationError>> resolve_ref_commit(
    std::string root, std::string name, std::string rev, const ops::OperationContext& ctx);

// The remote a fetch or push addresses: the requested one, else the
// checked-out branch's configured remote, else "origin"; none unless it is
// one of the configured remotes.
boost::asio::awaitable<Result<std::optional<std::string>, ops::OperationError>> branch_remote(
    std::string root, const ops::OperationContext& ctx, std::optional<std::string> requested);

// The multi-step flow the git directory shows to be under way.
std::optional<GitInProgressV1> in_progress(const std::string& git_dir);
// The same look, on the blocking pool: the git directory may sit on a mount
// that hangs, and the runtime thread must not wait for it. A look that
// could not run (no thread to be had) or threw fails as `operation`'s
// internal error: it found nothing, which is not "nothing in progress".
boost::asio::awaitable<Result<std::optional<GitInProgressV1>, ops::OperationError>> in_progress_on_pool(
    std::string git_dir, std::string operation);

// "--" and one ":(literal)<path>" per path when a list is given, even an
// empty one; nothing without a list.
void append_pathspec(std::vector<std::string>& args, const std::optional<std::vector<std::string>>& paths);

// "{what} failed: {trimmed stderr}" as io_error.
ops::OperationError git_failed(std::string_view what, const GitOutput& out);

}  // namespace zorv::git
