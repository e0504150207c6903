/*
 * Serves git.log_page v2 by describing its wire schemas, choosing the walk's anchor commits and
 * running one `git log` walk per page. A first page resolves tips either from the caller's `refs`
 * (explicit_tips) or from the auto set (auto_tips), then dedups their oids into anchors. A
 * continuation skips tip resolution and takes the anchors and offset from the parsed cursor, so
 * every later page walks the same commits even after refs move. Each walk asks git for one commit
 * more than the limit. That extra commit, or a capped capture, is what marks that more history
 * remains. The cursor for the next page is built from the anchors, the starting offset and the
 * number of commits kept.
 */
#include "git/log_page.hpp"

#include <algorithm>
#include <utility>

#include "git/log_records.hpp"
#include "git/repo.hpp"
#include "git/runner.hpp"
#include "text/text.hpp"

namespace zorv::git {

namespace asio = boost::asio;
namespace w = wire;
using ops::ErrorCode;
using ops::OperationError;

// The record is built once on first call. Because it is heap-allocated through `new` and never
// deleted, the returned reference stays valid for the rest of the program, static destruction
// included.
const w::Record<GitLogPageInputV2>& describe(w::tag_t<GitLogPageInputV2>) {
  // The minimum and maximum written into the schema for `limit` are the same bounds that log_page
  // clamps to, 1 and kMaxLogLimit.
  static const auto& d = *new auto(
      w::Record<GitLogPageInputV2>("GitLogPageInputV2")
          .doc({"Input for `git.log_page` v2 — one page of the graph ref set's", "history."})
          .field(&GitLogPageInputV2::path, "path", w::required, kRepoPathDoc)
          .field(&GitLogPageInputV2::limit, "limit", w::defaulted(kDefaultLogLimit), {"Page size, in commits."})
          .extra({{"minimum", 1}, {"maximum", kMaxLogLimit}})
          .field(&GitLogPageInputV2::cursor, "cursor", w::optional_defaulted,
                 {"Opaque continuation cursor from the previous page's", "`next_cursor`. Absent starts a fresh walk from the ref set."})
          .field(&GitLogPageInputV2::refs, "refs", w::optional_defaulted,
                 {"Ref names to walk (branches, remote branches, tags). Absent",
                  "resolves the auto set: the checked-out branch, its upstream,",
                  "and the default branch (`<remote>/HEAD`). Names that do not",
                  "resolve are skipped and absent from the echoed `tips`."})
          .extra({{"maxItems", kMaxLogRefs}}));
  return d;
}

// `tips` is filled only on a first page, and `next_cursor` only when the walk found more commits
// than it returned.
const w::Record<GitLogPageV2>& describe(w::tag_t<GitLogPageV2>) {
  static const auto& d = *new auto(
      w::Record<GitLogPageV2>("GitLogPageV2")
          .field(&GitLogPageV2::root, "root", w::required, kRootDoc)
          .field(&GitLogPageV2::head_oid, "head_oid", w::optional,
                 {"Current HEAD commit id at call time (`None` on an unborn",
                  "branch) — echoed so the caller can detect new history."})
          .field(&GitLogPageV2::tips, "tips", w::optional,
                 {"The resolved anchor set, on the first page only (`None` on",
                  "cursor continuations). Empty when nothing resolved."})
          .field(&GitLogPageV2::commits, "commits", w::required)
          .field(&GitLogPageV2::next_cursor, "next_cursor", w::optional,
                 {"Present when more history remains; pass back as `cursor`."}));
  return d;
}

const w::Union<GitLogPageResultV2>& describe(w::tag_t<GitLogPageResultV2>) {
  static const auto& d = *new auto(with_repo_outcomes(
      w::Union<GitLogPageResultV2>("GitLogPageResultV2", "variant")
          .doc({"Result of `git.log_page` v2 — a union tagged by `variant`."})
          .alt<GitLogPageV2>("page", "Page", "",
                             {"One page of the ref set's history, newest first in topological",
                              "order. Continuations walk the anchor oids pinned in the",
                              "cursor, so a page sequence stays consistent while new commits", "land."})
          .unit<GitLogPageExpiredCursorV1>("expired_cursor", "ExpiredCursor", "GitLogPageExpiredCursorV1",
                                           {"The cursor is malformed or its anchor commit no longer resolves",
                                            "(history was rewritten) — restart from the first page."})));
  return d;
}

// Dedups by name only, by linear scan, and keeps the first entry. Two names on one commit both
// stay here; log_page collapses equal oids when it builds the anchors.
void push_tip(std::vector<GitTipV2>& tips, GitTipV2 tip) {
  for (const auto& t : tips) {
    if (t.name == tip.name) return;
  }
  tips.push_back(std::move(tip));
}

// The first matching prefix is removed, so "refs/remotes/origin/main" becomes "origin/main". The
// result views into `full`, so the caller must copy it before `full` goes away.
std::string_view short_ref(std::string_view full) {
  for (std::string_view prefix : {"refs/heads/", "refs/remotes/", "refs/tags/"}) {
    if (full.starts_with(prefix)) return full.substr(prefix.size());
  }
  return full;
}

namespace {

// Capture cap of 16 MiB on each git run. Output past it is cut and reported through `out_capped`.
constexpr size_t kLogCap = 16777216;
// INT32_MAX, the largest `--skip` git reads without wrapping (see the note before the early return
// in log_page).
constexpr uint64_t kMaxLogSkip = 2147483647;
constexpr std::string_view kRemotesPrefix = "refs/remotes/";

using Tips = std::vector<GitTipV2>;

// The coroutines below take their arguments by value (the context and the
// list they add to apart): they run only when awaited.

// Resolves `full` under its short name and adds it.
asio::awaitable<Result<Unit, OperationError>> push_ref(std::string root, std::string full, Tips& tips,
                                                       const ops::OperationContext& ctx) {
  // The ref is resolved by its full name and shown under its short one, which also makes push_tip
  // dedup by short name.
  auto resolving = resolve_ref_commit(root, std::string(short_ref(full)), full, ctx);
  auto tip = co_await std::move(resolving);
  // A failed lookup aborts the whole operation. A ref that does not resolve comes back as an empty
  // optional and is skipped.
  if (!tip) co_return Err(std::move(tip).error());
  if (*tip) push_tip(tips, std::move(**tip));
  co_return Unit{};
}

// The checked-out branch (or "HEAD" when detached), its upstream, and the
// remote's default branch.
asio::awaitable<Result<Tips, OperationError>> auto_tips(std::string root, std::optional<std::string> head_oid,
                                                        const ops::OperationContext& ctx) {
  // With an unborn HEAD (no head_oid) there is no branch tip, but the upstream and default-branch
  // lookups still run.
  Tips tips;
  if (head_oid) {
    auto asking = head_branch(root, ctx);
    auto branch = co_await std::move(asking);
    if (!branch) co_return Err(std::move(branch).error());
    push_tip(tips, GitTipV2{branch->value_or("HEAD"), *head_oid});
  }

  // An absent or empty answer means there is no upstream. The remote then stays "origin" for the
  // default-branch lookup.
  auto asking_upstream = git_trimmed_stdout(root, {"rev-parse", "--symbolic-full-name", "@{upstream}"}, ctx);
  auto upstream = co_await std::move(asking_upstream);
  if (!upstream) co_return Err(std::move(upstream).error());
  std::string remote = "origin";
  if (*upstream && !(*upstream)->empty()) {
    const std::string& full = **upstream;
    auto pushing = push_ref(root, full, tips, ctx);
    auto pushed = co_await std::move(pushing);
    if (!pushed) co_return Err(std::move(pushed).error());
    // The remote is the path part up to the next slash. For "refs/remotes/up/main" the prefix is
    // 13 bytes, the slash is found at 15, and substr(13, 2) gives "up".
    if (full.starts_with(kRemotesPrefix)) {
      const size_t slash = full.find('/', kRemotesPrefix.size());
      if (slash != std::string::npos) remote = full.substr(kRemotesPrefix.size(), slash - kRemotesPrefix.size());
    }
  }

  // The answer is a full ref such as "refs/remotes/origin/main". When it equals the upstream,
  // push_tip drops it, because the short name is the same.
  auto asking_default =
      git_trimmed_stdout(root, {"symbolic-ref", "--quiet", std::string(kRemotesPrefix) + remote + "/HEAD"}, ctx);
  auto default_ref = co_await std::move(asking_default);
  if (!default_ref) co_return Err(std::move(default_ref).error());
  if (*default_ref && !(*default_ref)->empty()) {
    auto pushing = push_ref(root, **default_ref, tips, ctx);
    auto pushed = co_await std::move(pushing);
    if (!pushed) co_return Err(std::move(pushed).error());
  }
  co_return tips;
}

// The named refs that resolve, first of each name only. Names git could
// read as options, or that the system would cut short, are passed over.
asio::awaitable<Result<Tips, OperationError>> explicit_tips(std::string root, std::vector<std::string> refs,
                                                            const ops::OperationContext& ctx) {
  Tips tips;
  for (const auto& name : refs) {
    // Rejected names are dropped silently, like names that do not resolve, so they never show up
    // in `tips`.
    if (name.empty() || name.front() == '-' || name.find('\0') != std::string::npos) continue;
    // A caller's name is passed to git as given and also serves as the tip's display name.
    auto resolving = resolve_ref_commit(root, name, name, ctx);
    auto tip = co_await std::move(resolving);
    if (!tip) co_return Err(std::move(tip).error());
    if (*tip) push_tip(tips, std::move(**tip));
  }
  co_return tips;
}

}  // namespace

asio::awaitable<Result<GitLogPageResultV2, OperationError>> log_page(GitLogPageInputV2 in,
                                                                     ops::OperationContext ctx) {
  // The cap is checked before any git process runs. An empty `refs` list passes and yields a page
  // with no commits.
  if (in.refs && in.refs->size() > kMaxLogRefs) {
    co_return Err(OperationError{ErrorCode::InvalidInput,
                                 "refs exceeds the " + std::to_string(kMaxLogRefs) + "-entry cap"});
  }

  auto discovering = discover_repo(in.path, ctx);
  auto discovered = co_await std::move(discovering);
  if (!discovered) co_return Err(std::move(discovered).error());
  if (std::holds_alternative<NotARepo>(*discovered)) co_return GitLogPageResultV2(GitNotARepoV1{});
  if (std::holds_alternative<GitUnavailable>(*discovered)) co_return GitLogPageResultV2(GitUnavailableV1{});
  // Every early return above happens before the page exists, so none of those results carries
  // `root` or `head_oid`.
  const Repo repo = std::get<Repo>(std::move(*discovered));

  GitLogPageV2 page;
  page.root = text::lossy_utf8(repo.root);
  // Out-of-range limits are clamped, not rejected: 0 becomes 1 and 500 becomes 200.
  const uint32_t limit = std::clamp(in.limit, uint32_t{1}, kMaxLogLimit);

  auto reading_head = run_git(ctx, repo.root, {"rev-parse", "--verify", "--quiet", "HEAD"}, kLogCap);
  auto head = co_await std::move(reading_head);
  if (!head) co_return Err(std::move(head).error());
  // A nonzero status (for example an unborn branch) leaves head_oid empty instead of failing.
  if (head->status == 0) page.head_oid = std::string(trim_ws(text::lossy_utf8(head->out)));

  std::vector<std::string> anchors;
  uint64_t offset = 0;
  if (in.cursor) {
    auto cursor = parse_cursor_v2(*in.cursor);
    // Text that parse_cursor_v2 refuses is reported as an expired cursor, not as invalid input.
    if (!cursor) co_return GitLogPageResultV2(GitLogPageExpiredCursorV1{});
    anchors = std::move(cursor->tips);
    offset = cursor->offset;
  } else {
    // A present but empty `refs` still takes the explicit path and never falls back to the auto
    // set.
    auto resolving = in.refs ? explicit_tips(repo.root, *in.refs, ctx) : auto_tips(repo.root, page.head_oid, ctx);
    auto tips = co_await std::move(resolving);
    if (!tips) co_return Err(std::move(tips).error());
    // A commit reached from two tips is walked once.
    for (const auto& t : *tips) {
      // Keeps the first occurrence, so the anchor order follows the tip order.
      if (std::find(anchors.begin(), anchors.end(), t.oid) == anchors.end()) anchors.push_back(t.oid);
    }
    page.tips = std::move(*tips);
  }
  // git reads --skip as a signed 32-bit count and wraps larger ones to
  // the start of the walk. No history is that long: such an offset lies
  // past its end.
  if (anchors.empty() || offset > kMaxLogSkip) co_return GitLogPageResultV2(std::move(page));

  // The namespaces the decorations are read from, named outright: a user's
  // log.excludeDecoration would otherwise drop some of them, and no
  // configuration entry can take that setting back.
  std::vector<std::string> args{"log",
                                "-z",
                                "--topo-order",
                                "--decorate=full",
                                "--decorate-refs=refs/heads/",
                                "--decorate-refs=refs/remotes/",
                                "--decorate-refs=refs/tags/",
                                "--decorate-refs=HEAD",
                                "--skip=" + std::to_string(offset),
                                "--max-count=" + std::to_string(uint64_t{limit} + 1),
                                "--format=" + std::string(kLogV2Format)};
  // The anchors are hex oids that cannot begin with "-". The trailing "--" stops git from reading
  // them as paths.
  args.insert(args.end(), anchors.begin(), anchors.end());
  args.emplace_back("--");
  auto walking = run_git(ctx, repo.root, std::move(args), kLogCap);
  auto walk = co_await std::move(walking);
  if (!walk) co_return Err(std::move(walk).error());
  // On a first page the anchors were just resolved, so a failure is reported as a git error. On a
  // continuation it means a pinned commit is gone.
  if (walk->status != 0) {
    // A pinned commit is gone: history was rewritten under the cursor.
    if (in.cursor) co_return GitLogPageResultV2(GitLogPageExpiredCursorV1{});
    co_return Err(git_failed("git log", *walk));
  }

  auto commits = parse_log_v2(text::lossy_utf8(walk->out));
  // With limit 50, git is asked for 51 commits. If 51 arrive, more is true and the list is cut to
  // 50. A capped capture also counts as more, because parse_log_v2 drops the partial record at the
  // end.
  const bool more = commits.size() > limit || walk->out_capped;
  if (commits.size() > limit) commits.resize(limit);
  // A single record larger than kLogCap gives zero complete commits, and a cursor advanced by zero
  // would return the same page forever.
  if (commits.empty() && more) {
    co_return Err(OperationError{ErrorCode::IoError, "git log output exceeded the capture cap within one record"});
  }
  // Receives the number of commits kept, not the number git printed, together with the offset this
  // page started from.
  page.next_cursor = format_cursor_v2(more, commits.size(), anchors, offset);
  page.commits = std::move(commits);
  co_return GitLogPageResultV2(std::move(page));
}

std::unique_ptr<ops::Operation> make_git_log_page_operation() {
  return std::make_unique<ops::AsyncOperation<GitLogPageOperationV2>>();
}

}  // namespace zorv::git
