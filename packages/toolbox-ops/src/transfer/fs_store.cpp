/*
 * Runs fs.store in one path: run checks for a gateway, download_into_place builds the leg's URL
 * and bearer headers, sends the GET, refuses a failing status, resolves the destination and hands
 * the open response to place_download with the download cap. Each step returns its TransferError
 * at once, and store::operation_error alone turns these into operation error codes. On success the
 * placed path becomes text, is logged with its byte count and is returned in the written variant.
 */
#include "transfer/fs_store.hpp"

#include "fs/foundations.hpp"
#include "log/log.hpp"
#include "transfer/legs.hpp"
#include "transfer/place.hpp"
#include "transfer/requests.hpp"

namespace zorv::fs {

namespace w = wire;
using transfer::TransferError;

// Built once, on the first call, in a function-local static; every later call returns the same
// record by reference.
const w::Record<FsStoreInputV1>& describe(w::tag_t<FsStoreInputV1>) {
  static const auto d =
      w::Record<FsStoreInputV1>("FsStoreInputV1")
          .doc({"Input for `fs.store`. `download_url` / `download_token` / `instance_id`",
                "name one leg of a gateway transfer pipe, exactly as `fs.fetch`'s", "upload leg does."})
          .field(&FsStoreInputV1::download_url, "download_url", w::required,
                 {"Gateway-relative transfer download path (e.g.",
                  "`/api/transfers/{id}/download`) — resolved against the gateway",
                  "base URL; never an arbitrary absolute URL."})
          .field(&FsStoreInputV1::download_token, "download_token", w::required, {"Bearer for the download leg."})
          .field(&FsStoreInputV1::instance_id, "instance_id", w::required,
                 {"Gateway instance that owns the pipe record", "(`fly-force-instance-id`)."})
          .field(&FsStoreInputV1::dest_path, "dest_path", w::required,
                 {"Destination path, relative to the operation workdir. An existing",
                  "directory receives the file as `dest_path/name`."})
          .field(&FsStoreInputV1::name, "name", w::required, {"Filename used under a directory destination."});
  return d;
}

const w::Record<FsStoreWrittenV1>& describe(w::tag_t<FsStoreWrittenV1>) {
  static const auto d = w::Record<FsStoreWrittenV1>("FsStoreWrittenV1")
                            .field(&FsStoreWrittenV1::path, "path", w::required)
                            .field(&FsStoreWrittenV1::bytes, "bytes", w::required);
  return d;
}

// The union has one alternative, so every successful store decodes as "written".
const w::Union<FsStoreResultV1>& describe(w::tag_t<FsStoreResultV1>) {
  static const auto d = w::Union<FsStoreResultV1>("FsStoreResultV1", "variant")
                            .doc({"Result of `fs.store` — a union tagged by `variant`."})
                            .alt<FsStoreWrittenV1>("written", "Written", "FsStoreWrittenV1",
                                                   {"The streamed bytes are on disk at `path` (resolved)."});
  return d;
}

namespace store {

// Cancelled and TaskPanicked are tested before the local-or-download split, so neither is ever
// reported as io_error or download_error. Any other kind not named below, such as InvalidUrl from
// build_transfer_url or InvalidHeader from build_headers, gives download_error.
ops::OperationError operation_error(const TransferError& error) {
  if (error.is<TransferError::Cancelled>()) {
    return {ops::ErrorCode::Cancelled, "fs.store was cancelled while it was running; nothing was stored"};
  }
  // A step that could not run on the pool (no thread to be had) or threw
  // is no fault of the file system, nor of the download.
  if (error.is<TransferError::TaskPanicked>()) return {ops::ErrorCode::InternalError, error.message()};
  const bool local = error.is<TransferError::CreateFailed>() || error.is<TransferError::CreateDirsFailed>() ||
                     error.is<TransferError::WriteFailed>();
  return {local ? ops::ErrorCode::IoError : ops::ErrorCode::DownloadError, error.message()};
}

}  // namespace store

namespace {

constexpr std::string_view kStoreTarget = "zorv_toolbox_ops::operations::fs::store";

// The steps run in a fixed order: a bad URL or header fails before any request is sent, and
// dest_path is resolved only after the response status was accepted. Precondition: ctx.gateway is
// set, since it is dereferenced without a check.
boost::asio::awaitable<Result<transfer::Placed, TransferError>> download_into_place(const FsStoreInputV1& in,
                                                                                    const ops::OperationContext& ctx) {
  // The cap is read once, when the store starts: 1 GiB unless ZORV_TOOLBOX_MAX_DOWNLOAD_BYTES
  // holds a positive count. A change to the variable during the download does not apply to it.
  const uint64_t cap = transfer::max_download_bytes();
  auto url = transfer::build_transfer_url(*ctx.gateway, in.download_url);
  if (!url) co_return Err(std::move(url).error());
  // A control byte other than tab in the token or instance id fails here with InvalidHeader. For
  // example, a token that ends in a newline gives download_error and sends nothing.
  auto headers = transfer::build_headers(in.download_token, in.instance_id);
  if (!headers) co_return Err(std::move(headers).error());
  http::Request req;
  req.method = "GET";
  req.url = std::move(url).value();
  req.headers = std::move(headers).value();
  // A cancel of the invocation leaves a store to finish with its normal
  // outcome, which the gateway relies on; only the host's own stop ends a
  // stalled download, up to the rename, and takes its temporary file with it.
  auto opened = co_await transfer::send_cancellable(std::move(req), ctx.stop);
  if (!opened) co_return Err(std::move(opened).error());
  // check_status yields a value only when it refuses the response; an empty optional means the
  // download goes on.
  if (auto refused = co_await transfer::check_status(*opened, "Download")) co_return Err(std::move(*refused));
  // The destination is resolved against the operation's workdir and home. in.name only matters
  // when that destination is an existing directory.
  const std::string dest = resolve_path(in.dest_path, ctx.workdir, ctx.home);
  // The same ctx.stop goes to place_download, so a host stop can still end the store while it
  // writes.
  co_return co_await transfer::place_download(*opened, dest, in.name, cap, ctx.stop);
}

}  // namespace

boost::asio::awaitable<Result<FsStoreResultV1, ops::OperationError>> FsStoreOperation::run(Input in,
                                                                                          ops::OperationContext ctx) {
  // This check must come first, because download_into_place dereferences ctx.gateway. It is
  // reported as download_error, not io_error.
  if (!ctx.gateway) {
    co_return Err(ops::OperationError{ops::ErrorCode::DownloadError, "no gateway base URL on this transport"});
  }
  auto placed = co_await download_into_place(in, ctx);
  if (!placed) co_return Err(store::operation_error(placed.error()));
  // The same text is logged and returned, so the log line and the result always name the same
  // path.
  const std::string shown = path_text(placed->path);
  ZORV_LOG(log::Level::Info, kStoreTarget,
           "fs.store wrote " + std::to_string(placed->bytes) + " bytes to " + shown);
  co_return FsStoreResultV1(FsStoreWrittenV1{shown, placed->bytes});
}

// Registered under "fs.store" version 1 by supply_gateway_operations; AsyncOperation drives the
// static run.
std::unique_ptr<ops::Operation> make_fs_store_operation() {
  return std::make_unique<ops::AsyncOperation<FsStoreOperation>>();
}

}  // namespace zorv::fs
