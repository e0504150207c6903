/*
 * Implements git.push: find the repository, require a checked-out branch that has a commit, then
 * choose between a plain `git push` and publishing with `push -u`. Whether the branch has an
 * upstream is decided by its `branch.<name>.merge` setting alone. With an upstream, git picks the
 * destination and the code only works out which remote to report. Without one, the remote comes
 * from branch_remote, and the push runs only when set_upstream is true and a remote exists. git's
 * exit status picks the outcome: 0 pushed, 1 rejected, anything else failed.
 */
#include "git/push.hpp"

#include "git/fetch.hpp"
#include "git/repo.hpp"
#include "process/proc_bash_wire.hpp"
#include "text/text.hpp"

namespace zorv::git {

namespace w = wire;
namespace asio = boost::asio;
using ops::OperationError;

// set_upstream defaults to false, so an input that omits it never publishes a branch.
const w::Record<GitPushInputV1>& describe(w::tag_t<GitPushInputV1>) {
  static const auto& d = *new auto(
      w::Record<GitPushInputV1>("GitPushInputV1")
          .doc({"Input for `git.push` — push the checked-out branch. With an",
                "upstream configured this is a plain `git push`, honoring the",
                "repository's own push config (`pushRemote`, `push.default`);",
                "without one it reports `no_upstream` unless `set_upstream` asks to", "publish. Never a force push."})
          .field(&GitPushInputV1::path, "path", w::required, kRepoPathDoc)
          .field(&GitPushInputV1::set_upstream, "set_upstream", w::defaulted(false),
                 {"When the branch has no upstream, publish it: push to the",
                  "branch's configured remote (else `origin`) and record it as", "the upstream (`-u`)."}));
  return d;
}

const w::Record<GitPushPushedV1>& describe(w::tag_t<GitPushPushedV1>) {
  static const auto& d = *new auto(w::Record<GitPushPushedV1>("GitPushPushedV1")
                            .field(&GitPushPushedV1::root, "root", w::required, kRootDoc)
                            .field(&GitPushPushedV1::branch, "branch", w::required,
                                   {"The branch checked out when the push ran."})
                            .field(&GitPushPushedV1::remote, "remote", w::required,
                                   {"The remote pushed to, as resolved."}));
  return d;
}

const w::Record<GitPushRejectedV1>& describe(w::tag_t<GitPushRejectedV1>) {
  static const auto& d = *new auto(w::Record<GitPushRejectedV1>("GitPushRejectedV1")
                            .field(&GitPushRejectedV1::root, "root", w::required, kRootDoc)
                            .field(&GitPushRejectedV1::branch, "branch", w::required)
                            .field(&GitPushRejectedV1::remote, "remote", w::required)
                            .field(&GitPushRejectedV1::stderr_text, "stderr", w::required, kGitStderrDoc));
  return d;
}

const w::Record<GitPushFailedV1>& describe(w::tag_t<GitPushFailedV1>) {
  // Only this failure outcome carries git's exit code. Rejected has none because it always stands
  // for exit status 1.
  static const auto& d = *new auto(
      ops::exit_code_field(w::Record<GitPushFailedV1>("GitPushFailedV1")
                               .field(&GitPushFailedV1::root, "root", w::required, kRootDoc)
                               .field(&GitPushFailedV1::branch, "branch", w::required)
                               .field(&GitPushFailedV1::remote, "remote", w::required,
                                      {"The remote git tried to push to; empty when the failure",
                                       "precedes remote resolution."}),
                           &GitPushFailedV1::exit_code, {})
          .field(&GitPushFailedV1::stderr_text, "stderr", w::required, kGitStderrDoc));
  return d;
}

const w::Record<GitPushNoUpstreamV1>& describe(w::tag_t<GitPushNoUpstreamV1>) {
  // remote is optional here; it is absent when no remote could be resolved for publishing.
  static const auto& d = *new auto(w::Record<GitPushNoUpstreamV1>("GitPushNoUpstreamV1")
                            .field(&GitPushNoUpstreamV1::root, "root", w::required, kRootDoc)
                            .field(&GitPushNoUpstreamV1::branch, "branch", w::required)
                            .field(&GitPushNoUpstreamV1::remote, "remote", w::optional));
  return d;
}

const w::Record<GitPushNoRemoteV1>& describe(w::tag_t<GitPushNoRemoteV1>) {
  static const auto& d = *new auto(w::Record<GitPushNoRemoteV1>("GitPushNoRemoteV1")
                            .field(&GitPushNoRemoteV1::root, "root", w::required, kRootDoc)
                            .field(&GitPushNoRemoteV1::branch, "branch", w::required));
  return d;
}

// Each alternative's first string is the tag carried in the `variant` field.
const w::Union<GitPushResultV1>& describe(w::tag_t<GitPushResultV1>) {
  static const auto& d = *new auto(with_repo_outcomes(
      w::Union<GitPushResultV1>("GitPushResultV1", "variant")
          .doc({"Result of `git.push` — a union tagged by `variant`."})
          .alt<GitPushPushedV1>("pushed", "Pushed", "",
                                {"The push completed and the remote accepted every ref it",
                                 "covered. A plain push follows the repository's own push",
                                 "config (`push.default`, `remote.<name>.push` refspecs), which",
                                 "can cover refs beyond the checked-out branch — `branch` and",
                                 "`remote` echo where the operation ran from and the resolved",
                                 "destination, not an enumeration of what moved."})
          .alt<GitPushRejectedV1>("rejected", "Rejected", "",
                                  {"The transport conversation succeeded but the remote rejected",
                                   "the update — a non-fast-forward (the remote moved; fetch",
                                   "first) or a remote hook's decline. git's exit code 1 is", "exactly this class."})
          .alt<GitPushFailedV1>("push_failed", "PushFailed", "",
                                {"git exited nonzero before any ref conversation completed —",
                                 "authentication, network, or configuration errors, in `stderr`",
                                 "verbatim. Never prompts (no terminal), so a missing credential", "fails fast here."})
          .alt<GitPushNoUpstreamV1>("no_upstream", "NoUpstream", "",
                                    {"The branch has no upstream and `set_upstream` was not set.",
                                     "`remote` is where publishing would go — the branch's",
                                     "configured remote, else `origin` — `None` when the repository",
                                     "configures no such remote."})
          .alt<GitPushNoRemoteV1>("no_remote", "NoRemote", "",
                                  {"Publishing was requested but the repository configures no", "remote to publish to."})
          .unit<GitDetachedHeadV1>("detached_head", "DetachedHead", "",
                                   {"HEAD is detached — there is no branch to push."})
          .unit<GitUnbornBranchV1>("unborn_branch", "UnbornBranch", "", kUnbornBranchDoc)));
  return d;
}

// Reads run in a fixed order: repository, branch, HEAD commit, upstream setting. A failure to run
// git at any of them ends the operation with Err before anything is pushed.
asio::awaitable<Result<GitPushResultV1, OperationError>> push(GitPushInputV1 in, ops::OperationContext ctx) {
  auto discovered = discover_repo(std::move(in.path), ctx);
  auto found = co_await std::move(discovered);
  if (!found) co_return Err(std::move(found).error());
  if (auto outcome = repo_outcome<GitPushResultV1>(*found)) co_return std::move(*outcome);
  // A reference into found, a coroutine local, so repo.root stays valid for every later command.
  const Repo& repo = std::get<Repo>(*found);
  std::string root = text::lossy_utf8(repo.root);

  auto asking = head_branch(repo.root, ctx);
  auto head = co_await std::move(asking);
  if (!head) co_return Err(std::move(head).error());
  // No branch from head_branch means HEAD is detached, and there is nothing to push.
  if (!*head) co_return GitPushResultV1(GitDetachedHeadV1{});
  std::string branch = std::move(**head);

  auto asking_commit = git_trimmed_stdout(repo.root, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"}, ctx);
  auto commit = co_await std::move(asking_commit);
  if (!commit) co_return Err(std::move(commit).error());
  // HEAD has no commit, so the branch is unborn and there is nothing to push.
  if (!*commit) co_return GitPushResultV1(GitUnbornBranchV1{});

  auto asking_merge = git_trimmed_stdout(repo.root, {"config", "--get", "branch." + branch + ".merge"}, ctx);
  auto merge = co_await std::move(asking_merge);
  if (!merge) co_return Err(std::move(merge).error());

  std::string remote;
  std::vector<std::string> args{"push"};
  // An upstream counts as configured whenever branch.<name>.merge has a value;
  // branch.<name>.remote is not checked for this.
  if (*merge) {
    // Where a plain push goes by git's own precedence; reported, not
    // checked: git decides.
    remote = "origin";
    // Keys are tried in order and the first with a value wins. For example, with only
    // branch.main.remote = upstream set, remote is upstream; with none set it stays origin. key is
    // taken by value so it can be moved into the argument list.
    for (std::string key : {"branch." + branch + ".pushRemote", std::string("remote.pushDefault"),
                            "branch." + branch + ".remote"}) {
      auto asking_key = git_trimmed_stdout(repo.root, {"config", "--get", std::move(key)}, ctx);
      auto value = co_await std::move(asking_key);
      if (!value) co_return Err(std::move(value).error());
      if (*value) {
        remote = std::move(**value);
        break;
      }
    }
  } else {
    // Resolved even when set_upstream is false, because NoUpstream reports where publishing would
    // go.
    auto resolving = branch_remote(repo.root, ctx, std::nullopt);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return Err(std::move(resolved).error());
    if (!in.set_upstream) {
      co_return GitPushResultV1(GitPushNoUpstreamV1{std::move(root), std::move(branch), std::move(*resolved)});
    }
    // Reached only when set_upstream is true; having no remote to publish to is an outcome here,
    // not an error.
    if (!*resolved) co_return GitPushResultV1(GitPushNoRemoteV1{std::move(root), std::move(branch)});
    remote = std::move(**resolved);
    // The name goes onto the command line; one starting with "-" would be
    // read as an option.
    if (!valid_remote_name(remote)) co_return Err(invalid_remote_name());
    // Pushes HEAD to the same-named branch on the remote and records it as the upstream; remote
    // origin gives `push -u origin HEAD`.
    args.insert(args.end(), {"-u", remote, "HEAD"});
  }

  // The only command that can change anything; its last argument says what a failed run may
  // already have done. A plain push passes nothing beyond "push", so git's own push configuration
  // applies.
  auto pushing =
      run_git_mutating(ctx, repo.root, std::move(args), kDefaultStdoutCap, "the push may have reached the remote");
  auto out = co_await std::move(pushing);
  if (!out) co_return Err(std::move(out).error());
  // Status 1 is read as a remote rejection and any other nonzero status as a failure. Both keep
  // git's stderr trimmed of surrounding White_Space and report the remote resolved above.
  switch (out->status) {
    case 0: co_return GitPushResultV1(GitPushPushedV1{std::move(root), std::move(branch), std::move(remote)});
    case 1:
      co_return GitPushResultV1(GitPushRejectedV1{std::move(root), std::move(branch), std::move(remote),
                                                  std::string(trim_ws(out->err))});
    default:
      co_return GitPushResultV1(GitPushFailedV1{std::move(root), std::move(branch), std::move(remote), out->status,
                                                std::string(trim_ws(out->err))});
  }
}

std::unique_ptr<ops::Operation> make_git_push_operation() {
  return std::make_unique<ops::AsyncOperation<GitPushOperation>>();
}

}  // namespace zorv::git
