#pragma once
// Tree synchronisation between two machines through the gateway, as the
// `transfer.sync` operation and as the engine the session's transfer-sync
// task calls. The destination uploads a manifest of what it has; the source
// plans a bundle of what differs and streams it up while writing it; the
// destination downloads it beside itself, checks it and applies it.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "http/client.hpp"
#include "operations/operation.hpp"
#include "runtime/cancellation.hpp"
#include "transfer/bundle/bundle.hpp"
#include "transfer/error.hpp"
#include "transfer/sync_role.hpp"
#include "url/url.hpp"

namespace zorv::transfer {

struct TransferSyncInputV1 {
  std::string sync_id;
  SyncRoleV1 role = SyncRoleV1::Source;
  std::string local_path;
  std::vector<std::string> exclude;
  bool delete_extraneous = false;
  std::string manifest_url;
  std::string manifest_token;
  std::string bundle_url;
  std::string bundle_token;
  std::string instance_id;
  std::optional<uint64_t> max_bytes;
};
const wire::Record<TransferSyncInputV1>& describe(wire::tag_t<TransferSyncInputV1>);

struct TransferSyncAppliedV1 {
  uint64_t files_changed = 0;
  uint64_t files_deleted = 0;
  uint64_t bytes = 0;
};
const wire::Record<TransferSyncAppliedV1>& describe(wire::tag_t<TransferSyncAppliedV1>);

struct TransferSyncSentV1 {};

struct TransferSyncSourceNotFoundV1 {
  std::string source;
};
const wire::Record<TransferSyncSourceNotFoundV1>& describe(wire::tag_t<TransferSyncSourceNotFoundV1>);

struct TransferSyncResultV1
    : std::variant<TransferSyncAppliedV1, TransferSyncSentV1, TransferSyncSourceNotFoundV1> {
  using Base = std::variant<TransferSyncAppliedV1, TransferSyncSentV1, TransferSyncSourceNotFoundV1>;
  using Base::Base;
  TransferSyncResultV1() : Base(TransferSyncSentV1{}) {}
};
const wire::Union<TransferSyncResultV1>& describe(wire::tag_t<TransferSyncResultV1>);

// The engine's success: the destination's counts, or the source's "sent".
struct SyncApplied {
  AppliedCounts counts;
};
struct SyncSent {};
using SyncOutcome = std::variant<SyncApplied, SyncSent>;

// One side of a sync. `cancel` is watched between steps and handed to the
// bundle writer and to the apply step.
boost::asio::awaitable<Result<SyncOutcome, TransferError>> run_sync(
    Url base_url, TransferSyncInputV1 request, std::string workdir, rt::CancellationToken cancel,
    std::optional<std::string> home, http::Client& client = http::Client::instance());

// The error a step of the sync reports, as the transfer error it is.
TransferError to_transfer_error(const SyncStepError& e);

// The operation's error for a transfer error: its message, and the code
// that says on which side of the legs things went wrong.
ops::OperationError operation_error(const TransferError& err);

struct TransferSyncOperation {
  static constexpr std::string_view name = "transfer.sync";
  static constexpr uint32_t version = 1;
  static constexpr bool needs_gateway_http = true;
  using Input = TransferSyncInputV1;
  using Output = TransferSyncResultV1;
  static boost::asio::awaitable<Result<Output, ops::OperationError>> run(Input in, ops::OperationContext ctx);
};

std::unique_ptr<ops::Operation> make_transfer_sync_operation();


}  // namespace zorv::transfer
