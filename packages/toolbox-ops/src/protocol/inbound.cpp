/*
 * Declares how each gateway message is shaped on the wire and decodes one text frame into an
 * InboundMessage. Each describe overload builds its description once, in a heap-allocated static
 * that is never destroyed. Each field is marked required, defaulted (with the value used when the
 * member is absent) or optional. The InboundMessage union is keyed by the "type" member and joins
 * these records. decode_inbound and the debug_string overloads hand that union to the wire
 * library.
 */
#include "protocol/inbound.hpp"

#include "wire/wire.hpp"

namespace zorv::protocol {

// The struct's member initialiser and the decoder's default both call this function, so a decoded
// GatewayError and a default-constructed one agree on "UNKNOWN".
std::string default_error_code() { return "UNKNOWN"; }

namespace w = wire;

// A frame with no tools member decodes to an empty list rather than failing.
const w::Record<ToolsRegistered>& describe(w::tag_t<ToolsRegistered>) {
  static const auto& d = *new auto(w::Record<ToolsRegistered>("ToolsRegistered")
                            .field(&ToolsRegistered::tools, "tools", w::defaulted(std::vector<std::string>{})));
  return d;
}

// workdir must be present and is kept as sent. create_missing is false when absent.
const w::Record<ExecuteContext>& describe(w::tag_t<ExecuteContext>) {
  static const auto& d = *new auto(w::Record<ExecuteContext>("ExecuteContext")
                            .field(&ExecuteContext::workdir, "workdir", w::required)
                            .field(&ExecuteContext::create_missing, "create_missing", w::defaulted(false)));
  return d;
}

// An absent input becomes JSON null, the value the header documents for OperationExecute::input.
// invocation_id, operation, version and context are all required, so a frame lacking any of them
// fails to decode as a whole.
const w::Record<OperationExecute>& describe(w::tag_t<OperationExecute>) {
  static const auto& d = *new auto(w::Record<OperationExecute>("OperationExecute")
                            .field(&OperationExecute::invocation_id, "invocation_id", w::required)
                            .field(&OperationExecute::operation, "operation", w::required)
                            .field(&OperationExecute::version, "version", w::required)
                            .field(&OperationExecute::input, "input", w::defaulted(nlohmann::json()))
                            .field(&OperationExecute::context, "context", w::required));
  return d;
}

const w::Record<OperationCancel>& describe(w::tag_t<OperationCancel>) {
  static const auto& d = *new auto(w::Record<OperationCancel>("OperationCancel")
                            .field(&OperationCancel::invocation_id, "invocation_id", w::required));
  return d;
}

// An absent timeout_secs leaves the optional empty. Nothing here checks its range, since any
// number sent decodes.
const w::Record<OperationDetach>& describe(w::tag_t<OperationDetach>) {
  static const auto& d = *new auto(w::Record<OperationDetach>("OperationDetach")
                            .field(&OperationDetach::invocation_id, "invocation_id", w::required)
                            .field(&OperationDetach::timeout_secs, "timeout_secs", w::optional));
  return d;
}

// Each .secret() directly follows one of the two token fields. These are the bearer tokens that
// the header says debug_string shows only as a redaction mark. exclude defaults to an empty list,
// and both flags default to false.
const w::Record<TransferSync>& describe(w::tag_t<TransferSync>) {
  static const auto& d = *new auto(w::Record<TransferSync>("TransferSync")
                            .field(&TransferSync::sync_id, "sync_id", w::required)
                            .field(&TransferSync::role, "role", w::required)
                            .field(&TransferSync::local_path, "local_path", w::required)
                            .field(&TransferSync::workdir, "workdir", w::required)
                            .field(&TransferSync::create_missing, "create_missing", w::defaulted(false))
                            .field(&TransferSync::instance_id, "instance_id", w::required)
                            .field(&TransferSync::exclude, "exclude", w::defaulted(std::vector<std::string>{}))
                            .field(&TransferSync::delete_extraneous, "delete_extraneous", w::defaulted(false))
                            .field(&TransferSync::manifest_url, "manifest_url", w::required)
                            .field(&TransferSync::manifest_token, "manifest_token", w::required)
                            .secret()
                            .field(&TransferSync::bundle_url, "bundle_url", w::required)
                            .field(&TransferSync::bundle_token, "bundle_token", w::required)
                            .secret()
                            .field(&TransferSync::max_bytes, "max_bytes", w::optional));
  return d;
}

const w::Record<BlobFetch>& describe(w::tag_t<BlobFetch>) {
  static const auto& d = *new auto(w::Record<BlobFetch>("BlobFetch")
                            .field(&BlobFetch::fetch_id, "fetch_id", w::required)
                            .field(&BlobFetch::blob_id, "blob_id", w::required)
                            .field(&BlobFetch::dest_path, "dest_path", w::required)
                            .field(&BlobFetch::name, "name", w::required)
                            .field(&BlobFetch::workdir, "workdir", w::required)
                            .field(&BlobFetch::create_missing, "create_missing", w::defaulted(false)));
  return d;
}

// Both members have defaults, so an error frame that carries only its type still decodes, with
// code "UNKNOWN" and an empty message.
const w::Record<GatewayError>& describe(w::tag_t<GatewayError>) {
  static const auto& d = *new auto(w::Record<GatewayError>("GatewayError")
                            .field(&GatewayError::code, "code", w::defaulted(default_error_code()))
                            .field(&GatewayError::message, "message", w::defaulted(std::string())));
  return d;
}

// Connected and Ping are unit alternatives with no members beyond the tag. Through other<Unknown>,
// a frame whose type matches none of the listed values decodes to Unknown instead of failing.
const w::Union<InboundMessage>& describe(w::tag_t<InboundMessage>) {
  static const auto& d = *new auto(w::Union<InboundMessage>("InboundMessage", "type")
                            .unit<Connected>("connected", "Connected")
                            .alt<ToolsRegistered>("tools.registered", "ToolsRegistered")
                            .alt<OperationExecute>("operation.execute", "OperationExecute")
                            .alt<OperationCancel>("operation.cancel", "OperationCancel")
                            .alt<OperationDetach>("operation.detach", "OperationDetach")
                            .alt<TransferSync>("transfer.sync", "TransferSync")
                            .alt<BlobFetch>("blob.fetch", "BlobFetch")
                            .unit<Ping>("ping", "Ping")
                            .alt<GatewayError>("error", "Error")
                            .other<Unknown>("Unknown"));
  return d;
}

Result<InboundMessage, json::Error> decode_inbound(std::string_view text) {
  // Any member may be most of a 64 MiB message: the whole is checked, but
  // only what a decoder reads is built, an operation's input once, as the
  // value the operation gets.
  return w::decode_text<InboundMessage>(text, w::Flavour::Buffered, w::Build::AsRead);
}

// Both overloads go through the same describe declarations, so the field names in logs match the
// wire names.
std::string debug_string(const InboundMessage& m) { return w::debug_string(m); }
std::string debug_string(const ExecuteContext& c) { return w::debug_string(c); }

}  // namespace zorv::protocol
