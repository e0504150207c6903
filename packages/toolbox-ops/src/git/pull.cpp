/*
 * Implements git.pull as a chain of git subprocess calls inside one coroutine. It finds the
 * repository, reads the checked-out branch, HEAD's commit and the branch's merge and remote
 * settings, then fetches the upstream branch into a temporary ref that belongs to this pull alone.
 * Two ancestry tests then decide between up to date, diverged and a fast-forward. The temporary
 * ref is deleted before any later outcome is returned. Only `merge --ff-only` changes the
 * repository; the branch and HEAD are read again before it, to check nothing moved, and after it,
 * to confirm the branch landed on the fetched tip.
 */
#include "git/pull.hpp"

#include <unistd.h>

#include <optional>
#include <utility>

#include "git/fetch.hpp"
#include "git/repo.hpp"
#include "process/proc_bash_wire.hpp"
#include "text/text.hpp"

namespace zorv::git {

namespace w = wire;
namespace asio = boost::asio;
using ops::ErrorCode;
using ops::OperationError;

// Built once on the first call. The heap object is never destroyed, so the returned reference
// stays valid even during static destruction; every describe below uses the same pattern.
const w::Record<GitPullInputV1>& describe(w::tag_t<GitPullInputV1>) {
  static const auto& d = *new auto(w::Record<GitPullInputV1>("GitPullInputV1")
                            .doc({"Input for `git.pull` — update the checked-out branch from its",
                                  "configured upstream, fast-forward only. A pull that would need a",
                                  "merge or rebase reports `diverged` and touches nothing, so the",
                                  "operation can never leave the repository mid-merge."})
                            .field(&GitPullInputV1::path, "path", w::required, kRepoPathDoc));
  return d;
}

const w::Record<GitPullPulledV1>& describe(w::tag_t<GitPullPulledV1>) {
  static const auto& d = *new auto(
      w::Record<GitPullPulledV1>("GitPullPulledV1")
          .field(&GitPullPulledV1::root, "root", w::required, kRootDoc)
          .field(&GitPullPulledV1::branch, "branch", w::required, {"The branch pulled."})
          .field(&GitPullPulledV1::remote, "remote", w::required, {"The upstream's remote."})
          .field(&GitPullPulledV1::from_oid, "from_oid", w::required, {"The commit the branch was on before the pull."})
          .field(&GitPullPulledV1::to_oid, "to_oid", w::required, {"The upstream tip the branch now points at."}));
  return d;
}

namespace {

// Shared schema for the outcomes that carry only root, branch and remote; T must have those three
// members. Unlike GitPullPulledV1, branch and remote get no doc text here.
template <class T>
w::Record<T> branch_outcome(std::string name) {
  return w::Record<T>(std::move(name))
      .field(&T::root, "root", w::required, kRootDoc)
      .field(&T::branch, "branch", w::required)
      .field(&T::remote, "remote", w::required);
}

}  // namespace

const w::Record<GitPullUpToDateV1>& describe(w::tag_t<GitPullUpToDateV1>) {
  static const auto& d = *new auto(branch_outcome<GitPullUpToDateV1>("GitPullUpToDateV1"));
  return d;
}
const w::Record<GitPullDivergedV1>& describe(w::tag_t<GitPullDivergedV1>) {
  static const auto& d = *new auto(branch_outcome<GitPullDivergedV1>("GitPullDivergedV1"));
  return d;
}
const w::Record<GitPullUpstreamGoneV1>& describe(w::tag_t<GitPullUpstreamGoneV1>) {
  static const auto& d = *new auto(branch_outcome<GitPullUpstreamGoneV1>("GitPullUpstreamGoneV1"));
  return d;
}

// Unlike the other fetch-stage outcome, this one has no branch field: it reports the remote plus
// git's exit status and stderr.
const w::Record<GitPullFetchFailedV1>& describe(w::tag_t<GitPullFetchFailedV1>) {
  static const auto& d = *new auto(ops::exit_code_field(w::Record<GitPullFetchFailedV1>("GitPullFetchFailedV1")
                                                 .field(&GitPullFetchFailedV1::root, "root", w::required, kRootDoc)
                                                 .field(&GitPullFetchFailedV1::remote, "remote", w::required),
                                             &GitPullFetchFailedV1::exit_code, {})
                            .field(&GitPullFetchFailedV1::stderr_text, "stderr", w::required, kGitStderrDoc));
  return d;
}

const w::Record<GitPullFailedV1>& describe(w::tag_t<GitPullFailedV1>) {
  static const auto& d = *new auto(ops::exit_code_field(w::Record<GitPullFailedV1>("GitPullFailedV1")
                                                 .field(&GitPullFailedV1::root, "root", w::required, kRootDoc)
                                                 .field(&GitPullFailedV1::branch, "branch", w::required)
                                                 .field(&GitPullFailedV1::remote, "remote", w::required),
                                             &GitPullFailedV1::exit_code, {})
                            .field(&GitPullFailedV1::stderr_text, "stderr", w::required, kGitStderrDoc));
  return d;
}

const w::Record<GitPullNoUpstreamV1>& describe(w::tag_t<GitPullNoUpstreamV1>) {
  static const auto& d = *new auto(w::Record<GitPullNoUpstreamV1>("GitPullNoUpstreamV1")
                            .field(&GitPullNoUpstreamV1::root, "root", w::required, kRootDoc)
                            .field(&GitPullNoUpstreamV1::branch, "branch", w::required));
  return d;
}

// Each alternative's first string is the tag carried in the `variant` field; the detached and
// unborn cases are units without fields.
const w::Union<GitPullResultV1>& describe(w::tag_t<GitPullResultV1>) {
  static const auto& d = *new auto(with_repo_outcomes(
      w::Union<GitPullResultV1>("GitPullResultV1", "variant")
          .doc({"Result of `git.pull` — a union tagged by `variant`."})
          .alt<GitPullPulledV1>("pulled", "Pulled", "",
                                {"The branch fast-forwarded to the upstream tip; the working",
                                 "tree and index moved with it."})
          .alt<GitPullUpToDateV1>("up_to_date", "UpToDate", "",
                                  {"Nothing to pull: the upstream tip is already reachable from",
                                   "the branch — including the branch being strictly ahead."})
          .alt<GitPullDivergedV1>("diverged", "Diverged", "",
                                  {"Branch and upstream have both moved — a fast-forward is",
                                   "impossible and nothing was touched. Resolving needs a real",
                                   "merge or rebase, which this operation deliberately does not", "perform."})
          .alt<GitPullUpstreamGoneV1>("upstream_gone", "UpstreamGone", "",
                                      {"The upstream ref no longer exists on the remote (branch",
                                       "deleted or renamed there). Verified against the remote, not a",
                                       "possibly stale tracking ref."})
          .alt<GitPullFetchFailedV1>("fetch_failed", "FetchFailed", "",
                                     {"The fetch step failed — authentication, network, or",
                                      "configuration, with git's own stderr verbatim. Never prompts",
                                      "(no terminal), so a missing credential fails fast here."})
          .alt<GitPullFailedV1>("pull_failed", "PullFailed", "",
                                {"The fetch succeeded and a fast-forward was possible, but the",
                                 "merge step refused — typically uncommitted local changes that",
                                 "the update would overwrite. The branch did not move."})
          .alt<GitPullNoUpstreamV1>("no_upstream", "NoUpstream", "",
                                    {"The branch has no upstream configured — nothing defines what", "to pull."})
          .unit<GitDetachedHeadV1>("detached_head", "DetachedHead", "",
                                   {"HEAD is detached — there is no branch to pull."})
          .unit<GitUnbornBranchV1>("unborn_branch", "UnbornBranch", "", kUnbornBranchDoc)));
  return d;
}

// Reads `git merge-base --is-ancestor` by exit status: 0 means ancestor (equal commits count), 1
// means not. Any other status, such as an unknown revision, becomes an error built by git_failed.
// A failure to run git at all is passed through unchanged.
asio::awaitable<Result<bool, OperationError>> is_ancestor(const ops::OperationContext& ctx, std::string root,
                                                          std::string ancestor, std::string descendant) {
  auto ran = run_git(ctx, std::move(root), {"merge-base", "--is-ancestor", std::move(ancestor), std::move(descendant)},
                     kDefaultStdoutCap);
  auto out = co_await std::move(ran);
  if (!out) co_return Err(std::move(out).error());
  if (out->status == 0) co_return true;
  if (out->status == 1) co_return false;
  co_return Err(git_failed("git merge-base", *out));
}

namespace {

// Taken once by every pull that gets as far as its fetch; never reset.
std::atomic<uint64_t> pull_fetch_seq{0};

}  // namespace

// Relaxed ordering is enough because only the uniqueness of n matters. For example, in process
// 4242 the first call returns refs/zorv/pull/4242-0 and the next refs/zorv/pull/4242-1.
std::string next_pull_ref() {
  const uint64_t n = pull_fetch_seq.fetch_add(1, std::memory_order_relaxed);
  return "refs/zorv/pull/" + std::to_string(::getpid()) + "-" + std::to_string(n);
}

// The pull's steps; named (not anonymous) so that the pull's coroutine
// frame, which holds them, has linkage.
namespace pull_steps {

// The fetched upstream tip as rev-parse printed it, trimmed.
struct FetchedTip {
  std::string to;
};
struct UpstreamGone {};
// The fetch's own exit status and trimmed stderr, kept for the FetchFailed outcome.
struct FetchRefused {
  int32_t exit_code = 0;
  std::string err;
};
using FetchOutcome = std::variant<FetchedTip, UpstreamGone, FetchRefused>;

// The upstream branch fetched into `tmp`, its tip read back; or, when the
// fetch fails, the remote itself asked whether the branch still exists.
asio::awaitable<Result<FetchOutcome, OperationError>> fetch_upstream(const ops::OperationContext& ctx,
                                                                    std::string root, std::string remote,
                                                                    std::string merge, std::string tmp) {
  // The leading '+' forces the update, so tmp is written even if it already held an unrelated
  // commit. For merge refs/heads/main and tmp refs/zorv/pull/4242-0 the refspec is
  // +refs/heads/main:refs/zorv/pull/4242-0. Submodules are not fetched.
  auto fetching = run_git(ctx, root, {"fetch", "--no-recurse-submodules", remote, "+" + merge + ":" + tmp},
                          kDefaultStdoutCap);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return Err(std::move(fetched).error());
  if (fetched->status == 0) {
    auto reading = git_trimmed_stdout(root, {"rev-parse", "--verify", "--quiet", tmp + "^{commit}"}, ctx);
    auto tip = co_await std::move(reading);
    if (!tip) co_return Err(std::move(tip).error());
    // rev-parse gave no commit although the fetch exited 0. Since git reported no failure, this
    // becomes an error rather than a FetchRefused.
    if (!*tip) co_return Err(OperationError{ErrorCode::IoError, "fetch succeeded but the fetched ref is unreadable"});
    co_return FetchOutcome(FetchedTip{std::move(**tip)});
  }
  // The tracking ref may be stale; only the remote can tell "gone".
  auto asking = run_git(ctx, root, {"ls-remote", "--exit-code", remote, merge}, kDefaultStdoutCap);
  auto listed = co_await std::move(asking);
  if (!listed) co_return Err(std::move(listed).error());
  // `ls-remote --exit-code` exits with 2 when the remote has no matching ref, which marks the
  // branch as gone. Any other status, 0 included, reports the original fetch failure with the
  // fetch's status and stderr.
  if (listed->status == 2) co_return FetchOutcome(UpstreamGone{});
  co_return FetchOutcome(FetchRefused{fetched->status, std::string(trim_ws(fetched->err))});
}

// The checked-out branch and HEAD's commit, both read before either is
// looked at.
struct Checkout {
  std::optional<std::string> branch;
  std::optional<std::string> head;
};

// Fails as a whole if either read fails. A detached HEAD or a missing commit is kept as an empty
// optional, so callers can compare it with the expected values.
asio::awaitable<Result<Checkout, OperationError>> read_checkout(const ops::OperationContext& ctx, std::string root) {
  auto asking_branch = head_branch(root, ctx);
  auto branch = co_await std::move(asking_branch);
  if (!branch) co_return Err(std::move(branch).error());
  auto asking_head = git_trimmed_stdout(root, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"}, ctx);
  auto head = co_await std::move(asking_head);
  if (!head) co_return Err(std::move(head).error());
  co_return Checkout{std::move(*branch), std::move(*head)};
}

// Used as an error, not an outcome, whenever the checkout differs between reads.
OperationError repository_changed() {
  return OperationError{ErrorCode::IoError, "repository changed during the pull; retry"};
}

}  // namespace pull_steps

// Every return before the fetch leaves the repository untouched. A failure to run a git step
// propagates as Err, while git's own answers become outcomes.
asio::awaitable<Result<GitPullResultV1, OperationError>> pull(std::string path, ops::OperationContext ctx) {
  using namespace pull_steps;
  auto discovered = discover_repo(std::move(path), ctx);
  auto found = co_await std::move(discovered);
  if (!found) co_return Err(std::move(found).error());
  if (auto outcome = repo_outcome<GitPullResultV1>(*found)) co_return std::move(*outcome);
  // git_root is passed to every git command; root, converted lossily to UTF-8, is only what
  // outcomes report.
  const std::string git_root = std::get<Repo>(*found).root;
  std::string root = text::lossy_utf8(git_root);

  auto asking_branch = head_branch(git_root, ctx);
  auto head_branch = co_await std::move(asking_branch);
  if (!head_branch) co_return Err(std::move(head_branch).error());
  // No branch from head_branch means HEAD is detached.
  if (!*head_branch) co_return GitPullResultV1(GitDetachedHeadV1{});
  std::string branch = std::move(**head_branch);

  auto asking_head = git_trimmed_stdout(git_root, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"}, ctx);
  auto head = co_await std::move(asking_head);
  if (!head) co_return Err(std::move(head).error());
  // HEAD names no commit, so the branch is unborn and there is nothing to pull onto.
  if (!*head) co_return GitPullResultV1(GitUnbornBranchV1{});
  const std::string from = std::move(**head);

  // Both settings are read, whichever is missing.
  auto asking_merge = git_trimmed_stdout(git_root, {"config", "--get", "branch." + branch + ".merge"}, ctx);
  auto merge = co_await std::move(asking_merge);
  if (!merge) co_return Err(std::move(merge).error());
  auto asking_remote = git_trimmed_stdout(git_root, {"config", "--get", "branch." + branch + ".remote"}, ctx);
  auto remote = co_await std::move(asking_remote);
  if (!remote) co_return Err(std::move(remote).error());
  // Either setting missing gives NoUpstream. The pull goes on only when both exist, e.g. merge
  // refs/heads/main with remote origin.
  if (!*merge || !*remote) co_return GitPullResultV1(GitPullNoUpstreamV1{std::move(root), std::move(branch)});
  // Both values come from the repository's configuration and go onto
  // git's command line on their own, where a leading "-" makes an option.
  if ((*remote)->starts_with('-') || (*merge)->starts_with('-')) co_return Err(invalid_remote_name());

  // Created only after all the early outcomes, so none of them can leave a temporary ref behind.
  const std::string tmp = next_pull_ref();
  auto fetching = fetch_upstream(ctx, git_root, **remote, **merge, tmp);
  auto fetched = co_await std::move(fetching);

  // The temporary ref goes whatever the fetch did, a cancellation included:
  // this command runs under a token that nothing fires.
  ops::OperationContext uncancellable = ctx;
  // Only the token is replaced; the rest of ctx is kept for the cleanup command.
  uncancellable.cancel = rt::CancellationToken();
  auto cleaning = run_git(uncancellable, git_root, {"update-ref", "-d", tmp}, kDefaultStdoutCap);
  auto cleaned = co_await std::move(cleaning);

  // The fetch's result is examined only after the cleanup has run, so the temporary ref is already
  // gone when any of these returns.
  if (!fetched) co_return Err(std::move(fetched).error());
  if (std::holds_alternative<UpstreamGone>(*fetched)) {
    co_return GitPullResultV1(GitPullUpstreamGoneV1{std::move(root), std::move(branch), std::move(**remote)});
  }
  if (auto* refused = std::get_if<FetchRefused>(&*fetched)) {
    co_return GitPullResultV1(
        GitPullFetchFailedV1{std::move(root), std::move(**remote), refused->exit_code, std::move(refused->err)});
  }
  // The cleanup's own failure is checked only on the path that goes on to use the fetched tip;
  // UpstreamGone and FetchRefused return without looking at it.
  if (!cleaned) co_return Err(std::move(cleaned).error());
  const std::string to = std::move(std::get<FetchedTip>(*fetched).to);

  // First test: if the upstream tip is reachable from HEAD, there is nothing to pull. This covers
  // the tip being equal to HEAD and the branch being strictly ahead.
  auto testing_behind = is_ancestor(ctx, git_root, to, "HEAD");
  auto behind = co_await std::move(testing_behind);
  if (!behind) co_return Err(std::move(behind).error());
  if (*behind) {
    co_return GitPullResultV1(GitPullUpToDateV1{std::move(root), std::move(branch), std::move(**remote)});
  }
  // Second test: the branch can fast-forward only if HEAD is an ancestor of the tip. Otherwise
  // both sides have commits of their own, and the result is Diverged with nothing changed.
  auto testing_ahead = is_ancestor(ctx, git_root, "HEAD", to);
  auto fast_forward = co_await std::move(testing_ahead);
  if (!fast_forward) co_return Err(std::move(fast_forward).error());
  if (!*fast_forward) {
    co_return GitPullResultV1(GitPullDivergedV1{std::move(root), std::move(branch), std::move(**remote)});
  }

  // Nothing has been changed yet: a branch switched or moved meanwhile
  // stops the pull here.
  auto reading_before = read_checkout(ctx, git_root);
  auto before = co_await std::move(reading_before);
  if (!before) co_return Err(std::move(before).error());
  // Compares the optionals directly. A branch now detached or switched, or HEAD on any commit
  // other than from, ends the pull with an error before the merge runs.
  if (before->branch != branch || before->head != from) co_return Err(repository_changed());

  // The only step that changes the repository; --ff-only makes git refuse rather than create a
  // merge commit. The last argument states what a failed run may have changed.
  auto merging = run_git_mutating(ctx, git_root, {"merge", "--ff-only", to}, kDefaultStdoutCap,
                                  "the merge may have updated the branch or the working tree");
  auto merged = co_await std::move(merging);
  if (!merged) co_return Err(std::move(merged).error());
  // Any nonzero exit, such as local changes the update would overwrite, is reported as PullFailed
  // with git's status and trimmed stderr.
  if (merged->status != 0) {
    co_return GitPullResultV1(GitPullFailedV1{std::move(root), std::move(branch), std::move(**remote),
                                              merged->status, std::string(trim_ws(merged->err))});
  }

  auto reading_after = read_checkout(ctx, git_root);
  auto after = co_await std::move(reading_after);
  if (!after) co_return Err(std::move(after).error());
  // After a successful merge, the same branch must still be checked out and HEAD must equal to.
  // Anything else means the repository moved meanwhile, and it is reported as an error.
  if (after->branch != branch || after->head != to) co_return Err(repository_changed());
  // from and to are const, so they are copied into the outcome rather than moved.
  co_return GitPullResultV1(GitPullPulledV1{std::move(root), std::move(branch), std::move(**remote), from, to});
}

std::unique_ptr<ops::Operation> make_git_pull_operation() {
  return std::make_unique<ops::AsyncOperation<GitPullOperation>>();
}

}  // namespace zorv::git
