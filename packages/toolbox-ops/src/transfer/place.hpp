#pragma once
// Putting a downloaded body in place: the file named by a destination (or,
// when that is a directory, the file of the given name inside it) is
// replaced in one rename of a temporary file written beside it, so a reader
// never sees a partial file and a failed download leaves what was there.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "fs/dir_handle.hpp"
#include "http/client.hpp"
#include "runtime/cancellation.hpp"
#include "transfer/error.hpp"
#include "util/result.hpp"

namespace zorv::transfer {

// Where a download goes, found on the blocking pool: `dest` itself, or
// `dest`/safe_basename(name) when `dest` is an existing directory (links
// followed, but another user's link in a sticky world-writable directory
// fails as fs::open_dir_following fails on it); its directory (the parent as every file operation finds it),
// made when missing and then held; and the temporary file in that
// directory. The temporary file has no name while it fills where the file
// system allows (it is named, under a short name of fixed length, only as
// it is renamed into place); elsewhere it is made under such a name,
// exclusively and never through a link. Either way it is 0600 until it is
// whole, and only then takes a new file's mode. It is removed when the spot
// goes, unless it was renamed into place.
struct PlaceSpot {
  std::string final_path;
  fs::DirHandle dir;
  std::string final_name;  // in `dir`; or the whole final path when it ends in no name
  bool named = true;
  fs::TempFile temp;
};
Result<PlaceSpot, TransferError> prepare_place(const std::string& dest, std::string_view name);

struct Placed {
  std::string path;  // the final path
  uint64_t bytes = 0;
};

// prepare_place (CreateDirsFailed names the parent, CreateFailed the
// temporary file), then the rest of `response` into the temporary file
// under `cap`, then a rename over the final name in the held directory
// (WriteFailed naming the final path when that fails). Every call on the
// file system runs on the blocking pool; one that could not run there (no
// thread to be had) or threw is task_failed's. `cancel` stops the download
// (Cancelled); on that and on any other failure after the temporary file
// was made, its name is removed before this returns, and before any of its
// descriptors is let go of. No descriptor is closed on the caller's thread:
// a close that waits on a flush holds a pool thread, and after a failure
// not even the answer.
boost::asio::awaitable<Result<Placed, TransferError>> place_download(http::StreamingResponse& response,
                                                                     const std::string& dest, std::string_view name,
                                                                     uint64_t cap,
                                                                     const rt::CancellationToken& cancel);

}  // namespace zorv::transfer
