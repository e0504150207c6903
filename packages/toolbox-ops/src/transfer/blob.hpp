#pragma once
// The gateway's blob fetch: one stored blob downloaded into this machine's
// file system at the gateway's request. Not an operation: the session's
// blob-fetch task calls it and reports the outcome.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "http/client.hpp"
#include "runtime/cancellation.hpp"
#include "transfer/error.hpp"
#include "url/url.hpp"
#include "util/result.hpp"

namespace zorv::transfer {

// GETs "/api/blobs/{blob_id}" with only an Authorization header and puts the
// body at `dest_path` (tilde-expanded against `home`, joined to `workdir`
// when relative; inside it as safe_basename(name) when it is a directory),
// capped by max_download_bytes(). The file appears in one rename: a failed
// fetch leaves whatever was at the final path untouched. Returns the bytes
// written. The gateway has no way to cancel a fetch; `cancel` is the
// program's own, for its exit: it ends the request or the download
// ("blob fetch was cancelled") and the temporary file goes with it.
boost::asio::awaitable<Result<uint64_t, TransferError>> fetch_blob(const Url& base, std::string token,
                                                                   std::string blob_id, std::string dest_path,
                                                                   std::string name, std::string workdir,
                                                                   std::optional<std::string> home,
                                                                   rt::CancellationToken cancel,
                                                                   http::Client& client = http::Client::instance());

}  // namespace zorv::transfer
