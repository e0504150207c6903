/*
 * Serves the text of named files as stored in commit trees, together with the wire schema for the
 * call's input and result. `run` first checks every spec, then finds the repository, then resolves
 * each distinct commit text once. It then goes through the specs in input order, giving exactly
 * one entry per spec. For each spec it lists the path with ls-tree to confirm a blob is there,
 * reads it with cat-file, and sorts it into too large, binary, omitted under the byte budget, or
 * served. Any failure of git itself ends the whole call with an error instead of a per-file entry.
 */
#include "git/show_file.hpp"

#include <map>
#include <optional>

#include "git/parse.hpp"
#include "git/repo.hpp"
#include "text/text.hpp"

namespace zorv::git {

namespace w = wire;
namespace asio = boost::asio;
using ops::ErrorCode;
using ops::OperationError;

const w::Record<GitShowFileSpecV1>& describe(w::tag_t<GitShowFileSpecV1>) {
  // Built once on first call and never freed, so the returned reference stays valid even while
  // other statics are being destroyed at exit.
  static const auto& d = *new auto(
      w::Record<GitShowFileSpecV1>("GitShowFileSpecV1")
          .doc({"One requested file: a repo-root-relative path at a commit."})
          .field(&GitShowFileSpecV1::file, "file", w::required, {"Repo-root-relative path of the file to read."})
          .field(&GitShowFileSpecV1::oid, "oid", w::defaulted(std::string("HEAD")),
                 {"Commit to read at: `HEAD` (the default) or a hex object id."}));
  return d;
}

const w::Record<GitShowFileInputV1>& describe(w::tag_t<GitShowFileInputV1>) {
  static const auto& d = *new auto(
      w::Record<GitShowFileInputV1>("GitShowFileInputV1")
          .doc({"Input for `git.show_file` — the named files' contents from commit",
                "trees: the committed side of remote diff surfaces."})
          .field(&GitShowFileInputV1::path, "path", w::required, kRepoPathDoc)
          .field(&GitShowFileInputV1::files, "files", w::required, {"Files to read, each at its own commit."})
          .extra({{"minItems", 1}, {"maxItems", 100}})
          .field(&GitShowFileInputV1::content_budget_bytes, "content_budget_bytes",
                 w::defaulted(kShowFileBudgetCeiling),
                 {"Cap on summed returned content bytes, clamped to 4 MiB. The",
                  "first in-cap file is served even over budget, so a narrower",
                  "batch always recovers an `omitted` entry."}));
  return d;
}

const w::Record<GitShowFileFileV1>& describe(w::tag_t<GitShowFileFileV1>) {
  static const auto& d = *new auto(w::Record<GitShowFileFileV1>("GitShowFileFileV1")
                            .field(&GitShowFileFileV1::oid, "oid", w::required)
                            .field(&GitShowFileFileV1::content, "content", w::required));
  return d;
}

const w::Union<GitShowFileEntryV1>& describe(w::tag_t<GitShowFileEntryV1>) {
  static const auto& d = *new auto(
      w::Union<GitShowFileEntryV1>("GitShowFileEntryV1", "variant")
          .doc({"One spec's outcome — a union tagged by `variant`."})
          .alt<GitShowFileFileV1>("file", "File", "GitShowFileFileV1",
                                  {"The file's text at the commit. `oid` is the spec's commit",
                                   "resolved to its full id; content at a commit is immutable, so",
                                   "`(oid, file)` is a permanent cache key."})
          .unit<GitShowFileUnknownCommitV1>("unknown_commit", "UnknownCommit", "GitShowFileUnknownCommitV1",
                                            {"The spec's `oid` does not resolve to a commit — including",
                                             "`HEAD` on an unborn branch."})
          .unit<GitShowFileNotFoundV1>("not_found", "NotFound", "GitShowFileNotFoundV1",
                                       {"The commit's tree has no blob at `file`."})
          .unit<GitShowFileBinaryV1>("binary", "Binary", "GitShowFileBinaryV1",
                                     {"The blob is binary — no text content."})
          .unit<GitShowFileTooLargeV1>("too_large", "TooLarge", "GitShowFileTooLargeV1",
                                       {"The blob exceeds the per-file transfer cap."})
          .unit<GitShowFileOmittedV1>("omitted", "Omitted", "GitShowFileOmittedV1",
                                      {"Dropped to keep the call under `content_budget_bytes`; a",
                                       "smaller batch recovers it."}));
  return d;
}

const w::Record<GitShowFileFilesV1>& describe(w::tag_t<GitShowFileFilesV1>) {
  static const auto& d = *new auto(w::Record<GitShowFileFilesV1>("GitShowFileFilesV1")
                            .field(&GitShowFileFilesV1::root, "root", w::required, kRootDoc)
                            .field(&GitShowFileFilesV1::entries, "entries", w::required,
                                   {"Outcomes for the requested specs, in input order."}));
  return d;
}

const w::Union<GitShowFileResultV1>& describe(w::tag_t<GitShowFileResultV1>) {
  static const auto& d = *new auto(with_repo_outcomes(w::Union<GitShowFileResultV1>("GitShowFileResultV1", "variant")
                                               .doc({"Result of `git.show_file` — a union tagged by `variant`."})
                                               .alt<GitShowFileFilesV1>("files", "Files")));
  return d;
}

// Reads `ls-tree -z` records ("<mode> <type> <object>\t<path>", NUL-separated) and matches only an
// exact path whose type word is "blob". For example, "100644 blob <id>\tsrc/a.c" matches
// "src/a.c". A "tree" or "commit" entry for the same path does not. A final record with no
// trailing NUL is still read.
bool lists_blob(std::string_view listing, std::string_view file) {
  while (!listing.empty()) {
    const size_t nul = listing.find('\0');
    std::string_view rec = listing.substr(0, nul);
    listing.remove_prefix(nul == std::string_view::npos ? listing.size() : nul + 1);
    const size_t tab = rec.find('\t');
    // A record with no tab has no path to compare and is skipped rather than failing the scan.
    if (tab == std::string_view::npos) continue;
    const std::string_view desc = rec.substr(0, tab);
    if (rec.substr(tab + 1) != file || !text::is_valid_utf8(desc)) continue;
    const auto words = split_ws(desc);
    if (words.size() >= 2 && words[1] == "blob") return true;
  }
  return false;
}

asio::awaitable<Result<GitShowFileResultV1, OperationError>> GitShowFileOperation::run(GitShowFileInputV1 in,
                                                                                      ops::OperationContext ctx) {
  // The count is checked before any git runs; an empty list is refused, not answered with no
  // entries.
  if (in.files.empty() || in.files.size() > kMaxShowFileSpecs) {
    co_return Err(OperationError{ErrorCode::InvalidInput,
                                 "files must hold 1 to " + std::to_string(kMaxShowFileSpecs) + " entries"});
  }
  // Every spec is checked before discovery, so one bad spec fails the whole call and nothing is
  // read. Only "HEAD" or a hex id passes, which keeps other revision syntax out of git's
  // arguments.
  for (const auto& spec : in.files) {
    if (spec.oid != "HEAD" && !is_hex_object_id(spec.oid)) {
      co_return Err(OperationError{ErrorCode::InvalidInput, "oid must be HEAD or a hex object id"});
    }
    if (spec.file.find('\0') != std::string::npos) {
      co_return Err(OperationError{ErrorCode::InvalidInput, "file must not contain NUL"});
    }
  }
  auto discovered = discover_repo(std::move(in.path), ctx);
  auto found = co_await std::move(discovered);
  if (!found) co_return Err(std::move(found).error());
  // A missing repository or missing git is a result variant, not an error.
  if (auto outcome = repo_outcome<GitShowFileResultV1>(*found)) co_return std::move(*outcome);
  const Repo& repo = std::get<Repo>(*found);
  const uint64_t budget = std::min(in.content_budget_bytes, kShowFileBudgetCeiling);

  // Every spec naming the same text reads the same commit, resolved once
  // before anything is read.
  std::map<std::string, std::optional<std::string>> commits;
  // Keyed by the oid text as given, so "HEAD" and the hex id it names are separate keys, each
  // resolved once. A resolution that finds nothing is stored as none and becomes unknown_commit
  // below. A git failure ends the call.
  for (const auto& spec : in.files) {
    if (commits.contains(spec.oid)) continue;
    auto resolving = resolve_commit(repo.root, spec.oid, ctx);
    auto full = co_await std::move(resolving);
    if (!full) co_return Err(std::move(full).error());
    commits.emplace(spec.oid, std::move(*full));
  }

  GitShowFileFilesV1 files;
  files.root = text::lossy_utf8(repo.root);
  files.entries.reserve(in.files.size());
  uint64_t served = 0;
  bool served_any = false;
  for (const auto& spec : in.files) {
    // Cannot throw: the loop above inserted every spec's oid.
    const auto& commit = commits.at(spec.oid);
    if (!commit) {
      files.entries.emplace_back(GitShowFileUnknownCommitV1{});
      continue;
    }
    // An empty path or one ending in "/" cannot name a blob, so it gets not_found without running
    // git.
    if (spec.file.empty() || spec.file.ends_with('/')) {
      files.entries.emplace_back(GitShowFileNotFoundV1{});
      continue;
    }
    // The literal magic makes glob characters in the name match only themselves. Output from -z is
    // unquoted, so `lists_blob` can compare the path byte for byte.
    auto listing = run_git(ctx, repo.root, {"ls-tree", "-z", *commit, "--", ":(literal)" + spec.file}, kLsTreeCap);
    auto listed = co_await std::move(listing);
    if (!listed) co_return Err(std::move(listed).error());
    // Truncated or failed output cannot prove absence, so it is an error rather than not_found.
    if (listed->status != 0 || listed->out_capped) {
      co_return Err(OperationError{ErrorCode::IoError, "git ls-tree failed"});
    }
    if (!lists_blob(listed->out, spec.file)) {
      files.entries.emplace_back(GitShowFileNotFoundV1{});
      continue;
    }
    const std::string object = *commit + ":" + spec.file;
    // The cap is one byte over the limit so that a blob of exactly kPerFileLimit bytes arrives
    // whole. A blob of kPerFileLimit+1 bytes also arrives uncapped, which is why the size is
    // checked next to `out_capped` below.
    auto reading = run_git(ctx, repo.root, {"cat-file", "blob", object}, kPerFileLimit + 1);
    auto blob = co_await std::move(reading);
    if (!blob) co_return Err(std::move(blob).error());
    // The blob was just listed, so a failing read is an io_error, not not_found.
    if (blob->status != 0) {
      co_return Err(OperationError{ErrorCode::IoError, "git cat-file failed for a listed blob: " + object});
    }
    if (blob->out_capped || blob->out.size() > kPerFileLimit) {
      files.entries.emplace_back(GitShowFileTooLargeV1{});
      continue;
    }
    // Any NUL byte counts as binary; other text is served as lossy UTF-8.
    if (blob->out.find('\0') != std::string::npos) {
      files.entries.emplace_back(GitShowFileBinaryV1{});
      continue;
    }
    const uint64_t size = blob->out.size();
    // Saturating add: the total sticks at UINT64_MAX instead of wrapping to a small value that
    // would pass the budget.
    const uint64_t total = served > UINT64_MAX - size ? UINT64_MAX : served + size;
    // The first served file passes whatever its size. A later file is omitted only if it would
    // push the total past the budget, so smaller ones after it can still fit. For example, with a
    // budget of 100 and sizes 60, 50 and 30: 60 is served, 110 is omitted, and 90 is served.
    if (served_any && total > budget) {
      files.entries.emplace_back(GitShowFileOmittedV1{});
      continue;
    }
    served = total;
    served_any = true;
    // The entry carries the resolved full commit id, not the spec's "HEAD".
    files.entries.emplace_back(GitShowFileFileV1{*commit, text::lossy_utf8(blob->out)});
  }
  co_return GitShowFileResultV1(std::move(files));
}

std::unique_ptr<ops::Operation> make_git_show_file_operation() {
  return std::make_unique<ops::AsyncOperation<GitShowFileOperation>>();
}

}  // namespace zorv::git
