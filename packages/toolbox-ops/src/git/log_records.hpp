#pragma once
// The history walk's records and the continuation cursor of git.log_page.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// PROVISIONAL until the shared git wire types land.
namespace zorv::git {
enum class GitRefKindV2 { Head, LocalBranch, RemoteBranch, Tag };
struct GitRefV2 {
  std::string name;
  GitRefKindV2 kind = GitRefKindV2::Head;
  bool operator==(const GitRefV2&) const = default;
};
struct GitCommitV2 {
  std::string oid;
  std::vector<std::string> parents;
  std::string author_name;
  std::string author_email;
  std::string authored_at;
  std::string committed_at;
  std::string subject;
  std::vector<GitRefV2> refs;
};
}  // namespace zorv::git

namespace zorv::git {

// The walk's format: eight NUL-ended fields per commit.
inline constexpr std::string_view kLogV2Format = "%H%x00%P%x00%an%x00%ae%x00%aI%x00%cI%x00%s%x00%D";

// `text` is the walk's whole output, already lossy-decoded. A trailing
// incomplete record (only a capped output has one) is dropped.
std::vector<GitCommitV2> parse_log_v2(std::string_view text);

// One "%D" decoration list (with --decorate=full) as refs, in git's order;
// refs outside heads, remotes and tags are left out.
std::vector<GitRefV2> parse_decorations(std::string_view decorations);

inline constexpr size_t kCursorMaxTips = 32;

struct CursorV2 {
  std::vector<std::string> tips;
  uint64_t offset = 0;
  bool operator==(const CursorV2&) const = default;
};

// Nothing for any text that format_cursor_v2 could not have written.
std::optional<CursorV2> parse_cursor_v2(std::string_view text);

// The cursor of the page after this one, or nothing when `more` is false.
// The offset saturates instead of wrapping.
std::optional<std::string> format_cursor_v2(bool more, uint64_t page_count, const std::vector<std::string>& tips,
                                            uint64_t offset);

}  // namespace zorv::git
