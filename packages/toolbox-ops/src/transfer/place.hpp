#pragma once
// Putting a downloaded body in place: the file named by a destination (or,
// when that is a directory, the file of the given name inside it) is
// replaced in one rename of a temporary file written beside it, so a reader
// never sees a partial file and a failed download leaves what was there.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "transfer/error.hpp"
#include "util/result.hpp"

namespace zorv::transfer {

// `dest` itself, or `dest`/safe_basename(name) when `dest` is an existing
// directory (links followed).
std::string final_path_for(const std::string& dest, std::string_view name);

// ".{safe_basename(name)}.{uuid v4}.store.tmp" in the directory of `final_path`.
std::string temporary_path_for(const std::string& final_path, std::string_view name);

struct Placed {
  std::string path;  // the final path
  uint64_t bytes = 0;
};

// Creates the final path's missing ancestors (CreateDirsFailed names the
// parent), streams the rest of `response` into a temporary file beside it
// under `cap`, and renames that over the final path on the blocking pool
// (WriteFailed naming the final path when that fails). On any failure after
// the temporary file was created, it is removed.
boost::asio::awaitable<Result<Placed, TransferError>> place_download(http::StreamingResponse& response,
                                                                     const std::string& dest, std::string_view name,
                                                                     uint64_t cap);

}  // namespace zorv::transfer
