/*
 * Implements `git.commit_info`, which returns metadata for up to 200 named commits. `run`
 * validates the ids, discovers the repository, and resolves each id in turn to a full commit id,
 * putting any that fail to resolve into `unknown`. It then runs a single `git log -z` over the
 * resolved ids with a capped stdout, splits that output on NUL bytes into eight-field records, and
 * emits the records in the order the ids were resolved. When the cap cut the output, ids with no
 * surviving record go to `omitted`, and a record cut inside its message is kept and flagged.
 */
#include "git/commit_info.hpp"

#include <map>

#include "git/parse.hpp"
#include "git/repo.hpp"
#include "text/text.hpp"

namespace zorv::git {

namespace w = wire;
namespace asio = boost::asio;
using ops::ErrorCode;
using ops::OperationError;

const w::Record<GitCommitInfoInputV1>& describe(w::tag_t<GitCommitInfoInputV1>) {
  static const auto& d = *new auto(w::Record<GitCommitInfoInputV1>("GitCommitInfoInputV1")
                            .doc({"Input for `git.commit_info` — metadata for the named commits."})
                            .field(&GitCommitInfoInputV1::path, "path", w::required, kRepoPathDoc)
                            .field(&GitCommitInfoInputV1::oids, "oids", w::required,
                                   {"Hex commit ids (full or unambiguously abbreviated), at most",
                                    "one page's worth."})
                            .extra({{"minItems", 1}, {"maxItems", 200}}));
  return d;
}

const w::Record<GitCommitInfoV1>& describe(w::tag_t<GitCommitInfoV1>) {
  static const auto& d = *new auto(
      w::Record<GitCommitInfoV1>("GitCommitInfoV1")
          .doc({"One commit's metadata."})
          .field(&GitCommitInfoV1::oid, "oid", w::required, {"Full commit id (the input oid, resolved)."})
          .field(&GitCommitInfoV1::parents, "parents", w::required, {"Parent commit ids; more than one for a merge."})
          .field(&GitCommitInfoV1::author_name, "author_name", w::required)
          .field(&GitCommitInfoV1::author_email, "author_email", w::required)
          .field(&GitCommitInfoV1::authored_at, "authored_at", w::required,
                 {"Author timestamp, ISO 8601 with the recorded UTC offset."})
          .field(&GitCommitInfoV1::committed_at, "committed_at", w::required,
                 {"Committer timestamp, ISO 8601 with the recorded UTC offset."})
          .field(&GitCommitInfoV1::subject, "subject", w::required, {"First line of the commit message."})
          .field(&GitCommitInfoV1::message, "message", w::required,
                 {"The full commit message verbatim (typically ending with a", "newline; trailing blank lines kept)."})
          .field(&GitCommitInfoV1::message_truncated, "message_truncated", w::required,
                 {"The capture cap cut this message: the prefix is returned and", "the other fields are complete."}));
  return d;
}

const w::Record<GitCommitInfoListV1>& describe(w::tag_t<GitCommitInfoListV1>) {
  static const auto& d = *new auto(w::Record<GitCommitInfoListV1>("GitCommitInfoListV1")
                            .field(&GitCommitInfoListV1::root, "root", w::required, kRootDoc)
                            .field(&GitCommitInfoListV1::commits, "commits", w::required)
                            .field(&GitCommitInfoListV1::unknown, "unknown", w::required)
                            .field(&GitCommitInfoListV1::omitted, "omitted", w::required));
  return d;
}

const w::Union<GitCommitInfoResultV1>& describe(w::tag_t<GitCommitInfoResultV1>) {
  static const auto& d = *new auto(with_repo_outcomes(
      w::Union<GitCommitInfoResultV1>("GitCommitInfoResultV1", "variant")
          .doc({"Result of `git.commit_info` — a union tagged by `variant`."})
          .alt<GitCommitInfoListV1>(
              "commit_info", "CommitInfo", "",
              {"Metadata for the resolved commits, in input order. `unknown` echoes",
               "the input oids that did not resolve; `omitted` lists resolved oids",
               "whose records were wholly lost past the per-call capture cap (a",
               "smaller batch recovers them), while a record the cap cut mid-message",
               "is returned with `message_truncated`, so no single commit is ever", "unretrievable."})));
  return d;
}

// Splits on every NUL and reads the pieces in groups of eight, which assumes each field, the last
// of a record included, is followed by a NUL. Complete output then ends in an empty piece: 8
// fields plus a trailing NUL give 9 pieces, the empty one is popped, and one record is produced.
std::vector<GitCommitInfoV1> parse_commit_info(std::string_view text, bool truncated) {
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    const size_t nul = text.find('\0', start);
    if (nul == std::string_view::npos) {
      fields.push_back(text.substr(start));
      break;
    }
    fields.push_back(text.substr(start, nul - start));
    start = nul + 1;
  }
  if (!truncated) {
    // The empty piece behind the final NUL; an empty text has no records.
    if (text.empty()) return {};
    fields.pop_back();
  }
  // When the output was truncated, the last piece is an unterminated tail. A piece count that is a
  // multiple of eight puts that tail in the eighth slot, the message: with 16 pieces, the second
  // record's message is partial, while 13 pieces yield one record and the five-piece remainder is
  // dropped.
  const bool cut_in_message = truncated && fields.size() % 8 == 0;
  std::vector<GitCommitInfoV1> out;
  // Only complete groups of eight become records; a trailing partial group is skipped.
  for (size_t i = 0; i + 8 <= fields.size(); i += 8) {
    GitCommitInfoV1 c;
    c.oid = std::string(fields[i]);
    // Parent ids are split on whitespace, so a root commit yields an empty `parents` list.
    for (auto p : split_ws(fields[i + 1])) c.parents.emplace_back(p);
    c.author_name = std::string(fields[i + 2]);
    c.author_email = std::string(fields[i + 3]);
    c.authored_at = std::string(fields[i + 4]);
    c.committed_at = std::string(fields[i + 5]);
    c.subject = std::string(fields[i + 6]);
    c.message = std::string(fields[i + 7]);
    out.push_back(std::move(c));
  }
  if (cut_in_message && !out.empty()) out.back().message_truncated = true;
  return out;
}

asio::awaitable<Result<GitCommitInfoResultV1, OperationError>> GitCommitInfoOperation::run(GitCommitInfoInputV1 in,
                                                                                          ops::OperationContext ctx) {
  // Enforces the same 1 to 200 bounds as the schema's `minItems` and `maxItems`, before any git
  // process is started.
  if (in.oids.empty() || in.oids.size() > 200) {
    co_return Err(OperationError{ErrorCode::InvalidInput, "oids must hold 1 to 200 entries"});
  }
  for (const auto& id : in.oids) {
    if (!is_hex_object_id(id)) co_return Err(OperationError{ErrorCode::InvalidInput, "oids must be hex commit ids"});
  }
  auto discovered = discover_repo(std::move(in.path), ctx);
  auto found = co_await std::move(discovered);
  if (!found) co_return Err(std::move(found).error());
  // A path that is not a usable repository becomes one of the union's repository outcomes and is
  // returned as a success, not as an error.
  if (auto outcome = repo_outcome<GitCommitInfoResultV1>(*found)) co_return std::move(*outcome);
  const Repo& repo = std::get<Repo>(*found);

  GitCommitInfoListV1 list;
  std::vector<std::string> resolved;
  // Ids are resolved one at a time, with one await each. An error from resolving aborts the whole
  // call, while an id that names no commit is echoed into `unknown` exactly as it was given.
  for (const auto& id : in.oids) {
    auto resolving = resolve_commit(repo.root, id, ctx);
    auto full = co_await std::move(resolving);
    if (!full) co_return Err(std::move(full).error());
    if (*full) {
      resolved.push_back(std::move(**full));
    } else {
      list.unknown.push_back(id);
    }
  }
  list.root = text::lossy_utf8(repo.root);
  // With nothing resolved, the list carries only `root` and `unknown`, and `git log` is never run.
  if (resolved.empty()) co_return GitCommitInfoResultV1(std::move(list));

  // `--no-walk=unsorted` makes git list just the given commits in the given order without walking
  // their history, and `--` ends the revisions so that none is read as a path.
  std::vector<std::string> args{"log", "-z", "--no-walk=unsorted", "--format=" + std::string(kCommitInfoFormat)};
  args.insert(args.end(), resolved.begin(), resolved.end());
  args.emplace_back("--");
  auto logging = run_git(ctx, repo.root, std::move(args), kDefaultStdoutCap);
  auto out = co_await std::move(logging);
  if (!out) co_return Err(std::move(out).error());
  if (out->status != 0) co_return Err(git_failed("git log", *out));

  // Keyed by full id, so an id given twice (say, once full and once abbreviated) maps to one
  // record, and each occurrence copies it into `commits`. If a commit is printed twice, the later
  // record wins.
  std::map<std::string, GitCommitInfoV1> by_oid;
  // Invalid UTF-8 is replaced before parsing; NUL is valid UTF-8, so the field split is
  // unaffected.
  for (auto& record : parse_commit_info(text::lossy_utf8(out->out), out->out_capped)) {
    by_oid.insert_or_assign(record.oid, std::move(record));
  }
  for (const auto& oid : resolved) {
    auto it = by_oid.find(oid);
    if (it != by_oid.end()) {
      list.commits.push_back(it->second);
    } else if (out->out_capped) {
      list.omitted.push_back(oid);
    } else {
      // Uncapped output should hold a record for every resolved id, so a missing one means the
      // output did not parse as expected.
      co_return Err(OperationError{ErrorCode::IoError, "unexpected git log output shape"});
    }
  }
  co_return GitCommitInfoResultV1(std::move(list));
}

// Wrapped in `AsyncOperation` because `run` is a coroutine that awaits git processes.
std::unique_ptr<ops::Operation> make_git_commit_info_operation() {
  return std::make_unique<ops::AsyncOperation<GitCommitInfoOperation>>();
}

}  // namespace zorv::git
