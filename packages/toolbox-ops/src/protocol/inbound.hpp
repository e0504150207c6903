#pragma once
// Messages the gateway sends: one JSON object per WebSocket text frame,
// tagged by "type".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "transfer/sync_role.hpp"
#include "util/result.hpp"

namespace zorv::wire {
template <class T>
struct tag_t;
template <class U>
class Union;
}  // namespace zorv::wire

namespace zorv::protocol {

struct Connected {};

struct ToolsRegistered {
  std::vector<std::string> tools;
};

struct ExecuteContext {
  std::string workdir;  // before tilde expansion
  bool create_missing = false;
};

struct OperationExecute {
  std::string invocation_id;
  std::string operation;
  uint32_t version = 0;
  nlohmann::json input;  // null when absent
  ExecuteContext context;
};

struct OperationCancel {
  std::string invocation_id;
};

struct OperationDetach {
  std::string invocation_id;
  std::optional<double> timeout_secs;
};

struct TransferSync {
  std::string sync_id;
  transfer::SyncRoleV1 role = transfer::SyncRoleV1::Source;
  std::string local_path;
  std::string workdir;
  bool create_missing = false;
  std::string instance_id;
  std::vector<std::string> exclude;
  bool delete_extraneous = false;
  std::string manifest_url;
  std::string manifest_token;
  std::string bundle_url;
  std::string bundle_token;
  std::optional<uint64_t> max_bytes;
};

struct BlobFetch {
  std::string fetch_id;
  std::string blob_id;
  std::string dest_path;
  std::string name;
  std::string workdir;
  bool create_missing = false;
};

struct Ping {};

std::string default_error_code();

// The gateway's `error` message.
struct GatewayError {
  std::string code = default_error_code();
  std::string message;
};

// Any type this program does not know.
struct Unknown {};

struct InboundMessage
    : std::variant<Connected, ToolsRegistered, OperationExecute, OperationCancel, OperationDetach, TransferSync,
                   BlobFetch, Ping, GatewayError, Unknown> {
  using Base = std::variant<Connected, ToolsRegistered, OperationExecute, OperationCancel, OperationDetach,
                            TransferSync, BlobFetch, Ping, GatewayError, Unknown>;
  using Base::Base;
  InboundMessage() : Base(Unknown{}) {}
};

// The wire declaration of the gateway's messages (wire/wire.hpp).
const wire::Union<InboundMessage>& describe(wire::tag_t<InboundMessage>);

// Decodes one text frame; all or nothing.
Result<InboundMessage, json::Error> decode_inbound(std::string_view text);

// `Variant { field: value, ... }`, for logs. Bearer tokens of transfer legs
// show as a redaction mark.
std::string debug_string(const InboundMessage& m);
std::string debug_string(const ExecuteContext& c);

}  // namespace zorv::protocol
