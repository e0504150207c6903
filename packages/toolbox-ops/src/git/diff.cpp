/*
 * Implements `git.diff`. It checks the revs and pathspecs before starting any process, finds the
 * repository, and resolves both sides to full commit ids. It then runs `git diff-tree` twice over
 * the same revs and paths. The name-status run decides which entries exist, their kind and their
 * order. The numstat run, with patches unless the budget is zero, fills in line counts, the binary
 * flag and patches by matching each entry's path. A missing repository, missing git, or a rev that
 * names no commit are ordinary result alternatives; only bad input and failed runs come back as
 * Err.
 */
#include "git/diff.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "git/diff_records.hpp"
#include "git/parse.hpp"
#include "git/repo.hpp"
#include "git/runner.hpp"
#include "text/text.hpp"

namespace zorv::git {

namespace asio = boost::asio;
namespace w = wire;
using ops::ErrorCode;
using ops::OperationError;

const w::Record<GitDiffInputV1>& describe(w::tag_t<GitDiffInputV1>) {
  // Built on the first call and never destroyed, so the returned reference stays valid even while
  // other statics are being torn down; each describe below follows the same pattern.
  static const auto& d = *new auto(
      w::Record<GitDiffInputV1>("GitDiffInputV1")
          .doc({"Input for `git.diff` — the tree changes from `from` to `to`."})
          .field(&GitDiffInputV1::path, "path", w::required, kRepoPathDoc)
          .field(&GitDiffInputV1::to, "to", w::required,
                 {"Destination side: a commit id (full or abbreviated), ref name, or",
                  "rev expression such as `HEAD~2`."})
          .field(&GitDiffInputV1::from, "from", w::optional_defaulted,
                 {"Base side, same forms as `to`. Absent means the first parent of",
                  "`to` (a single commit's own changes; the empty tree for a",
                  "parentless commit)."})
          .field(&GitDiffInputV1::paths, "paths", w::optional_defaulted,
                 {"Restrict entries (and their patches) to these repo-root-relative",
                  "paths — the re-scope handle after `patch_omitted`, with the same",
                  "contract as `git.working_tree`: literal paths, at most 512, both",
                  "sides of a rename."})
          .extra({{"maxItems", kMaxPathspecs}})
          .field(&GitDiffInputV1::patch_budget_bytes, "patch_budget_bytes", w::defaulted(kDefaultPatchBudget),
                 kPatchBudgetDoc));
  return d;
}

const w::Record<GitDiffEntryV1>& describe(w::tag_t<GitDiffEntryV1>) {
  static const auto& d = *new auto(
      w::Record<GitDiffEntryV1>("GitDiffEntryV1")
          .doc({"One path the diff touches."})
          .field(&GitDiffEntryV1::path, "path", w::required,
                 kEntryPathDoc)
          .field(&GitDiffEntryV1::orig_path, "orig_path", w::optional,
                 {"Rename/copy source, when the change is one."})
          .field(&GitDiffEntryV1::kind, "kind", w::required)
          .field(&GitDiffEntryV1::additions, "additions", w::optional,
                 {"Added lines; absent for binary content, and for entries past the",
                  "per-call capture cap."})
          .field(&GitDiffEntryV1::deletions, "deletions", w::optional,
                 {"Deleted lines, absent in the same cases as `additions`."})
          .field(&GitDiffEntryV1::binary, "binary", w::required,
                 kBinaryDoc)
          .field(&GitDiffEntryV1::patch, "patch", w::optional,
                 {"Unified diff between the two sides (the whole file as added lines",
                  "when the base is the empty tree); `None` when binary,",
                  "contentless, or omitted for budget."})
          .field(&GitDiffEntryV1::patch_omitted, "patch_omitted", w::required,
                 {"A text patch was not included but may exist; re-scope with",
                  "`paths` to fetch it."}));
  return d;
}

const w::StringEnum<GitDiffSideV1>& describe(w::tag_t<GitDiffSideV1>) {
  static const auto& d = *new auto(w::StringEnum<GitDiffSideV1>("GitDiffSideV1")
                            .doc({"One side of the requested diff."})
                            .value(GitDiffSideV1::From, "from", "From")
                            .value(GitDiffSideV1::To, "to", "To"));
  return d;
}

const w::Record<GitDiffDiffV1>& describe(w::tag_t<GitDiffDiffV1>) {
  static const auto& d = *new auto(
      w::Record<GitDiffDiffV1>("GitDiffDiffV1")
          .field(&GitDiffDiffV1::root, "root", w::required, kRootDoc)
          .field(&GitDiffDiffV1::from_oid, "from_oid", w::optional,
                 {"The base side resolved to a full commit id; `None` when `from`",
                  "was absent and `to` has no parent (the base is the empty tree)."})
          .field(&GitDiffDiffV1::to_oid, "to_oid", w::required,
                 {"The destination side resolved to a full commit id."})
          .field(&GitDiffDiffV1::entries, "entries", w::required)
          .field(&GitDiffDiffV1::truncated_at, "truncated_at", w::optional,
                 {"Entry count at which the listing was cut off (the entry cap, or",
                  "the byte cap on a huge diff); `None` when complete."}));
  return d;
}

const w::Record<GitDiffUnknownRevV1>& describe(w::tag_t<GitDiffUnknownRevV1>) {
  static const auto& d = *new auto(w::Record<GitDiffUnknownRevV1>("GitDiffUnknownRevV1")
                            .field(&GitDiffUnknownRevV1::which, "which", w::required));
  return d;
}

const w::Union<GitDiffResultV1>& describe(w::tag_t<GitDiffResultV1>) {
  static const auto& d = *new auto(with_repo_outcomes(
      w::Union<GitDiffResultV1>("GitDiffResultV1", "variant")
          .doc({"Result of `git.diff` — a union tagged by `variant`."})
          .alt<GitDiffDiffV1>("diff", "Diff", "",
                              {"The changed paths between the two sides' trees, in ascending",
                               "byte-lexicographic path order."})
          .alt<GitDiffUnknownRevV1>("unknown_rev", "UnknownRev", "",
                                    {"The named side does not resolve to a commit in this repository."})));
  return d;
}

namespace {

// 16 MiB (2^24 bytes) of captured output per diff-tree run; the code below reads `out_capped` as a
// cut listing.
constexpr size_t kDiffCap = 16777216;
// Upper bound on a rev's length in bytes, enforced by check_rev before the rev reaches git's
// argument list.
constexpr size_t kMaxRevBytes = 1024;

// Anything else could be read by git as an option, or cut short.
std::optional<OperationError> check_rev(std::string_view member, std::string_view rev) {
  // Empty, over-long, or option-like revs fail: "--output=x" is refused for its leading '-', a rev
  // holding a tab (0x09) or DEL fails the byte loop, "HEAD~2" passes, and bytes of 0x80 and above
  // pass, so non-ASCII ref names are allowed.
  bool ok = !rev.empty() && rev.size() <= kMaxRevBytes && rev.front() != '-';
  for (unsigned char c : rev) ok = ok && c >= 0x20 && c != 0x7F;
  if (ok) return std::nullopt;
  return OperationError{ErrorCode::InvalidInput,
                        std::string(member) + " must be a rev name or commit id (no leading '-', no control bytes)"};
}

// Maps the first byte of a name-status record to a change kind; 'M' and any letter not listed here
// fall through to Modified.
GitChangeKindV1 kind_of_status(char c) {
  switch (c) {
    case 'A': return GitChangeKindV1::Added;
    case 'C': return GitChangeKindV1::Copied;
    case 'D': return GitChangeKindV1::Deleted;
    case 'R': return GitChangeKindV1::Renamed;
    case 'T': return GitChangeKindV1::TypeChanged;
    default: return GitChangeKindV1::Modified;
  }
}

}  // namespace

// Input checks run first, so a malformed rev or pathspec is refused the same way whether or not
// `path` is a repository.
asio::awaitable<Result<GitDiffResultV1, OperationError>> diff(GitDiffInputV1 in, ops::OperationContext ctx) {
  if (auto refused = check_pathspecs(in.paths)) co_return Err(std::move(*refused));
  if (auto refused = check_rev("to", in.to)) co_return Err(std::move(*refused));
  if (in.from) {
    if (auto refused = check_rev("from", *in.from)) co_return Err(std::move(*refused));
  }

  auto discovering = discover_repo(in.path, ctx);
  auto discovered = co_await std::move(discovering);
  if (!discovered) co_return Err(std::move(discovered).error());
  if (std::holds_alternative<NotARepo>(*discovered)) co_return GitDiffResultV1(GitNotARepoV1{});
  if (std::holds_alternative<GitUnavailable>(*discovered)) co_return GitDiffResultV1(GitUnavailableV1{});
  const Repo repo = std::get<Repo>(std::move(*discovered));

  auto resolving_to = resolve_commit(repo.root, in.to, ctx);
  auto to_oid = co_await std::move(resolving_to);
  if (!to_oid) co_return Err(std::move(to_oid).error());
  // The outer Result carries run failures; an empty inner optional means `to` resolved to no
  // commit, reported as UnknownRev naming the To side.
  if (!*to_oid) co_return GitDiffResultV1(GitDiffUnknownRevV1{GitDiffSideV1::To});

  std::optional<std::string> from_oid;
  if (in.from) {
    auto resolving = resolve_commit(repo.root, *in.from, ctx);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return Err(std::move(resolved).error());
    if (!*resolved) co_return GitDiffResultV1(GitDiffUnknownRevV1{GitDiffSideV1::From});
    from_oid = std::move(*resolved);
  } else {
    // With no `from`, the base is "<to>^", the first parent; a failed lookup here means a
    // parentless commit and leaves from_oid empty instead of reporting unknown_rev.
    const std::string parent = **to_oid + "^";
    auto resolving = resolve_commit(repo.root, parent, ctx);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return Err(std::move(resolved).error());
    from_oid = std::move(*resolved);  // none: a root commit, diffed against the empty tree
  }
  // Without a base, "--root" takes the base slot, so diff-tree compares the single commit against
  // the empty tree and lists every file as added.
  const std::vector<std::string> revs{from_oid ? *from_oid : std::string("--root"), **to_oid};

  // -z gives NUL-separated records, -M detects renames, and --no-commit-id stops diff-tree from
  // printing the commit id ahead of the records.
  std::vector<std::string> names_args{"diff-tree", "-r", "-z", "-M", "--no-commit-id", "--name-status"};
  names_args.insert(names_args.end(), revs.begin(), revs.end());
  append_pathspec(names_args, in.paths);
  auto listing = run_git(ctx, repo.root, std::move(names_args), kDiffCap);
  auto names = co_await std::move(listing);
  if (!names) co_return Err(std::move(names).error());
  if (names->status != 0) co_return Err(git_failed("git diff-tree", *names));

  std::vector<GitDiffEntryV1> entries;
  for (auto& rec : parse_name_status_z(through_last_nul(names->out))) {
    GitDiffEntryV1 e;
    e.path = std::move(rec.path);
    e.orig_path = std::move(rec.orig_path);
    e.kind = kind_of_status(rec.status);
    entries.push_back(std::move(e));
  }
  // std::string comparison goes through char_traits<char>, which orders by unsigned byte, giving
  // the byte-lexicographic path order the schema promises.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  bool truncated = names->out_capped;
  // Sorting happens before the cut, so the entries kept are the lowest paths; when the cap is
  // exceeded by three, the three highest paths are dropped and truncated_at equals the cap.
  if (entries.size() > kMaxDiffEntries) {
    entries.resize(kMaxDiffEntries);
    truncated = true;
  }

  // The caller's budget is clamped to kPatchBudgetCeiling; a requested budget of zero skips
  // --patch entirely, so only counts are fetched.
  uint64_t budget = std::min(in.patch_budget_bytes, kPatchBudgetCeiling);
  std::vector<std::string> stat_args{"diff-tree", "-r", "--numstat"};
  if (in.patch_budget_bytes != 0) stat_args.emplace_back("--patch");
  for (const char* a : {"-z", "-M", "--no-commit-id"}) stat_args.emplace_back(a);
  // Same revs and pathspecs as the name-status run, so both listings describe the same set of
  // changes.
  stat_args.insert(stat_args.end(), revs.begin(), revs.end());
  append_pathspec(stat_args, in.paths);
  auto counting = run_git(ctx, repo.root, std::move(stat_args), kDiffCap);
  auto stats = co_await std::move(counting);
  if (!stats) co_return Err(std::move(stats).error());
  if (stats->status != 0) co_return Err(git_failed("git diff-tree", *stats));

  // The lossy parser keeps every whole numstat record before a cut instead of failing, so a capped
  // second run still yields counts for the paths it reached.
  auto parsed = parse_combined_diff_z_lossy(stats->out, stats->out_capped);
  // Keyed by path for lookup from the sorted entries; a later record for the same path replaces an
  // earlier one together with its paired patch.
  std::map<std::string, std::pair<NumstatEntry, std::optional<std::string>>> table;
  for (size_t i = 0; i < parsed.numstat.size(); ++i) {
    std::string key = parsed.numstat[i].path;
    table.insert_or_assign(std::move(key), std::make_pair(std::move(parsed.numstat[i]), std::move(parsed.patches[i])));
  }
  for (auto& e : entries) {
    auto it = table.find(e.path);
    // A path missing from the numstat listing keeps empty counts; it is flagged patch_omitted only
    // when that listing was capped.
    if (it == table.end()) {
      // Its record lay past the capture cap: the counts are unknown.
      if (stats->out_capped) e.patch_omitted = true;
      continue;
    }
    auto [rec, patch] = std::move(it->second);
    // Each path's record is consumed once and erased, so a second entry with the same path would
    // find nothing.
    table.erase(it);
    e.additions = rec.additions;
    e.deletions = rec.deletions;
    // numstat writes "-" for binary content, which parses to no additions; any unparsable count is
    // likewise reported as binary.
    e.binary = !rec.additions.has_value();
    // Only text changes with at least one added or deleted line are offered a patch: a pure rename
    // at 0/0 or a mode-only change gets neither a patch nor patch_omitted.
    const bool wants_patch = rec.additions && (*rec.additions != 0 || rec.deletions.value_or(0) != 0);
    if (wants_patch) offer_patch(e, patch, budget);
  }

  GitDiffDiffV1 out;
  out.root = text::lossy_utf8(repo.root);
  out.from_oid = std::move(from_oid);
  out.to_oid = std::move(**to_oid);
  // Counted after any resize, so truncated_at equals the number of entries actually returned.
  const auto kept = static_cast<uint32_t>(entries.size());
  out.entries = std::move(entries);
  if (truncated) out.truncated_at = kept;
  co_return GitDiffResultV1(std::move(out));
}

std::unique_ptr<ops::Operation> make_git_diff_operation() {
  return std::make_unique<ops::AsyncOperation<GitDiffOperation>>();
}

}  // namespace zorv::git
