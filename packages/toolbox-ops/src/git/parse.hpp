#pragma once
// Readers of git's machine formats and the small text rules they share.
// Pure functions: no I/O, no state; one warning is logged for an unknown
// status record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace zorv::git {

inline constexpr std::string_view kGitCoreLogTarget = "zorv_toolbox_ops::operations::git::core";

// ---------------------------------------------------------------- text rules

// Whether the UTF-8 text starting at `s` begins with a White_Space
// character; its byte length then, else 0.
size_t white_space_len(std::string_view s);
// Without leading and trailing White_Space (Unicode's, not only ASCII).
std::string_view trim_ws(std::string_view s);
// The pieces between runs of White_Space; none for blank text.
std::vector<std::string_view> split_ws(std::string_view s);

// A decimal count: one optional leading '+', then digits only, refused
// when it overflows.
std::optional<uint64_t> parse_u64(std::string_view s);
std::optional<uint32_t> parse_u32(std::string_view s);

// 4 to 64 hexadecimal digits of either case: a full or abbreviated id.
bool is_hex_object_id(std::string_view id);

// ---------------------------------------------------------------- status

// An ordinary ("1") or renamed/copied ("2") entry.
struct StatusChange {
  char x = '.';
  char y = '.';
  std::string path;
  std::optional<std::string> orig_path;  // kind "2" only
  bool operator==(const StatusChange&) const = default;
};
// A conflicted path ("u").
struct StatusUnmerged {
  char x = '.';
  char y = '.';
  std::string path;
  bool operator==(const StatusUnmerged&) const = default;
};
// An untracked path ("?").
struct StatusUntracked {
  std::string path;
  bool operator==(const StatusUntracked&) const = default;
};
using StatusLine = std::variant<StatusChange, StatusUnmerged, StatusUntracked>;

struct StatusReport {
  std::vector<StatusLine> entries;
  std::optional<std::string> branch_oid;   // none for "(initial)"
  std::optional<std::string> branch_head;  // none for "(detached)"
  std::optional<std::string> branch_upstream;
  std::optional<uint32_t> ahead;
  std::optional<uint32_t> behind;
  bool truncated = false;  // as the caller passed it
};
using ParsedStatus = StatusReport;

// `status --porcelain=v2 --branch -z` output, cut after its last NUL by the
// caller; `truncated` tells that the capture cap cut it. Fails with the
// message of the first malformed record.
Result<StatusReport, std::string> parse_status_v2z(std::string_view bytes, bool truncated);

// An entry record without its kind letter and the blank behind it: the XY
// field, `skip` more fields, then the path (blanks included).
Result<std::tuple<char, char, std::string>, std::string> parse_status_entry(std::string_view rest, size_t skip);

// The status output up to and including its last NUL (nothing without one).
std::string_view through_last_nul(std::string_view bytes);

}  // namespace zorv::git
