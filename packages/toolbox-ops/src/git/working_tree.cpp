#include "git/working_tree.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "git/diff_records.hpp"
#include "git/repo.hpp"
#include "git/runner.hpp"
#include "text/text.hpp"

namespace zorv::git {

namespace asio = boost::asio;
namespace w = wire;
using ops::ErrorCode;
using ops::OperationError;

const w::Record<GitWorkingTreeInputV1>& describe(w::tag_t<GitWorkingTreeInputV1>) {
  static const auto& d = *new auto(
      w::Record<GitWorkingTreeInputV1>("GitWorkingTreeInputV1")
          .doc({"Input for `git.working_tree` — the full working-tree picture in one",
                "call: branch state plus every changed path with counts and",
                "budget-capped patch text."})
          .field(&GitWorkingTreeInputV1::path, "path", w::required, kRepoPathDoc)
          .field(&GitWorkingTreeInputV1::paths, "paths", w::optional_defaulted,
                 {"Restrict entries (and their patches) to these repo-root-relative",
                  "paths — the re-scope handle after `patch_omitted`. Absent means",
                  "the whole tree. Paths are matched literally, never as globs.",
                  "At most 512 paths (they ride the git argv). Re-scoping a",
                  "renamed entry needs **both** its `path` and `orig_path`: a",
                  "pathspec that excludes the rename source loses the pairing and",
                  "reports the entry as an add."})
          .extra({{"maxItems", kMaxPathspecs}})
          .field(&GitWorkingTreeInputV1::patch_budget_bytes, "patch_budget_bytes", w::defaulted(kDefaultPatchBudget),
                 kPatchBudgetDoc));
  return d;
}

const w::Record<GitWorkingTreeEntryV1>& describe(w::tag_t<GitWorkingTreeEntryV1>) {
  static const auto& d = *new auto(
      w::Record<GitWorkingTreeEntryV1>("GitWorkingTreeEntryV1")
          .doc({"One changed path of the working tree."})
          .field(&GitWorkingTreeEntryV1::path, "path", w::required,
                 kEntryPathDoc)
          .field(&GitWorkingTreeEntryV1::orig_path, "orig_path", w::optional,
                 {"Rename/copy source, when the staged change is one."})
          .field(&GitWorkingTreeEntryV1::staged, "staged", w::optional,
                 {"Staged (index vs HEAD) change; `None` when nothing is staged."})
          .field(&GitWorkingTreeEntryV1::unstaged, "unstaged", w::optional,
                 {"Working-tree (vs index) change; `None` when the working tree",
                  "matches the index. Untracked and unmerged paths report here."})
          .field(&GitWorkingTreeEntryV1::additions, "additions", w::optional,
                 {"Added lines of the combined worktree-vs-HEAD change; absent for",
                  "binary content, and for entries past the per-call diff caps."})
          .field(&GitWorkingTreeEntryV1::deletions, "deletions", w::optional,
                 {"Deleted lines, absent in the same cases as `additions`."})
          .field(&GitWorkingTreeEntryV1::binary, "binary", w::required,
                 kBinaryDoc)
          .field(&GitWorkingTreeEntryV1::patch, "patch", w::optional,
                 {"Unified diff of the file, working tree vs HEAD (an untracked file",
                  "is the whole file as added lines); `None` when binary, omitted",
                  "for budget, or unavailable."})
          .field(&GitWorkingTreeEntryV1::patch_omitted, "patch_omitted", w::required,
                 {"A text patch exists but was not included; re-scope with `paths`", "to fetch it."}));
  return d;
}

const w::Record<GitWorkingTreeTreeV1>& describe(w::tag_t<GitWorkingTreeTreeV1>) {
  static const auto& d = *new auto(
      w::Record<GitWorkingTreeTreeV1>("GitWorkingTreeTreeV1")
          .field(&GitWorkingTreeTreeV1::root, "root", w::required, kRootDoc)
          .field(&GitWorkingTreeTreeV1::head_oid, "head_oid", w::optional,
                 {"HEAD commit id (`None` on an unborn branch) — echoed so the", "caller can correlate composed calls."})
          .field(&GitWorkingTreeTreeV1::branch, "branch", w::optional,
                 {"Current branch name; `None` when HEAD is detached."})
          .field(&GitWorkingTreeTreeV1::upstream, "upstream", w::optional)
          .field(&GitWorkingTreeTreeV1::in_progress, "in_progress", w::optional)
          .field(&GitWorkingTreeTreeV1::entries, "entries", w::required)
          .field(&GitWorkingTreeTreeV1::truncated_at, "truncated_at", w::optional,
                 {"Entry count at which the listing was cut off (the entry cap, or",
                  "where the raw status listing hit its capture cap); `None` when",
                  "complete."}));
  return d;
}

const w::Union<GitWorkingTreeResultV1>& describe(w::tag_t<GitWorkingTreeResultV1>) {
  static const auto& d = *new auto(with_repo_outcomes(
      w::Union<GitWorkingTreeResultV1>("GitWorkingTreeResultV1", "variant")
          .doc({"Result of `git.working_tree` — a union tagged by `variant`."})
          .alt<GitWorkingTreeTreeV1>("working_tree", "WorkingTree", "GitWorkingTreeTreeV1",
                                     {"`path` is inside a git work tree; `entries` are in ascending",
                                      "byte-lexicographic path order."})));
  return d;
}

namespace {

constexpr size_t kStatusCap = 16777216;
constexpr size_t kPatchSlack = 1048576;  // room for headers and numstat beside the patch text
constexpr size_t kMaxUntrackedDiffs = 200;
// A numstat record beside its path (or paths): two counts, two tabs and
// the NULs that end it.
constexpr size_t kNumstatRecordSlack = 32;
// git diff runs a diff program that a user's diff.external, or a diff
// driver their attributes name, configures, and shows text conversions;
// what it then prints is no longer git's numstat and patch of the file.
// (The plumbing of git.diff does neither unless asked.)
constexpr const char* kNoExtDiff = "--no-ext-diff";
constexpr const char* kNoTextconv = "--no-textconv";

std::optional<GitChangeKindV1> kind_of_letter(char c) {
  switch (c) {
    case '.': return std::nullopt;
    case 'A': return GitChangeKindV1::Added;
    case 'C': return GitChangeKindV1::Copied;
    case 'D': return GitChangeKindV1::Deleted;
    case 'R': return GitChangeKindV1::Renamed;
    case 'T': return GitChangeKindV1::TypeChanged;
    default: return GitChangeKindV1::Modified;
  }
}

GitWorkingTreeEntryV1 entry_of(const StatusLine& line) {
  GitWorkingTreeEntryV1 e;
  if (const auto* c = std::get_if<StatusChange>(&line)) {
    e.path = c->path;
    e.orig_path = c->orig_path;
    e.staged = kind_of_letter(c->x);
    e.unstaged = kind_of_letter(c->y);
  } else if (const auto* u = std::get_if<StatusUnmerged>(&line)) {
    e.path = u->path;
    e.unstaged = GitChangeKindV1::Unmerged;
  } else {
    e.path = std::get<StatusUntracked>(line).path;
    e.unstaged = GitChangeKindV1::Untracked;
  }
  return e;
}

OperationError unparsable_diff(const std::string& why) {
  return OperationError{ErrorCode::IoError, "unparsable git diff output: " + why};
}

struct DiffFacts {
  std::optional<uint32_t> additions;
  std::optional<uint32_t> deletions;
  std::optional<std::string> orig_path;  // the source git paired a rename with
  std::optional<std::string> patch;
};

// What one diff-index run of the work tree against HEAD says, by path.
// `cut`: the capture cap lost records, so a path without facts may still
// have changed.
struct TrackedDiff {
  std::map<std::string, DiffFacts> facts;
  bool cut = false;
};

// Records and, within `cap`, patches of the work tree against HEAD. The
// numstat section comes first and grows with the number of changed files,
// not with the budget; when the cap falls inside it, the counts come from a
// run without patches instead, and no patch is known.
asio::awaitable<Result<TrackedDiff, OperationError>> diff_tracked(const ops::OperationContext& ctx,
                                                                  const std::string& root, const char* pairing,
                                                                  bool with_patch, size_t cap,
                                                                  const std::optional<std::vector<std::string>>& paths) {
  for (;;) {
    // Plumbing: porcelain diff refreshes the index and writes it back under
    // its lock, even with optional locks off, which makes a user's own git
    // commands fail meanwhile. diff-index also lists files whose stat data
    // alone changed, but prints neither counts nor patches for them.
    std::vector<std::string> args{"diff-index", "--numstat"};
    if (with_patch) args.emplace_back("--patch");
    for (const char* a : {kNoExtDiff, kNoTextconv, "-z", pairing, "HEAD"}) args.emplace_back(a);
    append_pathspec(args, paths);
    auto running = run_git(ctx, root, std::move(args), with_patch ? cap : kStatusCap);
    auto out = co_await std::move(running);
    if (!out) co_return Err(std::move(out).error());
    if (out->status != 0) co_return Err(git_failed("git diff-index", *out));
    auto parsed = parse_combined_diff_z(out->out, out->out_capped);
    if (!parsed && with_patch) {
      with_patch = false;
      continue;
    }
    // Without patches a cut can only fall inside the numstat section: the
    // whole records before it still count.
    CombinedDiff diff = parsed ? std::move(*parsed) : parse_combined_diff_z_lossy(out->out, out->out_capped);
    TrackedDiff tracked;
    tracked.cut = out->out_capped && !with_patch;
    for (size_t i = 0; i < diff.numstat.size(); ++i) {
      auto& rec = diff.numstat[i];
      tracked.facts[std::move(rec.path)] =
          DiffFacts{rec.additions, rec.deletions, std::move(rec.orig_path), std::move(diff.patches[i])};
    }
    co_return tracked;
  }
}

}  // namespace

std::optional<OperationError> check_pathspecs(const std::optional<std::vector<std::string>>& paths) {
  if (!paths) return std::nullopt;
  if (paths->size() > kMaxPathspecs) {
    return OperationError{ErrorCode::InvalidInput, "paths exceeds the " + std::to_string(kMaxPathspecs) + "-entry cap"};
  }
  for (const auto& p : *paths) {
    // The system would stop reading the argument at the NUL and git would
    // be shown another path.
    if (p.find('\0') != std::string::npos) return OperationError{ErrorCode::InvalidInput, "paths must not contain NUL"};
  }
  return std::nullopt;
}

namespace {

// The coroutine behind working_tree, internal: g++ 12 takes the frame of a
// coroutine with linkage for a type with linkage, and warns
// (-Wsubobject-linkage) about the lambdas and the types of the unnamed
// namespace kept in it.
asio::awaitable<Result<GitWorkingTreeResultV1, OperationError>> list_working_tree(GitWorkingTreeInputV1 in,
                                                                                  ops::OperationContext ctx) {
  if (auto refused = check_pathspecs(in.paths)) co_return Err(std::move(*refused));

  auto discovering = discover_repo(in.path, ctx);
  auto discovered = co_await std::move(discovering);
  if (!discovered) co_return Err(std::move(discovered).error());
  if (std::holds_alternative<NotARepo>(*discovered)) co_return GitWorkingTreeResultV1(GitNotARepoV1{});
  if (std::holds_alternative<GitUnavailable>(*discovered)) co_return GitWorkingTreeResultV1(GitUnavailableV1{});
  const Repo repo = std::get<Repo>(std::move(*discovered));

  auto reading = read_status(repo.root, ctx, in.paths, kStatusCap);
  auto status = co_await std::move(reading);
  if (!status) co_return Err(std::move(status).error());

  uint64_t budget = std::min(in.patch_budget_bytes, kPatchBudgetCeiling);

  std::vector<GitWorkingTreeEntryV1> entries;
  entries.reserve(status->entries.size());
  for (const auto& line : status->entries) entries.push_back(entry_of(line));
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  std::optional<uint32_t> truncated_at;
  if (entries.size() > kMaxDiffEntries) {
    entries.resize(kMaxDiffEntries);
    truncated_at = static_cast<uint32_t>(kMaxDiffEntries);
  } else if (status->truncated) {
    truncated_at = static_cast<uint32_t>(entries.size());
  }

  const bool born = status->branch_oid.has_value();
  if (born) {
    const bool with_patch = budget > 0;
    // Room for the numstat section beside the patches: it lists every
    // changed path, those past the entry cap too.
    size_t numstat_room = 0;
    for (const auto& line : status->entries) {
      if (const auto* c = std::get_if<StatusChange>(&line)) {
        numstat_room += kNumstatRecordSlack + c->path.size() + c->orig_path.value_or("").size();
      } else if (const auto* u = std::get_if<StatusUnmerged>(&line)) {
        numstat_room += kNumstatRecordSlack + u->path.size();
      }
    }
    const size_t cap = static_cast<size_t>(budget) + kPatchSlack + std::min(numstat_room, kStatusCap);
    auto diffing = diff_tracked(ctx, repo.root, "-M", with_patch, cap, in.paths);
    auto tracked = co_await std::move(diffing);
    if (!tracked) co_return Err(std::move(tracked).error());
    std::map<std::string, DiffFacts>& facts = tracked->facts;

    // git may pair a rename that status did not (a staged add beside an
    // unstaged delete): such a record describes another change than the
    // entry's, and the source entry would get nothing. Both paths are
    // diffed again without pairing.
    auto tracked_entry = [&entries](const std::string& path) -> const GitWorkingTreeEntryV1* {
      auto e = std::lower_bound(entries.begin(), entries.end(), path,
                                [](const auto& entry, const std::string& p) { return entry.path < p; });
      for (; e != entries.end() && e->path == path; ++e) {
        if (e->unstaged != GitChangeKindV1::Untracked) return &*e;
      }
      return nullptr;
    };
    std::vector<std::string> unpaired;
    for (auto it = facts.begin(); it != facts.end();) {
      const auto& source = it->second.orig_path;
      const GitWorkingTreeEntryV1* owner = tracked_entry(it->first);
      if (!source || (owner && owner->orig_path == source)) {
        ++it;
        continue;
      }
      if (owner) unpaired.push_back(it->first);
      if (tracked_entry(*source)) unpaired.push_back(*source);
      it = facts.erase(it);
    }
    std::sort(unpaired.begin(), unpaired.end());
    unpaired.erase(std::unique(unpaired.begin(), unpaired.end()), unpaired.end());
    for (size_t from = 0; from < unpaired.size(); from += kMaxPathspecs) {
      const size_t to = std::min(unpaired.size(), from + kMaxPathspecs);
      std::optional<std::vector<std::string>> some(std::in_place, unpaired.begin() + from, unpaired.begin() + to);
      auto rediffing = diff_tracked(ctx, repo.root, "--no-renames", with_patch, cap, some);
      auto again = co_await std::move(rediffing);
      if (!again) co_return Err(std::move(again).error());
      for (auto& [path, f] : again->facts) facts[path] = std::move(f);
      tracked->cut = tracked->cut || again->cut;
    }

    for (auto& e : entries) {
      if (e.unstaged == GitChangeKindV1::Untracked) continue;
      auto it = facts.find(e.path);
      if (it == facts.end()) {
        // Its record may have been lost to the capture cap.
        if (tracked->cut) e.patch_omitted = true;
        continue;
      }
      DiffFacts f = std::move(it->second);
      facts.erase(it);
      e.additions = f.additions;
      e.deletions = f.deletions;
      e.binary = !f.additions.has_value();
      const bool changed = f.additions.value_or(0) > 0 || f.deletions.value_or(0) > 0;
      if (!e.binary && changed) offer_patch(e, f.patch, budget);
    }
  }

  // Untracked files, and every entry of a repository without commits, are
  // diffed against the empty file one by one.
  size_t diffs_run = 0;
  for (auto& e : entries) {
    if (born && e.unstaged != GitChangeKindV1::Untracked) continue;
    if (budget == 0 || diffs_run == kMaxUntrackedDiffs) {
      e.patch_omitted = true;
      continue;
    }
    ++diffs_run;
    std::vector<std::string> args{"diff",      "--no-index", "--numstat", "--patch", kNoExtDiff, kNoTextconv,
                                  "-z",        "--",         "/dev/null", e.path};
    auto running = run_git(ctx, repo.root, std::move(args), static_cast<size_t>(budget) + kPatchSlack);
    auto out = co_await std::move(running);
    if (!out) co_return Err(std::move(out).error());
    if (out->status == 0) {
      e.additions = 0;
      e.deletions = 0;
      continue;
    }
    if (out->status != 1) continue;  // the file went away, or git could not read it
    auto parsed = parse_combined_diff_z(out->out, out->out_capped);
    if (!parsed) co_return Err(unparsable_diff(parsed.error()));
    if (parsed->numstat.empty()) continue;
    const auto& rec = parsed->numstat.front();
    e.additions = rec.additions;
    e.deletions = rec.deletions;
    e.binary = !rec.additions.has_value();
    if (!e.binary) offer_patch(e, parsed->patches.front(), budget);
  }

  GitWorkingTreeTreeV1 tree;
  tree.root = text::lossy_utf8(repo.root);
  tree.head_oid = std::move(status->branch_oid);
  tree.branch = std::move(status->branch_head);
  if (status->branch_upstream) {
    tree.upstream = GitUpstreamV1{std::move(*status->branch_upstream), status->ahead, status->behind};
  }
  auto flow = in_progress_on_pool(repo.git_dir, std::string(GitWorkingTreeOperation::name));
  auto under_way = co_await std::move(flow);
  if (!under_way) co_return Err(std::move(under_way).error());
  tree.in_progress = std::move(*under_way);
  tree.entries = std::move(entries);
  tree.truncated_at = truncated_at;
  co_return GitWorkingTreeResultV1(std::move(tree));
}

}  // namespace

asio::awaitable<Result<GitWorkingTreeResultV1, OperationError>> working_tree(GitWorkingTreeInputV1 in,
                                                                             ops::OperationContext ctx) {
  return list_working_tree(std::move(in), std::move(ctx));
}

std::unique_ptr<ops::Operation> make_git_working_tree_operation() {
  return std::make_unique<ops::AsyncOperation<GitWorkingTreeOperation>>();
}

}  // namespace zorv::git
