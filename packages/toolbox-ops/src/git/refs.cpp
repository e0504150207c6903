/*
 * Lists a repository's local branches, remote-tracking branches and tags with one for-each-ref run
 * sorted newest first, and reports the checked-out branch alongside them. read_ref_lines splits
 * git's output into views. Lines for tags of tags carry a peel mark; peel_nested_tags resolves
 * those with further rev-parse and rev-list runs, and list_refs turns the lines plus that peel map
 * into at most limit entries. If the first format makes git fail, the listing is rerun with a
 * format that looks behind no tag, so every annotated tag goes through peeling. Each describe
 * builds its schema once and keeps it for the whole process.
 */
#include "git/refs.hpp"

#include <algorithm>

#include "git/parse.hpp"
#include "git/repo.hpp"
#include "git/runner.hpp"
#include "text/text.hpp"

namespace zorv::git {

namespace w = wire;
namespace asio = boost::asio;

const w::Record<GitRefsInputV1>& describe(w::tag_t<GitRefsInputV1>) {
  // The schema is heap-allocated once and never freed, so the returned reference outlives static
  // destruction; every describe here does the same. The schema's 1 to 1000 range matches the clamp
  // that run applies.
  static const auto& d = *new auto(w::Record<GitRefsInputV1>("GitRefsInputV1")
                            .doc({"Input for `git.refs` — the repository's branches and tags, most",
                                  "recently committed first."})
                            .field(&GitRefsInputV1::path, "path", w::required, kRepoPathDoc)
                            .field(&GitRefsInputV1::limit, "limit", w::defaulted(uint32_t{500}), {"Most refs to return."})
                            .extra({{"minimum", 1}, {"maximum", 1000}}));
  return d;
}

const w::StringEnum<GitRefsKindV1>& describe(w::tag_t<GitRefsKindV1>) {
  static const auto& d = *new auto(w::StringEnum<GitRefsKindV1>("GitRefsKindV1")
                            .doc({"What a listed ref is, from its full ref path."})
                            .value(GitRefsKindV1::LocalBranch, "local_branch", "LocalBranch")
                            .value(GitRefsKindV1::RemoteBranch, "remote_branch", "RemoteBranch")
                            .value(GitRefsKindV1::Tag, "tag", "Tag"));
  return d;
}

const w::Record<GitRefsEntryV1>& describe(w::tag_t<GitRefsEntryV1>) {
  static const auto& d = *new auto(
      w::Record<GitRefsEntryV1>("GitRefsEntryV1")
          .doc({"One branch or tag. Refs that do not peel to a commit (a tag of a", "blob or tree) are not listed."})
          .field(&GitRefsEntryV1::name, "name", w::required, {"Short name (`main`, `origin/main`, `v1.2`)."})
          .field(&GitRefsEntryV1::kind, "kind", w::required)
          .field(&GitRefsEntryV1::oid, "oid", w::required, {"The commit the ref peels to."})
          .field(&GitRefsEntryV1::committed_at, "committed_at", w::required,
                 {"Committer timestamp of that commit — tagger timestamp for an",
                  "annotated tag — ISO 8601 with the recorded UTC offset. The", "listing's descending sort key."}));
  return d;
}

const w::Record<GitRefsV1>& describe(w::tag_t<GitRefsV1>) {
  static const auto& d = *new auto(w::Record<GitRefsV1>("GitRefsV1")
                            .field(&GitRefsV1::root, "root", w::required, kRootDoc)
                            .field(&GitRefsV1::head_branch, "head_branch", w::optional,
                                   {"Short name of the checked-out branch, unborn included;",
                                    "`None` when HEAD is detached."})
                            .field(&GitRefsV1::refs, "refs", w::required)
                            .field(&GitRefsV1::truncated, "truncated", w::required,
                                   {"The listing was cut at `limit`; more refs may exist."}));
  return d;
}

const w::Union<GitRefsResultV1>& describe(w::tag_t<GitRefsResultV1>) {
  static const auto& d = *new auto(with_repo_outcomes(
      w::Union<GitRefsResultV1>("GitRefsResultV1", "variant")
          .doc({"Result of `git.refs` — a union tagged by `variant`."})
          .alt<GitRefsV1>("refs", "Refs", "",
                          {"The repository's local branches, remote branches, and tags,",
                           "most recently committed first. Symbolic refs (`origin/HEAD`)", "are not listed."})));
  return d;
}

// At most one branch of the nested %(if) tests fires per ref. %(*objecttype) is empty unless the
// ref is an annotated tag, so a branch only matches the first test. An annotated tag of a tree or
// blob matches none and prints an empty line, which read_ref_lines skips.
const std::string_view kRefsFormat =
    "%(if)%(symref)%(then)%(else)%(if:equals=commit)%(objecttype)%(then)%(refname)%00%(objectname)%00"
    "%(creatordate:iso-strict)%(end)%(if:equals=commit)%(*objecttype)%(then)%(refname)%00%(*objectname)%00"
    "%(creatordate:iso-strict)%(end)%(if:equals=tag)%(*objecttype)%(then)%(refname)^{}%00%(*objectname)%00"
    "%(creatordate:iso-strict)%(end)%(end)";

// The same lines without looking behind any tag: every annotated tag is
// listed for peeling. git fails the whole listing when it cannot read the
// object a tag names, and peeling finds each such tag on its own.
const std::string_view kRefsFormatUnpeeled =
    "%(if)%(symref)%(then)%(else)%(if:equals=commit)%(objecttype)%(then)%(refname)%00%(objectname)%00"
    "%(creatordate:iso-strict)%(end)%(if:equals=tag)%(objecttype)%(then)%(refname)^{}%00%(objectname)%00"
    "%(creatordate:iso-strict)%(end)%(end)";

// The returned lines are views into text, so text must outlive them; run keeps its lossy copy in a
// local for this reason.
RefLines read_ref_lines(std::string_view text, bool capped) {
  RefLines out;
  out.capped = capped;
  // git ends every line; one without its line feed was cut by the cap.
  if (capped) text = text.substr(0, text.rfind('\n') + 1);
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // An uncapped output's final line may lack its line feed; in that case the rest of the text is
    // consumed as one line.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Empty lines are the symbolic refs and the tags of non-commits, for which the format prints
    // nothing.
    if (line.empty()) continue;
    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
      const size_t nul = line.find('\0', start);
      // Splits on NUL, so "refs/heads/main", oid and date separated by NULs yield three fields,
      // and the last field runs to the end of the line.
      fields.push_back(line.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
      if (nul == std::string_view::npos) break;
      start = nul + 1;
    }
    // A wrong field count stops reading at that line. Only uncapped output marks this as
    // malformed; in capped output the stop is silent, and list_refs reports the listing as
    // truncated anyway.
    if (fields.size() != 3) {
      out.malformed = !capped;
      break;
    }
    RefLine ref{fields[0], fields[1], fields[2], false};
    // No ref name holds a "^".
    if (ref.full.ends_with("^{}")) {
      // With the marker removed, full is the tag's own name, and peel tells list_refs to swap oid
      // for the commit at the end of the chain.
      ref.full.remove_suffix(3);
      ref.peel = true;
    }
    out.lines.push_back(ref);
  }
  return out;
}

// Keeps git's order. A peel line is dropped unless the map holds a commit for its inner tag, so
// with an empty map every tag of a tag is left out.
Result<RefsListing, std::string> list_refs(const RefLines& lines, uint32_t limit, const PeeledTags& peeled) {
  RefsListing listing;
  bool stopped = false;
  for (const RefLine& line : lines.lines) {
    std::string_view oid = line.oid;
    if (line.peel) {
      auto it = peeled.find(line.oid);
      if (it == peeled.end() || !it->second) continue;  // no commit at the end of the chain
      oid = *it->second;
    }
    // The limit check runs after unpeelable lines are skipped, so skipped lines never cause
    // truncation. For example, a limit of 2 with three listable lines gives two entries and
    // truncated set to true.
    if (listing.refs.size() >= limit) {
      listing.truncated = true;
      stopped = true;
      break;
    }
    std::string_view full = line.full;
    GitRefsEntryV1 entry;
    if (full.starts_with("refs/heads/")) {
      entry.kind = GitRefsKindV1::LocalBranch;
      full.remove_prefix(11);
    } else if (full.starts_with("refs/remotes/")) {
      entry.kind = GitRefsKindV1::RemoteBranch;
      full.remove_prefix(13);
    } else {
      // Anything outside heads and remotes counts as a tag; the refs/tags/ prefix is stripped only
      // when it is present.
      entry.kind = GitRefsKindV1::Tag;
      if (full.starts_with("refs/tags/")) full.remove_prefix(10);
    }
    entry.name = std::string(full);
    entry.oid = std::string(oid);
    entry.committed_at = std::string(line.date);
    listing.refs.push_back(std::move(entry));
  }
  // Once the limit is reached, a malformed line past it does not matter. Otherwise malformed
  // uncapped output fails the whole listing.
  if (!stopped && lines.malformed) return Err(std::string("unexpected git for-each-ref output shape"));
  // Capped output always reports truncated, even when fewer than limit refs came back.
  if (lines.capped) listing.truncated = true;
  return listing;
}

// Parses without peeling: because the map is empty, every tag-of-tag line is left out.
Result<RefsListing, std::string> parse_refs(std::string_view text, uint32_t limit, bool capped) {
  return list_refs(read_ref_lines(text, capped), limit, {});
}

namespace {

// Tags of tags peeled per run of git, at most.
constexpr size_t kPeelBatch = 256;

// Peels the tags of tags that may still make the listing (those before the
// limit's worth of listed refs and one more), `kPeelBatch` at a time: git
// names the object at the end of each chain, then which of those are
// commits (a list of revisions leaves trees and blobs out).
asio::awaitable<Result<PeeledTags, ops::OperationError>> peel_nested_tags(const ops::OperationContext& ctx,
                                                                         const std::string& root,
                                                                         const RefLines& lines, uint32_t limit) {
  PeeledTags peeled;
  // listed counts lines that will become entries. The loop ends once listed passes limit, since
  // only limit plus one listable line is needed for list_refs to detect truncation.
  uint64_t listed = 0;
  size_t failed_runs = 0;
  for (size_t i = 0; i < lines.lines.size() && listed <= limit; ++i) {
    const RefLine& line = lines.lines[i];
    if (!line.peel) {
      ++listed;
      continue;
    }
    // A tag that is already in the map was resolved or found broken in an earlier batch, so it
    // needs no further git run.
    if (!peeled.contains(line.oid)) {
      std::vector<std::string> batch;
      for (size_t j = i; j < lines.lines.size() && batch.size() < kPeelBatch; ++j) {
        const RefLine& next = lines.lines[j];
        // Gathers up to kPeelBatch distinct tag ids from this line onward. Only ids that pass
        // is_hex_object_id reach git's command line.
        if (!next.peel || peeled.contains(next.oid) || !is_hex_object_id(next.oid)) continue;
        if (std::find(batch.begin(), batch.end(), next.oid) == batch.end()) batch.emplace_back(next.oid);
      }
      // Every batched tag is entered as none first, so a tag whose chain breaks or ends at a tree
      // or blob keeps none and is never retried.
      for (const auto& tag : batch) peeled.emplace(tag, std::nullopt);
      // A line whose id fails the hex check never enters the map, so the find below misses and
      // list_refs leaves that line out.
      if (batch.empty()) continue;
      // The batch's ends, in order; empty for a chain that ends nowhere. One
      // chain that ends at a missing object fails a whole run, so a failing
      // run is split in halves until each broken tag stands alone. Failed
      // runs are bounded per call: a repository of many broken tags costs
      // no more than one batch peeled tag by tag before it fails as before.
      std::vector<std::string> objects(batch.size());
      // A stack of half-open ranges into batch; pushing the upper half first runs the lower half
      // first. For example, four tags with tag 2 broken: [0,4) fails, [0,2) succeeds, [2,4) fails,
      // [2,3) fails alone, and [3,4) succeeds.
      std::vector<std::pair<size_t, size_t>> pending{{0, batch.size()}};
      while (!pending.empty()) {
        const auto [from, to] = pending.back();
        pending.pop_back();
        std::vector<std::string> ends{"rev-parse"};
        // For each tag X, X^{} makes rev-parse follow the chain to the first object that is not a
        // tag, printing one id per argument.
        for (size_t k = from; k < to; ++k) ends.push_back(batch[k] + "^{}");
        auto naming = run_git(ctx, root, std::move(ends), kDefaultStdoutCap);
        auto named = co_await std::move(naming);
        if (!named) co_return Err(std::move(named).error());
        if (named->status == 0) {
          const std::vector<std::string_view> words = split_ws(named->out);
          // A successful run must name exactly one object per argument, or the indexes into
          // objects would fall out of step.
          if (words.size() != to - from) {
            co_return Err(ops::OperationError{ops::ErrorCode::IoError, "unexpected git rev-parse output shape"});
          }
          for (size_t k = from; k < to; ++k) objects[k] = std::string(words[k - from]);
          continue;
        }
        // failed_runs is counted across every batch in this call, so more than kPeelBatch failed
        // runs end the whole operation with git's error.
        if (++failed_runs > kPeelBatch) co_return Err(git_failed("git rev-parse", *named));
        // A tag that fails on its own keeps an empty entry in objects and stays none in the map.
        if (to - from == 1) continue;  // this tag's chain is broken
        const size_t mid = from + (to - from) / 2;
        pending.emplace_back(mid, to);
        pending.emplace_back(from, mid);
      }
      std::vector<std::string> walk{"rev-list", "--no-walk=unsorted"};
      for (const auto& object : objects) {
        if (!object.empty()) walk.push_back(object);
      }
      // If every chain broke, walk holds only its two fixed arguments, and the rev-list run is
      // skipped.
      if (walk.size() == 2) continue;
      auto listing = run_git(ctx, root, std::move(walk), kDefaultStdoutCap);
      auto commits = co_await std::move(listing);
      if (!commits) co_return Err(std::move(commits).error());
      if (commits->status != 0) co_return Err(git_failed("git rev-list", *commits));
      const std::vector<std::string_view> listed_commits = split_ws(commits->out);
      for (size_t k = 0; k < batch.size(); ++k) {
        // An end is taken as the tag's commit only when rev-list echoed it back.
        if (std::find(listed_commits.begin(), listed_commits.end(), objects[k]) != listed_commits.end()) {
          peeled[batch[k]] = std::string(objects[k]);
        }
      }
    }
    auto it = peeled.find(line.oid);
    // A peel line counts toward listed only when it resolved to a commit, matching the lines
    // list_refs will emit.
    if (it != peeled.end() && it->second) ++listed;
  }
  co_return peeled;
}

// A function, not a lambda in run: the lambda would be kept in run's
// coroutine frame, a type g++ 12 wrongly treats as having linkage
// (-Wsubobject-linkage).
asio::awaitable<Result<GitOutput, ops::OperationError>> list_refs_as(const ops::OperationContext& ctx,
                                                                     const std::string& root,
                                                                     std::string_view format) {
  // The three namespaces restrict the listing to branches, remote-tracking branches and tags, and
  // -creatordate puts the newest first.
  return run_git(ctx, root,
                 {"for-each-ref", "--sort=-creatordate", "--format=" + std::string(format), "refs/heads",
                  "refs/remotes", "refs/tags"},
                 kDefaultStdoutCap);
}

}  // namespace

asio::awaitable<Result<GitRefsResultV1, ops::OperationError>> GitRefsOperation::run(GitRefsInputV1 in,
                                                                                   ops::OperationContext ctx) {
  // For example, a limit of 0 becomes 1 and 5000 becomes 1000, matching the range the schema
  // advertises.
  const uint32_t limit = in.limit == 0 ? 1 : std::min<uint32_t>(in.limit, 1000);
  auto discovered = discover_repo(std::move(in.path), ctx);
  auto found = co_await std::move(discovered);
  if (!found) co_return Err(std::move(found).error());
  // repo_outcome returns any non-repository discovery result already as a GitRefsResultV1, so only
  // a found repository continues.
  if (auto outcome = repo_outcome<GitRefsResultV1>(*found)) co_return std::move(*outcome);
  const Repo& repo = std::get<Repo>(*found);

  auto listed = list_refs_as(ctx, repo.root, kRefsFormat);
  auto out = co_await std::move(listed);
  if (!out) co_return Err(std::move(out).error());
  // A failing first run is retried once with the unpeeled format; only a second failure returns
  // git's error.
  if (out->status != 0) {
    auto relisted = list_refs_as(ctx, repo.root, kRefsFormatUnpeeled);
    out = co_await std::move(relisted);
    if (!out) co_return Err(std::move(out).error());
    if (out->status != 0) co_return Err(git_failed("git for-each-ref", *out));
  }
  // lines and the listing's input views point into this local, so it has to stay alive until the
  // entries are copied out.
  const std::string text = text::lossy_utf8(out->out);

  auto head = head_branch(repo.root, ctx);
  auto branch = co_await std::move(head);
  if (!branch) co_return Err(std::move(branch).error());

  // The capped flag comes from the raw output, because the lossy conversion does not carry it.
  const RefLines lines = read_ref_lines(text, out->out_capped);
  auto peeling = peel_nested_tags(ctx, repo.root, lines, limit);
  auto peeled = co_await std::move(peeling);
  if (!peeled) co_return Err(std::move(peeled).error());
  auto listing = list_refs(lines, limit, *peeled);
  // The only failure list_refs reports is malformed output, which becomes an IoError.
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
