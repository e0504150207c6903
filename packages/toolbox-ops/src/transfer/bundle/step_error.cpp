/*
 * Turns a SyncStepError into the message it reports, one fixed template per kind, quoting the path
 * as lossy UTF-8 so that raw bytes that are not valid UTF-8 still print.
 */
#include "transfer/bundle/step_error.hpp"

#include "text/text.hpp"

namespace zorv::transfer {

std::string SyncStepError::text() const {
  // Converted only by the kinds whose message shows the path.
  const auto shown = [this] { return text::lossy_utf8(path); };
  switch (kind) {
    case Kind::OpenFailed: return "Failed to open '" + shown() + "': " + detail;
    case Kind::CreateDirsFailed: return "Failed to create directories for '" + shown() + "': " + detail;
    case Kind::WalkFailed: return "Failed to walk '" + shown() + "': " + detail;
    case Kind::ManifestParse: return "Failed to parse sync manifest: " + detail;
    case Kind::MissingMeta: return "Sync bundle missing control metadata";
    case Kind::BundleTruncated: return "Sync bundle truncated: " + detail;
    case Kind::TarExtract: return "Failed to extract tar archive: " + detail;
    case Kind::CancelledDuringApply:
      return "sync was cancelled while the bundle was being applied; the destination tree may be partially "
             "updated";
  }
  // Reached only when kind holds a value outside the enum; the detail alone is then shown.
  return detail;
}

}  // namespace zorv::transfer
