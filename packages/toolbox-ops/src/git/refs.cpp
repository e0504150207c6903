#include "git/refs.hpp"

#include "git/repo.hpp"
#include "text/text.hpp"

namespace zorv::git {

namespace w = wire;
namespace asio = boost::asio;

const w::Record<GitRefsInputV1>& describe(w::tag_t<GitRefsInputV1>) {
  static const auto d = w::Record<GitRefsInputV1>("GitRefsInputV1")
                            .doc({"Input for `git.refs` — the repository's branches and tags, most",
                                  "recently committed first."})
                            .field(&GitRefsInputV1::path, "path", w::required, kRepoPathDoc)
                            .field(&GitRefsInputV1::limit, "limit", w::defaulted(uint32_t{500}), {"Most refs to return."})
                            .extra({{"minimum", 1}, {"maximum", 1000}});
  return d;
}

const w::StringEnum<GitRefsKindV1>& describe(w::tag_t<GitRefsKindV1>) {
  static const auto d = w::StringEnum<GitRefsKindV1>("GitRefsKindV1")
                            .doc({"What a listed ref is, from its full ref path."})
                            .value(GitRefsKindV1::LocalBranch, "local_branch", "LocalBranch")
                            .value(GitRefsKindV1::RemoteBranch, "remote_branch", "RemoteBranch")
                            .value(GitRefsKindV1::Tag, "tag", "Tag");
  return d;
}

const w::Record<GitRefsEntryV1>& describe(w::tag_t<GitRefsEntryV1>) {
  static const auto d =
      w::Record<GitRefsEntryV1>("GitRefsEntryV1")
          .doc({"One branch or tag. Refs that do not peel to a commit (a tag of a", "blob or tree) are not listed."})
          .field(&GitRefsEntryV1::name, "name", w::required, {"Short name (`main`, `origin/main`, `v1.2`)."})
          .field(&GitRefsEntryV1::kind, "kind", w::required)
          .field(&GitRefsEntryV1::oid, "oid", w::required, {"The commit the ref peels to."})
          .field(&GitRefsEntryV1::committed_at, "committed_at", w::required,
                 {"Committer timestamp of that commit — tagger timestamp for an",
                  "annotated tag — ISO 8601 with the recorded UTC offset. The", "listing's descending sort key."});
  return d;
}

const w::Record<GitRefsV1>& describe(w::tag_t<GitRefsV1>) {
  static const auto d = w::Record<GitRefsV1>("GitRefsV1")
                            .field(&GitRefsV1::root, "root", w::required, kRootDoc)
                            .field(&GitRefsV1::head_branch, "head_branch", w::optional,
                                   {"Short name of the checked-out branch, unborn included;",
                                    "`None` when HEAD is detached."})
                            .field(&GitRefsV1::refs, "refs", w::required)
                            .field(&GitRefsV1::truncated, "truncated", w::required,
                                   {"The listing was cut at `limit`; more refs may exist."});
  return d;
}

const w::Union<GitRefsResultV1>& describe(w::tag_t<GitRefsResultV1>) {
  static const auto d = with_repo_outcomes(
      w::Union<GitRefsResultV1>("GitRefsResultV1", "variant")
          .doc({"Result of `git.refs` — a union tagged by `variant`."})
          .alt<GitRefsV1>("refs", "Refs", "",
                          {"The repository's local branches, remote branches, and tags,",
                           "most recently committed first. Symbolic refs (`origin/HEAD`)", "are not listed."}));
  return d;
}

const std::string_view kRefsFormat =
    "%(if)%(symref)%(then)%(else)%(if:equals=commit)%(objecttype)%(then)%(refname)%00%(objectname)%00"
    "%(creatordate:iso-strict)%(end)%(if:equals=commit)%(*objecttype)%(then)%(refname)%00%(*objectname)%00"
    "%(creatordate:iso-strict)%(end)%(end)";

Result<RefsListing, std::string> parse_refs(std::string_view text, uint32_t limit, bool capped) {
  RefsListing listing;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
      const size_t nul = line.find('\0', start);
      fields.push_back(line.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
      if (nul == std::string_view::npos) break;
      start = nul + 1;
    }
    if (fields.size() != 3) {
      if (capped) break;
      return Err(std::string("unexpected git for-each-ref output shape"));
    }
    if (listing.refs.size() >= limit) {
      listing.truncated = true;
      break;
    }
    std::string_view full = fields[0];
    GitRefsEntryV1 entry;
    if (full.starts_with("refs/heads/")) {
      entry.kind = GitRefsKindV1::LocalBranch;
      full.remove_prefix(11);
    } else if (full.starts_with("refs/remotes/")) {
      entry.kind = GitRefsKindV1::RemoteBranch;
      full.remove_prefix(13);
    } else {
      entry.kind = GitRefsKindV1::Tag;
      if (full.starts_with("refs/tags/")) full.remove_prefix(10);
    }
    entry.name = std::string(full);
    entry.oid = std::string(fields[1]);
    entry.committed_at = std::string(fields[2]);
    listing.refs.push_back(std::move(entry));
  }
  if (capped) listing.truncated = true;
  return listing;
}

asio::awaitable<Result<GitRefsResultV1, ops::OperationError>> GitRefsOperation::run(GitRefsInputV1 in,
                                                                                   ops::OperationContext ctx) {
  const uint32_t limit = in.limit == 0 ? 1 : std::min<uint32_t>(in.limit, 1000);
  auto discovered = discover_repo(std::move(in.path), ctx);
  auto found = co_await std::move(discovered);
  if (!found) co_return Err(std::move(found).error());
  if (auto outcome = repo_outcome<GitRefsResultV1>(*found)) co_return std::move(*outcome);
  const Repo& repo = std::get<Repo>(*found);

  auto listed = run_git(ctx, repo.root,
                        {"for-each-ref", "--sort=-creatordate", "--format=" + std::string(kRefsFormat), "refs/heads",
                         "refs/remotes", "refs/tags"},
                        kDefaultStdoutCap);
  auto out = co_await std::move(listed);
  if (!out) co_return Err(std::move(out).error());
  if (out->status != 0) co_return Err(git_failed("git for-each-ref", *out));
  const std::string text = text::lossy_utf8(out->out);

  auto head = git_trimmed_stdout(repo.root, {"symbolic-ref", "--quiet", "--short", "HEAD"}, ctx);
  auto branch = co_await std::move(head);
  if (!branch) co_return Err(std::move(branch).error());

  auto listing = parse_refs(text, limit, out->out_capped);
  if (!listing) co_return Err(ops::OperationError{ops::ErrorCode::IoError, listing.error()});
  GitRefsV1 refs;
  refs.root = text::lossy_utf8(repo.root);
  refs.head_branch = std::move(*branch);
  refs.refs = std::move(listing->refs);
  refs.truncated = listing->truncated;
  co_return GitRefsResultV1(std::move(refs));
}

std::unique_ptr<ops::Operation> make_git_refs_operation() {
  return std::make_unique<ops::AsyncOperation<GitRefsOperation>>();
}

}  // namespace zorv::git
