#pragma once
// How the blocking steps of a tree sync (manifest, plan, bundle writing and
// applying) fail. Each kind is one of the transfer errors the sync reports;
// the texts are the ones that reach the agent and the gateway.
#include <string>

namespace zorv::transfer {

struct SyncStepError {
  enum class Kind {
    OpenFailed,            // "Failed to open '{path}': {detail}"
    CreateDirsFailed,      // "Failed to create directories for '{path}': {detail}"
    WalkFailed,            // "Failed to walk '{path}': {detail}"
    ManifestParse,         // "Failed to parse sync manifest: {detail}"
    MissingMeta,           // "Sync bundle missing control metadata"
    BundleTruncated,       // "Sync bundle truncated: {detail}"
    TarExtract,            // "Failed to extract tar archive: {detail}"
    CancelledDuringApply,  // fixed text
  };

  Kind kind;
  std::string path;    // raw bytes; shown as lossy UTF-8
  std::string detail;  // the I/O error, the JSON reader's or the check's text
  int error = 0;       // errno behind `detail`, when the system reported one

  std::string text() const;
};

}  // namespace zorv::transfer
