#pragma once
// Messages the toolbox sends to the gateway: one compact JSON object per
// text frame, "type" first and every member in declaration order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace zorv::protocol {

inline constexpr uint32_t PROTOCOL_VERSION = 7;

// One catalogue entry as registration announces it.
struct Capability {
  std::string name;
  uint32_t version = 0;
};

enum class DetachFailureReason { UnknownInvocation, InvalidTimeoutSecs };

struct ToolsRegister {
  std::string server_version;
  std::string toolbox_kind;
  std::optional<std::string> form_factor;
  uint32_t protocol = PROTOCOL_VERSION;
  std::string process_id;
  bool requires_approval = false;
  std::vector<Capability> operations;
  std::vector<std::string> live_invocations;
};

struct OperationAck {
  std::string invocation_id;
};
struct OperationStarted {
  std::string invocation_id;
};
struct OperationDetached {
  std::string invocation_id;
};
struct OperationDetachFailed {
  std::string invocation_id;
  DetachFailureReason reason = DetachFailureReason::UnknownInvocation;
};
struct OperationOutput {
  std::string invocation_id;
  std::string output;
  std::string channel;  // "stdout" or "stderr"
  uint64_t bytes_total = 0;
  uint64_t lines_total = 0;
  uint64_t offset = 0;
};
struct Pong {};
struct TransferFailed {
  std::string transfer_id;
  std::string error;
};
struct TransferSynced {
  std::string sync_id;
  uint64_t files_changed = 0;
  uint64_t files_deleted = 0;
  uint64_t bytes = 0;
};
struct BlobFetched {
  std::string fetch_id;
  uint64_t bytes = 0;
};
struct BlobFetchFailed {
  std::string fetch_id;
  std::string error;
};

struct OutboundMessage
    : std::variant<ToolsRegister, OperationAck, OperationStarted, OperationDetached, OperationDetachFailed,
                   OperationOutput, Pong, TransferFailed, TransferSynced, BlobFetched, BlobFetchFailed> {
  using Base = std::variant<ToolsRegister, OperationAck, OperationStarted, OperationDetached, OperationDetachFailed,
                            OperationOutput, Pong, TransferFailed, TransferSynced, BlobFetched, BlobFetchFailed>;
  using Base::Base;

  // The registration message, with the protocol version, the machine's form
  // factor and this process's id filled in here.
  static OutboundMessage tools_register(std::vector<Capability> capabilities, bool requires_approval,
                                        std::vector<std::string> live_invocations, std::string_view toolbox_kind,
                                        std::string_view server_version);
};

// The message's JSON text. Never fails: a text in it that is not UTF-8,
// which would make the frame unreadable for the gateway, is shown with
// U+FFFD for each invalid sequence.
std::string encode(const OutboundMessage& m);

}  // namespace zorv::protocol
