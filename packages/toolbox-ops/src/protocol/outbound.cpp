/*
 * Declares the wire shape of every message the toolbox sends, builds the registration message and
 * turns any outbound message into JSON text. Each describe overload builds its description once,
 * in a heap-allocated static that is never destroyed, and the OutboundMessage union joins them
 * under the "type" tag. tools_register fills in the process-wide parts of registration. encode
 * writes the message through the wire library and then replaces invalid UTF-8, so the text it
 * returns is always valid UTF-8.
 */
#include "protocol/outbound.hpp"

#include "protocol/registration.hpp"
#include "text/text.hpp"
#include "wire/wire.hpp"

namespace zorv::protocol {

namespace w = wire;

const w::Record<Capability>& describe(w::tag_t<Capability>) {
  static const auto& d = *new auto(w::Record<Capability>("Capability")
                            .field(&Capability::name, "name", w::required)
                            .field(&Capability::version, "version", w::required));
  return d;
}

// Each reason is written as its snake_case string. For example, InvalidTimeoutSecs goes out as
// "invalid_timeout_secs" in the reason member of an operation.detach.failed frame.
const w::StringEnum<DetachFailureReason>& describe(w::tag_t<DetachFailureReason>) {
  static const auto& d = *new auto(
      w::StringEnum<DetachFailureReason>("DetachFailureReason")
          .value(DetachFailureReason::UnknownInvocation, "unknown_invocation", "UnknownInvocation")
          .value(DetachFailureReason::InvalidTimeoutSecs, "invalid_timeout_secs", "InvalidTimeoutSecs"));
  return d;
}

// The fields are listed in the order ToolsRegister declares them. form_factor is the only optional
// member, for a machine whose form factor is not known.
const w::Record<ToolsRegister>& describe(w::tag_t<ToolsRegister>) {
  static const auto& d = *new auto(w::Record<ToolsRegister>("ToolsRegister")
                            .field(&ToolsRegister::server_version, "server_version", w::required)
                            .field(&ToolsRegister::toolbox_kind, "toolbox_kind", w::required)
                            .field(&ToolsRegister::form_factor, "form_factor", w::optional)
                            .field(&ToolsRegister::protocol, "protocol", w::required)
                            .field(&ToolsRegister::process_id, "process_id", w::required)
                            .field(&ToolsRegister::requires_approval, "requires_approval", w::required)
                            .field(&ToolsRegister::operations, "operations", w::required)
                            .field(&ToolsRegister::live_invocations, "live_invocations", w::required));
  return d;
}

// Messages that carry only the invocation id.
template <class T>
const w::Record<T>& invocation_only(const char* name) {
  // Each instantiation has its own static, so OperationAck, OperationStarted and OperationDetached
  // each get one description. It is built at that type's first describe call, under the name
  // passed then.
  static const auto& d = *new auto(w::Record<T>(name).field(&T::invocation_id, "invocation_id", w::required));
  return d;
}
const w::Record<OperationAck>& describe(w::tag_t<OperationAck>) {
  return invocation_only<OperationAck>("OperationAck");
}
const w::Record<OperationStarted>& describe(w::tag_t<OperationStarted>) {
  return invocation_only<OperationStarted>("OperationStarted");
}
const w::Record<OperationDetached>& describe(w::tag_t<OperationDetached>) {
  return invocation_only<OperationDetached>("OperationDetached");
}

const w::Record<OperationDetachFailed>& describe(w::tag_t<OperationDetachFailed>) {
  static const auto& d = *new auto(w::Record<OperationDetachFailed>("OperationDetachFailed")
                            .field(&OperationDetachFailed::invocation_id, "invocation_id", w::required)
                            .field(&OperationDetachFailed::reason, "reason", w::required));
  return d;
}

// channel is sent as a plain string ("stdout" or "stderr"). The three counters are unsigned 64-bit
// values, so they cannot go negative on the wire.
const w::Record<OperationOutput>& describe(w::tag_t<OperationOutput>) {
  static const auto& d = *new auto(w::Record<OperationOutput>("OperationOutput")
                            .field(&OperationOutput::invocation_id, "invocation_id", w::required)
                            .field(&OperationOutput::output, "output", w::required)
                            .field(&OperationOutput::channel, "channel", w::required)
                            .field(&OperationOutput::bytes_total, "bytes_total", w::required)
                            .field(&OperationOutput::lines_total, "lines_total", w::required)
                            .field(&OperationOutput::offset, "offset", w::required));
  return d;
}

const w::Record<TransferFailed>& describe(w::tag_t<TransferFailed>) {
  static const auto& d = *new auto(w::Record<TransferFailed>("TransferFailed")
                            .field(&TransferFailed::transfer_id, "transfer_id", w::required)
                            .field(&TransferFailed::error, "error", w::required));
  return d;
}

const w::Record<TransferSynced>& describe(w::tag_t<TransferSynced>) {
  static const auto& d = *new auto(w::Record<TransferSynced>("TransferSynced")
                            .field(&TransferSynced::sync_id, "sync_id", w::required)
                            .field(&TransferSynced::files_changed, "files_changed", w::required)
                            .field(&TransferSynced::files_deleted, "files_deleted", w::required)
                            .field(&TransferSynced::bytes, "bytes", w::required));
  return d;
}

const w::Record<BlobFetched>& describe(w::tag_t<BlobFetched>) {
  static const auto& d = *new auto(w::Record<BlobFetched>("BlobFetched")
                            .field(&BlobFetched::fetch_id, "fetch_id", w::required)
                            .field(&BlobFetched::bytes, "bytes", w::required));
  return d;
}

const w::Record<BlobFetchFailed>& describe(w::tag_t<BlobFetchFailed>) {
  static const auto& d = *new auto(w::Record<BlobFetchFailed>("BlobFetchFailed")
                            .field(&BlobFetchFailed::fetch_id, "fetch_id", w::required)
                            .field(&BlobFetchFailed::error, "error", w::required));
  return d;
}

// Unlike the inbound union, this one has no catch-all alternative, because every message sent is
// one of the listed types. Pong is the only unit alternative and is written with just its type.
const w::Union<OutboundMessage>& describe(w::tag_t<OutboundMessage>) {
  static const auto& d = *new auto(w::Union<OutboundMessage>("OutboundMessage", "type")
                            .alt<ToolsRegister>("tools.register", "ToolsRegister")
                            .alt<OperationAck>("operation.ack", "OperationAck")
                            .alt<OperationStarted>("operation.started", "OperationStarted")
                            .alt<OperationDetached>("operation.detached", "OperationDetached")
                            .alt<OperationDetachFailed>("operation.detach.failed", "OperationDetachFailed")
                            .alt<OperationOutput>("operation.output", "OperationOutput")
                            .unit<Pong>("pong", "Pong")
                            .alt<TransferFailed>("transfer.failed", "TransferFailed")
                            .alt<TransferSynced>("transfer.synced", "TransferSynced")
                            .alt<BlobFetched>("blob.fetched", "BlobFetched")
                            .alt<BlobFetchFailed>("blob.fetch.failed", "BlobFetchFailed"));
  return d;
}

// form_factor() and process_instance_id() come from registration.hpp, so every registration from
// this process reports the same id. The ToolsRegister returned converts to OutboundMessage through
// the inherited variant constructors.
OutboundMessage OutboundMessage::tools_register(std::vector<Capability> capabilities, bool requires_approval,
                                                std::vector<std::string> live_invocations,
                                                std::string_view toolbox_kind, std::string_view server_version) {
  ToolsRegister r;
  r.form_factor = form_factor();
  r.process_id = process_instance_id();
  r.server_version = std::string(server_version);
  r.toolbox_kind = std::string(toolbox_kind);
  // This is set explicitly even though the member's initialiser already holds PROTOCOL_VERSION
  // (7), so the value sent never depends on how r was built.
  r.protocol = PROTOCOL_VERSION;
  r.requires_approval = requires_approval;
  r.operations = std::move(capabilities);
  r.live_invocations = std::move(live_invocations);
  return r;
}

std::string encode(const OutboundMessage& m) {
  // write_ordered produces the compact text with "type" first, followed by the members in the
  // order their description lists them.
  std::string text = w::write_ordered(m);
  // Escapes keep the JSON syntax ASCII, so any invalid byte came from a text,
  // and an invalid sequence never takes in the ASCII after it: the whole
  // text made lossy is each text made lossy.
  return text::lossy_utf8_owned(std::move(text));
}

}  // namespace zorv::protocol
