/*
 * fs.grep is described on the wire through its output-mode enum, its input and its v1 and v2
 * result unions, and grep_path carries out the search. grep_path resolves the root, reports a
 * missing one, copies the input into GrepOptions and runs grep_search. The search outcome is
 * mapped to a GrepOutcome whose output is cut to kGrepOutputBudget. The two versions differ only
 * in the not-found variant, which in v2 carries the resolved root.
 */
#include "search/fs_grep.hpp"

#include "fs/fsutil.hpp"
#include "search/grep.hpp"

namespace zorv::search {

namespace w = wire;

// The enum's wire name carries the V1 suffix even though the C++ type is GrepMode.
const w::StringEnum<GrepMode>& describe(w::tag_t<GrepMode>) {
  static const auto& d = *new auto(
      w::StringEnum<GrepMode>("FsGrepOutputModeV1")
          .doc({"What `output` carries: `content` the matching lines with their line",
                "numbers and the requested context lines (the default);",
                "`files_with_matches` one matching file path per line; `count` one",
                "line `path:count` per file with matches, counting matching lines."})
          .value(GrepMode::Content, "content", "Content")
          .value(GrepMode::FilesWithMatches, "files_with_matches", "FilesWithMatches")
          .value(GrepMode::Count, "count", "Count"));
  return d;
}

const w::Record<FsGrepInputV1>& describe(w::tag_t<FsGrepInputV1>) {
  // context is required with no default, while ignore_case, respect_gitignore and output_mode fall
  // back to their stated defaults when absent.
  static const auto& d = *new auto(
      w::Record<FsGrepInputV1>("FsGrepInputV1")
          .doc({"Input for the `fs.grep` operation."})
          .field(&FsGrepInputV1::pattern, "pattern", w::required, {"Regex to search for."})
          .field(&FsGrepInputV1::path, "path", w::optional,
                 {"File or directory to search, relative to the operation workdir;", "the workdir when absent."})
          .field(&FsGrepInputV1::context, "context", w::required,
                 {"Lines of context before and after each match. There is no",
                  "default: the caller owns the default policy."})
          .field(&FsGrepInputV1::ignore_case, "ignore_case", w::defaulted(false))
          .field(&FsGrepInputV1::file_pattern, "file_pattern", w::optional, {"Glob applied to file basenames."})
          .field(&FsGrepInputV1::respect_gitignore, "respect_gitignore", w::defaulted(true),
                 {"Honour `.gitignore` and the hidden-file filters while walking,", "the same filters as `fs.list`."})
          .field(&FsGrepInputV1::output_mode, "output_mode", w::defaulted(GrepMode::Content),
                 {"What `output` carries."})
          .field(&FsGrepInputV1::head_limit, "head_limit", w::optional,
                 {"Keep only the first N lines of output, in every mode. Reaching",
                  "this bound does not set `truncated`."})
          .extra({{"minimum", 1}}));
  return d;
}

const w::Record<FsGrepMatches>& describe(w::tag_t<FsGrepMatches>) {
  static const auto& d = *new auto(w::Record<FsGrepMatches>("FsGrepMatches")
                            .field(&FsGrepMatches::output, "output", w::required,
                                   {"The findings as presentation text, for a human or a language",
                                    "model to read; not a format to be parsed."})
                            .field(&FsGrepMatches::truncated, "truncated", w::required,
                                   {"`output` was cut at the retention cap."}));
  return d;
}

const w::Record<FsGrepNotFound>& describe(w::tag_t<FsGrepNotFound>) {
  static const auto& d = *new auto(w::Record<FsGrepNotFound>("FsGrepNotFound").flatten(&FsGrepNotFound::resolved));
  return d;
}

namespace {

// Shared by both result unions, so v1 and v2 describe matches and no-matches with the same text.
const w::Lines kGrepMatchesDoc = {"Matches were found. `output` is presentation text for a human or a",
                              "language model to read, not a format to be parsed. `truncated` is",
                              "true when `output` was cut at the retention cap."};
const w::Lines kNoMatchesDoc = {"The pattern matched nothing."};

}  // namespace

const w::Union<FsGrepResultV1>& describe(w::tag_t<FsGrepResultV1>) {
  static const auto& d = *new auto(w::Union<FsGrepResultV1>("FsGrepResultV1", "variant")
                            .doc({"Result of `fs.grep` — a union tagged by `variant`."})
                            .alt<FsGrepMatches>("matches", "Matches", "", kGrepMatchesDoc)
                            .unit<FsGrepNoMatches>("no_matches", "NoMatches", "", kNoMatchesDoc)
                            .unit<FsGrepNotFoundV1>("not_found", "NotFound", "", {"The search root does not exist."}));
  return d;
}

const w::Union<FsGrepResultV2>& describe(w::tag_t<FsGrepResultV2>) {
  static const auto& d = *new auto(
      w::Union<FsGrepResultV2>("FsGrepResultV2", "variant")
          .doc({"Result of `fs.grep` v2 — v1 with the resolved search root on the", "missing-root failure."})
          .alt<FsGrepMatches>("matches", "Matches", "FsGrepMatchesV1", kGrepMatchesDoc)
          .unit<FsGrepNoMatches>("no_matches", "NoMatches", "FsGrepNoMatchesV1", kNoMatchesDoc)
          .alt<FsGrepNotFound>("not_found", "NotFound", "FsPathNotFoundV1", {"Nothing exists at `path` (resolved)."}));
  return d;
}

// Both operation versions call this. `threads` passes straight into GrepOptions for grep_search.
Result<GrepOutcome, ops::OperationError> grep_path(FsGrepInputV1 in, const ops::OperationContext& ctx,
                                                   unsigned threads) {
  // The root resolves like fs.glob's directory, with the workdir used when no path is given.
  const std::string root = in.path ? fs::resolve_path(*in.path, ctx.workdir, ctx.home) : ctx.workdir;
  // A missing root is reported before the pattern is even compiled.
  if (!fs::stat_path(root)) return GrepOutcome{GrepOutcome::Kind::NotFound, {}, false, fs::path_text(root)};

  // The input is copied field by field. file_pattern is assigned only when present, so an absent
  // one leaves GrepOptions' own default.
  GrepOptions opt;
  opt.pattern = in.pattern;
  opt.context = in.context;
  opt.ignore_case = in.ignore_case;
  if (in.file_pattern) opt.file_pattern = *in.file_pattern;
  opt.respect_gitignore = in.respect_gitignore;
  opt.output_mode = in.output_mode;
  opt.head_limit = in.head_limit;
  // The same budget bounds the search and the later cut, so the output is kept within it even if
  // the search returns more.
  opt.output_budget = kGrepOutputBudget;
  opt.threads = threads;
  opt.env = ctx.env;
  auto searched = grep_search(root, ctx.workdir, opt, ctx.cancel);
  // Any error text from grep_search, such as for a pattern that fails to compile, becomes an
  // InvalidInput operation error.
  if (!searched) return Err(ops::OperationError{ops::ErrorCode::InvalidInput, std::move(searched).error()});
  switch (searched->kind) {
    // No matches returns a default-constructed outcome, with no text and no path.
    case GrepSearchOutcome::Kind::NoMatches: return GrepOutcome{};
    case GrepSearchOutcome::Kind::Cancelled:
      // A cancelled search is an operation error, not a result variant, so nothing found before
      // cancelling is returned.
      return Err(ops::OperationError{ops::ErrorCode::Cancelled, "fs.grep was cancelled while it was running"});
    case GrepSearchOutcome::Kind::Output: break;
  }
  // The path stays empty for matches; only the missing-root outcome carries one.
  GrepOutcome out{GrepOutcome::Kind::Matches, std::move(searched->text), false, {}};
  // truncated reflects only this cut at the retention cap; head_limit is applied inside the search
  // and never sets it.
  out.truncated = cut_to_budget(out.output, kGrepOutputBudget);
  return out;
}

Result<FsGrepResultV1, ops::OperationError> FsGrepOperationV1::run(FsGrepInputV1 in, ops::OperationContext& ctx) {
  auto out = grep_path(std::move(in), ctx);
  if (!out) return Err(std::move(out).error());
  switch (out->kind) {
    // v1 drops the resolved path from the not-found case.
    case GrepOutcome::Kind::Matches: return FsGrepResultV1(FsGrepMatches{std::move(out->output), out->truncated});
    case GrepOutcome::Kind::NoMatches: return FsGrepResultV1(FsGrepNoMatches{});
    case GrepOutcome::Kind::NotFound: break;
  }
  return FsGrepResultV1(FsGrepNotFoundV1{});
}

Result<FsGrepResultV2, ops::OperationError> FsGrepOperationV2::run(FsGrepInputV1 in, ops::OperationContext& ctx) {
  auto out = grep_path(std::move(in), ctx);
  if (!out) return Err(std::move(out).error());
  switch (out->kind) {
    case GrepOutcome::Kind::Matches: return FsGrepResultV2(FsGrepMatches{std::move(out->output), out->truncated});
    case GrepOutcome::Kind::NoMatches: return FsGrepResultV2(FsGrepNoMatches{});
    case GrepOutcome::Kind::NotFound: break;
  }
  // v2 moves the resolved root text from the outcome into the not_found variant.
  return FsGrepResultV2(FsGrepNotFound{{std::move(out->path)}});
}

// Both versions run as blocking operations around the same grep_path body.
std::unique_ptr<ops::Operation> make_fs_grep_v1_operation() {
  return std::make_unique<ops::BlockingOperation<FsGrepOperationV1>>();
}

std::unique_ptr<ops::Operation> make_fs_grep_v2_operation() {
  return std::make_unique<ops::BlockingOperation<FsGrepOperationV2>>();
}

}  // namespace zorv::search
