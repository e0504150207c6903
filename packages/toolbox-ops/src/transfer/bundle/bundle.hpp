#pragma once
// The blocking steps of a tree sync around the bundle: the source plans
// what the destination lacks and writes it as a tar stream; the destination
// checks a downloaded bundle whole before it changes anything, then applies
// it. Each step runs to its end on one blocking thread.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/dir_handle.hpp"
#include "runtime/cancellation.hpp"
#include "transfer/bundle/manifest.hpp"
#include "transfer/bundle/step_error.hpp"
#include "transfer/bundle/tar.hpp"
#include "tree/glob_pattern.hpp"
#include "util/result.hpp"

namespace zorv::transfer {

// The name of the bundle's first member, which holds the SyncMeta.
inline constexpr std::string_view kMetaMemberName = ".zorv-sync/meta";

struct BundlePlan {
  SyncMeta meta;
  std::vector<std::pair<std::string, std::string>> files;  // (member name, path to read), walk order
  uint64_t total_bytes = 0;                                // saturating sum of the shipped sizes
  // The tree's root as the plan walked it: the files are read through it,
  // never through a link below it. None for a single file (read by its
  // path, as named).
  std::shared_ptr<const fs::DirHandle> root;
};

// A single file is always sent whole. For a tree, the files whose size or
// modification time differ from the manifest's (or that it lacks) are sent;
// when mirroring, the manifest's other files become deletions, except those
// the source's own excludes match, sorted.
Result<BundlePlan, SyncStepError> plan_bundle(const std::string& source, bool single_file,
                                              const std::vector<tree::GlobPattern>& excludes, bool delete_extraneous,
                                              std::string_view manifest);

// Writes the bundle of `plan` into `sink`, then closes it once the bundle
// is whole and abandons it on any failure, so that a reader can tell.
// A fired token is noticed before each file; a file whose size changes
// while it is archived fails the step rather than ship a member that does
// not match its header. A file whose size says nothing of its content (0,
// or any size on procfs, sysfs and their kin) is read whole first, up to
// 32 MiB, and ships what it held.
Result<Unit, fs::IoError> write_bundle(const BundlePlan& plan, tar::ByteSink& sink,
                                       const rt::CancellationToken& cancel);

struct AppliedCounts {
  uint64_t files_changed = 0;
  uint64_t files_deleted = 0;
  uint64_t bytes = 0;  // handed in, handed back

  bool operator==(const AppliedCounts&) const = default;
};

// Checks the whole bundle first (control member first, every member whole,
// the announced number of members) and changes nothing when it fails. Then
// writes its regular files (and directories) beneath `dest`, each through a
// temporary file renamed into place, and, when mirroring, removes the
// deletions that lie inside `dest`. Links, devices and other member types
// are skipped with a warning, as are members that would leave `dest`.
// `dest` is resolved once; below it nothing is reached through a link: a
// member whose directory is a link fails as one that would leave `dest`,
// and a deletion through one is refused.
// The members' temporary files are named after `sync_id` (see
// member_temp_prefix).
Result<AppliedCounts, SyncStepError> apply_bundle(const std::string& bundle, const std::string& dest,
                                                  bool delete_extraneous, uint64_t bytes,
                                                  const rt::CancellationToken& cancel, std::string_view sync_id = {});
// The same from the bundle open at `bundle_fd` (read from its start, twice),
// `bundle` naming it in messages.
Result<AppliedCounts, SyncStepError> apply_bundle(int bundle_fd, const std::string& bundle, const std::string& dest,
                                                  bool delete_extraneous, uint64_t bytes,
                                                  const rt::CancellationToken& cancel, std::string_view sync_id = {});

// How the names of the temporary files that an apply of `sync_id` writes
// its members to begin: an apply killed half way leaves them behind, and a
// retry of the same sync must tell them from the files of another sync
// still in flight.
std::string member_temp_prefix(std::string_view sync_id);

// The destination's manifest for a sync: that of the tree at `dest` (empty
// when `dest` is not a directory), after removing what an apply of the same
// sync killed half way left there (its member temporaries, each as a name,
// never through a link), so that a retry neither keeps nor lists them.
Result<std::string, SyncStepError> write_dest_manifest(const std::string& dest,
                                                       const std::vector<tree::GlobPattern>& excludes,
                                                       std::string_view sync_id);

// The name of the file the destination `dest` downloads the bundle of
// `sync_id` to, beside itself where the file system cannot keep it unnamed:
// of one short length whatever the two are, and the same for a retry of
// that sync, which removes what a download killed half way left there.
std::string bundle_temp_name(std::string_view dest, std::string_view sync_id);

}  // namespace zorv::transfer
