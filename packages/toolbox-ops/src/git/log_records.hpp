#pragma once
// The history walk's records and the continuation cursor of git.log_page.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/wire_types.hpp"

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

}  // namespace zorv::git
