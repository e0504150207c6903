#pragma once
// Readers of the NUL-separated diff listings git prints with -z: numstat,
// name-status, and numstat followed by patches in one run. Pure functions
// over the captured bytes; every returned text is lossy UTF-8.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace zorv::git {

struct NumstatEntry {
  std::string path;  // the new path of a rename or copy
  std::optional<uint32_t> additions;  // absent for "-" (binary) or anything unparsable
  std::optional<uint32_t> deletions;
  std::optional<std::string> orig_path = std::nullopt;  // the source of a rename or copy
  bool operator==(const NumstatEntry&) const = default;
};

struct NameStatusEntry {
  char status = 0;  // first byte of the status field: M, A, D, T, R, C, ...
  std::string path;
  std::optional<std::string> orig_path;  // R and C only
  bool operator==(const NameStatusEntry&) const = default;
};

struct CombinedDiff {
  std::vector<NumstatEntry> numstat;
  // One per numstat entry, by index; absent when no patch could be paired.
  std::vector<std::optional<std::string>> patches;
};

std::vector<NumstatEntry> parse_numstat_records(std::string_view bytes);

// An entry cut short by the end of the input is dropped.
std::vector<NameStatusEntry> parse_name_status_z(std::string_view bytes);

// A run with --numstat -z [--patch]: the numstat section, an extra NUL,
// then the patches. Each record gets the patch text of the sections about
// its path; a record whose sections cannot be told, or were cut by the
// capture cap (`truncated`), gets none, and no other record is affected.
// Fails only for a cut output that never reached the patch section.
Result<CombinedDiff, std::string> parse_combined_diff_z(std::string_view bytes, bool truncated);

// The path one "diff --git" section is about, as its numstat record names
// it: the destination of a rename or copy, else the name both sides of the
// header share. None for a header that cannot be read.
std::optional<std::string> patch_path(std::string_view patch);

// As above, but a cut inside the numstat section keeps the whole records
// before the cut instead of failing.
CombinedDiff parse_combined_diff_z_lossy(std::string_view bytes, bool truncated);

}  // namespace zorv::git
