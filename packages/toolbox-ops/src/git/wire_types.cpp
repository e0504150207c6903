/*
 * Builds the JSON wire descriptions of the git value types that several operations share, and
 * formats the v2 history cursor. Each `describe` overload constructs its description on first
 * call, in a function-local static that is never destroyed, and returns the same reference
 * afterwards. Enum descriptions map each C++ enumerator to a snake_case string and a display name.
 * Record descriptions bind member pointers to field names, marking each as required or optional.
 * `format_cursor_v2` is plain string building: it joins the tips and the next offset into one
 * token, or gives none when the page was the last.
 */
#include "git/wire_types.hpp"

namespace zorv::git {

namespace w = wire;

// All eight enumerators are listed. Leaving one out would give it no wire string.
const w::StringEnum<GitChangeKindV1>& describe(w::tag_t<GitChangeKindV1>) {
  static const auto& d = *new auto(w::StringEnum<GitChangeKindV1>("GitChangeKindV1")
                            .doc({"What happened to a path, on one side of the index. `unmerged`",
                                  "(a conflicted path) and `untracked` are reported on the unstaged", "side."})
                            .value(GitChangeKindV1::Modified, "modified", "Modified")
                            .value(GitChangeKindV1::TypeChanged, "type_changed", "TypeChanged")
                            .value(GitChangeKindV1::Added, "added", "Added")
                            .value(GitChangeKindV1::Deleted, "deleted", "Deleted")
                            .value(GitChangeKindV1::Renamed, "renamed", "Renamed")
                            .value(GitChangeKindV1::Copied, "copied", "Copied")
                            .value(GitChangeKindV1::Unmerged, "unmerged", "Unmerged")
                            .value(GitChangeKindV1::Untracked, "untracked", "Untracked"));
  return d;
}

// `ahead` and `behind` are optional because git reports no counts when it cannot resolve the
// upstream ref.
const w::Record<GitUpstreamV1>& describe(w::tag_t<GitUpstreamV1>) {
  static const auto& d = *new auto(
      w::Record<GitUpstreamV1>("GitUpstreamV1")
          .doc({"The configured upstream and the local-ref-only ahead/behind counts",
                "against it (no network is touched). Counts are absent when git",
                "could not resolve the upstream ref."})
          .field(&GitUpstreamV1::name, "name", w::required, {"Upstream branch name, e.g. `origin/main`."})
          .field(&GitUpstreamV1::ahead, "ahead", w::optional)
          .field(&GitUpstreamV1::behind, "behind", w::optional));
  return d;
}

const w::StringEnum<GitInProgressV1>& describe(w::tag_t<GitInProgressV1>) {
  static const auto& d = *new auto(w::StringEnum<GitInProgressV1>("GitInProgressV1")
                            .doc({"A multi-step flow the checkout is in the middle of, detected from",
                                  "the repository's git dir."})
                            .value(GitInProgressV1::Merge, "merge", "Merge")
                            .value(GitInProgressV1::Rebase, "rebase", "Rebase")
                            .value(GitInProgressV1::CherryPick, "cherry_pick", "CherryPick")
                            .value(GitInProgressV1::Revert, "revert", "Revert")
                            .value(GitInProgressV1::Bisect, "bisect", "Bisect"));
  return d;
}

// The four values are still registered so that encoding works, but `custom_schema` replaces the
// generated schema. Two `oneOf` branches result: an enum of the three ref namespaces, and `head`
// as a lone constant with its own description.
const w::StringEnum<GitRefKindV2>& describe(w::tag_t<GitRefKindV2>) {
  // The marker stands apart from the three namespaces in the documents.
  static const auto& d = *new auto(
      w::StringEnum<GitRefKindV2>("GitRefKindV2")
          .value(GitRefKindV2::Head, "head", "Head")
          .value(GitRefKindV2::LocalBranch, "local_branch", "LocalBranch")
          .value(GitRefKindV2::RemoteBranch, "remote_branch", "RemoteBranch")
          .value(GitRefKindV2::Tag, "tag", "Tag")
          .custom_schema(nlohmann::json{
              {"description", "What a decoration ref is, from its full ref path."},
              {"oneOf",
               nlohmann::json::array(
                   {nlohmann::json{{"type", "string"}, {"enum", {"local_branch", "remote_branch", "tag"}}},
                    nlohmann::json{{"type", "string"},
                                   {"const", "head"},
                                   {"description", "The `HEAD` marker at this commit (attached or detached)."}}})}}));
  return d;
}

// `kind` is required, so every ref on the wire carries one of the four kind strings.
const w::Record<GitRefV2>& describe(w::tag_t<GitRefV2>) {
  static const auto& d = *new auto(w::Record<GitRefV2>("GitRefV2")
                            .doc({"One ref pointing at a commit, short display name plus kind."})
                            .field(&GitRefV2::name, "name", w::required,
                                   {"Short name (`main`, `origin/main`, `v1.2`, `HEAD`)."})
                            .field(&GitRefV2::kind, "kind", w::required));
  return d;
}

// `refs` is required even though it is often empty, so readers always find an array.
const w::Record<GitCommitV2>& describe(w::tag_t<GitCommitV2>) {
  static const auto& d = *new auto(
      w::Record<GitCommitV2>("GitCommitV2")
          .doc({"One commit of a v2 log page."})
          .field(&GitCommitV2::oid, "oid", w::required)
          .field(&GitCommitV2::parents, "parents", w::required, {"Parent commit ids; more than one for a merge."})
          .field(&GitCommitV2::author_name, "author_name", w::required)
          .field(&GitCommitV2::author_email, "author_email", w::required)
          .field(&GitCommitV2::authored_at, "authored_at", w::required,
                 {"Author timestamp, ISO 8601 with the recorded UTC offset."})
          .field(&GitCommitV2::committed_at, "committed_at", w::required,
                 {"Committer timestamp, ISO 8601 with the recorded UTC offset."})
          .field(&GitCommitV2::subject, "subject", w::required, {"First line of the commit message."})
          .field(&GitCommitV2::refs, "refs", w::required,
                 {"Decorations at this commit, in git's order (`HEAD` first)."}));
  return d;
}

const w::Record<GitTipV2>& describe(w::tag_t<GitTipV2>) {
  static const auto& d = *new auto(
      w::Record<GitTipV2>("GitTipV2")
          .doc({"One resolved anchor of the walk."})
          .field(&GitTipV2::name, "name", w::required, {"Short ref name as resolved (`HEAD` for a detached checkout)."})
          .field(&GitTipV2::oid, "oid", w::required, {"The commit it peels to."}));
  return d;
}

// Example: more=true, tips {"main","dev"}, offset 50, page_count 25 gives "v2:main,dev:75". An
// empty tips list gives "v2::75".
std::optional<std::string> format_cursor_v2(bool more, uint64_t page_count, const std::vector<std::string>& tips,
                                            uint64_t offset) {
  // No cursor at all when the page was the last, so callers can test presence alone.
  if (!more) return std::nullopt;
  std::string out = "v2:";
  for (size_t i = 0; i < tips.size(); ++i) {
    // The comma goes before every tip but the first, so no separator trails.
    if (i) out += ',';
    out += tips[i];
  }
  // The sum saturates instead of wrapping. For example, offset UINT64_MAX-3 with page_count 10
  // yields UINT64_MAX, not 6.
  const uint64_t next = offset > UINT64_MAX - page_count ? UINT64_MAX : offset + page_count;
  out += ':';
  out += std::to_string(next);
  return out;
}

}  // namespace zorv::git
