/*
 * Defines the JSON descriptions of the `git.state` types and the coroutine that fills a
 * `GitStateV1`. `run` first discovers the repository from the input path and returns early on any
 * non-repository outcome. It then reads one status listing and tallies its entries into three
 * saturating counters. Next it copies the branch, HEAD and upstream facts from that same report.
 * It detects the in-progress flow last, from the git dir, and any error along the way is returned
 * as the operation's error.
 */
#include "git/state.hpp"

#include "git/repo.hpp"
#include "text/text.hpp"

namespace zorv::git {

namespace w = wire;
namespace asio = boost::asio;

const w::Record<GitStateInputV1>& describe(w::tag_t<GitStateInputV1>) {
  // The description is built once, on first use, and deliberately never freed, so the returned
  // reference stays valid even during static destruction at exit.
  static const auto& d = *new auto(w::Record<GitStateInputV1>("GitStateInputV1")
                            .doc({"Input for `git.state` — summarize the repository containing `path`."})
                            .field(&GitStateInputV1::path, "path", w::required, kRepoPathDoc));
  return d;
}

const w::Record<GitStateV1>& describe(w::tag_t<GitStateV1>) {
  static const auto& d = *new auto(
      w::Record<GitStateV1>("GitStateV1")
          .field(&GitStateV1::root, "root", w::required, kRootDoc)
          .field(&GitStateV1::head_oid, "head_oid", w::optional,
                 {"HEAD commit id; `None` on an unborn branch (no commits yet)."})
          .field(&GitStateV1::branch, "branch", w::optional, {"Current branch name; `None` when HEAD is detached."})
          .field(&GitStateV1::upstream, "upstream", w::optional)
          .field(&GitStateV1::staged_count, "staged_count", w::required,
                 {"Paths with a staged (index vs HEAD) change."})
          .field(&GitStateV1::unstaged_count, "unstaged_count", w::required,
                 {"Paths with a working-tree (vs index) change, unmerged paths", "included."})
          .field(&GitStateV1::untracked_count, "untracked_count", w::required)
          .field(&GitStateV1::in_progress, "in_progress", w::optional));
  return d;
}

const w::Union<GitStateResultV1>& describe(w::tag_t<GitStateResultV1>) {
  // `with_repo_outcomes` appends the `not_a_repo` and `git_unavailable` units after the `state`
  // alternative.
  static const auto& d = *new auto(with_repo_outcomes(
      w::Union<GitStateResultV1>("GitStateResultV1", "variant")
          .doc({"Result of `git.state` — a union tagged by `variant`."})
          .alt<GitStateV1>("state", "State", "",
                           {"`path` is inside a git work tree. One status pass, local refs",
                            "only — no network, no locks. On a pathologically large tree the",
                            "status listing is capture-capped and the counts are a lower", "bound."})));
  return d;
}

namespace {

// Saturates rather than wrapping, so a huge listing reports UINT32_MAX instead of a small count.
void bump(uint32_t& n) {
  if (n != UINT32_MAX) ++n;
}

}  // namespace

asio::awaitable<Result<GitStateResultV1, ops::OperationError>> GitStateOperation::run(GitStateInputV1 in,
                                                                                     ops::OperationContext ctx) {
  auto discovered = discover_repo(std::move(in.path), ctx);
  auto found = co_await std::move(discovered);
  if (!found) co_return Err(std::move(found).error());
  // `repo_outcome` returns the result for a discovery that did not find a repository. Past this
  // point the discovered variant is taken to hold a `Repo`.
  if (auto outcome = repo_outcome<GitStateResultV1>(*found)) co_return std::move(*outcome);
  const Repo& repo = std::get<Repo>(*found);

  // `std::nullopt` means no pathspec, so the whole tree is read. Because `kDefaultStdoutCap`
  // limits the capture, the counts below may be a lower bound.
  auto status = read_status(repo.root, ctx, std::nullopt, kDefaultStdoutCap);
  auto report = co_await std::move(status);
  if (!report) co_return Err(std::move(report).error());

  GitStateV1 state;
  // One changed path can count on both sides: a change with x `M` and y `M` adds 1 to
  // `staged_count` and 1 to `unstaged_count`. A `.` on a side means no change there.
  for (const auto& entry : report->entries) {
    if (const auto* change = std::get_if<StatusChange>(&entry)) {
      if (change->x != '.') bump(state.staged_count);
      if (change->y != '.') bump(state.unstaged_count);
    } else if (std::holds_alternative<StatusUnmerged>(entry)) {
      bump(state.unstaged_count);
    } else {
      bump(state.untracked_count);
    }
  }
  // An unborn branch has no branch oid, which leaves `head_oid` empty.
  state.head_oid = std::move(report->branch_oid);
  state.branch = std::move(report->branch_head);
  if (report->branch_upstream) {
    state.upstream = GitUpstreamV1{std::move(*report->branch_upstream), report->ahead, report->behind};
  }
  state.root = text::lossy_utf8(repo.root);
  // The operation name is passed along with the git dir, and a failed check makes the whole call
  // fail.
  auto flow = in_progress_on_pool(repo.git_dir, std::string(GitStateOperation::name));
  auto under_way = co_await std::move(flow);
  if (!under_way) co_return Err(std::move(under_way).error());
  state.in_progress = std::move(*under_way);
  co_return GitStateResultV1(std::move(state));
}

std::unique_ptr<ops::Operation> make_git_state_operation() {
  return std::make_unique<ops::AsyncOperation<GitStateOperation>>();
}

}  // namespace zorv::git
