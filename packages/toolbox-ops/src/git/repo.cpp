/*
 * Helpers that the git operations build on: finding the repository for a path, reading status,
 * resolving revisions and the checked-out branch, picking a branch's remote, and spotting an
 * unfinished rebase, merge or similar flow. Most of them are coroutines that run one git command
 * through run_git in the repository root. A non-zero exit becomes either an empty optional, for
 * questions git answers by failing, or an IoError carrying git's trimmed stderr through
 * git_failed. discover_repo turns a caller's path into the root and git directory that the others
 * take.
 */
#include "git/repo.hpp"

#include <sys/stat.h>

#include "fs/foundations.hpp"
#include "operations/operation.hpp"
#include "runtime/blocking.hpp"
#include "text/text.hpp"

namespace zorv::git {

namespace asio = boost::asio;
using ops::ErrorCode;
using ops::OperationError;

OperationError git_failed(std::string_view what, const GitOutput& out) {
  // For example, "git status" with stderr "  fatal: x" followed by a line feed becomes "git status
  // failed: fatal: x".
  return OperationError{ErrorCode::IoError, std::string(what) + " failed: " + std::string(trim_ws(out.err))};
}

// Expects the top-level path, then the absolute git directory. Output without any line feed fails;
// the second line runs to the next line feed or the end, and each line loses one trailing carriage
// return.
Result<Repo, OperationError> parse_discovery(std::string_view out) {
  const size_t first = out.find('\n');
  if (first == std::string_view::npos) {
    return Err(OperationError{ErrorCode::IoError, "git rev-parse returned an unexpected shape"});
  }
  auto line = [](std::string_view l) {
    if (l.ends_with('\r')) l.remove_suffix(1);
    return std::string(l);
  };
  std::string_view rest = out.substr(first + 1);
  return Repo{line(out.substr(0, first)), line(rest.substr(0, rest.find('\n')))};
}

namespace {

// git's refusal of a repository whose owner is not the user: its first line
// in English, or in any language the hint's command, which is not
// translated (a long path may push the hint past the stderr cap).
bool refused_for_ownership(std::string_view err) {
  return err.find("detected dubious ownership") != std::string_view::npos ||
         err.find("git config --global --add safe.directory") != std::string_view::npos;
}

}  // namespace

asio::awaitable<Result<RepoDiscovery, OperationError>> discover_repo(std::string path,
                                                                    const ops::OperationContext& ctx) {
  // Rejected up front as InvalidInput, before path resolution or any git run.
  if (path.find('\0') != std::string::npos) {
    co_return Err(OperationError{ErrorCode::InvalidInput, "path must not contain NUL"});
  }
  std::string dir = fs::resolve_path(path, ctx.workdir, ctx.home);
  auto ran = try_run_git(ctx, std::move(dir), {"rev-parse", "--show-toplevel", "--absolute-git-dir"},
                         kDefaultStdoutCap);
  auto outcome = co_await std::move(ran);
  if (!outcome) co_return Err(std::move(outcome).error());
  // A missing git binary is returned as an outcome, not an error.
  if (std::holds_alternative<GitUnavailable>(*outcome)) co_return RepoDiscovery(GitUnavailable{});
  const auto& out = std::get<GitOutput>(*outcome);
  // Any other rev-parse failure counts as not a repository. Only an ownership refusal surfaces
  // git's explanation as an error instead of being reported as not a repository.
  if (out.status != 0) {
    if (refused_for_ownership(out.err)) co_return Err(git_failed("git rev-parse", out));
    co_return RepoDiscovery(NotARepo{});
  }
  auto repo = parse_discovery(out.out);
  if (!repo) co_return Err(std::move(repo).error());
  co_return RepoDiscovery(std::move(*repo));
}

void append_pathspec(std::vector<std::string>& args, const std::optional<std::vector<std::string>>& paths) {
  // No list means no pathspec at all, while an empty list still adds "--" with nothing after it.
  // Each path gets the :(literal) magic, so git reads wildcard characters in it as plain text.
  if (!paths) return;
  args.emplace_back("--");
  for (const auto& p : *paths) args.push_back(":(literal)" + p);
}

asio::awaitable<Result<StatusReport, OperationError>> read_status(std::string root,
                                                                 const ops::OperationContext& ctx,
                                                                 std::optional<std::vector<std::string>> paths,
                                                                 size_t stdout_cap) {
  std::vector<std::string> args{"status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all"};
  append_pathspec(args, paths);
  auto ran = run_git(ctx, root, std::move(args), stdout_cap);
  auto out = co_await std::move(ran);
  if (!out) co_return Err(std::move(out).error());
  if (out->status != 0) co_return Err(git_failed("git status", *out));
  // A record the cap cut off is dropped here, before the parser sees it.
  auto parsed = parse_status_v2z(through_last_nul(out->out), out->out_capped);
  if (!parsed) {
    co_return Err(OperationError{ErrorCode::IoError, "unparsable git status output: " + parsed.error()});
  }
  co_return std::move(*parsed);
}

asio::awaitable<Result<std::optional<std::string>, OperationError>> git_trimmed_stdout(
    std::string root, std::vector<std::string> args, const ops::OperationContext& ctx) {
  auto ran = run_git(ctx, root, std::move(args), kDefaultStdoutCap);
  auto out = co_await std::move(ran);
  if (!out) co_return Err(std::move(out).error());
  // A failed command yields an empty optional rather than an error; otherwise the output is
  // lossily converted and trimmed, so "main" plus a line feed becomes "main".
  if (out->status != 0) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::string(trim_ws(text::lossy_utf8(out->out))));
}

asio::awaitable<Result<std::optional<std::string>, OperationError>> head_branch(std::string root,
                                                                               const ops::OperationContext& ctx) {
  auto asking = git_trimmed_stdout(std::move(root), {"symbolic-ref", "--quiet", "HEAD"}, ctx);
  auto target = co_await std::move(asking);
  if (!target) co_return Err(std::move(target).error());
  constexpr std::string_view kHeads = "refs/heads/";
  // A detached HEAD makes symbolic-ref --quiet fail and yields none, as does a symbolic ref
  // outside refs/heads/. An unborn branch still names refs/heads/<name>, so it resolves.
  if (!*target || !(*target)->starts_with(kHeads)) co_return std::optional<std::string>();
  co_return std::optional<std::string>((*target)->substr(kHeads.size()));
}

asio::awaitable<Result<std::optional<std::string>, OperationError>> resolve_commit(std::string root,
                                                                                  std::string rev,
                                                                                  const ops::OperationContext& ctx) {
  auto trimmed =
      git_trimmed_stdout(root, {"rev-parse", "--verify", "--quiet", std::string(rev) + "^{commit}"}, ctx);
  co_return co_await std::move(trimmed);
}

asio::awaitable<Result<std::optional<GitTipV2>, OperationError>> resolve_ref_commit(
    std::string root, std::string name, std::string rev, const ops::OperationContext& ctx) {
  auto resolved = resolve_commit(root, rev, ctx);
  auto oid = co_await std::move(resolved);
  if (!oid) co_return Err(std::move(oid).error());
  // An unresolvable revision yields none, not an error.
  if (!*oid) co_return std::optional<GitTipV2>();
  co_return std::optional<GitTipV2>(GitTipV2{std::move(name), std::move(**oid)});
}

asio::awaitable<Result<std::optional<std::string>, OperationError>> branch_remote(
    std::string root, const ops::OperationContext& ctx, std::optional<std::string> requested) {
  auto ran = run_git(ctx, root, {"remote"}, kDefaultStdoutCap);
  auto listed = co_await std::move(ran);
  if (!listed) co_return Err(std::move(listed).error());
  if (listed->status != 0) co_return Err(git_failed("git remote", *listed));
  std::vector<std::string> remotes;
  const std::string names = text::lossy_utf8(listed->out);
  std::string_view rest = names;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    std::string_view l = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (l.ends_with('\r')) l.remove_suffix(1);
    // git remote prints one name per line; blank lines are skipped.
    if (!l.empty()) remotes.emplace_back(l);
  }

  // Tries the requested remote first, then the checked-out branch's branch.<name>.remote setting,
  // then origin, and a choice counts only if git remote lists it. For example, with nothing
  // requested, a detached HEAD and remotes origin and fork, origin is returned; with only fork,
  // none is returned.
  std::optional<std::string> candidate = requested;
  if (!candidate) {
    auto head = head_branch(root, ctx);
    auto branch = co_await std::move(head);
    if (!branch) co_return Err(std::move(branch).error());
    if (*branch) {
      auto get = git_trimmed_stdout(root, {"config", "--get", "branch." + **branch + ".remote"}, ctx);
      auto configured = co_await std::move(get);
      if (!configured) co_return Err(std::move(configured).error());
      candidate = std::move(*configured);
    }
  }
  if (!candidate) candidate = "origin";
  for (const auto& r : remotes) {
    if (r == *candidate) co_return candidate;
  }
  co_return std::optional<std::string>();
}

std::optional<GitInProgressV1> in_progress(const std::string& git_dir) {
  // Markers are checked in this order, so a state that leaves several reports the first; either
  // rebase directory means Rebase.
  static const std::pair<const char*, GitInProgressV1> markers[] = {
      {"rebase-merge", GitInProgressV1::Rebase},          {"rebase-apply", GitInProgressV1::Rebase},
      {"MERGE_HEAD", GitInProgressV1::Merge},             {"CHERRY_PICK_HEAD", GitInProgressV1::CherryPick},
      {"REVERT_HEAD", GitInProgressV1::Revert},           {"BISECT_LOG", GitInProgressV1::Bisect},
  };
  for (const auto& [name, flow] : markers) {
    struct stat st {};
    // Any successful stat counts, whether file or directory; a stat failure for any reason is
    // treated as absent.
    if (::stat((git_dir + "/" + name).c_str(), &st) == 0) return flow;
  }
  return std::nullopt;
}

asio::awaitable<Result<std::optional<GitInProgressV1>, OperationError>> in_progress_on_pool(
    std::string git_dir, std::string operation) {
  // stat blocks, so the check runs on the blocking pool; a panic there becomes an error that names
  // the operation.
  auto looking = rt::spawn_blocking([dir = std::move(git_dir)] { return in_progress(dir); });
  auto looked = co_await std::move(looking);
  if (looked.is_panic()) co_return Err(ops::panicked(operation, looked.panic()));
  co_return std::move(looked).value();
}

}  // namespace zorv::git
