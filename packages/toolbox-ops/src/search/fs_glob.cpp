/*
 * fs.glob is described on the wire through its input record and both result unions, and glob_files
 * carries out the search. glob_files resolves the search directory and reports a missing or
 * non-directory one as a result, not an error. It compiles the pattern with error positions
 * counted from the directory's text, then drains a GlobExpansion. Regular files are kept as
 * display paths, the list is cut at max_matches, and the rest is sorted. Version 2 returns that
 * result unchanged; version 1 maps the failures to variants without paths. Both are wrapped as
 * blocking operations.
 */
#include "search/fs_glob.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "search/classic_glob.hpp"
#include "search/glob_expansion.hpp"
#include "search/paths.hpp"
#include "search/skipped_entries.hpp"

namespace zorv::search {

namespace w = wire;

const w::Record<FsGlobInputV1>& describe(w::tag_t<FsGlobInputV1>) {
  // The description is built on first use and never destroyed, so the returned reference stays
  // valid until the process exits.
  static const auto& d = *new auto(
      w::Record<FsGlobInputV1>("FsGlobInputV1")
          .doc({"Input for the `fs.glob` operation."})
          .field(&FsGlobInputV1::pattern, "pattern", w::required,
                 {"Glob pattern, matched against full paths under `path`, so path",
                  "segments such as `docs/**/*.md` are meaningful (unlike the",
                  "name-matched `pattern` of `fs.list`)."})
          .field(&FsGlobInputV1::path, "path", w::optional,
                 {"Directory to search, relative to the operation workdir; the", "workdir when absent."})
          .field(&FsGlobInputV1::max_matches, "max_matches", w::defaulted(uint32_t{10000}),
                 {"Maximum number of matches to return before truncating. At",
                  "least 1, so that a truncated result always carries a match."})
          .extra({{"minimum", 1}}));
  return d;
}

const w::Record<FsGlobMatches>& describe(w::tag_t<FsGlobMatches>) {
  static const auto& d = *new auto(
      w::Record<FsGlobMatches>("FsGlobMatches")
          .field(&FsGlobMatches::items, "items", w::required,
                 {"Matched regular files, workdir-relative when under the workdir", "and absolute otherwise, sorted."})
          .field(&FsGlobMatches::truncated_at, "truncated_at", w::optional,
                 {"The cap the result was cut off at, or null when the result is", "complete."}));
  return d;
}

const w::Record<FsGlobNotFound>& describe(w::tag_t<FsGlobNotFound>) {
  static const auto& d = *new auto(w::Record<FsGlobNotFound>("FsGlobNotFound").flatten(&FsGlobNotFound::resolved));
  return d;
}

const w::Record<FsGlobNotADirectory>& describe(w::tag_t<FsGlobNotADirectory>) {
  static const auto& d = *new auto(
      w::Record<FsGlobNotADirectory>("FsGlobNotADirectory").flatten(&FsGlobNotADirectory::resolved));
  return d;
}

namespace {

// The one doc text for the matches alternative, shared by the v1 and v2 unions.
const w::Lines kMatchesDoc = {"The search ran. `items` are the matched regular files, workdir-relative",
                              "when under the workdir and absolute otherwise, sorted. An empty",
                              "`items` means nothing matched; there is no separate variant for that.",
                              "`truncated_at` is the cap the result was cut off at, and null when the",
                              "result is complete."};

}  // namespace

const w::Union<FsGlobResultV1>& describe(w::tag_t<FsGlobResultV1>) {
  static const auto& d = *new auto(w::Union<FsGlobResultV1>("FsGlobResultV1", "variant")
                            .doc({"Result of `fs.glob` — a union tagged by `variant`."})
                            .alt<FsGlobMatches>("matches", "Matches", "", kMatchesDoc)
                            .unit<FsGlobNotFoundV1>("not_found", "NotFound", "", {"The search directory does not exist."})
                            .unit<FsGlobNotADirectoryV1>("not_a_directory", "NotADirectory", "",
                                                         {"The search directory exists but is not a directory."}));
  return d;
}

const w::Union<FsGlobResultV2>& describe(w::tag_t<FsGlobResultV2>) {
  static const auto& d = *new auto(
      w::Union<FsGlobResultV2>("FsGlobResultV2", "variant")
          .doc({"Result of `fs.glob` v2 — v1 with the resolved search directory on", "every failure."})
          .alt<FsGlobMatches>("matches", "Matches", "FsGlobMatchesV1", kMatchesDoc)
          .alt<FsGlobNotFound>("not_found", "NotFound", "FsPathNotFoundV1", {"Nothing exists at `path` (resolved)."})
          .alt<FsGlobNotADirectory>("not_a_directory", "NotADirectory", "FsPathNotADirectoryV1",
                                    {"`path` (resolved) exists but is not a directory (a file, or a",
                                     "symlink to one)."}));
  return d;
}

namespace {

// The search directory as the paths below it are written: its pieces joined
// one by one, so that doubled separators collapse.
std::string scope_of(std::string_view dir) {
  // Example: "/a//b" becomes "/" then "/a", then "/a/" for the empty piece, then "/a/b", because
  // no "/" is added after one already there. A trailing "/" survives: "a/" stays "a/".
  std::string out;
  size_t start = 0;
  if (!dir.empty() && dir.front() == '/') {
    out = "/";
    start = 1;
  }
  for (;;) {
    size_t end = dir.find('/', start);
    if (end == std::string_view::npos) end = dir.size();
    const std::string_view piece = dir.substr(start, end - start);
    if (!out.empty() && out.back() != '/') out += '/';
    out += piece;
    if (end == dir.size()) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

Result<FsGlobResultV2, ops::OperationError> glob_files(FsGlobInputV1 in, const ops::OperationContext& ctx) {
  const std::string dir = in.path ? fs::resolve_path(*in.path, ctx.workdir, ctx.home) : ctx.workdir;
  const std::string dir_text = fs::path_text(dir);
  // A missing directory becomes the not_found variant carrying the resolved text, not an operation
  // error.
  if (!fs::stat_path(dir)) return FsGlobResultV2(FsGlobNotFound{{dir_text}});
  auto st = fs::stat_path(dir);
  if (!st || !S_ISDIR(st->st_mode)) return FsGlobResultV2(FsGlobNotADirectory{{dir_text}});

  // The directory is taken as it is, never as a pattern: a workdir named
  // "proj[1]" or "a*b" is a name like any other. Error positions still
  // count from the start of the directory's text, as if it were written in
  // front of the pattern.
  auto pattern = PathPattern::compile(in.pattern, char_count(dir_text) + 1);
  if (!pattern) {
    return Err(ops::OperationError{ops::ErrorCode::InvalidInput, invalid_glob_pattern(in.pattern, pattern.error())});
  }

  const rt::CancellationToken& cancel = ctx.cancel;
  const std::string scope = scope_of(dir);
  const DisplayPaths displays(scope, ctx.workdir);
  // The offset where names below the scope begin in a candidate path. Scope "/a/b" gives 5, past
  // the separator; scope "/" gives 1.
  const size_t names_at = scope.size() + (scope.back() == '/' ? 0 : 1);
  // The expansion polls the same token through this callback, so it can stop inside a large
  // directory, not only between candidates.
  GlobExpansion expansion(scope, *pattern, [&cancel] { return cancel.is_cancelled(); });
  std::vector<std::string> items;
  uint64_t skipped = 0;
  while (auto candidate = expansion.next()) {
    // Cancellation is checked on every candidate as well as inside the expansion; either way the
    // whole call fails, with no partial result.
    if (candidate->kind == GlobCandidate::Kind::Cancelled || cancel.is_cancelled()) {
      return Err(cancelled_while_running("fs.glob"));
    }
    // Unreadable entries are only counted here; one warning for all of them is issued after the
    // loop.
    if (candidate->kind == GlobCandidate::Kind::Unreadable) {
      ++skipped;
      continue;
    }
    // What cannot be examined is left out like what is not a regular file.
    if (candidate->type != GlobCandidate::Type::File) continue;
    // "." and ".." written in the pattern stay in the path and count as
    // components of their own.
    const std::string_view path = candidate->path;
    // Paths strictly below the scope whose remaining pieces pass has_dot_piece go through the
    // precomputed DisplayPaths. Any other path falls back to fs::display_path against the workdir.
    items.push_back(path.size() > names_at && !has_dot_piece(path.substr(names_at)) ? displays.of(path)
                                                                                     : fs::display_path(path, ctx.workdir));
    // One item past the cap is collected, so that truncation can be told apart from an exact fit.
    // With max_matches 2, the loop stops at the third file and two are kept.
    if (items.size() > in.max_matches) break;
  }
  warn_skipped_entries("fs.glob", skipped, dir_text);

  // Cut in the order the expansion met the files, then sort what is kept.
  FsGlobMatches out;
  // Only an overflow sets truncated_at. A max_matches of 0 would keep nothing and still mark the
  // result truncated.
  if (items.size() > in.max_matches) {
    items.resize(in.max_matches);
    out.truncated_at = in.max_matches;
  }
  // The default string ordering compares bytes, which gives the byte order the items promise.
  std::stable_sort(items.begin(), items.end());
  out.items = std::move(items);
  return FsGlobResultV2(std::move(out));
}

Result<FsGlobResultV2, ops::OperationError> FsGlobOperationV2::run(FsGlobInputV1 in, ops::OperationContext& ctx) {
  return glob_files(std::move(in), ctx);
}

Result<FsGlobResultV1, ops::OperationError> FsGlobOperationV1::run(FsGlobInputV1 in, ops::OperationContext& ctx) {
  auto out = glob_files(std::move(in), ctx);
  if (!out) return Err(std::move(out).error());
  // Matches pass through unchanged; each v2 failure is replaced by its path-less v1 unit.
  if (auto* m = std::get_if<FsGlobMatches>(&*out)) return FsGlobResultV1(std::move(*m));
  if (std::holds_alternative<FsGlobNotFound>(*out)) return FsGlobResultV1(FsGlobNotFoundV1{});
  return FsGlobResultV1(FsGlobNotADirectoryV1{});
}

std::unique_ptr<ops::Operation> make_fs_glob_v1_operation() {
  return std::make_unique<ops::BlockingOperation<FsGlobOperationV1>>();
}

std::unique_ptr<ops::Operation> make_fs_glob_v2_operation() {
  return std::make_unique<ops::BlockingOperation<FsGlobOperationV2>>();
}

}  // namespace zorv::search
