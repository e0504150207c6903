/*
 * Implements the fs.search operation: wire descriptions for its input, entry and result types, and
 * the search itself. run_with resolves the root and turns a missing, non-directory or unreadable
 * root into a result variant. It then compiles the name pattern, checks max_entries, and has
 * search_files walk the tree one level at a time on several threads. Matches of a level are
 * collected under a mutex and sorted by display path when the level ends, so the list comes out by
 * depth, then path. run_with trims that list to max_entries, sets truncated and copies it into
 * wire entries.
 */
#include "search/fs_search.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_set>

#include "runtime/cancellation.hpp"
#include "search/classic_glob.hpp"
#include "search/paths.hpp"
#include "search/skipped_entries.hpp"
#include "search/walk.hpp"

namespace zorv::search {

namespace w = wire;

const w::Record<FsSearchInputV1>& describe(w::tag_t<FsSearchInputV1>) {
  // Built once on first call and never destroyed, so the returned reference stays valid even while
  // other static objects are torn down at exit; the other describe functions use the same form.
  static const auto& d = *new auto(
      w::Record<FsSearchInputV1>("FsSearchInputV1")
          .doc({"Input for the `fs.search` operation."})
          .field(&FsSearchInputV1::path, "path", w::required,
                 {"Directory to search under, relative to the operation workdir."})
          .field(&FsSearchInputV1::pattern, "pattern", w::required,
                 {"Glob matched against entry names (entries of every kind,", "directories included)."})
          .field(&FsSearchInputV1::respect_gitignore, "respect_gitignore", w::defaulted(true),
                 {"Honor `.gitignore` and other standard ignore files."})
          .field(&FsSearchInputV1::include_hidden, "include_hidden", w::defaulted(false),
                 {"Show hidden (dot-prefixed) entries. Independent of", "`respect_gitignore`."})
          .field(&FsSearchInputV1::prune, "prune", w::defaulted(std::vector<std::string>{}),
                 {"Entry names never descended into nor returned (`.git`, say) —",
                  "caller policy, enforced walk-side where skipping the subtree",
                  "saves its traversal, not just its rows."})
          .field(&FsSearchInputV1::max_entries, "max_entries", w::required,
                 {"Maximum matches returned. Required, no default: it is also the",
                  "walk's early-exit budget, so it prices every keystroke — the",
                  "caller sizes it to what it will actually show."})
          .extra({{"minimum", 1}}));
  return d;
}

const w::Record<FsSearchEntryV1>& describe(w::tag_t<FsSearchEntryV1>) {
  static const auto& d = *new auto(
      w::Record<FsSearchEntryV1>("FsSearchEntryV1")
          .doc({"One `fs.search` match; `fs.stat` serves anything deeper."})
          .field(&FsSearchEntryV1::path, "path", w::required,
                 {"Workspace-relative path (absolute when the searched root lies",
                  "outside the workspace) — `fs.list`'s display convention."})
          .field(&FsSearchEntryV1::file_type, "file_type", w::optional,
                 {"What the entry is, after following symlinks. `None` when the",
                  "stat failed — a dangling symlink, or an entry that vanished",
                  "between the walk and the stat."}));
  return d;
}

const w::Record<FsSearchEntries>& describe(w::tag_t<FsSearchEntries>) {
  static const auto& d = *new auto(w::Record<FsSearchEntries>("FsSearchEntries")
                            .field(&FsSearchEntries::entries, "entries", w::required)
                            .field(&FsSearchEntries::truncated, "truncated", w::required));
  return d;
}

// Root problems are alternatives of this union, not operation errors; a bad pattern, a zero
// max_entries and cancellation come back from run_with as Err instead.
const w::Union<FsSearchResultV1>& describe(w::tag_t<FsSearchResultV1>) {
  static const auto& d = *new auto(
      w::Union<FsSearchResultV1>("FsSearchResultV1", "variant")
          .doc({"Result of `fs.search` v1 — a union tagged by `variant`."})
          .alt<FsSearchEntries>("entries", "Entries", "",
                                {"The matches, shallow-first (depth, then path). `truncated` is set",
                                 "when more matches existed than `max_entries`; which were kept is",
                                 "walk-order dependent, so the remedy is a narrower pattern — there",
                                 "is deliberately no cursor."})
          .alt<FsPathNotFound>("not_found", "NotFound", "FsPathNotFoundV1", kResolvedNotFoundDoc)
          .alt<FsPathNotADirectory>("not_a_directory", "NotADirectory", "FsPathNotADirectoryV1",
                                    kResolvedNotADirectoryDoc)
          .alt<FsPathPermissionDenied>("permission_denied", "PermissionDenied", "FsSearchPermissionDeniedV1",
                                       kResolvedPermissionDeniedDoc));
  return d;
}

namespace {

// One hit as collected during the walk; file_type stays empty when fstatat fails.
struct SearchMatch {
  std::string display;
  std::optional<fs::FileTypeV1> file_type;
};

struct Found {
  std::vector<SearchMatch> matches;  // by depth, then display string
  bool stopped = false;              // the budget ended the walk
  // Number of calls to the visitor's error hook, later handed to warn_skipped_entries.
  uint64_t skipped = 0;
};

// The tree level by level: every match of a level is known before the next
// level is read, and the walk ends at the first level that takes the count
// past the budget. Which matches of that last level were met first depends
// on the threads; the levels above it are complete.
Result<Found, ops::OperationError> search_files(const std::string& root, const NamePattern& pattern,
                                                const FsSearchInputV1& in, const ops::OperationContext& ctx,
                                                unsigned threads) {
  const std::unordered_set<std::string> prune(in.prune.begin(), in.prune.end());
  WalkOptions options;
  options.switches = IgnoreSwitches::all(in.respect_gitignore);
  // Set after IgnoreSwitches::all, so include_hidden alone decides whether dot-prefixed entries
  // are hidden, whatever respect_gitignore chose.
  options.switches.hidden = !in.include_hidden;
  options.cancel = &ctx.cancel;
  options.env = ctx.env;
  if (!prune.empty()) {
    // Returns false for a name in the set; the lambda holds the local set by reference, so the set
    // must outlive the walk.
    options.filter = [&prune](const WalkEntry& e) { return prune.count(std::string(e.name)) == 0; };
  }

  Found found;
  std::mutex collector;
  std::vector<SearchMatch> level;
  // Only ever goes from false to true; other threads read it before matching so they stop promptly
  // once the budget is passed.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> skipped{0};
  // Stable-sorts the finished level by display path and appends it, so found.matches stays ordered
  // by depth, then path, however the threads interleaved.
  auto settle_level = [&] {
    std::stable_sort(level.begin(), level.end(),
                     [](const SearchMatch& a, const SearchMatch& b) { return a.display < b.display; });
    std::move(level.begin(), level.end(), std::back_inserter(found.matches));
    level.clear();
  };

  const DisplayPaths displays(root, ctx.workdir);
  LevelVisitor visitor;
  // A walk error does not fail the search; it is only counted.
  visitor.error = [&](const WalkError&) { skipped.fetch_add(1, std::memory_order_relaxed); };
  visitor.entry = [&](const WalkEntry& e) {
    // Checked first, so entries reached after cancellation or after the budget was passed cost no
    // pattern test or stat.
    if (ctx.cancel.is_cancelled() || stop.load(std::memory_order_relaxed)) return Flow::Quit;
    if (!pattern.matches(e.name)) return Flow::Continue;
    // The stat is made here, on the walk's threads and through the open
    // directory, rather than one by one by path once the walk is over; only
    // the last level's surplus is stat'ed for nothing.
    SearchMatch m{displays.of(e.path), std::nullopt};
    struct stat st {};
    const std::string name(e.name);
    // Flags 0 follow symlinks, so the type is the target's; a failed stat (dangling link, vanished
    // entry) keeps the match with file_type empty.
    if (::fstatat(e.dir_fd, name.c_str(), &st, 0) == 0) m.file_type = fs::file_type_of(st.st_mode);
    // Taken after the stat so that stats on different threads run in parallel; it guards both
    // level and found.matches.
    std::lock_guard lock(collector);
    level.push_back(std::move(m));
    // One match past the budget proves more exist. Example: max_entries 3; the fourth match gives
    // 0 + 4 > 3, sets stop and quits, and run_with later keeps three and sets truncated.
    if (found.matches.size() + level.size() > in.max_entries) {
      stop = true;
      return Flow::Quit;
    }
    return Flow::Continue;
  };
  visitor.level_done = [&](uint32_t) {
    // On cancellation the level is left unsettled, because search_files returns an error after the
    // walk anyway.
    if (ctx.cancel.is_cancelled()) return Flow::Quit;
    settle_level();
    return Flow::Continue;
  };
  walk_levels(root, options, threads, visitor);
  if (ctx.cancel.is_cancelled()) return Err(cancelled_while_running("fs.search"));
  // Settles whatever the final level collected; if level_done already did, level is empty and
  // nothing is appended.
  settle_level();
  found.stopped = stop;
  found.skipped = skipped;
  return found;
}

}  // namespace

Result<FsSearchResultV1, ops::OperationError> FsSearchOperationV1::run_with(const FsSearchInputV1& in,
                                                                            const ops::OperationContext& ctx,
                                                                            unsigned threads) {
  // Root problems are probed before the pattern is compiled, so a missing root is reported as
  // not_found even when the pattern is also invalid.
  const std::string root = fs::resolve_path(in.path, ctx.workdir, ctx.home);
  auto probe = probe_search_root(root);
  if (!probe) return Err(std::move(probe).error());
  // A set value means the root was refused; each problem maps to the union alternative carrying
  // the path the probe gave back.
  if (*probe) {
    RootRefused& r = **probe;
    switch (r.problem) {
      case RootProblem::NotFound: return FsSearchResultV1(FsPathNotFound{{std::move(r.path)}});
      case RootProblem::NotADirectory: return FsSearchResultV1(FsPathNotADirectory{{std::move(r.path)}});
      case RootProblem::PermissionDenied: return FsSearchResultV1(FsPathPermissionDenied{{std::move(r.path)}});
    }
  }
  auto pattern = NamePattern::compile(in.pattern);
  if (!pattern) return Err(std::move(pattern).error());
  // With zero, the very first match would already exceed the budget.
  if (in.max_entries == 0) return Err(ops::OperationError{ops::ErrorCode::InvalidInput, "max_entries must be >= 1"});

  auto found = search_files(root, *pattern, in, ctx, threads);
  if (!found) return Err(std::move(found).error());
  warn_skipped_entries("fs.search", found->skipped, fs::path_text(root));

  FsSearchEntries out;
  // Truncated when more matches were collected than allowed, or when the walk quit on the budget.
  out.truncated = found->matches.size() > in.max_entries || found->stopped;
  // Keeps the first max_entries in depth-then-path order: shallower levels survive whole, and only
  // the last level's selection depends on thread timing.
  if (found->matches.size() > in.max_entries) found->matches.resize(in.max_entries);
  out.entries.reserve(found->matches.size());
  for (SearchMatch& m : found->matches) {
    // Checked per entry while copying, so a large result can still be abandoned.
    if (ctx.cancel.is_cancelled()) return Err(cancelled_while_running("fs.search"));
    out.entries.push_back(FsSearchEntryV1{std::move(m.display), m.file_type});
  }
  return FsSearchResultV1(std::move(out));
}

Result<FsSearchResultV1, ops::OperationError> FsSearchOperationV1::run(FsSearchInputV1 in, ops::OperationContext& ctx) {
  return run_with(in, ctx, walk_threads());
}

std::unique_ptr<ops::Operation> make_fs_search_operation() {
  return std::make_unique<ops::BlockingOperation<FsSearchOperationV1>>();
}

}  // namespace zorv::search
