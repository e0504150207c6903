#pragma once
// The two records a tree sync exchanges besides file contents: the
// destination's manifest (one compact JSON object a line: rel, size, mtime,
// in walk order) and the bundle's control record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/reader.hpp"
#include "transfer/bundle/step_error.hpp"
#include "tree/walk.hpp"
#include "util/result.hpp"
#include "wire/wire.hpp"

namespace zorv::transfer {

struct ManifestEntry {
  std::string rel;
  uint64_t size = 0;
  uint64_t mtime = 0;
};
const wire::Record<ManifestEntry>& describe(wire::tag_t<ManifestEntry>);

// The control record, the first member of every bundle.
struct SyncMeta {
  bool single_file = false;
  std::vector<std::string> deletions;
  // Members that follow the control member; a reader given none skips the
  // count check. Always written.
  std::optional<uint64_t> entry_count;
};
const wire::Record<SyncMeta>& describe(wire::tag_t<SyncMeta>);

// The manifest text of these files, one line each, in their order.
std::string manifest_text(const std::vector<tree::WalkEntry>& files);

// The manifest of the tree at `root`: the files the excludes leave.
Result<std::string, SyncStepError> write_manifest(const std::string& root,
                                                  const std::vector<tree::GlobPattern>& excludes);

struct ManifestStamp {
  uint64_t size = 0;
  uint64_t mtime = 0;
};
using ManifestMap = std::unordered_map<std::string, ManifestStamp>;

// rel -> (size, mtime). Empty lines are skipped; a later line for the same
// rel wins. A bad line is reported with its position within that line.
Result<ManifestMap, json::Error> parse_manifest(std::string_view text);

// The control record's JSON text, keys in declaration order.
std::string meta_text(const SyncMeta& meta);
Result<SyncMeta, json::Error> parse_meta(std::string_view text);

}  // namespace zorv::transfer
