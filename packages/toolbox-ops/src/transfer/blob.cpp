/*
 * Downloads one stored blob from the gateway. The steps run in order: it builds the blob URL,
 * sends a GET with a bearer header that can be cancelled, and rejects a refused status. It then
 * hands the body to place_download, which writes it at the resolved destination under the download
 * cap. Each step returns its error at once, and a cancellation during sending or placing is
 * relabelled as the blob fetch's own. The bytes written are logged and returned.
 */
#include "transfer/blob.hpp"

#include "fs/foundations.hpp"
#include "log/log.hpp"
#include "transfer/legs.hpp"
#include "transfer/place.hpp"
#include "transfer/requests.hpp"

namespace zorv::transfer {
namespace {

// A cancel is told as the blob fetch's own.
TransferError of_blob_fetch(TransferError e) {
  // Only the Cancelled case is rewritten, so the message names the blob fetch instead of the inner
  // step; other errors pass through unchanged.
  if (e.is<TransferError::Cancelled>()) return TransferError::Cancelled{"blob fetch"};
  return e;
}

}  // namespace

boost::asio::awaitable<Result<uint64_t, TransferError>> fetch_blob(const Url& base, std::string token,
                                                                   std::string blob_id, std::string dest_path,
                                                                   std::string name, std::string workdir,
                                                                   std::optional<std::string> home,
                                                                   rt::CancellationToken cancel,
                                                                   http::Client& client) {
  // The id goes into the path as it came; the URL rules refuse what would
  // leave the path (a "?" among them).
  auto url = build_transfer_url(base, "/api/blobs/" + blob_id);
  if (!url) co_return Err(std::move(url).error());
  std::string bearer = "Bearer " + token;
  // A token with bytes a header value may not hold fails here, before any request is sent.
  if (!is_valid_header_value(bearer)) co_return Err(TransferError(TransferError::InvalidHeader{}));
  http::Request req;
  req.method = "GET";
  req.url = std::move(url).value();
  req.headers.push_back({"Authorization", std::move(bearer)});
  auto opened = co_await send_cancellable(std::move(req), cancel, client);
  if (!opened) co_return Err(of_blob_fetch(std::move(opened).error()));
  // check_status gives an error only for a refused status; an empty optional lets the download go
  // on.
  if (auto refused = co_await check_status(*opened, "Download")) co_return Err(std::move(*refused));

  // The destination is resolved only after the status has passed.
  const std::string dest = fs::resolve_path(dest_path, workdir, home);
  auto placed = co_await place_download(*opened, dest, name, max_download_bytes(), cancel);
  if (!placed) co_return Err(of_blob_fetch(std::move(placed).error()));
  ZORV_LOG(log::Level::Info, "zorv_toolbox_ops::transfer",
           "Blob fetch wrote " + std::to_string(placed->bytes) + " bytes to " + fs::path_text(placed->path));
  co_return placed->bytes;
}

}  // namespace zorv::transfer
