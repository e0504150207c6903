/*
 * Implements `git.fetch`, which updates remote-tracking refs from a single remote. It checks a
 * requested remote name, discovers the repository, and asks branch_remote which remote to fetch,
 * defaulting when none was named. It then runs `git fetch` through run_git_mutating and maps the
 * exit status to Fetched or FetchFailed. An unconfigured remote becomes NoRemote, and a missing
 * repository or missing git come from repo_outcome, so Err is left for an invalid name and failed
 * runs.
 */
#include "git/fetch.hpp"

#include "git/repo.hpp"
#include "process/proc_bash_wire.hpp"
#include "text/text.hpp"

namespace zorv::git {

namespace w = wire;
namespace asio = boost::asio;
using ops::ErrorCode;
using ops::OperationError;

const w::Record<GitFetchInputV1>& describe(w::tag_t<GitFetchInputV1>) {
  static const auto& d = *new auto(
      w::Record<GitFetchInputV1>("GitFetchInputV1")
          .doc({"Input for `git.fetch` — update the repository's remote-tracking",
                "refs from one remote. The first mutating operation of the family:",
                "it writes refs under `refs/remotes/` (and `FETCH_HEAD`), never the", "working tree or index."})
          .field(&GitFetchInputV1::path, "path", w::required, kRepoPathDoc)
          .field(&GitFetchInputV1::remote, "remote", w::optional_defaulted,
                 {"Remote to fetch from. Absent resolves the checked-out branch's",
                  "configured remote, else `origin`."})
          .field(&GitFetchInputV1::prune, "prune", w::defaulted(false),
                 {"Also drop remote-tracking refs the remote no longer has", "(`--prune`)."}));
  return d;
}

const w::Record<GitFetchFetchedV1>& describe(w::tag_t<GitFetchFetchedV1>) {
  static const auto& d = *new auto(w::Record<GitFetchFetchedV1>("GitFetchFetchedV1")
                            .field(&GitFetchFetchedV1::root, "root", w::required, kRootDoc)
                            .field(&GitFetchFetchedV1::remote, "remote", w::required,
                                   {"The remote fetched, as resolved."}));
  return d;
}

const w::Record<GitFetchFailedV1>& describe(w::tag_t<GitFetchFailedV1>) {
  static const auto& d = *new auto(
      ops::exit_code_field(w::Record<GitFetchFailedV1>("GitFetchFailedV1")
                          .field(&GitFetchFailedV1::root, "root", w::required, kRootDoc)
                          .field(&GitFetchFailedV1::remote, "remote", w::required,
                                 {"The remote git tried to fetch."}),
                      &GitFetchFailedV1::exit_code, {})
          .field(&GitFetchFailedV1::stderr_text, "stderr", w::required, kGitStderrDoc));
  return d;
}

const w::Record<GitFetchNoRemoteV1>& describe(w::tag_t<GitFetchNoRemoteV1>) {
  static const auto& d = *new auto(w::Record<GitFetchNoRemoteV1>("GitFetchNoRemoteV1")
                            .field(&GitFetchNoRemoteV1::root, "root", w::required, kRootDoc));
  return d;
}

const w::Union<GitFetchResultV1>& describe(w::tag_t<GitFetchResultV1>) {
  static const auto& d = *new auto(with_repo_outcomes(
      w::Union<GitFetchResultV1>("GitFetchResultV1", "variant")
          .doc({"Result of `git.fetch` — a union tagged by `variant`."})
          .alt<GitFetchFetchedV1>("fetched", "Fetched", "",
                                  {"The fetch completed. Remote-tracking refs are current; the",
                                   "caller re-reads state through the read operations."})
          .alt<GitFetchFailedV1>("fetch_failed", "FetchFailed", "",
                                 {"git exited nonzero — authentication, network, or repository",
                                  "errors, in `stderr` verbatim. The command runs without a",
                                  "terminal and never prompts, so a missing credential fails fast",
                                  "here instead of hanging."})
          .alt<GitFetchNoRemoteV1>("no_remote", "NoRemote", "",
                                   {"The remote to fetch is not configured. The remote checked is",
                                    "the one git's own default resolution lands on: the requested",
                                    "name, else the checked-out branch's configured remote, else",
                                    "`origin` — a repository whose only remote has another name",
                                    "reports this for a bare fetch, exactly as `git fetch` in a",
                                    "terminal would fail there."})));
  return d;
}

// A name starting with '-' would be read by git as an option, for example "--upload-pack=x", and a
// NUL cannot be passed in an argument; "origin" passes.
bool valid_remote_name(std::string_view name) {
  return !name.empty() && !name.starts_with('-') && name.find('\0') == std::string_view::npos;
}

OperationError invalid_remote_name() {
  return OperationError{ErrorCode::InvalidInput, "remote is not a valid remote name"};
}

asio::awaitable<Result<GitFetchResultV1, OperationError>> fetch(GitFetchInputV1 in, ops::OperationContext ctx) {
  // Checked before the repository is looked at: the name is the caller's
  // mistake wherever it points.
  if (in.remote && !valid_remote_name(*in.remote)) co_return Err(invalid_remote_name());
  auto discovered = discover_repo(std::move(in.path), ctx);
  auto found = co_await std::move(discovered);
  if (!found) co_return Err(std::move(found).error());
  // repo_outcome turns the non-repository outcomes into their union alternatives; past this line
  // the variant holds a Repo.
  if (auto outcome = repo_outcome<GitFetchResultV1>(*found)) co_return std::move(*outcome);
  const Repo& repo = std::get<Repo>(*found);
  // Only the reported root is converted to lossy UTF-8; repo.root itself is still passed unchanged
  // to the git runs.
  std::string root = text::lossy_utf8(repo.root);

  auto resolving = branch_remote(repo.root, ctx, std::move(in.remote));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return Err(std::move(resolved).error());
  // An empty optional means the resolved remote is not configured, reported as NoRemote rather
  // than as an error.
  if (!*resolved) co_return GitFetchResultV1(GitFetchNoRemoteV1{std::move(root)});
  std::string remote = std::move(**resolved);
  // A configured name can start with "-" too; it must not become an option.
  if (!valid_remote_name(remote)) co_return Err(invalid_remote_name());

  // --no-recurse-submodules limits the fetch to this repository. The remote goes last, after every
  // option, so it is read as a remote name.
  std::vector<std::string> args{"fetch", "--no-recurse-submodules"};
  if (in.prune) args.emplace_back("--prune");
  args.push_back(remote);
  // The mutating runner receives a note describing the partial effect a failed run may leave
  // behind.
  auto fetching = run_git_mutating(ctx, repo.root, std::move(args), kDefaultStdoutCap,
                                   "the fetch may have updated some remote-tracking refs");
  auto out = co_await std::move(fetching);
  if (!out) co_return Err(std::move(out).error());
  if (out->status == 0) co_return GitFetchResultV1(GitFetchFetchedV1{std::move(root), std::move(remote)});
  // A nonzero exit is an ordinary result carrying git's status and trimmed stderr, not an Err, so
  // auth and network failures reach the caller as data.
  co_return GitFetchResultV1(
      GitFetchFailedV1{std::move(root), std::move(remote), out->status, std::string(trim_ws(out->err))});
}

std::unique_ptr<ops::Operation> make_git_fetch_operation() {
  return std::make_unique<ops::AsyncOperation<GitFetchOperation>>();
}

}  // namespace zorv::git
