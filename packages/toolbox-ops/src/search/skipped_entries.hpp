#pragma once
#include <cstdint>
#include <string_view>

namespace zorv::search {

// Where the file-search operations log.
inline constexpr std::string_view kSearchLogTarget = "zorv_toolbox_ops::operations::fs";

// The one warning of a walk that could not read everything: "{operation}:
// skipped {count} unreadable entries under {root}; the result is partial".
// Logged once, after the walk, and only when `count` is above 0.
void warn_skipped_entries(std::string_view operation, uint64_t count, std::string_view root);

}  // namespace zorv::search
