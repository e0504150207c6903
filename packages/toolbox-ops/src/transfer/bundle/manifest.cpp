/*
 * Builds and reads the two JSON records of a tree sync: each manifest line is a ManifestEntry
 * written by wire::write_ordered, and the control record is a SyncMeta. write_manifest walks the
 * tree under the excludes and hands the entries to manifest_text. parse_manifest splits the text
 * at newlines and decodes each line into a map keyed by rel. The describe functions give the field
 * tables that the wire encoder and decoder share, so field names and which fields may be missing
 * are fixed here.
 */
#include "transfer/bundle/manifest.hpp"

#include "text/text.hpp"

namespace zorv::transfer {

const wire::Record<ManifestEntry>& describe(wire::tag_t<ManifestEntry>) {
  // Allocated once and never deleted, so the reference stays valid for the program's whole life;
  // all three fields are required, so a line lacking any of them fails to decode.
  static const auto& d = *new auto(wire::Record<ManifestEntry>("ManifestEntry")
                            .field(&ManifestEntry::rel, "rel", wire::required)
                            .field(&ManifestEntry::size, "size", wire::required)
                            .field(&ManifestEntry::mtime, "mtime", wire::required));
  return d;
}

const wire::Record<SyncMeta>& describe(wire::tag_t<SyncMeta>) {
  // A record without deletions decodes with an empty list; entry_count may be absent, leaving the
  // optional empty.
  static const auto& d = *new auto(wire::Record<SyncMeta>("SyncMeta")
                            .field(&SyncMeta::single_file, "single_file", wire::required)
                            .field(&SyncMeta::deletions, "deletions", wire::defaulted(std::vector<std::string>{}))
                            .field(&SyncMeta::entry_count, "entry_count", wire::optional_defaulted));
  return d;
}

std::string manifest_text(const std::vector<tree::WalkEntry>& files) {
  std::string out;
  // 48 bytes a line only cuts reallocations; longer lines just grow the string.
  out.reserve(files.size() * 48);
  for (const auto& f : files) {
    out += wire::write_ordered(ManifestEntry{f.rel, f.size, f.mtime});
    out += '\n';
  }
  return out;
}

Result<std::string, SyncStepError> write_manifest(const std::string& root,
                                                  const std::vector<tree::GlobPattern>& excludes) {
  std::vector<tree::WalkEntry> files;
  auto walked = tree::walk_tree(root, "", excludes, files);
  if (!walked) {
    const auto& e = walked.error();
    // The walk's path, reason text and errno are kept in the WalkFailed error.
    return Err(SyncStepError{SyncStepError::Kind::WalkFailed, e.path, e.reason(), e.error});
  }
  return manifest_text(files);
}

Result<ManifestMap, json::Error> parse_manifest(std::string_view text) {
  ManifestMap map;
  size_t start = 0;
  // Each pass takes the text up to the next newline, and a last line without one runs to the end;
  // e.g. "a\n\nb" gives the lines "a", "" (skipped) and "b".
  while (start < text.size()) {
    size_t stop = text.find('\n', start);
    if (stop == std::string_view::npos) stop = text.size();
    const std::string_view line = text.substr(start, stop - start);
    start = stop + 1;
    if (line.empty()) continue;
    auto entry = wire::decode_text<ManifestEntry>(line);
    // The first bad line ends the parse and the entries read so far are dropped.
    if (!entry) return Err(std::move(entry).error());
    // insert_or_assign is what lets a later line replace an earlier one for the same rel.
    map.insert_or_assign(std::move(entry->rel), ManifestStamp{entry->size, entry->mtime});
  }
  return map;
}

std::string meta_text(const SyncMeta& meta) { return wire::write_ordered(meta); }

Result<SyncMeta, json::Error> parse_meta(std::string_view text) { return wire::decode_text<SyncMeta>(text); }

}  // namespace zorv::transfer
